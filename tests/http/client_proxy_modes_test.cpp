// The HTTP client through proxies, seen from the proxy's side: a scripted proxy on loopback
// records what the client sends. Standard forwarding (absolute-form requests, Basic
// credentials on every request, one connection for several hosts) and who resolves the host
// name of a tunnel (the CONNECT line, the SOCKS5 address type).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/httpclient.h"
#include "http/httpclient_impl.h"
#include "net/socket_interfaces.h"
#include "tests/common/log_capture.h"
#include "tests/http/client_testutil.h"
#include "tests/net/proxy_testutil.h"

using namespace httpc_test;
using proxy_test::ListenTcp;
using proxy_test::RecvExact;
using proxy_test::RecvHead;
using proxy_test::SendAllFd;

namespace {

const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Accepts connections on a thread each until destroyed; every connection runs the script,
// which records what it saw with Record.
class ScriptedProxy {
public:
    using Script = std::function<void(int fd, ScriptedProxy& self)>;
    explicit ScriptedProxy(Script script) : m_script(std::move(script)) {
        m_listen = ListenTcp(&m_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int fd = proxy_test::AcceptWithin(m_listen, 50);
                if (fd < 0) continue;
                ++m_accepted;
                m_workers.emplace_back([this, fd] {
                    m_script(fd, *this);
                    ::close(fd);
                });
            }
        });
    }
    ~ScriptedProxy() {
        m_stop = true;
        m_thread.join();
        for (auto& w : m_workers) w.join();
        ::close(m_listen);
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(m_m);
        m_seen.push_back(s);
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> g(m_m);
        return m_seen;
    }
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted; }

private:
    Script m_script;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
    std::vector<std::thread> m_workers;  // touched by the accept thread only
    std::mutex m_m;
    std::vector<std::string> m_seen;
};

// Answers each request head on the connection until the client closes it (or 5 s pass).
void ServeRequests(int fd, ScriptedProxy& self) {
    for (;;) {
        const std::string head = RecvHead(fd, 5000);
        if (head.empty()) return;
        self.Record(head);
        if (!SendAllFd(fd, kAnswer)) return;
    }
}

class ClientProxyModes : public ::testing::Test {
protected:
    void SetUp() override {
        vztest::InstallLogCapture();
        vztest::ClearLog();
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
        m_client->SetTimeout(3000, 5000, 1);
        m_client->SetUseProxy(1);
        // No silent direct fallback: the scripted proxy is the only way.
        m_client->SetProxyOnly(true);
        ASSERT_TRUE(m_client->StartHttpThread());
    }
    void TearDown() override {
        if (m_client) m_client->Release();
        VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
        RemoveTree(m_dir);
    }
    int Download(const std::string& url) {
        return RunDownload(m_client, m_sink, url, m_dir + "/f.bin", false, 20000);
    }

    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};

TEST_F(ClientProxyModes, ForwardingSendsAbsoluteFormWithCredentialsOverOneConnection) {
    ScriptedProxy proxy(ServeRequests);
    VZSetGlobalProxyInfo(VZPROXY_HTTP, "127.0.0.1", proxy.Port(), "user", "pa55word");
    m_client->SetHttpProxyMode(vz::HTTP_PROXY_FORWARD);
    // The hosts exist nowhere: only the proxy can reach them.
    ASSERT_EQ(Download("http://origin.invalid:8080/a?b=1"), 0);
    EXPECT_EQ(ReadFile(m_dir + "/f.bin"), "hello");
    ASSERT_EQ(Download("http://other.invalid/b"), 0);

    const std::vector<std::string> seen = proxy.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rfind("GET http://origin.invalid:8080/a?b=1 HTTP/1.1\r\n", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("\r\nHost: origin.invalid:8080\r\n"), std::string::npos);
    EXPECT_EQ(seen[1].rfind("GET http://other.invalid/b HTTP/1.1\r\n", 0), 0u) << seen[1];
    for (const std::string& head : seen)  // base64("user:pa55word") on every request
        EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwYTU1d29yZA==\r\n"),
                  std::string::npos)
            << head;
    EXPECT_EQ(proxy.Accepted(), 1) << "requests for two hosts share the proxy connection";
    EXPECT_FALSE(vztest::Logged("pa55word"));
    EXPECT_FALSE(vztest::Logged("dXNlcjpwYTU1d29yZA=="));
    EXPECT_TRUE(vztest::Logged("Proxy-Authorization"));  // the head was logged, redacted
    m_client->Release();  // closes the kept connection, so the proxy's worker ends
    m_client = nullptr;
}

// A tunnel proxy that records its request (the CONNECT head, or the SOCKS5 request bytes)
// and then serves the request that comes through the tunnel.
void TunnelScript(bool socks, int fd, ScriptedProxy& self) {
    if (!socks) {
        self.Record("TUNNEL " + RecvHead(fd, 5000));
        if (!SendAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else {
        unsigned char b[4 + 1 + 255 + 2];
        if (!RecvExact(fd, b, 3, 5000) || !SendAllFd(fd, "\x05\x00", 2)) return;
        if (!RecvExact(fd, b, 4, 5000)) return;
        size_t len = 4;
        if (b[3] == 1 || b[3] == 4) {
            const size_t n = (b[3] == 1 ? 4 : 16) + 2;
            if (!RecvExact(fd, b + len, n, 5000)) return;
            len += n;
        } else if (b[3] == 3) {
            if (!RecvExact(fd, b + len, 1, 5000)) return;
            const size_t n = b[len] + 2u;
            ++len;
            if (!RecvExact(fd, b + len, n, 5000)) return;
            len += n;
        } else {
            return;
        }
        self.Record("TUNNEL " + std::string(reinterpret_cast<char*>(b), len));
        if (!SendAllFd(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)) return;
    }
    ServeRequests(fd, self);
}

TEST_F(ClientProxyModes, TunnelsCarryTheNameOnlyWhenTheProxyResolves) {
    // "localhost" is a name here; the origin port is never connected to (the proxy answers).
    const std::string portBytes("\x1f\x90", 2);  // 8080
    struct Row {
        VZProxyType type;
        bool proxyResolves;
        std::string want;  // the CONNECT line, or the SOCKS5 request
    } rows[] = {
        {VZPROXY_HTTP, false, "CONNECT 127.0.0.1:8080 HTTP/1.1\r\n"},
        {VZPROXY_HTTP, true, "CONNECT localhost:8080 HTTP/1.1\r\n"},
        {VZPROXY_SOCKS5, false, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + portBytes},
        {VZPROXY_SOCKS5, true, std::string("\x05\x01\x00\x03\x09localhost", 14) + portBytes},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.type) +
                     (r.proxyResolves ? " proxy resolves" : " resolved here"));
        const bool socks = r.type == VZPROXY_SOCKS5;
        ScriptedProxy proxy(
            [socks](int fd, ScriptedProxy& self) { TunnelScript(socks, fd, self); });
        VZSetGlobalProxyInfo(r.type, "127.0.0.1", proxy.Port(), nullptr, nullptr);
        m_client->SetHttpProxyMode(vz::HTTP_PROXY_TUNNEL);
        m_client->SetProxyResolveNames(r.proxyResolves ? 1 : 0);
        m_client->SetCloseConnection(1);  // each row makes its own connection
        ASSERT_EQ(Download("http://localhost:8080/t"), 0);
        EXPECT_EQ(ReadFile(m_dir + "/f.bin"), "hello");
        bool found = false;
        for (const std::string& s : proxy.Seen()) {
            if (s.rfind("TUNNEL ", 0) != 0) continue;  // a request through the tunnel
            if (s.compare(7, r.want.size(), r.want) == 0) found = true;
            // Where this machine resolves localhost to ::1 too, that attempt carries an
            // address as well: never the name unless the proxy resolves.
            if (!r.proxyResolves) {
                EXPECT_EQ(s.find("localhost"), std::string::npos);
            }
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
