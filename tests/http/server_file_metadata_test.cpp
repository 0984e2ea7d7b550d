// File answers with metadata on (SetFileMetadata): Content-Type by extension, Date,
// Last-Modified and the strong ETag on the wire, and the conditional answers a cache and a
// careful uploader rely on (304 without a body, 412), each followed by a second request on the
// same connection; HEAD answers without a body; the library default without any of it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "http/detail/conditional.h"
#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/server_testutil.h"

namespace {

// Must name the same instant as kMtimeText. SetUp stamps the file with this number, while the
// header checks and the date rows of the table compare against the text, so changing one alone
// breaks both.
constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char kMtimeText[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// "/files/..." is answered with the file, "/typed" with the file under a caller's own
// Content-Type, anything else is refused 404.
class FileAnswerer : public CHttpServerChannelSink {
public:
    // Filled in by Open() after the channel has been created and before the test sends anything,
    // so OnRequest finds it set. Each later Open() points it at the new channel.
    CHttpServerChannel* channel = nullptr;
    std::string path;

    // Picks the answer from the path alone. The method matters only for "/files/", where HEAD is
    // passed on as a flag; the other branches make the same call for GET and HEAD and leave it to
    // the server to drop the body.
    void OnRequest(uint64_t id, const vz::strutf8&, const tagHttpSvrRequestInfo& info) override {
        if (info.path.find("/files/") == 0) {
            channel->Accept_SendFile(id, path.c_str(), false,
                                     info.method == "HEAD" ? int{VZ_HTTPSVR_SENDFILE_HEADONLY} : 0);
        } else if (info.path == "/typed") {
            // The header is added before the send call, since that call starts the answer and the
            // head has to hold the caller's type by then.
            channel->AddHead(id, "Content-Type: application/x-own\r\n");
            channel->Accept_SendFile(id, path.c_str(), false, 0);
        } else if (info.path == "/buffer") {
            // The length is given as 5, so the literal's terminating NUL is not sent.
            // HeadAnswersNeverCarryABody expects this same 5 as Content-Length.
            channel->Accept_SendBuf(id,
                                    vz::stream(reinterpret_cast<const unsigned char*>("12345"), 5));
        } else {
            // The text is 10 bytes with its newline, the Content-Length that the HEAD test expects
            // for a refusal.
            channel->Refuse(id, "not found\n", 404);
        }
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult&) override {}
    void OnKeepAlive(uint64_t, uint64_t) override {}
};

// Gives every test its own file, server task and expected tag. Connections are not opened here: a
// test calls Open() with the metadata switch it wants, and may go through Open() and Close()
// several times against the same task.
class FileMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        // 26 bytes long, so a 304 has to announce Content-Length 26. The first six bytes are
        // "export", which the range row expects back.
        data = "export const answer = 42;\n";
        answerer.path = dir.File("mod.js");
        srvtest::WriteFile(answerer.path, data);
        // Comes after the write, because writing would move the modification time again. utime
        // sets whole seconds, so the file's time equals the HTTP dates exactly, which have no
        // finer unit.
        utimbuf times{kMtime, kMtime};
        ASSERT_EQ(::utime(answerer.path.c_str(), &times), 0);
        // Read only after the time is set, as the tag is built from the modification time. A
        // validator taken earlier would give a tag that the server never sends.
        vz::detail::FileValidator v;
        ASSERT_TRUE(vz::detail::ReadFileValidator(answerer.path, v));
        etag = vz::detail::StrongETag(v);
        task = new CHttpServerTask("HttpServerTask97");
        ASSERT_TRUE(task->Start());
    }
    void TearDown() override {
        // The channel goes before the task that runs it. A test that has already closed its
        // connection gets here too, so CloseChannel is then called a second time on the same
        // members.
        Close();
        task->Stop();
        task->Release();
    }
    // Connects a new client socket and hands the accepted channel to the answerer. Both options
    // are set in the callback given to OpenChannel, so they apply to this connection only, and
    // every Open() has to choose them afresh.
    void Open(bool metadata) {
        channel = srvtest::OpenChannel(task, listener, &answerer, client,
                                       [metadata](CHttpServerChannel* ch) {
                                           ch->SetStandardReasons(true);
                                           ch->SetFileMetadata(metadata);
                                       });
        ASSERT_NE(channel, nullptr);
        answerer.channel = channel;
    }
    void Close() { srvtest::CloseChannel(task, channel, client); }

    std::string data;
    std::string etag;
    srvtest::TempDir dir;
    srvtest::Listener listener;
    FileAnswerer answerer;
    CHttpServerTask* task = nullptr;
    CHttpServerChannel* channel = nullptr;
    int client = -1;
};

// One request with its expected status. The status also selects which body and header checks the
// loop applies, so a row with a new status needs a matching branch there.
struct Row {
    const char* name;
    std::string method;
    std::string extraHeaders;  // "%ETAG%" is replaced by the file's tag
    int status;
};

// Works on its own copy of the text and searches from the start after each replacement. That ends
// because a tag never contains the mark itself. "If-Match: W/%ETAG%" becomes W/ followed by the
// quoted tag, which is how the weak form is built.
std::string WithTag(std::string text, const std::string& etag) {
    const std::string mark = "%ETAG%";
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), etag);
    return text;
}

TEST_F(FileMetadata, ConditionalRequestTable) {
    // Dates are tried one second before, exactly at and after the file's time, because equality
    // counts as unmodified: 08:49:37 gives 304 and 08:49:36 gives 200. A value that is no date is
    // ignored and the file is sent in full.
    const std::vector<Row> rows = {
        {"plain GET", "GET", "", 200},
        {"If-None-Match names the tag", "GET", "If-None-Match: %ETAG%\r\n", 304},
        {"If-None-Match in a list, weak form", "GET", "If-None-Match: \"x\", W/%ETAG%\r\n", 304},
        {"If-None-Match: *", "GET", "If-None-Match: *\r\n", 304},
        {"If-None-Match another tag", "GET", "If-None-Match: \"other\"\r\n", 200},
        {"If-Modified-Since the same second", "GET",
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 304},
        {"If-Modified-Since later", "GET", "If-Modified-Since: Mon, 07 Nov 1994 08:00:00 GMT\r\n",
         304},
        {"If-Modified-Since earlier", "GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n",
         200},
        {"If-Modified-Since not a date", "GET", "If-Modified-Since: yesterday\r\n", 200},
        {"If-None-Match wins over If-Modified-Since", "GET",
         "If-None-Match: \"other\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
        {"HEAD with If-None-Match", "HEAD", "If-None-Match: %ETAG%\r\n", 304},
        {"If-Match the tag", "GET", "If-Match: %ETAG%\r\n", 200},
        {"If-Match another tag", "GET", "If-Match: \"other\"\r\n", 412},
        {"If-Match weak tag never matches", "GET", "If-Match: W/%ETAG%\r\n", 412},
        {"If-Unmodified-Since earlier", "GET",
         "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 412},
        {"If-Unmodified-Since the same second", "GET",
         "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
        {"If-Range with the tag gives the range", "GET", "Range: bytes=0-5\r\nIf-Range: %ETAG%\r\n",
         206},
        {"If-Range with another tag gives the file", "GET",
         "Range: bytes=0-5\r\nIf-Range: \"other\"\r\n", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Open(true);
        // Each extra header brings its own line end, so the last "\r\n" is the blank line that
        // closes the head, also for a row without extra headers.
        const std::string req = row.method + " /files/mod.js HTTP/1.1\r\nHost: h\r\n" +
                                WithTag(row.extraHeaders, etag) + "\r\n";
        ASSERT_TRUE(srvtest::SendAll(client, req));
        // A 304 announces 26 bytes but sends none. Without this hint the reader would wait for a
        // body that never comes.
        const bool headOnly = row.method == "HEAD" || row.status == 304;
        srvtest::Response r = srvtest::ReadResponse(client, 10000, headOnly);
        EXPECT_EQ(r.status, row.status) << r.head;
        // Checked for every row, 304 and 412 included: a client needs the current tag and date to
        // renew its copy or to repeat a refused request.
        EXPECT_EQ(srvtest::HeaderValue(r.head, "ETag"), etag);
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Last-Modified"), kMtimeText);
        EXPECT_NE(srvtest::HeaderValue(r.head, "Date"), "");
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Connection"), "keep-alive");
        // Only these two statuses carry bytes of the file, so only they are held to the file's
        // type.
        if (row.status == 200 || row.status == 206) {
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Type"),
                      "text/javascript; charset=utf-8");
        }
        // Holds for all rows with 200 because they are GET requests; the one HEAD row expects 304.
        if (row.status == 200) {
            EXPECT_EQ(r.body, data);
        }
        // Both ends of a byte range are inclusive, so bytes=0-5 means six bytes.
        if (row.status == 206) {
            EXPECT_EQ(r.body, data.substr(0, 6));
        }
        if (row.status == 304) {
            // No body, and the length a 200 would carry.
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), std::to_string(data.size()));
            // Stray body bytes would also spoil the next answer's status line below.
            EXPECT_TRUE(r.body.empty());
        }
        if (row.status == 412) {
            EXPECT_EQ(r.body, "precondition failed\n");
        }
        // The connection carries on with the next request.
        ASSERT_TRUE(srvtest::SendAll(client, "GET /files/mod.js HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Any byte that the first answer sent beyond its announced length would be read here as
        // the start of this head.
        srvtest::Response second = srvtest::ReadResponse(client);
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, data);
        Close();
    }
}

TEST_F(FileMetadata, CallersContentTypeWinsAndOtherAnswersCarryTheDate) {
    Open(true);
    ASSERT_TRUE(srvtest::SendAll(client, "GET /typed HTTP/1.1\r\nHost: h\r\n\r\n"));
    srvtest::Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Type"), "application/x-own");
    // HeaderValue yields a single value, so a second Content-Type line could go unseen. Searching
    // the whole head shows that the type derived from ".js" was not added as well.
    EXPECT_EQ(r.head.find("text/javascript"), std::string::npos) << r.head;
    Close();
    Open(true);
    ASSERT_TRUE(srvtest::SendAll(client, "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"));
    r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(srvtest::HeaderValue(r.head, "Date"), "");
    // A refusal stands for no file, so it carries the date but no tag.
    EXPECT_EQ(srvtest::HeaderValue(r.head, "ETag"), "");
}

TEST_F(FileMetadata, HeadAnswersNeverCarryABody) {
    // A refusal and a buffer answer to HEAD: the head names the length, no body follows (a
    // body there would be read as the start of the next answer).
    struct Case {
        const char* target;
        int status;
        const char* length;
    } cases[] = {{"/nothing", 404, "10"}, {"/buffer", 200, "5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Metadata stays off, so the missing body is shown to be a rule of HEAD itself and not of
        // the metadata option.
        Open(false);
        ASSERT_TRUE(srvtest::SendAll(
            client, std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        srvtest::Response r = srvtest::ReadResponse(client, 10000, true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Length"), c.length);
        // Joins what was read as body with whatever else arrives on the socket, so stray bytes
        // fail the test in either place.
        EXPECT_EQ(r.body + srvtest::ReadAll(client), "") << "bytes after the head";
        Close();
    }
}

// Sends two conditions that would each change the answer with metadata on: "*" gives 304 and a
// foreign If-Match tag gives 412 in the table above. A plain 200 with the whole file shows that
// neither was looked at.
TEST_F(FileMetadata, LibraryDefaultHasNoMetadataAndNoConditions) {
    Open(false);
    ASSERT_TRUE(srvtest::SendAll(client,
                                 "GET /files/mod.js HTTP/1.1\r\nHost: h\r\nIf-None-Match: "
                                 "*\r\nIf-Match: \"other\"\r\n\r\n"));
    srvtest::Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    for (const char* name : {"Date", "ETag", "Last-Modified", "Content-Type"})
        EXPECT_EQ(srvtest::HeaderValue(r.head, name), "") << name;
}

}  // namespace
