// The HTTP CONNECT socket against a real tinyproxy with Basic authentication on loopback,
// tunnelling to a loopback echo server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "net/detail/httpproxy_socket.h"
#include "net/proxy_testutil.h"

using namespace proxy_test;

namespace {

// The result is stored before the signal, so a test woken by done reads the final value. The
// counter reveals a second report.
struct CnnRecorder : CVZITCPCnnSocketSink {
    Signal done;
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    void OnConnected(bool success, CVZITCPCnnSocket*, bool) override {
        ok = success;
        ++calls;
        done.Notify();
    }
};

class TinyproxyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = FindTool("tinyproxy");
        // A skip in SetUp still runs TearDown, which therefore has to cope with no socket, no
        // process and an empty m_dir.
        if (bin.empty()) GTEST_SKIP() << "needs the package tinyproxy";
        StartLogCapture();
        m_port = FreeTcpPort();
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/vzkit-tinyproxy-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        const std::string conf = m_dir + "/tinyproxy.conf";
        std::ofstream f(conf);
        f << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
          << "Allow 127.0.0.1\nBasicAuth alice wonderland\nLogLevel Critical\n";
        // Closed before the start so that the settings are on disk when tinyproxy reads them.
        f.close();
        // The -d option keeps tinyproxy in the foreground, so m_proc holds the serving process
        // itself.
        ASSERT_TRUE(m_proc.Start({bin, "-d", "-c", conf}));
        ASSERT_TRUE(WaitForPort(m_port)) << "tinyproxy did not start";
    }
    void TearDown() override {
        // The socket goes first, on its own thread, then the proxy, then its file; rmdir needs an
        // empty directory.
        m_task.Run([&] { m_sock.reset(); });
        m_proc.Stop();
        if (!m_dir.empty()) {
            ::unlink((m_dir + "/tinyproxy.conf").c_str());
            ::rmdir(m_dir.c_str());
        }
        syslog_hook(nullptr);
    }
    // Returns only whether the attempt started; the outcome comes later through m_rec. The sink is
    // set before Connect so that no report is missed.
    bool Connect(const char* user, const char* password) {
        bool started = false;
        m_task.Run([&] {
            m_sock.reset(static_cast<CVZHttpProxyTCPCnnSocket*>(
                VZCreateProxyCnnTCPSocket(VZPROXY_HTTP, "127.0.0.1", m_port, user, password)));
            m_sock->SetSink(&m_rec);
            started = m_sock->Connect("127.0.0.1", m_echo.port(), 5000);
        });
        return started;
    }

    TaskThread m_task;
    EchoServer m_echo;
    Process m_proc;
    std::string m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<CVZHttpProxyTCPCnnSocket> m_sock;
    CnnRecorder m_rec;
};

TEST_F(TinyproxyPeer, CredentialsAfter407GiveAWorkingTunnel) {
    ASSERT_TRUE(Connect("alice", "wonderland"));
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    ASSERT_TRUE(m_rec.ok);
    vzsocket_t s = vzsocket_makeinvalid();
    // Detach hands the connected descriptor to the test, which from here on reads, writes and
    // closes it.
    m_task.Run([&] { s = m_sock->Detach(); });
    ASSERT_TRUE(vzsocket_isvalid(s));
    const int fd = static_cast<int>(s.fd);
    ASSERT_TRUE(SendAllFd(fd, "ping through the tunnel"));
    // 23 is the length of the text sent, which the echo server returns unchanged.
    std::string got(23, '\0');
    ASSERT_TRUE(RecvExact(fd, &got[0], got.size()));
    EXPECT_EQ(got, "ping through the tunnel");
    vzsocket_close(s);
    EXPECT_EQ(m_rec.calls, 1);
    EXPECT_FALSE(LogContains("wonderland"));
}

TEST_F(TinyproxyPeer, AlwaysSendingCredentialsTunnelsAtOnce) {
    bool started = false;
    m_task.Run([&] {
        vz::detail::ProxyEndpoint p;
        p.host = "127.0.0.1";
        p.port = m_port;
        p.user = "alice";
        p.password = "wonderland";
        // Built directly, not through Connect, because the authentication mode has to be set
        // before the attempt starts.
        m_sock.reset(new CVZHttpProxyTCPCnnSocket(p));
        m_sock->SetAuthMode(CVZHttpProxyTCPCnnSocket::kAuthAlways);
        m_sock->SetSink(&m_rec);
        started = m_sock->Connect("127.0.0.1", m_echo.port(), 5000);
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_TRUE(m_rec.ok);
}

TEST_F(TinyproxyPeer, WrongPasswordFailsOnceAndCleanly) {
    ASSERT_TRUE(Connect("alice", "not-the-password"));
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_FALSE(m_rec.ok);
    // Leaves time for a second, unwanted report before the calls are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_rec.calls, 1);
    vzsocket_t s = vzsocket_makeinvalid();
    m_task.Run([&] { s = m_sock->Detach(); });
    EXPECT_FALSE(vzsocket_isvalid(s));
    EXPECT_FALSE(LogContains("not-the-password"));
    // The proxy turned the request down before it opened a connection to the target.
    EXPECT_EQ(m_echo.connections(), 0);
}

TEST_F(TinyproxyPeer, NoUserFailsAtTheFirst407) {
    // With no user there is nothing to answer the 407 with, so the failure is reported once.
    ASSERT_TRUE(Connect(nullptr, nullptr));
    ASSERT_TRUE(m_rec.done.WaitFor(1));
    EXPECT_FALSE(m_rec.ok);
    EXPECT_EQ(m_rec.calls, 1);
}

}  // namespace
