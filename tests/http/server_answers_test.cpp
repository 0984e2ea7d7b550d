// What a file server's answers look like on the wire, for raw requests as real clients send
// them: ranges (suffix, closed, invalid, several, If-Range), Accept-Ranges, the Connection
// line and the close that follows it, bare-LF heads, absolute-form targets, unparsable
// requests (400 at once), heads over the limit (431, then the close) and the standard reason
// phrases. Every row whose bytes go through the head parser is fed again split at several
// offsets: the first piece arrives with the accepted socket, the rest later.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/server_testutil.h"

namespace {

// The file every "/files/" request is answered with; anything else is refused 404.
class FileAnswerer : public CHttpServerChannelSink {
public:
    CHttpServerChannel* channel = nullptr;
    std::string path;
    srvtest::Recorder rec;
    std::vector<std::string> targets;  // info.path of each request

    void OnRequest(uint64_t id, const vz::strutf8&, const tagHttpSvrRequestInfo& info) override {
        {
            std::lock_guard<std::mutex> g(rec.m);
            targets.push_back(info.path.c_str());
        }
        if (info.path.find("/files/") == 0) {
            channel->Accept_SendFile(id, path.c_str(), false, 0);
        } else {
            channel->Refuse(id, "not found\n", 404);
        }
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult&) override {}
    void OnKeepAlive(uint64_t, uint64_t) override {}
};

constexpr size_t kFileSize = 1000;
constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

class ServerAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        data = srvtest::Pattern(kFileSize, 3);
        answerer.path = dir.File("f.bin");
        srvtest::WriteFile(answerer.path, data);
        utimbuf times{kMtime, kMtime};
        ASSERT_EQ(::utime(answerer.path.c_str(), &times), 0);
        task = new CHttpServerTask("HttpServerTask98");
        ASSERT_TRUE(task->Start());
    }
    void TearDown() override {
        Close();
        task->Stop();
        task->Release();
    }
    // A new connection whose channel already holds `pending` (bytes that came with it).
    void Open(const std::string& pending) {
        channel = srvtest::OpenChannel(
            task, listener, &answerer, client,
            [](CHttpServerChannel* ch) { ch->SetStandardReasons(true); }, pending);
        ASSERT_NE(channel, nullptr);
        answerer.channel = channel;
    }
    void Close() { srvtest::CloseChannel(task, channel, client); }
    // Whether the server ended the connection with an orderly close after its answer.
    bool ClosedByServer() {
        char byte;
        return ::recv(client, &byte, 1, 0) == 0;
    }

    std::string data;
    srvtest::TempDir dir;
    srvtest::Listener listener;
    FileAnswerer answerer;
    CHttpServerTask* task = nullptr;
    CHttpServerChannel* channel = nullptr;
    int client = -1;
};

struct Header {
    const char* name;
    const char* value;  // "" : must be absent
};

struct Row {
    const char* name;
    std::string request;
    const char* statusLine;
    std::vector<Header> headers;
    size_t bodyFrom, bodyLength;  // a piece of the file; bodyLength 0: the text body below
    const char* textBody;         // for refusals (nullptr: not checked)
    bool closes;                  // the server closes after the answer
};

std::string Get(const std::string& extra, const char* version = "HTTP/1.1") {
    return std::string("GET /files/f.bin ") + version + "\r\nHost: h\r\n" + extra + "\r\n";
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"no range",
         Get(""),
         "HTTP/1.1 200 OK",
         {{"Accept-Ranges", "bytes"}, {"Content-Range", ""}, {"Connection", "keep-alive"}},
         0,
         kFileSize,
         nullptr,
         false},
        {"suffix",
         Get("Range: bytes=-100\r\n"),
         "HTTP/1.1 206 Partial Content",
         {{"Content-Range", "bytes 900-999/1000"},
          {"Content-Length", "100"},
          {"Accept-Ranges", "bytes"}},
         900,
         100,
         nullptr,
         false},
        {"suffix beyond the size",
         Get("Range: bytes=-5000\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}},
         0,
         kFileSize,
         nullptr,
         false},
        {"closed range",
         Get("Range: bytes=10-19\r\n"),
         "HTTP/1.1 206 Partial Content",
         {{"Content-Range", "bytes 10-19/1000"}, {"Content-Length", "10"}},
         10,
         10,
         nullptr,
         false},
        {"end past the size",
         Get("Range: bytes=990-5000\r\n"),
         "HTTP/1.1 206 Partial Content",
         {{"Content-Range", "bytes 990-999/1000"}},
         990,
         10,
         nullptr,
         false},
        {"end before start is ignored",
         Get("Range: bytes=2-1\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}, {"Accept-Ranges", "bytes"}},
         0,
         kFileSize,
         nullptr,
         false},
        {"several ranges give the whole file",
         Get("Range: bytes=0-9,20-29\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}},
         0,
         kFileSize,
         nullptr,
         false},
        {"other unit is ignored",
         Get("Range: items=1-2\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}},
         0,
         kFileSize,
         nullptr,
         false},
        {"zero suffix",
         Get("Range: bytes=-0\r\n"),
         "HTTP/1.1 416 Range Not Satisfiable",
         {{"Content-Range", "bytes */1000"}, {"Accept-Ranges", "bytes"}, {"Connection", "close"}},
         0,
         0,
         nullptr,
         true},
        {"If-Range date matches",
         Get("Range: bytes=10-19\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
         "HTTP/1.1 206 Partial Content",
         {{"Content-Range", "bytes 10-19/1000"}},
         10,
         10,
         nullptr,
         false},
        {"If-Range date differs",
         Get("Range: bytes=10-19\r\nIf-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}},
         0,
         kFileSize,
         nullptr,
         false},
        {"If-Range entity tag",
         Get("Range: bytes=10-19\r\nIf-Range: \"abc\"\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Range", ""}},
         0,
         kFileSize,
         nullptr,
         false},
        {"Connection: close",
         Get("Connection: close\r\n"),
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         0,
         kFileSize,
         nullptr,
         true},
        {"close among other tokens",
         Get("Connection: TE, close\r\n"),
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         0,
         kFileSize,
         nullptr,
         true},
        {"HTTP/1.0",
         Get("", "HTTP/1.0"),
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         0,
         kFileSize,
         nullptr,
         true},
        {"HTTP/1.0 keep-alive",
         Get("Connection: keep-alive\r\n", "HTTP/1.0"),
         "HTTP/1.1 200 OK",
         {{"Connection", "keep-alive"}},
         0,
         kFileSize,
         nullptr,
         false},
        {"bare LF line ends",
         "GET /files/f.bin HTTP/1.1\nHost: h\nRange: bytes=-10\n\n",
         "HTTP/1.1 206 Partial Content",
         {{"Content-Range", "bytes 990-999/1000"}},
         990,
         10,
         nullptr,
         false},
        {"mixed line ends",
         "GET /files/f.bin HTTP/1.1\r\nHost: h\n\r\n",
         "HTTP/1.1 200 OK",
         {},
         0,
         kFileSize,
         nullptr,
         false},
        {"absolute-form target",
         "GET http://h:8080/files/f.bin HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK",
         {},
         0,
         kFileSize,
         nullptr,
         false},
        {"empty line before the request",
         "\r\n" + Get(""),
         "HTTP/1.1 200 OK",
         {},
         0,
         kFileSize,
         nullptr,
         false},
        {"refusal",
         "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 404 Not Found",
         {{"Content-Type", "text/plain"}, {"Connection", "close"}},
         0,
         0,
         "not found\n",
         true},
        {"TLS hello",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         "HTTP/1.1 400 Bad Request",
         {{"Content-Type", "text/plain"}, {"Connection", "close"}},
         0,
         0,
         nullptr,
         true},
        {"not a request line",
         "hello there, server\r\n",
         "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}},
         0,
         0,
         nullptr,
         true},
        {"bad version", "GET / HTTP/2.0\r\n", "HTTP/1.1 400 Bad Request", {}, 0, 0, nullptr, true},
        {"broken header line before the end",
         "GET / HTTP/1.1\r\nno colon here\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         0,
         0,
         nullptr,
         true},
    };
    return rows;
}

void CheckAnswer(const Row& row, const srvtest::Response& r, const std::string& data) {
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), row.statusLine);
    for (const Header& h : row.headers)
        EXPECT_EQ(srvtest::HeaderValue(r.head, h.name), h.value) << h.name;
    if (row.bodyLength > 0) {
        EXPECT_TRUE(r.body == data.substr(row.bodyFrom, row.bodyLength)) << r.body.size();
    } else if (row.textBody) {
        EXPECT_EQ(r.body, row.textBody);
    }
}

TEST_F(ServerAnswers, RawRequestTableWholeAndSplit) {
    for (const Row& row : Rows()) {
        const std::string& req = row.request;
        std::vector<size_t> splits = {0, 1, req.size() / 2, req.size() - 1};
        for (size_t split : splits) {
            SCOPED_TRACE(testing::Message() << row.name << ", split at " << split);
            Open(req.substr(0, split));
            ASSERT_TRUE(srvtest::SendAll(client, req.substr(split)) || split == req.size());
            srvtest::Response r = srvtest::ReadResponse(client);
            CheckAnswer(row, r, data);
            if (row.closes) {
                EXPECT_TRUE(ClosedByServer());
            } else {
                // The connection goes on: a second request on it is answered too.
                ASSERT_TRUE(srvtest::SendAll(client, Get("Range: bytes=0-0\r\n")));
                srvtest::Response second = srvtest::ReadResponse(client);
                EXPECT_EQ(second.status, 206);
                EXPECT_EQ(second.body, data.substr(0, 1));
            }
            Close();
        }
    }
    std::lock_guard<std::mutex> g(answerer.rec.m);
    for (const std::string& target : answerer.targets)
        EXPECT_NE(target.find('/'), std::string::npos);
    EXPECT_EQ(std::count(answerer.targets.begin(), answerer.targets.end(),
                         std::string("http://h:8080/files/f.bin")),
              0);  // absolute-form targets reach the caller in origin form
}

TEST_F(ServerAnswers, HeadOverTheLimitGets431ThenTheClose) {
    struct Case {
        uint32_t limit;  // 0: the default (4096)
        size_t headerBytes;
        const char* statusLine;
    } cases[] = {
        {0, 3000, "HTTP/1.1 200 OK"},
        {0, 5000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {16384, 12000, "HTTP/1.1 200 OK"},
        {16384, 20000, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " / " << c.headerBytes);
        Open("");
        if (c.limit) {
            // The limit is set before the socket is attached; a fresh channel for the case.
            Close();
            vzsocket_t s = srvtest::ConnectAccepted(listener, client);
            channel = new CHttpServerChannel(task, listener.port, &answerer);
            channel->SetStandardReasons(true);
            channel->SetHeadLimit(c.limit);
            answerer.channel = channel;
            channel->Attach(s, vz::stream());
        }
        const std::string req =
            "GET /files/f.bin HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(c.headerBytes, 'c') +
            "\r\n\r\n";
        srvtest::SendAll(client, req);
        srvtest::Response r = srvtest::ReadResponse(client);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.statusLine);
        if (r.status == 431) {
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Connection"), "close");
            EXPECT_EQ(srvtest::HeaderValue(r.head, "Content-Type"), "text/plain");
            EXPECT_TRUE(ClosedByServer()) << "an orderly close, not a reset";
        }
        Close();
    }
}

TEST_F(ServerAnswers, LibraryDefaultKeepsItsOwnReasonTexts) {
    vzsocket_t s = srvtest::ConnectAccepted(listener, client);
    channel = new CHttpServerChannel(task, listener.port, &answerer);
    answerer.channel = channel;
    channel->Attach(s, vz::stream());
    srvtest::SendAll(client, "GET /nothing HTTP/1.1\r\n\r\n");
    srvtest::Response r = srvtest::ReadResponse(client);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 404 Error ");
}

}  // namespace
