// `vzkit serve` as browsers and command-line clients use it: a table of raw requests over
// loopback (redirects of "/" and of folders without their slash, folder pages, content types
// and validators, conditional uploads refused with the file untouched), then curl -z and
// wget -N (a second run downloads nothing). The raw table needs only the tool; the client
// rows skip when curl or wget is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/server_testutil.h"

namespace {

// Starts the real `vzkit serve` as a child process over a fresh temporary tree and checks what
// comes back over loopback, both in the answers and on disk. The fixture builds the tree first,
// starts the server on it, and only then learns the port that the raw requests and the curl and
// wget command lines are built from. Raw requests travel through Ask, one connection each, while
// client programs leave their status code or log in files of the same temporary folder, which the
// test then reads. Each test gets its own tree and server, so changes made to files in one cannot
// reach another.
constexpr time_t kOld = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

class ServeWeb : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests may take for
    // granted that port and base are set.
    void SetUp() override {
        if (access(srvtest::ToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "vzkit tool not built";
        ::mkdir(dir.File("root").c_str(), 0755);
        ::mkdir(dir.File("root/sub").c_str(), 0755);
        ::mkdir(dir.File("root/two words").c_str(), 0755);
        ::mkdir(dir.File("up").c_str(), 0755);
        srvtest::WriteFile(dir.File("root/app.js"), "export const x = 1;\n");
        srvtest::WriteFile(dir.File("root/notes.txt"), "notes\n");
        // 5000 bytes / 1024 = 4.88, which the folder page must show as "4.9 KiB"; a change of size
        // here has to be carried to that row of the table and to the wget test.
        srvtest::WriteFile(dir.File("root/sub/inner.bin"), srvtest::Pattern(5000, 2));
        // Bait for the folder page: a hidden partial file that must not be listed, checked through
        // "incoming" in bodyLacks.
        srvtest::WriteFile(dir.File("root/.incoming.bin.part"), "partial");
        // A name full of markup characters: the page must percent-encode it in the link and
        // HTML-escape it in the text, and the raw "<b>&" must appear nowhere.
        srvtest::WriteFile(dir.File("root/<b>&.txt"), "odd");
        srvtest::WriteFile(dir.File("up/kept.bin"), "what the folder holds");
        // Sets both access and modification time. This has to come after the write, which would
        // move the modification time to now; the If-Unmodified-Since requests below depend on this
        // exact second.
        utimbuf times{kOld, kOld};
        ::utime(dir.File("up/kept.bin").c_str(), &times);
        // The served folder and the upload folder are separate here, so uploads do not change what
        // the folder pages list.
        ASSERT_TRUE(
            serve.Start({"--root", dir.File("root"), "--upload", dir.File("up"), "--quiet"}));
        port = serve.Port();
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    // Sends one raw request on its own connection. When connecting or sending fails it reports
    // nothing itself but returns a default Response, so the failure shows in the caller's status
    // check. Pass headOnly for answers that have no body by rule (HEAD, 304), whatever length
    // their headers announce.
    srvtest::Response Ask(const std::string& request, bool headOnly = false) {
        int fd = srvtest::Connect(port);
        srvtest::Response r;
        if (fd < 0) return r;
        if (srvtest::SendAll(fd, request)) r = srvtest::ReadResponse(fd, 10000, headOnly);
        ::close(fd);
        return r;
    }

    // Declared before serve on purpose to keep: members are destroyed in reverse order, so the
    // server object goes before the folder it works in.
    srvtest::TempDir dir;
    srvtest::ServeProcess serve;
    uint16_t port = 0;
    std::string base;
};

// One request and what its answer must look like. Empty lists check nothing, so a row with only a
// status accepts whatever headers and body come with it.
struct Row {
    std::string request;
    int status;
    std::vector<std::pair<const char*, const char*>> headers;  // "" : must be absent
    // Plain substrings, case-sensitive, searched anywhere in the body.
    std::vector<const char*> bodyHas, bodyLacks;
};

// Builds a request without a body; despite the name, method may be another verb, as the HEAD and
// POST rows use it. The target is sent as written, so the caller does the percent-encoding.
std::string Get(const std::string& target, const char* method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// The order matters: the table's uploads are all refused, so kept.bin still has its first content
// and time when the loop ends, and the one upload that succeeds comes last because it changes
// both.
TEST_F(ServeWeb, RawRequestTable) {
    // Points the rows pin down: the redirect of "/files/sub?sort=name" drops the query, the one
    // for "two%20words" stays encoded, and climbing out of the root is 403 whether the dots are
    // plain or written %2e%2e. The If-Unmodified-Since row names a time exactly one day before the
    // file's, so the file counts as changed since and the answer is 412.
    const std::vector<Row> rows = {
        {Get("/"), 302, {{"Location", "/files/"}}, {}, {}},
        {Get("/files"), 301, {{"Location", "/files/"}}, {}, {}},
        {Get("/files/sub"), 301, {{"Location", "/files/sub/"}}, {}, {}},
        {Get("/files/sub?sort=name"), 301, {{"Location", "/files/sub/"}}, {}, {}},
        {Get("/files/two%20words"), 301, {{"Location", "/files/two%20words/"}}, {}, {}},
        {Get("/files/"),
         200,
         {{"Content-Type", "text/html; charset=utf-8"}},
         {"href=\"sub/\"", "href=\"two%20words/\"", "href=\"app.js\"", "href=\"%3Cb%3E%26.txt\"",
          "&lt;b&gt;&amp;.txt", "action=\"/upload/\""},
         {"incoming", "<b>&"}},
        {Get("/files/sub/"), 200, {}, {"href=\"../\"", "href=\"inner.bin\"", "4.9 KiB"}, {}},
        {Get("/files/", "HEAD"), 200, {{"Content-Type", "text/html; charset=utf-8"}}, {}, {}},
        {Get("/files/app.js"),
         200,
         {{"Content-Type", "text/javascript; charset=utf-8"}, {"Accept-Ranges", "bytes"}},
         {"export const x"},
         {}},
        {Get("/files/notes.txt"), 200, {{"Content-Type", "text/plain; charset=utf-8"}}, {}, {}},
        {Get("/files/sub/inner.bin"), 200, {{"Content-Type", "application/octet-stream"}}, {}, {}},
        {Get("/files/../"), 403, {}, {}, {}},
        {Get("/files/sub/../../"), 403, {}, {}, {}},
        {Get("/files/%2e%2e/"), 403, {}, {}, {}},
        {Get("/favicon.ico"), 404, {{"Content-Type", "text/plain"}}, {}, {}},
        {Get("/files/", "POST"), 405, {}, {}, {}},
        // Uploads made against another version of the file are refused unread.
        {"PUT /upload/kept.bin HTTP/1.1\r\nHost: h\r\nIf-Match: \"other\"\r\n"
         "Content-Length: 3\r\n\r\nnew",
         412,
         {},
         {},
         {}},
        {"PUT /upload/kept.bin HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\n"
         "Content-Length: 3\r\n\r\nnew",
         412,
         {},
         {},
         {}},
        {"PUT /upload/kept.bin HTTP/1.1\r\nHost: h\r\n"
         "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\nnew",
         412,
         {},
         {},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.substr(0, row.request.find('\r')));
        const bool head = row.request.compare(0, 5, "HEAD ") == 0;
        srvtest::Response r = Ask(row.request, head);
        EXPECT_EQ(r.status, row.status) << r.head;
        for (const auto& h : row.headers)
            EXPECT_EQ(srvtest::HeaderValue(r.head, h.first), h.second) << h.first;
        // Required of every row, errors and redirects included.
        EXPECT_NE(srvtest::HeaderValue(r.head, "Date"), "");
        for (const char* s : row.bodyHas) EXPECT_NE(r.body.find(s), std::string::npos) << s;
        for (const char* s : row.bodyLacks) EXPECT_EQ(r.body.find(s), std::string::npos) << s;
        // HEAD must announce a length as GET would, yet send no body bytes.
        if (head) {
            EXPECT_NE(srvtest::HeaderValue(r.head, "Content-Length"), "0");
            EXPECT_TRUE(r.body.empty());
        }
    }
    // Checked once after the loop: a single refused PUT that wrote anything would show here.
    EXPECT_EQ(srvtest::ReadFile(dir.File("up/kept.bin")), "what the folder holds");
    // A file answer carries its validators; a matching If-None-Match gets 304 and no body.
    srvtest::Response r = Ask(Get("/files/app.js"));
    // Kept exactly as received, quotes included, since it is sent back unchanged in If-None-Match.
    const std::string etag = srvtest::HeaderValue(r.head, "ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_FALSE(srvtest::HeaderValue(r.head, "Last-Modified").empty());
    r = Ask("GET /files/app.js HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + etag + "\r\n\r\n", true);
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(srvtest::HeaderValue(r.head, "ETag"), etag);
    // An upload against the current version goes through.
    r =
        Ask("PUT /upload/kept.bin HTTP/1.1\r\nHost: h\r\nIf-Unmodified-Since: Sun, 06 Nov 1994 "
            "08:49:37 GMT\r\nContent-Length: 3\r\n\r\nnew");
    // The date sent equals the file's modification time to the second, and "unmodified since"
    // includes equality, so the condition holds. Any 2xx status will do; the file's content is the
    // real proof.
    EXPECT_GE(r.status, 200);
    EXPECT_LT(r.status, 300);
    EXPECT_EQ(srvtest::ReadFile(dir.File("up/kept.bin")), "new");
}

// On the first run the local copy does not exist, so -z has no time to send and curl fetches
// unconditionally. Each run's `>` truncates the status file, so it holds just the latest code.
TEST_F(ServeWeb, CurlTimeConditionDownloadsOnlyWhenNewer) {
    if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
    const std::string local = dir.File("got.txt");
    const std::string cmd = "curl -s -R -o " + local + " -z " + local + " -w '%{http_code}' " +
                            base + "/files/notes.txt > " + dir.File("status");
    srvtest::RunCommand(cmd);
    EXPECT_EQ(srvtest::ReadFile(dir.File("status")), "200");
    EXPECT_EQ(srvtest::ReadFile(local), "notes\n");
    // -R gave the local copy the server's time: the second run is answered 304.
    srvtest::RunCommand(cmd);
    EXPECT_EQ(srvtest::ReadFile(dir.File("status")), "304");
    EXPECT_EQ(srvtest::ReadFile(local), "notes\n");
    // A newer file on the server is fetched again.
    srvtest::WriteFile(dir.File("root/notes.txt"), "notes, changed\n");
    // HTTP dates count whole seconds, and this rewrite may fall in the same second as the first
    // version. A minute ahead makes the file newer than the local copy beyond doubt.
    utimbuf later{time(nullptr) + 60, time(nullptr) + 60};
    ::utime(dir.File("root/notes.txt").c_str(), &later);
    srvtest::RunCommand(cmd);
    EXPECT_EQ(srvtest::ReadFile(dir.File("status")), "200");
    EXPECT_EQ(srvtest::ReadFile(local), "notes, changed\n");
}

TEST_F(ServeWeb, CurlFormsInBothOrders) {
    if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
    const std::string data = srvtest::Pattern(2 * 1024 * 1024 + 17, 4);
    srvtest::WriteFile(dir.File("form.bin"), data);
    // FILE in args stands for the path of the local file; stored is the name expected in the
    // upload folder. In the last case the client sends "../../sneaky name.bin", and only the part
    // after the last slash may survive.
    struct Case {
        const char* args;
        const char* stored;
    } cases[] = {
        {"-F note=hi -F file=@FILE", "form.bin"},
        {"-F file=@FILE -F note=hi", "form.bin"},
        {"-F a=1 -F 'file=@FILE;filename=../../sneaky name.bin' -F b=2", "sneaky name.bin"},
    };
    // The first two cases store under the same name, so the old result is removed before each run;
    // otherwise the second could pass on the first one's file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        // Replaces the first "FILE" only, so each args string needs it exactly once; without it,
        // find gives npos and replace throws.
        args.replace(args.find("FILE"), 4, dir.File("form.bin"));
        ::unlink(dir.File(std::string("up/") + c.stored).c_str());
        srvtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' " + args + " " + base +
                            "/upload/ > " + dir.File("status"));
        const std::string status = srvtest::ReadFile(dir.File("status"));
        // If curl wrote no status, index 0 of the empty const string reads as the null character,
        // and the check fails without reading out of bounds.
        EXPECT_EQ(status[0], '2') << status;
        EXPECT_TRUE(srvtest::ReadFile(dir.File(std::string("up/") + c.stored)) == data);
    }
    EXPECT_NE(access(dir.File("sneaky name.bin").c_str(), F_OK), 0);
    // A form without a file part stores nothing.
    srvtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' -F note=hi " + base +
                        "/upload/ > " + dir.File("status"));
    EXPECT_EQ(srvtest::ReadFile(dir.File("status")), "400");
}

TEST_F(ServeWeb, UploadAnswersAndChunkedBodies) {
    // Rows run in order and share the folder: the first creates n.txt (201), the second replaces
    // it (200). In the chunked row, 5 bytes "hello" and 6 bytes " world" make 11, with the chunk
    // extension and the trailer left out of the file. The last three are refused: a length given
    // beside chunked, an unsupported coding, and "zz", which is no hexadecimal size.
    struct UploadRow {
        std::string request;
        int status;
        const char* file;    // in the upload folder afterwards ("" : not checked)
        const char* stored;  // its bytes
    } rows[] = {
        {"PUT /upload/n.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nnew", 201, "n.txt",
         "new"},
        {"PUT /upload/n.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nagain", 200, "n.txt",
         "again"},
        {"PUT /upload/c.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         201, "c.txt", "hello world"},
        {"PUT /upload/t.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400, "t.txt", nullptr},
        {"PUT /upload/g.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "g.txt",
         nullptr},
        {"PUT /upload/b.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "zz\r\nhello\r\n0\r\n\r\n",
         400, "b.txt", nullptr},
    };
    for (const UploadRow& row : rows) {
        SCOPED_TRACE(row.request.substr(0, row.request.find("\r\n\r\n")));
        srvtest::Response r = Ask(row.request);
        EXPECT_EQ(r.status, row.status) << r.head;
        // A null stored means the upload was refused and must leave no file under its name.
        if (row.stored) {
            EXPECT_EQ(srvtest::ReadFile(dir.File(std::string("up/") + row.file)), row.stored);
        } else {
            EXPECT_NE(access(dir.File(std::string("up/") + row.file).c_str(), F_OK), 0);
        }
    }
    // A chunked upload ends at its last chunk: the next request on the connection is answered.
    int fd = srvtest::Connect(port);
    ASSERT_GE(fd, 0);
    // Both requests go out in one send, so the GET may already sit behind the last chunk when the
    // server reads it. Those bytes must neither end up in p.txt nor be dropped.
    ASSERT_TRUE(srvtest::SendAll(fd,
                                 "PUT /upload/p.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                                 "GET /files/notes.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(srvtest::ReadResponse(fd).status, 201);
    srvtest::Response next = srvtest::ReadResponse(fd);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "notes\n");
    ::close(fd);
    EXPECT_EQ(srvtest::ReadFile(dir.File("up/p.txt")), "abc");
}

// Unlike the forms test, this tells 201 from 200, so t.bin must not exist before the first run.
TEST_F(ServeWeb, CurlUploadsFromAFileAndFromAPipe) {
    if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
    const std::string data = srvtest::Pattern(3 * 1024 * 1024 + 5, 6);
    srvtest::WriteFile(dir.File("src.bin"), data);
    const std::string status = dir.File("status");
    // curl -T FILE: created, then replaced.
    srvtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' -T " + dir.File("src.bin") + " " +
                        base + "/upload/t.bin > " + status);
    EXPECT_EQ(srvtest::ReadFile(status), "201");
    srvtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' -T " + dir.File("src.bin") + " " +
                        base + "/upload/t.bin > " + status);
    EXPECT_EQ(srvtest::ReadFile(status), "200");
    EXPECT_TRUE(srvtest::ReadFile(dir.File("up/t.bin")) == data);
    // curl -T - reads a pipe of unknown length and sends it chunked.
    srvtest::RunCommand("cat " + dir.File("src.bin") +
                        " | curl -s -o /dev/null -w '%{http_code}' "
                        "-T - " +
                        base + "/upload/piped.bin > " + status);
    EXPECT_EQ(srvtest::ReadFile(status), "201");
    EXPECT_TRUE(srvtest::ReadFile(dir.File("up/piped.bin")) == data);
}

// wget runs inside the temporary folder, so its copy lands beside root/ and not over the served
// file. -S writes the server's status lines to the log, and `2>` starts the log afresh on each
// run, so the second check sees the second run alone.
TEST_F(ServeWeb, WgetTimestampingTwiceDownloadsOnce) {
    if (!srvtest::HaveProgram("wget")) GTEST_SKIP() << "needs the Debian package wget";
    const std::string cmd = "cd " + dir.path + " && wget -N -S " + base +
                            "/files/sub/inner.bin 2> " + dir.File("wget.log");
    EXPECT_EQ(srvtest::RunCommand(cmd), 0);
    // The arguments must match those in SetUp, which wrote the served file from the same pattern.
    EXPECT_TRUE(srvtest::ReadFile(dir.File("inner.bin")) == srvtest::Pattern(5000, 2));
    EXPECT_NE(srvtest::ReadFile(dir.File("wget.log")).find("200 OK"), std::string::npos);
    EXPECT_EQ(srvtest::RunCommand(cmd), 0);
    const std::string second = srvtest::ReadFile(dir.File("wget.log"));
    EXPECT_NE(second.find("304 Not Modified"), std::string::npos) << second;
    // Rules out a second run that got a 304 but also fetched the file again.
    EXPECT_EQ(second.find("200 OK"), std::string::npos) << second;
    EXPECT_TRUE(srvtest::ReadFile(dir.File("inner.bin")) == srvtest::Pattern(5000, 2));
}

}  // namespace
