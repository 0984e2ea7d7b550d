// `vzkit get` through real proxies on loopback: squid with its stock Debian configuration
// (only the port and the paths changed) forwards http:// requests and refuses CONNECT to a
// port other than 443; dante passes socks5:// and socks5h:// with and without a password.
// Every proxy and the origin server (python's http.server) are started and stopped by PID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

std::string ToolPath() {
    const std::string p = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit";
    return access(p.c_str(), X_OK) == 0 ? p : "";
}

// Runs `env -i PATH=... ENV... vzkit ARGS` (the environment is only what the row gives), its
// stderr kept in err. Exit status, or -1.
int RunTool(const std::vector<std::string>& env, const std::string& args, const std::string& err) {
    std::string cmd = "env -i PATH=/usr/bin:/bin";
    for (const auto& e : env) cmd += " '" + e + "'";
    cmd += " " + ToolPath() + " " + args + " --max-time 60 --quiet </dev/null >/dev/null 2>" + err;
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits (up to 10 s) until path holds text; the proxies write their logs after the answer.
bool FileGets(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ToolProxyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (ToolPath().empty()) GTEST_SKIP() << "the vzkit tool is not built";
        const std::string py = FindProgram("python3");
        if (py.empty()) GTEST_SKIP() << "needs the package python3";
        m_dir = MakeTempDir();
        chmod(m_dir.c_str(), 0777);  // proxies started as root drop to their own user
        mkdir((m_dir + "/www").c_str(), 0755);
        m_body = BodyBytes(300000);
        ASSERT_TRUE(WriteFile(m_dir + "/www/f.bin", m_body));
        m_origin = FreePort();
        ASSERT_TRUE(m_server.Start({py, "-m", "http.server", std::to_string(m_origin), "--bind",
                                    "127.0.0.1", "--directory", m_dir + "/www"},
                                   false));
        ASSERT_TRUE(WaitForPort(m_origin, 10000));
    }
    void TearDown() override {
        m_proxy.Stop();
        m_server.Stop();
        if (!m_dir.empty()) RemoveTree(m_dir);
    }
    std::string FileUrl(const char* host = "localhost") {
        return "http://" + std::string(host) + ":" + std::to_string(m_origin) + "/f.bin";
    }
    // Downloads through the options; true when the copy is byte-identical.
    int Get(const std::vector<std::string>& env, const std::string& options, const std::string& url,
            bool& same) {
        const std::string out = m_dir + "/out.bin";
        unlink(out.c_str());
        const int rc = RunTool(env, "get " + options + " " + url + " -o " + out, Err());
        same = ReadFile(out) == m_body;
        return rc;
    }
    std::string Err() const { return m_dir + "/err.txt"; }

    std::string m_dir, m_body;
    uint16_t m_origin = 0;
    PeerProcess m_server, m_proxy;
};

TEST_F(ToolProxyPeer, SquidForwardsAndRefusesConnectToOtherPorts) {
    const std::string squid = FindProgram("squid");
    if (squid.empty() || access("/etc/squid/squid.conf", R_OK) != 0)
        GTEST_SKIP() << "needs the package squid";
    // The stock configuration with the port and every path moved into the test's folder.
    std::ifstream stock("/etc/squid/squid.conf");
    std::stringstream conf;
    const uint16_t port = FreePort();
    std::string line;
    while (std::getline(stock, line)) {
        if (line == "http_port 3128")
            line = "http_port 127.0.0.1:" + std::to_string(port);
        else if (line.compare(0, 13, "coredump_dir ") == 0)
            line = "coredump_dir " + m_dir;
        conf << line << "\n";
    }
    conf << "pid_filename " << m_dir << "/squid.pid\ncache_log " << m_dir
         << "/cache.log\naccess_log stdio:" << m_dir
         << "/access.log\nnetdb_filename none\nshutdown_lifetime 1 seconds\n";
    ASSERT_TRUE(WriteFile(m_dir + "/squid.conf", conf.str()));
    ASSERT_TRUE(m_proxy.Start({squid, "-N", "-f", m_dir + "/squid.conf"}, false));
    ASSERT_TRUE(WaitForPort(port, 20000)) << ReadFile(m_dir + "/cache.log");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    const std::string log = m_dir + "/access.log";

    bool same = false;
    // Standard forwarding: an absolute-form GET, which the stock configuration allows.
    EXPECT_EQ(Get({}, "--proxy " + proxy, FileUrl(), same), 0) << ReadFile(Err());
    EXPECT_TRUE(same);
    EXPECT_TRUE(FileGets(log, "GET " + FileUrl())) << ReadFile(log);

    // A CONNECT tunnel to a port other than 443 is refused; the message says what to do.
    EXPECT_EQ(Get({}, "--proxy-tunnel --proxy " + proxy, FileUrl(), same), 18);
    EXPECT_NE(ReadFile(Err()).find("refused the CONNECT tunnel"), std::string::npos)
        << ReadFile(Err());
    EXPECT_TRUE(FileGets(log, "TCP_DENIED/403")) << ReadFile(log);
    // The CONNECT line carries the host name, not an address resolved here.
    EXPECT_TRUE(FileGets(log, "CONNECT localhost:" + std::to_string(m_origin))) << ReadFile(log);

    // The environment: http_proxy is used, no_proxy sends a host direct, HTTP_PROXY is never
    // read (it points at a dead port here, and the download still works, directly).
    EXPECT_EQ(Get({"http_proxy=" + proxy}, "--proxy-env", FileUrl("127.0.0.1"), same), 0)
        << ReadFile(Err());
    EXPECT_TRUE(same);
    EXPECT_TRUE(FileGets(log, "GET " + FileUrl("127.0.0.1")));
    EXPECT_EQ(Get({"http_proxy=http://127.0.0.1:" + std::to_string(FreePort()),
                   "no_proxy=example.org,localhost"},
                  "--proxy-env", FileUrl(), same),
              0)
        << ReadFile(Err());
    EXPECT_TRUE(same);
    EXPECT_EQ(Get({"HTTP_PROXY=http://127.0.0.1:" + std::to_string(FreePort())}, "--proxy-env",
                  FileUrl(), same),
              0)
        << ReadFile(Err());
    EXPECT_TRUE(same);
}

TEST_F(ToolProxyPeer, DanteWithAndWithoutPassword) {
    const std::string danted = FindProgram("danted");
    if (danted.empty()) GTEST_SKIP() << "needs the package dante-server";
    auto startDante = [&](bool withUser) {
        const uint16_t port = FreePort();
        std::stringstream conf;
        conf << "logoutput: " << m_dir << "/danted.log\ninternal: 127.0.0.1 port = " << port
             << "\nexternal: lo\nclientmethod: none\nsocksmethod: "
             << (withUser ? "username" : "none")
             << "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: ::/0 }\n";
        const std::string path = m_dir + (withUser ? "/danted-user.conf" : "/danted.conf");
        if (!WriteFile(path, conf.str())) return uint16_t(0);
        std::vector<std::string> argv = {danted, "-f", path};
        if (withUser) {
            // The "username" method checks the system's accounts: the test user lives in
            // copies of passwd and shadow seen by dante alone (a mount namespace of its own).
            const std::string unshare = FindProgram("unshare");
            if (unshare.empty()) return uint16_t(0);
            argv = {unshare, "-m", "/bin/sh", "-c",
                    "mount --bind '" + m_dir + "/passwd' /etc/passwd && mount --bind '" + m_dir +
                        "/shadow' /etc/shadow && exec '" + danted + "' -f '" + path + "'"};
        }
        m_proxy.Stop();
        if (!m_proxy.Start(argv, false) || !WaitForPort(port, 10000)) return uint16_t(0);
        return port;
    };

    bool same = false;
    const uint16_t open = startDante(false);
    ASSERT_NE(open, 0) << ReadFile(m_dir + "/danted.log");
    for (const char* scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(Get({}, std::string("--proxy ") + scheme + "://127.0.0.1:" + std::to_string(open),
                      FileUrl(), same),
                  0)
            << ReadFile(Err());
        EXPECT_TRUE(same);
    }

    // An IPv6 target: the proxy reports the IPv6 address it connected from.
    PeerProcess origin6;
    const uint16_t port6 = FreePort();
    if (origin6.Start({FindProgram("python3"), "-m", "http.server", std::to_string(port6), "--bind",
                       "::1", "--directory", m_dir + "/www"},
                      false)) {
        std::string url6 = "http://[::1]:" + std::to_string(port6) + "/f.bin";
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {  // the server needs a moment to listen
            up = Get({}, "--retries 1 --proxy socks5://127.0.0.1:" + std::to_string(open), url6,
                     same) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(up && same) << ReadFile(Err());
        origin6.Stop();
    }

    if (getuid() != 0) GTEST_SKIP() << "the password case needs root (a mount namespace)";
    const std::string hash_cmd =
        "python3 -W ignore -c \"import crypt; print(crypt.crypt('s3cret', "
        "crypt.mksalt(crypt.METHOD_SHA512)))\" > '" +
        m_dir + "/hash'";
    ASSERT_EQ(std::system(hash_cmd.c_str()), 0);
    std::string hash = ReadFile(m_dir + "/hash");
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    ASSERT_TRUE(
        WriteFile(m_dir + "/passwd",
                  ReadFile("/etc/passwd") + "vzproxy:x:60999:60999::/nonexistent:/bin/false\n"));
    ASSERT_TRUE(WriteFile(m_dir + "/shadow",
                          ReadFile("/etc/shadow") + "vzproxy:" + hash + ":19000:0:99999:7:::\n"));
    const uint16_t locked = startDante(true);
    if (locked == 0) GTEST_SKIP() << "dante could not start in a mount namespace of its own";
    for (const char* scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        const std::string at = "@127.0.0.1:" + std::to_string(locked);
        EXPECT_EQ(
            Get({}, std::string("--proxy ") + scheme + "://vzproxy:s3cret" + at, FileUrl(), same),
            0)
            << ReadFile(Err());
        EXPECT_TRUE(same);
        EXPECT_EQ(
            Get({}, std::string("--proxy ") + scheme + "://vzproxy:wrong" + at, FileUrl(), same),
            17);
        EXPECT_EQ(ReadFile(Err()).find("wrong"), std::string::npos) << "the password was shown";
    }
}

}  // namespace
