// The HTTP CONNECT socket: request texts, reply-head parsing, and the exchange against a
// scripted proxy on loopback (split replies, tunnel bytes after the head, 407 handling, limits).
#include <gtest/gtest.h>

#include <memory>

#include "crypto/base64.h"
#include "net/detail/httpproxy_socket.h"
#include "net/proxy_testutil.h"

using namespace proxy_test;
using vz::detail::http_proxy_build_request;
using vz::detail::http_proxy_head_end;
using vz::detail::http_proxy_host_ok;
using vz::detail::http_proxy_status_code;

namespace {

const char kPlainTail[] =
    "Accept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\n"
    "Content-length: 0\r\n\r\n";

TEST(HttpProxyRequest, TextsWithAndWithoutCredentials) {
    std::string req;
    ASSERT_TRUE(http_proxy_build_request("example.org", 443, nullptr, nullptr, req));
    EXPECT_EQ(req, std::string("CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n") +
                       kPlainTail);
    ASSERT_TRUE(http_proxy_build_request("2001:db8::1", 443, nullptr, nullptr, req));
    EXPECT_EQ(req.find("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"), 0u);
    vz::strutf8 user("user"), pass("pass");
    ASSERT_TRUE(http_proxy_build_request("10.0.0.1", 8080, &user, &pass, req));
    EXPECT_EQ(req, std::string("CONNECT 10.0.0.1:8080 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
                               "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n") +
                       kPlainTail);
}

TEST(HttpProxyRequest, LongInputsAreNotCut) {
    // A 255-byte host and a 300-byte password still give a complete request.
    const std::string host(255, 'h');
    vz::strutf8 user("u"), pass(std::string(300, 'p').c_str());
    std::string req;
    ASSERT_TRUE(http_proxy_build_request(host.c_str(), 1, &user, &pass, req));
    EXPECT_EQ(req.find("CONNECT " + host + ":1 HTTP/1.1\r\n"), 0u);
    EXPECT_NE(req.find("Host: " + host + ":1\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
    const size_t b = req.find("Basic ") + 6;
    EXPECT_EQ(req.find("\r\n", b) - b, Base64EncodeLen(302, VZ_BASE64_NOCRLF));
}

TEST(HttpProxyRequest, HostsThatWouldChangeTheRequestAreRefused) {
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"proxy.example", true},
        {"[::1]", true},
        {"", false},
        {"a b", false},
        {"a\r\nX-Injected: 1", false},
        {"tab\there", false},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_proxy_host_ok(c.host.c_str()), c.ok) << c.host;
        std::string req;
        EXPECT_EQ(http_proxy_build_request(c.host.c_str(), 80, nullptr, nullptr, req), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(req.empty());
        }
    }
}

TEST(HttpProxyReply, StatusCodeOfTheStatusLine) {
    struct Case {
        const char* head;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n", 407},
        {"HTTP/1.1 401\r\n\r\n", 401},
        {"HTTP/1.1 200\n\n", 200},
        {"HTTP/1.1\r\n\r\n", -1},
        {"HTTP/1.1 abc\r\n", -1},
        {"HTTP/1.1  200\r\n", -1},
        {"garbage", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_proxy_status_code(c.head, strlen(c.head)), c.code) << c.head;
}

TEST(HttpProxyReply, HeadEndFoundAcrossEverySplit) {
    const std::string reply = "HTTP/1.1 200 OK\r\nX: y\r\n\r\nTUNNEL";
    const size_t end = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(http_proxy_head_end(reply.data(), reply.size(), 0), end);
    // Fed in two pieces, resuming three bytes before the previous end, as the socket does.
    for (size_t split = 0; split <= reply.size(); ++split) {
        const size_t first = http_proxy_head_end(reply.data(), split, 0);
        const size_t from = split >= 3 ? split - 3 : 0;
        const size_t found = first ? first : http_proxy_head_end(reply.data(), reply.size(), from);
        EXPECT_EQ(found, end) << "split " << split;
    }
    EXPECT_EQ(http_proxy_head_end("\r\n\r", 3, 0), 0u);
}

// ---- the socket against a scripted proxy ------------------------------------------------------

struct CnnRecorder : CVZITCPCnnSocketSink {
    Signal done;
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    std::atomic<bool> error{true};
    void OnConnected(bool success, CVZITCPCnnSocket*, bool err) override {
        ok = success;
        error = err;
        ++calls;
        done.Notify();
    }
};

class HttpProxyScripted : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogCapture();
        m_lfd = ListenTcp(&m_port);
        ASSERT_GE(m_lfd, 0);
    }
    void TearDown() override {
        m_task.Run([&] { m_sock.reset(); });
        ::close(m_lfd);
        syslog_hook(nullptr);
    }
    // Creates the socket on the task and starts Connect; returns its result.
    bool Start(const char* user, const char* password, const char* host = "target.example",
               unsigned timeout = 5000, CnnRecorder* sink = nullptr) {
        bool started = false;
        m_task.Run([&] {
            vz::detail::ProxyEndpoint p;
            p.type = VZPROXY_HTTP;
            p.host = "127.0.0.1";
            p.port = m_port;
            if (user) p.user = user;
            if (password) p.password = password;
            m_sock.reset(new CVZHttpProxyTCPCnnSocket(p));
            m_sock->SetSink(sink ? sink : &m_rec);
            started = m_sock->Connect(host, 4433, timeout);
        });
        return started;
    }

    TaskThread m_task;
    std::unique_ptr<CVZHttpProxyTCPCnnSocket> m_sock;
    CnnRecorder m_rec;
    int m_lfd = -1;
    uint16_t m_port = 0;
};

TEST_F(HttpProxyScripted, SplitReplyThenTunnelBytesStayInTheStream) {
    ASSERT_TRUE(Start(nullptr, nullptr));
    int c = AcceptWithin(m_lfd, 5000);
    ASSERT_GE(c, 0);
    const std::string req = RecvHead(c);
    EXPECT_EQ(req.find("CONNECT target.example:4433 HTTP/1.1\r\n"), 0u);
    EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos);
    // The head comes in pieces; the target's first bytes follow the blank line at once.
    SendAllFd(c, "HTTP/1.1 200 Conn");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAllFd(c, "ection established\r\nVia: x\r\n\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAllFd(c, "\nHELLO-FROM-TARGET");
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_TRUE(m_rec.ok);
    vzsocket_t s = vzsocket_makeinvalid();
    m_task.Run([&] { s = m_sock->Detach(); });
    ASSERT_TRUE(vzsocket_isvalid(s));
    std::string got(17, '\0');
    ASSERT_TRUE(RecvExact(static_cast<int>(s.fd), &got[0], got.size()));
    EXPECT_EQ(got, "HELLO-FROM-TARGET");
    vzsocket_close(s);
    ::close(c);
    EXPECT_EQ(m_rec.calls, 1);
}

TEST_F(HttpProxyScripted, Answer407RetriesOnceWithCredentials) {
    ASSERT_TRUE(Start("alice", "s3cret-pw"));
    int c1 = AcceptWithin(m_lfd, 5000);
    ASSERT_GE(c1, 0);
    EXPECT_EQ(RecvHead(c1).find("Proxy-Authorization"), std::string::npos);
    SendAllFd(c1, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    int c2 = AcceptWithin(m_lfd, 5000);
    ASSERT_GE(c2, 0);
    const std::string req2 = RecvHead(c2);
    EXPECT_NE(req2.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXB3\r\n"), std::string::npos)
        << req2;
    // A second 407 fails: no third connection.
    SendAllFd(c2, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_FALSE(m_rec.ok);
    EXPECT_FALSE(m_rec.error);
    EXPECT_LT(AcceptWithin(m_lfd, 300), 0);
    EXPECT_EQ(m_rec.calls, 1);
    EXPECT_FALSE(LogContains("s3cret-pw"));
    EXPECT_FALSE(LogContains("YWxpY2U6czNjcmV0LXB3"));
    ::close(c1);
    ::close(c2);
}

TEST_F(HttpProxyScripted, Answer407WithoutUserFailsAtOnce) {
    ASSERT_TRUE(Start(nullptr, nullptr));
    int c = AcceptWithin(m_lfd, 5000);
    ASSERT_GE(c, 0);
    RecvHead(c);
    SendAllFd(c, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_FALSE(m_rec.ok);
    EXPECT_LT(AcceptWithin(m_lfd, 300), 0);
    ::close(c);
}

TEST_F(HttpProxyScripted, FailuresEndInOneCallback) {
    // Each row: what the proxy does after the request.
    struct Case {
        const char* name;
        std::function<void(int)> act;
    } cases[] = {
        {"403", [](int c) { SendAllFd(c, "HTTP/1.1 403 Forbidden\r\n\r\n"); }},
        {"no blank in status line", [](int c) { SendAllFd(c, "HTTP/1.1\r\n\r\n"); }},
        {"closed before the head ended",
         [](int c) {
             SendAllFd(c, "HTTP/1.1 200 OK\r\n");
             ::shutdown(c, SHUT_WR);
         }},
        {"head longer than 4096",
         [](int c) {
             SendAllFd(c, "HTTP/1.1 200 OK\r\n");
             SendAllFd(c, "X: " + std::string(5000, 'a'));
         }},
    };
    for (const auto& row : cases) {
        CnnRecorder fresh;
        ASSERT_TRUE(Start(nullptr, nullptr, "target.example", 5000, &fresh));
        int c = AcceptWithin(m_lfd, 5000);
        ASSERT_GE(c, 0) << row.name;
        RecvHead(c);
        row.act(c);
        ASSERT_TRUE(fresh.done.WaitFor(1)) << row.name;
        EXPECT_FALSE(fresh.ok) << row.name;
        EXPECT_FALSE(fresh.error) << row.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(fresh.calls, 1) << row.name;
        m_task.Run([&] { m_sock.reset(); });
        ::close(c);
    }
}

TEST_F(HttpProxyScripted, SilentProxyTimesOut) {
    ASSERT_TRUE(Start(nullptr, nullptr, "target.example", 300));
    int c = AcceptWithin(m_lfd, 5000);
    ASSERT_GE(c, 0);
    RecvHead(c);
    ASSERT_TRUE(m_rec.done.WaitFor(1, 5000));
    EXPECT_FALSE(m_rec.ok);
    ::close(c);
}

TEST_F(HttpProxyScripted, ConnectRefusesBadArguments) {
    EXPECT_FALSE(Start(nullptr, nullptr, "target.example", 0));
    EXPECT_FALSE(Start(nullptr, nullptr, "evil\r\nX: 1"));
    EXPECT_FALSE(Start(nullptr, nullptr, std::string(256, 'a').c_str()));
    EXPECT_LT(AcceptWithin(m_lfd, 100), 0);
    EXPECT_EQ(m_rec.calls, 0);
}

TEST(HttpProxyFactory, FactoriesMakeTheConnectSocket) {
    TaskThread task;
    task.Run([] {
        std::unique_ptr<CVZITCPCnnSocket> s(
            VZCreateProxyCnnTCPSocket(VZPROXY_HTTP, "127.0.0.1", 3128, "u", "p"));
        EXPECT_NE(dynamic_cast<CVZHttpProxyTCPCnnSocket*>(s.get()), nullptr);
        VZSetGlobalProxyInfo(VZPROXY_HTTP, "127.0.0.1", 3128, nullptr, nullptr);
        std::unique_ptr<CVZITCPCnnSocket> g(VZCreateCnnTCPSocket());
        EXPECT_NE(dynamic_cast<CVZHttpProxyTCPCnnSocket*>(g.get()), nullptr);
        VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
    });
}

}  // namespace
