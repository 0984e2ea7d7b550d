// The client and `vzkit get` as users meet them, against the scripted python server, the
// scripted SOCKS5 server and a refusing HTTP proxy on loopback: failures named by what failed
// (distinct exit statuses, host and port in the message), 308 redirects, a resume of a file
// that is already complete, long response heads, and the names downloads are saved under.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "http/httpclient.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

// An HTTP proxy that answers every request with 407, whatever credentials it carries.
class RefusingProxy {
public:
    RefusingProxy() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RefusingProxy() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            static const char kReply[] =
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

using ToolPeer = ScriptedServerTest;

// ---- the client ----

TEST_F(ToolPeer, ClientFollows308WithMethodAndBody) {
    vz::IHttpClient* c = vz_create_httpclient();
    RecordingSink sink;
    c->SetSink(&sink);
    vz::stream body(reinterpret_cast<const unsigned char*>("the posted body"), 15);
    ASSERT_TRUE(c->Upload(vz::strutf16(Url("/r308").c_str()), body));
    EXPECT_EQ(sink.WaitComplete(), 0);
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(c->GetDownloadedBuffer(data, len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "the posted body");
    bool redirected = false;
    for (const std::string& e : sink.Events()) redirected |= e.find("redirect:") == 0;
    EXPECT_TRUE(redirected);
    c->StopHttpThread();
    c->Release();
}

TEST_F(ToolPeer, ClientHeadLimitIsSettableAndNamed) {
    vz::IHttpClient* c = vz_create_httpclient();
    RecordingSink sink;
    c->SetSink(&sink);
    c->SetTimeout(0, 0, 1);
    // The default stays at 10240 bytes, and the failure says why.
    EXPECT_EQ(RunDownload(c, sink, Url("/padhead/20000"), File("h1")), 2);
    vz::strutf8 host;
    uint16_t port = 0;
    EXPECT_EQ(c->GetFailReason(host, port), vz::HTTP_FAIL_HEAD_TOO_LARGE);
    EXPECT_STREQ(host.c_str(), "127.0.0.1");
    EXPECT_EQ(port, m_server.Port());
    // Raised, a 60 KiB head is read, and a success clears the reason.
    c->SetMaxResponseHead(65536);
    EXPECT_EQ(RunDownload(c, sink, Url("/padhead/60000"), File("h2")), 0);
    EXPECT_EQ(ReadFile(File("h2")), "padded");
    EXPECT_EQ(c->GetFailReason(host, port), vz::HTTP_FAIL_NONE);
    EXPECT_EQ(RunDownload(c, sink, Url("/padhead/100000"), File("h3")), 2);
    c->StopHttpThread();
    c->Release();
}

TEST_F(ToolPeer, ClientResumeOfACompleteFileIsSuccessWithoutTransfer) {
    vz::IHttpClient* c = vz_create_httpclient();
    RecordingSink sink;
    c->SetSink(&sink);
    const std::string f = File("done.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(1000)));
    EXPECT_EQ(RunDownload(c, sink, Url("/complete/1000"), f, true), 0);
    EXPECT_EQ(c->GetStatusCode(), 416u);
    EXPECT_EQ(ReadFile(f), BodyBytes(1000));
    // A 416 naming another size still starts again from 0, once.
    ASSERT_TRUE(WriteFile(f, BodyBytes(1200)));
    EXPECT_EQ(RunDownload(c, sink, Url("/complete/1000"), f, true), 0);
    EXPECT_EQ(ReadFile(f), BodyBytes(1000));
    c->StopHttpThread();
    c->Release();
}

// ---- the tool ----

class ToolGetPeer : public ToolPeer {
protected:
    void SetUp() override {
        if (ToolPath().empty()) GTEST_SKIP() << "the vzkit tool is not built";
        ToolPeer::SetUp();
    }
};

TEST_F(ToolGetPeer, EachFailureHasItsOwnStatusAndNamesHostAndPort) {
    const std::string port = std::to_string(m_server.Port());
    const std::string closed = std::to_string(FreePort());
    const std::string deadProxy = std::to_string(FreePort());
    RefusingProxy refusing;
    ASSERT_NE(refusing.Port(), 0);
    const std::string refusingPort = std::to_string(refusing.Port());
    PeerProcess socks;
    const std::string socksScript =
        std::string(VZKIT_TEST_SOURCE_DIR) + "/tests/peers/socks5_server.py";
    ASSERT_TRUE(socks.Start(
        {FindProgram("python3"), socksScript, "--user", "alice", "--password", "right"}, true));
    const std::string socksPort = std::to_string(socks.Port());
    struct Row {
        const char* what;
        std::string args;
        int status;
        std::string said;  // part of the message
    } rows[] = {
        {"refused port", "http://127.0.0.1:" + closed + "/x", 12,
         "connection refused by 127.0.0.1:" + closed},
        {"name not resolved", "http://no-such-host.invalid/x", 11, "no-such-host.invalid"},
        {"closed before any answer", Url("/closeearly"), 21,
         "127.0.0.1:" + port + " closed the connection before any answer"},
        {"data time-out", Url("/silent") + " --timeout 500 --retries 1", 20,
         "no data from 127.0.0.1:" + port + " for 500 ms"},
        {"connection lost in the body", Url("/bytes/200000?cut=50000") + " --retries 1", 22,
         "lost in the middle of the body"},
        {"head beyond 64 KiB", Url("/padhead/100000"), 23, "larger than 64 KiB"},
        {"dead HTTP proxy", Url("/bytes/10") + " --proxy http://127.0.0.1:" + deadProxy, 15,
         "the proxy 127.0.0.1:" + deadProxy + " could not be reached"},
        {"dead SOCKS5 proxy", Url("/bytes/10") + " --proxy socks5://127.0.0.1:" + deadProxy, 15,
         "the proxy 127.0.0.1:" + deadProxy + " could not be reached"},
        {"HTTP proxy wants credentials",
         Url("/bytes/10") + " --proxy http://127.0.0.1:" + refusingPort, 16,
         "the proxy 127.0.0.1:" + refusingPort + " wants a user name and password"},
        {"HTTP proxy refuses the password",
         Url("/bytes/10") + " --proxy http://u:wrong@127.0.0.1:" + refusingPort, 17,
         "the proxy 127.0.0.1:" + refusingPort + " refused the user name or password"},
        {"SOCKS5 proxy wants credentials",
         Url("/bytes/10") + " --proxy socks5://127.0.0.1:" + socksPort, 16,
         "wants a user name and password"},
        {"SOCKS5 proxy refuses the password",
         Url("/bytes/10") + " --proxy socks5://alice:wrong@127.0.0.1:" + socksPort, 17,
         "refused the user name or password"},
        {"SOCKS5 proxy cannot reach the server",
         "http://127.0.0.1:" + closed + "/x --proxy socks5://alice:right@127.0.0.1:" + socksPort,
         18, "the proxy 127.0.0.1:" + socksPort + " refused to connect to the server"},
        {"through the SOCKS5 proxy it works",
         Url("/bytes/10") + " --proxy socks5://alice:right@127.0.0.1:" + socksPort, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ToolRun run = RunTool("get " + r.args + " -o " + File("out.bin") + " --quiet");
        EXPECT_EQ(run.status, r.status) << run.output;
        EXPECT_NE(run.output.find(r.said), std::string::npos) << run.output;
    }
    // The statuses are documented where users look.
    ToolRun help = RunTool("get --help");
    EXPECT_NE(help.output.find("12 connection refused"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("17 proxy refused the credentials"), std::string::npos);
}

TEST_F(ToolGetPeer, ResumeOfACompleteFileIsAlreadyComplete) {
    const std::string f = File("whole.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(5000)));
    ToolRun run = RunTool("get " + Url("/complete/5000") + " -o " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":0,"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"already_complete\":true"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(f), BodyBytes(5000));
    EXPECT_EQ(FileSize(f + ".part"), -1);
    run = RunTool("get " + Url("/complete/5000") + " -o " + f + " --resume");
    EXPECT_NE(run.output.find("is already complete (5000 bytes)"), std::string::npos) << run.output;
}

TEST_F(ToolGetPeer, UrlsAreEncodedAndSavedNamesAreSafe) {
    const std::string in = "cd " + m_dir + " && ";
    struct Row {
        const char* what;
        std::string url;  // as typed (bash double-quoted)
        const char* saved;
    } rows[] = {
        {"filename* wins, the direction override goes", Url("/disp/ext"), "na\xC3\xAFve gpj.exe"},
        {"a path in filename* is cut to its base name", Url("/disp/path"), "escape.txt"},
        {"control characters go", Url("/disp/ctl"), "bellname.txt"},
        {"a name from an encoded URL is decoded", Url("/echohead/caf%C3%A9%20x.txt"),
         "caf\xC3\xA9 x.txt"},
        {"raw UTF-8 and a blank in the URL", Url("/echohead/caf\xC3\xA9 y.txt"),
         "caf\xC3\xA9 y.txt"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ToolRun run = RunTool("get \"" + r.url + "\" --quiet", in);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_GE(FileSize(File(r.saved)), 0) << run.output;
    }
    // What went on the wire: the encoded path and the tool's own User-Agent.
    const std::string head = ReadFile(File("caf\xC3\xA9 y.txt"));
    EXPECT_NE(head.find("GET /echohead/caf%C3%A9%20y.txt HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: vzkit/"), std::string::npos) << head;
    EXPECT_EQ(head.find("Mozilla"), std::string::npos) << head;
    // Control bytes stay refused.
    EXPECT_EQ(RunTool("get \"" + Url("/x\x01y") + "\" --quiet", in).status, 10);
}

}  // namespace

namespace {

class ToolPutPeer : public ToolGetPeer {};

TEST_F(ToolPutPeer, AnyTwoHundredIsSuccessAndPartialPutsResume) {
    const std::string f = File("up.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(5000)));
    for (const char* path : {"/created", "/created?nocontent"}) {
        SCOPED_TRACE(path);
        ToolRun run = RunTool("put " + Url(path) + " " + f + " --quiet");
        EXPECT_EQ(run.status, 0) << run.output;
    }
    // A server that names no size is not probed further: the whole file goes.
    ToolRun whole = RunTool("put " + Url("/created") + " " + f + " --resume --json");
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_NE(whole.output.find("the server does not say what it holds"), std::string::npos)
        << whole.output;
    EXPECT_NE(whole.output.find("\"bytes\":5000,\"resumed_from\":0"), std::string::npos)
        << whole.output;
    // The store holds 1000 bytes: only the other 4000 go, with a Content-Range.
    ToolRun run = RunTool("put " + Url("/partial") + " " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":4000,\"resumed_from\":1000"), std::string::npos)
        << run.output;
    EXPECT_EQ(RunTool("get " + Url("/partialheld") + " -o " + File("held.bin") + " --quiet").status,
              0);
    EXPECT_EQ(ReadFile(File("held.bin")), BodyBytes(5000));
}

TEST_F(ToolPutPeer, PutPostAndResumeAgainstTheToolsServer) {
    const std::string up = m_dir + "/up";
    ASSERT_EQ(::mkdir(up.c_str(), 0700), 0);
    const uint16_t port = FreePort();
    PeerProcess serve;
    ASSERT_TRUE(serve.Start(
        {ToolPath(), "serve", "--port", std::to_string(port), "--upload", up, "--quiet"}, false));
    ASSERT_TRUE(WaitForPort(port, 10000));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/upload/";
    const std::string f = File("src.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(300000)));
    EXPECT_EQ(RunTool("put " + base + "a.bin " + f + " --quiet").status, 0);
    EXPECT_EQ(ReadFile(up + "/a.bin"), BodyBytes(300000));
    EXPECT_EQ(RunTool("put " + base + "b.bin " + f + " --post --quiet").status, 0);
    EXPECT_EQ(ReadFile(up + "/b.bin"), BodyBytes(300000));
    // An interrupted upload left 100000 bytes: --resume sends the other 200000.
    ASSERT_TRUE(WriteFile(up + "/c.bin", BodyBytes(100000)));
    ToolRun run = RunTool("put " + base + "c.bin " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":200000,\"resumed_from\":100000"), std::string::npos)
        << run.output;
    EXPECT_EQ(ReadFile(up + "/c.bin"), BodyBytes(300000));
    // Nothing held yet: the whole file goes.
    run = RunTool("put " + base + "d.bin " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(up + "/d.bin"), BodyBytes(300000));
}

TEST_F(ToolPutPeer, NginxTakesPutsAndCannotResumeThem) {
    if (FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed (Debian nginx)";
    const std::string root = m_dir + "/www", prefix = m_dir + "/nginx";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
    // nginx's worker may run as another user: the upload folder is open to it.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const std::string dav = root + "/dav";
    ASSERT_EQ(::mkdir(dav.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dav.c_str(), 0777), 0);
    PeerProcess nginx;
    uint16_t port = 0;
    ASSERT_TRUE(StartNginx(nginx, prefix, root, port));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dav/n.bin";
    const std::string f = File("n.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(200000)));
    // 201 Created, then 204 No Content for the replacement: both success.
    ToolRun run = RunTool("put " + url + " " + f + " --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"status\":201"), std::string::npos) << run.output;
    run = RunTool("put " + url + " " + f + " --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"status\":204"), std::string::npos) << run.output;
    EXPECT_TRUE(ReadFile(root + "/dav/n.bin") == BodyBytes(200000));
    // nginx serves the 1000 bytes an earlier upload left but takes no partial PUT: the tool
    // says so and sends the whole file.
    ASSERT_TRUE(WriteFile(root + "/dav/n.bin", BodyBytes(1000)));
    run = RunTool("put " + url + " " + f + " --resume --json");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the server cannot resume uploads"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"resumed_from\":0"), std::string::npos) << run.output;
    EXPECT_TRUE(ReadFile(root + "/dav/n.bin") == BodyBytes(200000));
    // Nothing there yet: the whole file goes at once.
    run = RunTool("put " + url + ".new " + f + " --resume");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("holds nothing of it yet"), std::string::npos) << run.output;
    EXPECT_TRUE(ReadFile(root + "/dav/n.bin.new") == BodyBytes(200000));
}

}  // namespace
