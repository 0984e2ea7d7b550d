// The HTTP client end to end against a scripted python server on loopback: every exchange
// runs once normally and once with the server writing one byte per send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/httpclient.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

// Drives one client per test through a python server whose paths each act out a server behaviour,
// then checks the completion code, the file and the recorded notifications. The parameter turns on
// the server's trickle mode, where a head or chunk arrives in many reads. The server must start
// before any URL is built, since URLs carry its port. Requests within a test share one client, so
// headers and cookies from an earlier step can affect a later one. The closing test runs the vzkit
// binary instead, without trickle.
class ScriptedPeer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // After a skip TearDown still runs; it then meets a null client, a server that never
        // started and an empty folder name, and does nothing with them.
        if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(StartScriptedServer(m_server, GetParam()));
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
        m_client->SetTimeout(2000, 4000, 3);
        ASSERT_TRUE(m_client->StartHttpThread());
    }
    void TearDown() override {
        // The client is let go before its server and its sink, so neither disappears while it may
        // still be in use.
        if (m_client) m_client->Release();
        m_server.Stop();
        RemoveTree(m_dir);
    }
    std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(m_server.Port()) + path;
    }
    std::string File(const char* name) { return m_dir + "/" + name; }

    PeerProcess m_server;
    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};

TEST_P(ScriptedPeer, StatusAndBodyTable) {
    struct Row {
        const char* path;
        int code;
        const char* body;  // expected file content; null: compare with BodyBytes(n)
        size_t n;
    } rows[] = {
        {"/bytes/0", 0, nullptr, 0},
        {"/bytes/1", 0, nullptr, 1},
        {"/bytes/70000", 0, nullptr, 70000},
        {"/chunked", 0, nullptr, 0},
        {"/chunked?trailer", 0, nullptr, 0},
        {"/chunked17", 2, "", 0},
        {"/r304", 1, "", 0},
        {"/r503", 8, "", 0},
        {"/r404", 7, "", 0},
        {"/r401", 3, "", 0},
        {"/bighead", 2, "", 0},
        {"/r500", 2, "", 0},
        {"/closenolen", 0, nullptr, 5000},
        {"/dupcl", 2, "", 0},                    // two different lengths: refused, nothing written
        {"/samecl", 0, nullptr, 50},             // the same length twice is one length
        {"/overlong/70000", 0, nullptr, 70000},  // bytes past the length are never written
        {"/loop", 7, "", 0},
        {"/redir/5", 0, "arrived", 0},
        {"/redir/6", 2, "", 0},
        {"/redir/7", 2, "", 0},
    };
    const std::string chunked = std::string("hello chunked ") + [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "world";
        return s;
    }();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        std::string f = File("t.bin");
        ASSERT_EQ(RunDownload(m_client, m_sink, Url(r.path), f), r.code);
        std::string got = ReadFile(f);
        if (r.body)
            EXPECT_EQ(got, r.body);  // error bodies never reach the file
        else if (std::string(r.path).rfind("/chunked", 0) == 0)
            EXPECT_EQ(got, chunked);
        else
            EXPECT_EQ(got, BodyBytes(r.n));
    }
}

// A body without length ends with the server's orderly close only: one cut by a reset is
// incomplete, whatever of it arrived.
TEST_P(ScriptedPeer, BodyWithoutLengthCutByResetFails) {
    const std::string f = File("reset.bin");
    EXPECT_EQ(RunDownload(m_client, m_sink, Url("/resetnolen"), f), vz::HTTP_COMPLETE_FAILED);
    vz::strutf8 host;
    uint16_t port = 0;
    EXPECT_EQ(m_client->GetFailReason(host, port), vz::HTTP_FAIL_CLOSED_IN_BODY);
    const std::string got = ReadFile(f);
    EXPECT_EQ(got, BodyBytes(got.size()));  // what was kept is the server's bytes, in order
    // The orderly twin stays a complete download.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/closenolen"), f), vz::HTTP_COMPLETE_OK);
    EXPECT_EQ(ReadFile(f), BodyBytes(5000));
}

TEST_P(ScriptedPeer, TrailersJoinTheHeadAndAreRedactedNowhere) {
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/chunked?trailer"), File("c.bin")), 0);
    vz::strutf8 v;
    // The trailer follows the last chunk, so it can be queried only once the download has
    // completed; it is then found like a header field.
    ASSERT_TRUE(m_client->QueryInfo("X-Checksum", v));
    EXPECT_STREQ(v.c_str(), "42");
    // The connection was reused: the next request on it succeeds.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bytes/10"), File("d.bin")), 0);
    // Trailer bytes left unread on the connection would be taken for the start of this answer and
    // spoil it.
    EXPECT_EQ(ReadFile(File("d.bin")), BodyBytes(10));
}

TEST_P(ScriptedPeer, ResumeAfterLostConnectionAndServersIgnoringRange) {
    // The server announces 200000 bytes, sends 50000 and closes: the client resumes with Range.
    std::string f = File("r.bin");
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bytes/200000?cut=50000"), f), 0);
    EXPECT_EQ(ReadFile(f), BodyBytes(200000));

    // A partial file resumed from a server that ignores Range (200): identical at the end.
    ASSERT_TRUE(WriteFile(f, BodyBytes(777)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bytes/3000?norange"), f, true), 0);
    // The 200 answer starts at byte 0, so the 777 bytes on disk must be replaced. Appending would
    // give 3777 bytes.
    EXPECT_EQ(ReadFile(f), BodyBytes(3000));

    // An honest resume.
    ASSERT_TRUE(WriteFile(f, BodyBytes(1234)));
    // The file holds bytes 0 to 1233, so 3766 bytes remain to be fetched.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bytes/5000"), f, true), 0);
    EXPECT_EQ(ReadFile(f), BodyBytes(5000));

    // A 206 from the wrong offset never duplicates bytes.
    ASSERT_TRUE(WriteFile(f, BodyBytes(300)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/wrongstart"), f, true), 0);
    // Appending an answer that begins elsewhere would shift or repeat bytes, which the comparison
    // with the full 1000-byte body shows.
    EXPECT_EQ(ReadFile(f), BodyBytes(1000));

    // 416 on a resume: the file is dropped and fetched again from 0; a second 416 fails.
    ASSERT_TRUE(WriteFile(f, BodyBytes(50)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/r416"), f, true), 0);
    EXPECT_EQ(ReadFile(f), BodyBytes(300));
    ASSERT_TRUE(WriteFile(f, BodyBytes(50)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/always416"), f, true), 2);
    // The partial file was already dropped after the first 416, so the failure leaves nothing of
    // the 50 bytes.
    EXPECT_EQ(ReadFile(f), "");
}

TEST_P(ScriptedPeer, TimeOuts) {
    m_client->SetTimeout(2000, 1000, 2);
    // A body without length that stalls has not ended: a failure, and what came stays.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/stall"), File("s.bin")), 2);
    EXPECT_EQ(ReadFile(File("s.bin")), BodyBytes(100));
    EXPECT_EQ(m_client->GetReceivedLength(), 100u);
    // A first byte later than the data time-out: retried, then attempts are exhausted.
    EXPECT_EQ(RunDownload(m_client, m_sink, Url("/slow"), File("w.bin")), 5);
}

TEST_P(ScriptedPeer, ErrorBodyKeepsOnlyItsFirstBytes) {
    // A 500 of 200 MB: the first 4096 bytes are kept for the message, the rest is not read,
    // the download file stays empty.
    if (GetParam()) GTEST_SKIP() << "one byte per write would take minutes for 200 MB";
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bigerror/200000000"), File("e.bin")), 2);
    EXPECT_EQ(m_client->GetStatusCode(), 500u);
    EXPECT_EQ(ReadFile(File("e.bin")), "");
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(m_client->GetDownloadedBuffer(data, length));
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 36),
              "disk quota of the service exceeded\r\n");
    // The client is usable at once for the next request.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/bytes/10"), File("d.bin")), 0);
    EXPECT_EQ(ReadFile(File("d.bin")), BodyBytes(10));
}

TEST_P(ScriptedPeer, CookiesGoBackToTheirHostOnly) {
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/setcookie"), File("a")), 0);
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/echohead"), File("h")), 0);
    std::string head = ReadFile(File("h"));
    // The leading line break ties the match to the start of a header line, and sid must be the
    // first cookie on it.
    EXPECT_NE(head.find("\nCookie: sid=abc123"), std::string::npos) << head;
    EXPECT_EQ(head.find("other=x"), std::string::npos);
}

TEST_P(ScriptedPeer, CredentialsStayWithTheirHost) {
    ASSERT_TRUE(m_client->AddRawHeader(vz::strutf16(u"Authorization: Basic c2VjcmV0")));
    ASSERT_TRUE(m_client->AddHeader(vz::strutf16(u"X-Keep"), vz::strutf16(u"1")));
    // Same host: the header follows the redirect.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/goto?/echohead"), File("h1")), 0);
    // The echoed request head is the downloaded file, so the file shows what the final request
    // carried after the redirect.
    EXPECT_NE(ReadFile(File("h1")).find("Authorization: Basic c2VjcmV0"), std::string::npos);
    // Another host (localhost is another name than 127.0.0.1): it does not.
    std::string other = "http://localhost:" + std::to_string(m_server.Port()) + "/echohead";
    // The target is the same server on the same port, so the host name alone decides that the
    // credentials are left out.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/goto?" + other), File("h2")), 0);
    std::string head = ReadFile(File("h2"));
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    // An ordinary added header still follows to the other host; just the credentials are held
    // back. Added fields appear with no space after the colon.
    EXPECT_NE(head.find("X-Keep:1"), std::string::npos) << head;
    // The next request to the first host carries it again.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/echohead"), File("h3")), 0);
    // Leaving the header out applied to the redirected request; the client's stored headers were
    // not changed.
    EXPECT_NE(ReadFile(File("h3")).find("Authorization: Basic c2VjcmV0"), std::string::npos);
}

TEST_P(ScriptedPeer, HeadInGbk) {
    m_client->SetSendHeadGBK(1);
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/echohead?\xe4\xb8\xad"), File("g")), 0);
    // The character is given as the three UTF-8 bytes e4 b8 ad and must reach the request line as
    // its two GBK bytes d6 d0.
    EXPECT_NE(ReadFile(File("g")).find("GET /echohead?\xd6\xd0 HTTP/1.1"), std::string::npos);
}

// Changes the redirect target when called directly.
class RewritingSink : public RecordingSink {
public:
    std::string to;
    void OnRedirected(vz::IHttpClient* c, vz::strutf8& url) override {
        // The base class records the event first, so the log keeps the target the server named,
        // not the replacement assigned below.
        RecordingSink::OnRedirected(c, url);
        url = to.c_str();
    }
};

TEST_P(ScriptedPeer, NotificationsInOrderAndRedirectRewrite) {
    RewritingSink sink;
    sink.to = Url("/bytes/3");
    m_client->SetSink(&sink);
    m_client->SetNotifyMask(vz::HTTP_NOTIFY_CONNECTING | vz::HTTP_NOTIFY_CONNECTED |
                            vz::HTTP_NOTIFY_DOWNLOADSTART);
    ASSERT_EQ(RunDownload(m_client, sink, Url("/redir/1"), File("n")), 0);
    EXPECT_EQ(ReadFile(File("n")), BodyBytes(3));  // the sink's URL was used
    std::vector<std::string> want = {"connecting", "connected", "redirect:" + Url("/redir/0"),
                                     "connected",  "start:0",   "complete:0"};
    EXPECT_EQ(sink.Events(), want);
    m_client->SetSink(&m_sink);
}

TEST_P(ScriptedPeer, HeadersAndUploads) {
    EXPECT_FALSE(m_client->AddHeader(vz::strutf16(u"X-Bad"), vz::strutf16(u"a\r\nInjected: 1")));
    EXPECT_TRUE(m_client->AddHeader(vz::strutf16(u"host"), vz::strutf16(u"virtual.example")));
    EXPECT_FALSE(m_client->AddHeader(vz::strutf16(u"User-Agent"),
                                     vz::strutf16(u" ")));  // empty after trimming
    EXPECT_TRUE(m_client->AddHeader(vz::strutf16(u"X-Num"), 5000000000ull));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/echohead"), File("h")), 0);
    std::string head = ReadFile(File("h"));
    EXPECT_NE(head.find("Host: virtual.example\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Num:5000000000\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Injected"), std::string::npos);

    std::string up = File("up.bin");
    ASSERT_TRUE(WriteFile(up, BodyBytes(100000)));
    ASSERT_TRUE(
        m_client->Upload(vz::strutf16(("" + Url("/echo")).c_str()), vz::strutf16(up.c_str())));
    ASSERT_EQ(m_sink.WaitComplete(), 0);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(m_client->GetDownloadedBuffer(data, len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), BodyBytes(100000));

    // Resumed upload: only the rest travels, announced with its Range.
    ASSERT_TRUE(
        m_client->Upload(vz::strutf16(Url("/echo").c_str()), vz::strutf16(up.c_str()), 99000, {}));
    ASSERT_EQ(m_sink.WaitComplete(), 0);
    ASSERT_TRUE(m_client->GetDownloadedBuffer(data, len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), BodyBytes(1000, 99000));
    vz::strutf8 xr;
    ASSERT_TRUE(m_client->QueryInfo("X-Range", xr));
    EXPECT_STREQ(xr.c_str(), "bytes=99000-");

    // Multipart form: fields, then the file part, then the closing line.
    ASSERT_TRUE(m_client->AddFormField(vz::strutf8("k"), vz::strutf8("v")));
    ASSERT_TRUE(m_client->UploadFormData(vz::strutf16(Url("/echo").c_str()), vz::strutf8("file"),
                                         vz::strutf16(up.c_str())));
    ASSERT_EQ(m_sink.WaitComplete(), 0);
    ASSERT_TRUE(m_client->GetDownloadedBuffer(data, len));
    std::string form(reinterpret_cast<const char*>(data), len);
    EXPECT_NE(form.find("name=\"k\"\r\n\r\nv\r\n"), std::string::npos);
    EXPECT_NE(form.find("name=\"file\"; filename=\"up.bin\""), std::string::npos);
    EXPECT_NE(form.find(BodyBytes(100000) + "\r\n--"), std::string::npos);
    EXPECT_EQ(form.substr(form.size() - 6), "--\r\n\r\n");
}

TEST_P(ScriptedPeer, BadUrlsFailAtOnce) {
    EXPECT_EQ(RunDownload(m_client, m_sink, "ftp://127.0.0.1/", File("x")), 10);
    EXPECT_EQ(RunDownload(m_client, m_sink, "http://127.0.0.1:99999/", File("x")), 10);
    EXPECT_EQ(RunDownload(m_client, m_sink, "http://127.0.0.1/a b", File("x")), 10);
    // Nobody listens: attempts are exhausted.
    uint16_t dead = FreePort();
    EXPECT_EQ(
        RunDownload(m_client, m_sink, "http://127.0.0.1:" + std::to_string(dead) + "/", File("x")),
        5);
}

INSTANTIATE_TEST_SUITE_P(Writes, ScriptedPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("OneBytePerWrite")
                                            : std::string("Normal");
                         });

}  // namespace

namespace {

// `vzkit put` against the scripted server: the body travels whole.
TEST(ScriptedPeerTool, PutUploadsTheFile) {
    std::string tool = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit";
    if (FindProgram("python3").empty() || access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "python3 or the vzkit tool is missing";
    PeerProcess server;
    ASSERT_TRUE(StartScriptedServer(server, false));
    std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFile(dir + "/up.bin", BodyBytes(12345)));
    std::string cmd = tool + " put http://127.0.0.1:" + std::to_string(server.Port()) + "/echo " +
                      dir + "/up.bin --json --quiet";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    buf[n] = 0;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(std::string(buf).find("\"code\":0,\"bytes\":12345"), std::string::npos) << buf;

    // --resume follows the receiver's resume answer: it holds 100 bytes, the rest is sent.
    cmd = tool + " put http://127.0.0.1:" + std::to_string(server.Port()) + "/upresume " + dir +
          "/up.bin --resume --json --quiet";
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    n = fread(buf, 1, sizeof(buf) - 1, p);
    buf[n] = 0;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(std::string(buf).find("\"code\":0,\"bytes\":12245,\"resumed_from\":100"),
              std::string::npos)
        << buf;
    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    ASSERT_EQ(
        RunDownload(c, sink, "http://127.0.0.1:" + std::to_string(server.Port()) + "/uploaded",
                    dir + "/got"),
        0);
    EXPECT_EQ(ReadFile(dir + "/got"), BodyBytes(12345).substr(100));
    c->Release();
    RemoveTree(dir);
}

}  // namespace
