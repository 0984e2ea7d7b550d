// The SOCKS5 sockets against microsocks (CONNECT with username/password) and against the
// tests' scripted SOCKS5 server (BIND, UDP ASSOCIATE and answers that must fail).
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>

#include "net/detail/socks5_sockets.h"
#include "net/proxy_testutil.h"
#include "net/vznet.h"

using namespace proxy_test;

namespace {

// True when name resolves to an IPv6 address (the system's resolver, as the proxy uses it).
bool ResolvesToIpv6(const char* name) {
    // Asking for AF_INET6 alone makes getaddrinfo fail when the name has no IPv6 address, so its
    // return code is the whole answer. The list in res exists only after a success, which is why
    // the early return frees nothing.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

// Takes the result on the I/O task's thread while the test thread waits, hence the atomics.
// OnConnected stores ok and calls before it notifies, so a test woken by done reads the finished
// result.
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

// A null user or password leaves the field as ProxyEndpoint sets it up; Endpoint(port) is how the
// tests ask for a login without credentials.
vz::detail::ProxyEndpoint Endpoint(uint16_t port, const char* user = nullptr,
                                   const char* password = nullptr) {
    vz::detail::ProxyEndpoint p;
    p.type = VZPROXY_SOCKS5;
    p.host = "127.0.0.1";
    p.port = port;
    if (user) p.user = user;
    if (password) p.password = password;
    return p;
}

class Socks5Peer : public ::testing::Test {
protected:
    // Clears the lines collected so far, so LogContains in a test finds only what was logged since
    // that test began.
    void SetUp() override { StartLogCapture(); }
    void TearDown() override { syslog_hook(nullptr); }

    // The scripted server in a mode; 0 when python3 is missing.
    uint16_t StartScript(Process& proc, const std::string& mode, const char* user = nullptr,
                         const char* password = nullptr) {
        const std::string py = FindTool("python3");
        if (py.empty()) return 0;
        std::vector<std::string> argv{py, Socks5ScriptPath(), "--mode", mode};
        // A user must come with a password: both pointers are turned into strings here, and a null
        // one cannot be.
        if (user) argv.insert(argv.end(), {"--user", user, "--password", password});
        std::string line;
        // Start returns only after the child's first line, so the script can choose its own port
        // and report it: "PORT 40123" is read from offset 5 and gives 40123. A failed start or any
        // other first line gives 0 too.
        if (!proc.Start(argv, &line) || line.compare(0, 5, "PORT ") != 0) return 0;
        return static_cast<uint16_t>(atoi(line.c_str() + 5));
    }

    // microsocks on 127.0.0.1 with user "bob" and password "builder"; 0 when it is missing.
    uint16_t StartMicrosocks(Process& proc) {
        const std::string bin = FindTool("microsocks");
        if (bin.empty()) return 0;
        // microsocks is told its port instead of announcing one, so a port is picked beforehand
        // and WaitForPort then tries to connect until the proxy listens. The checks are EXPECT
        // because gtest's ASSERT macros cannot be used in a function that returns a value.
        const uint16_t port = FreeTcpPort();
        EXPECT_TRUE(proc.Start(
            {bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "builder"}));
        EXPECT_TRUE(WaitForPort(port));
        return port;
    }

    // CONNECT through the proxy to the echo server; the tunnel is checked with a round trip.
    void ExpectTunnel(const vz::detail::ProxyEndpoint& proxy,
                      const char* target_host = "127.0.0.1") {
        // Declared outside the lambdas because it lives across two Run calls. It is created,
        // connected, detached and reset on the I/O task, while the test thread only waits; Run
        // blocks until its lambda is done, so capturing locals by reference works.
        std::unique_ptr<CVZSocks5ProxyTCPCnnSocket> sock;
        CnnRecorder rec;
        bool started = false;
        m_task.Run([&] {
            sock.reset(new CVZSocks5ProxyTCPCnnSocket(proxy));
            // The sink is set before Connect so that a result cannot arrive with nobody to receive
            // it.
            sock->SetSink(&rec);
            // The return value says only that the attempt began; whether the tunnel stands comes
            // later through OnConnected.
            started = sock->Connect(target_host, m_echo.port(), 5000);
        });
        ASSERT_TRUE(started);
        ASSERT_TRUE(rec.done.WaitFor(1));
        ASSERT_TRUE(rec.ok);
        vzsocket_t s = vzsocket_makeinvalid();
        m_task.Run([&] {
            // Detach hands the connected descriptor to the test, so it stays open when the proxy
            // socket is destroyed on the next line. From here the test has to close it.
            s = sock->Detach();
            sock.reset();
        });
        ASSERT_TRUE(vzsocket_isvalid(s));
        const int fd = static_cast<int>(s.fd);
        ASSERT_TRUE(SendAllFd(fd, "through socks"));
        // 13 is the length of "through socks". RecvExact collects that many bytes even if the echo
        // comes back in pieces.
        std::string got(13, '\0');
        ASSERT_TRUE(RecvExact(fd, &got[0], got.size()));
        EXPECT_EQ(got, "through socks");
        vzsocket_close(s);
        EXPECT_EQ(rec.calls, 1);
    }

    // CONNECT that must fail with exactly one callback.
    void ExpectConnectFails(const vz::detail::ProxyEndpoint& proxy, const char* what) {
        // A refusal by the proxy is reported through OnConnected(false), so Connect itself must
        // still return true here. The text in what only labels a failed check.
        std::unique_ptr<CVZSocks5ProxyTCPCnnSocket> sock;
        CnnRecorder rec;
        bool started = false;
        m_task.Run([&] {
            sock.reset(new CVZSocks5ProxyTCPCnnSocket(proxy));
            sock->SetSink(&rec);
            started = sock->Connect("127.0.0.1", m_echo.port(), 3000);
        });
        ASSERT_TRUE(started) << what;
        ASSERT_TRUE(rec.done.WaitFor(1)) << what;
        EXPECT_FALSE(rec.ok) << what;
        // WaitFor(1) returns at the first callback. The pause gives a second one time to arrive,
        // so that the count below can catch it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rec.calls, 1) << what;
        m_task.Run([&] { sock.reset(); });
    }

    // gtest builds a new fixture object for each test, so tests share neither the I/O task nor the
    // echo server and its port.
    TaskThread m_task;
    EchoServer m_echo;
};

TEST_F(Socks5Peer, MicrosocksWithUserAndPassword) {
    Process proc;
    const uint16_t port = StartMicrosocks(proc);
    if (port == 0) GTEST_SKIP() << "needs the package microsocks";
    // The good login comes first: it shows that the proxy and the echo server work, so the two
    // failures after it come down to the credentials.
    ExpectTunnel(Endpoint(port, "bob", "builder"));
    ExpectConnectFails(Endpoint(port, "bob", "wrong"), "wrong password");
    ExpectConnectFails(Endpoint(port), "no credentials");
    // The capture runs at debug level, so the password must not show up even in debug lines,
    // including those of the login that succeeded.
    EXPECT_FALSE(LogContains("builder"));
}

// A target by name (ATYP 3): the proxy resolves "localhost" itself and connects to the first
// address it gets, ::1 on hosts that list it first, so the echo server listens on both.
TEST_F(Socks5Peer, MicrosocksResolvesTheTargetName) {
    if (!m_echo.dual_stack() && ResolvesToIpv6("localhost"))
        GTEST_SKIP() << "\"localhost\" resolves to ::1 here, and [::1] cannot be listened on";
    Process proc;
    const uint16_t port = StartMicrosocks(proc);
    if (port == 0) GTEST_SKIP() << "needs the package microsocks";
    ExpectTunnel(Endpoint(port, "bob", "builder"), "localhost");
}

// The same where the proxy's resolver lists ::1 first for "localhost", as the /etc/hosts of a
// fresh Debian installation makes it: the proxy runs in a mount namespace of its own in which
// such a file stands in for /etc/hosts (root only; the host's own file is never touched).
TEST_F(Socks5Peer, MicrosocksResolvesLocalhostToIpv6First) {
    const std::string bin = FindTool("microsocks");
    const std::string unshare = FindTool("unshare");
    const std::string sh = FindTool("sh");
    if (bin.empty() || unshare.empty() || sh.empty())
        GTEST_SKIP() << "needs the packages microsocks and util-linux";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of the proxy's own";
    if (!m_echo.dual_stack()) GTEST_SKIP() << "this host cannot listen on [::1]";
    // mkstemp replaces the X's in place, so from then on hosts holds the real path for the mounts
    // and for unlink.
    char hosts[] = "/tmp/vzhosts_XXXXXX";
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    // "localhost" stands on both lines, so a lookup can give either family; that is why the test
    // needs an echo server on both.
    const std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    {
        Process probe;  // a mount namespace may be refused (a container without the right)
        // sh -c takes the words after the script as $0, $1 and so on, so the path reaches mount as
        // "$0" without being pasted into the script.
        ASSERT_TRUE(
            probe.Start({unshare, "-m", sh, "-c", "mount --bind \"$0\" /etc/hosts", hosts}));
        // The shell ends with mount's exit status, so anything but 0 means that the real start
        // below would fail the same way. The mount goes away with the namespace of the probe.
        if (probe.Wait() != 0) {
            // GTEST_SKIP returns from the test, so the temporary file has to be removed before it.
            unlink(hosts);
            GTEST_SKIP() << "cannot bind a file over /etc/hosts in a mount namespace here";
        }
    }
    const uint16_t port = FreeTcpPort();
    // Here $0 is the hosts file, $1 the microsocks binary and $2 the port. exec puts microsocks in
    // the place of the shell, so the PID that Stop signals is the proxy's own.
    Process proc;
    // One shell script in two literals, then its arguments.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    ASSERT_TRUE(proc.Start({unshare, "-m", sh, "-c",
                            "mount --bind \"$0\" /etc/hosts && exec \"$1\" -i 127.0.0.1 -p \"$2\" "
                            "-u bob -P builder",
                            hosts, bin, std::to_string(port)}));
    // The script starts microsocks only after mount succeeded, so an open port also shows that the
    // replacement file is in place.
    ASSERT_TRUE(WaitForPort(port));
    ExpectTunnel(Endpoint(port, "bob", "builder"), "localhost");
    // The proxy is stopped before the file is removed, because that file is its /etc/hosts while
    // it runs.
    proc.Stop();
    unlink(hosts);
}

TEST_F(Socks5Peer, ScriptedAnswers) {
    struct Case {
        const char* mode;
        bool ok;
    } cases[] = {
        {"normal", true},
        {"split", true},  // answers split into single bytes
        // A CONNECT reply may name its bound address as IPv6 (a proxy that reached an IPv6
        // target does); BIND and UDP replies still need IPv4 (the unit tests' table).
        {"refuse-method", false},
        {"atyp4", true},
        {"short", false},
    };
    for (const auto& c : cases) {
        // Each mode gets a server process of its own, which the destructor stops at the end of the
        // round.
        Process proc;
        const uint16_t port = StartScript(proc, c.mode, "user", "secret");
        if (port == 0) GTEST_SKIP() << "needs python3";
        // Both branches log in with the right credentials, so the outcome depends on the mode
        // alone.
        if (c.ok)
            ExpectTunnel(Endpoint(port, "user", "secret"));
        else
            ExpectConnectFails(Endpoint(port, "user", "secret"), c.mode);
    }
    Process proc;
    // Same mode as the first case that succeeds, with only the client's password changed. The
    // rejected password must stay out of the log as well.
    const uint16_t port = StartScript(proc, "normal", "user", "secret");
    ExpectConnectFails(Endpoint(port, "user", "not-secret"), "bad password");
    EXPECT_FALSE(LogContains("not-secret"));
}

TEST_F(Socks5Peer, OverlongFieldsAreRefusedBeforeSending) {
    Process proc;
    const uint16_t port = StartScript(proc, "normal");
    if (port == 0) GTEST_SKIP() << "needs python3";
    // One more than the 255 that the length byte of a user name, password or host name can hold,
    // so this is the shortest value that must be refused.
    const std::string s256(256, 'x');
    CnnRecorder rec;
    // Each socket has one overlong field: the user, the password, then the target host. The
    // refusal is immediate, by Connect returning false, and the sink is not called, unlike a
    // refusal that comes from the proxy.
    m_task.Run([&] {
        CVZSocks5ProxyTCPCnnSocket a(Endpoint(port, s256.c_str(), "p"));
        a.SetSink(&rec);
        EXPECT_FALSE(a.Connect("127.0.0.1", 80, 1000));
        CVZSocks5ProxyTCPCnnSocket b(Endpoint(port, "u", s256.c_str()));
        b.SetSink(&rec);
        EXPECT_FALSE(b.Connect("127.0.0.1", 80, 1000));
        CVZSocks5ProxyTCPCnnSocket c(Endpoint(port));
        c.SetSink(&rec);
        EXPECT_FALSE(c.Connect(s256.c_str(), 80, 1000));
    });
    EXPECT_EQ(rec.calls, 0);
}

// One signal per event lets a test check that an event has not happened yet. OnBind stores the
// address before it notifies, so it can be read once bound has fired.
struct ListenRecorder : CVZITCPListenSocketSink {
    Signal bound, accepted, closed;
    std::atomic<uint32_t> ip{0};
    std::atomic<uint16_t> port{0};
    void OnBind(uint32_t i, uint16_t p, CVZITCPListenSocket*) override {
        ip = i;
        port = p;
        bound.Notify();
    }
    void OnAccept(CVZITCPListenSocket*) override { accepted.Notify(); }
    void OnClose(CVZITCPListenSocket*) override { closed.Notify(); }
};

TEST_F(Socks5Peer, BindRepliesBecomeOnBindAndOnAccept) {
    Process proc;
    const uint16_t port = StartScript(proc, "normal");
    if (port == 0) GTEST_SKIP() << "needs python3";
    std::unique_ptr<CVZITCPListenSocket> ls;
    ListenRecorder rec;
    m_task.Run([&] {
        ls.reset(VZCreateProxyTCPListenSocket(VZPROXY_SOCKS5, "127.0.0.1", port, nullptr, nullptr));
        // Shows that the factory picked the SOCKS5 class for this proxy type. A failed ASSERT
        // leaves only the lambda; the test itself then ends at the wait for bound below.
        ASSERT_NE(dynamic_cast<CVZSocks5ProxyTCPListenSocket*>(ls.get()), nullptr);
        ls->SetSink(&rec);
        EXPECT_TRUE(ls->Listen(vz::strutf8(""), 0, VZ_LISTEN_NO_TIMEOUT, 1));
    });
    ASSERT_TRUE(rec.bound.WaitFor(1));
    // The proxy announced 0.0.0.0: the socket reports the proxy's own address.
    EXPECT_EQ(rec.ip.load(), vznet_strtoip("127.0.0.1"));
    ASSERT_NE(rec.port.load(), 0);
    // The proxy's first reply gives OnBind alone. OnAccept belongs to the second reply, which
    // needs a peer, so this is checked before one connects.
    EXPECT_EQ(rec.accepted.Count(), 0);
    // The test plays the remote peer and connects to the port that the proxy announced.
    const int peer = ConnectTcp(rec.port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(rec.accepted.WaitFor(1));
    vzsocket_t s = vzsocket_makeinvalid();
    m_task.Run([&] {
        s = ls->Accept();
        EXPECT_FALSE(vzsocket_isvalid(ls->Accept()));  // one connection per BIND
    });
    ASSERT_TRUE(vzsocket_isvalid(s));
    // Both directions are tried, since the proxy has to relay each one: 9 bytes of "from peer"
    // inwards, then 7 bytes of "to peer" back.
    ASSERT_TRUE(SendAllFd(peer, "from peer"));
    std::string got(9, '\0');
    ASSERT_TRUE(RecvExact(static_cast<int>(s.fd), &got[0], got.size()));
    EXPECT_EQ(got, "from peer");
    ASSERT_TRUE(SendAllFd(static_cast<int>(s.fd), "to peer"));
    std::string back(7, '\0');
    ASSERT_TRUE(RecvExact(peer, &back[0], back.size()));
    EXPECT_EQ(back, "to peer");
    vzsocket_close(s);
    ::close(peer);
    // Destroying the socket must not call OnClose; the count below covers its whole life.
    m_task.Run([&] { ls.reset(); });
    EXPECT_EQ(rec.closed.Count(), 0);
}

TEST_F(Socks5Peer, BindFailureIsOnClose) {
    Process proc;
    const uint16_t port = StartScript(proc, "refuse-method");
    if (port == 0) GTEST_SKIP() << "needs python3";
    CVZSocks5ProxyTCPListenSocket* raw = nullptr;
    ListenRecorder rec;
    // Listen still returns true, because the proxy refuses only after the exchange has begun. The
    // failure then arrives as OnClose, without an OnBind before it.
    m_task.Run([&] {
        raw = new CVZSocks5ProxyTCPListenSocket(Endpoint(port));
        raw->SetSink(&rec);
        EXPECT_TRUE(raw->Listen(vz::strutf8(""), 0, 5000, 1));
    });
    ASSERT_TRUE(rec.closed.WaitFor(1));
    EXPECT_EQ(rec.bound.Count(), 0);
    m_task.Run([&] { delete raw; });
}

// The mutex guards the strings and vectors, which the I/O task fills while the test thread reads
// them. Entry i of data and entry i of from belong to the same datagram, as both are added under
// one lock. Notify comes after the lock is released, so a woken test can take it at once.
struct UdpRecorder : CVZIUDPSocketSink6 {
    Signal bound, got;
    std::mutex m;
    bool ok = false;
    vz::strutf8 bind_ip;
    uint16_t bind_port = 0;
    std::vector<std::pair<std::string, uint16_t>> from;
    std::vector<std::string> data;
    void OnBind(bool b, const vz::strutf8& ip, uint16_t port, CVZIUDPSocket*) override {
        {
            std::lock_guard<std::mutex> g(m);
            ok = b;
            bind_ip = ip;
            bind_port = port;
        }
        bound.Notify();
    }
    void OnRecv(const unsigned char* d, unsigned len, const vz::strutf8& ip, uint16_t port,
                CVZIUDPSocket*) override {
        {
            std::lock_guard<std::mutex> g(m);
            data.emplace_back(reinterpret_cast<const char*>(d), len);
            from.emplace_back(ip.c_str(), port);
        }
        got.Notify();
    }
};

TEST_F(Socks5Peer, UdpDatagramsGoThroughTheRelayOnly) {
    Process proc;
    const uint16_t port = StartScript(proc, "normal");
    if (port == 0) GTEST_SKIP() << "needs python3";
    UdpPeer peer(true);
    std::unique_ptr<CVZIUDPSocket> us;
    UdpRecorder rec;
    m_task.Run([&] {
        us.reset(VZCreateProxyUDPSocket(VZPROXY_SOCKS5, "127.0.0.1", port, nullptr, nullptr));
        ASSERT_NE(dynamic_cast<CVZSocks5ProxyUDPSocket*>(us.get()), nullptr);
        us->SetSink6(&rec);
        EXPECT_TRUE(us->Create(vz::strutf8("127.0.0.1"), 0, 0));
    });
    ASSERT_TRUE(rec.bound.WaitFor(1));
    {
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_TRUE(rec.ok);
        EXPECT_STREQ(rec.bind_ip.c_str(), "127.0.0.1");  // relay announced as 0.0.0.0
        EXPECT_NE(rec.bind_port, 0);
    }
    int sent = 0;
    // The result counts the 11 bytes of payload, not the SOCKS5 header put in front of them.
    m_task.Run([&] { sent = us->SendTo6("hello relay", 11, "127.0.0.1", peer.port()); });
    EXPECT_EQ(sent, 11);
    ASSERT_TRUE(peer.WaitFor(1));
    EXPECT_EQ(peer.Received()[0].data, "hello relay");  // unwrapped by the relay
    ASSERT_TRUE(rec.got.WaitFor(1));                    // the echo, unwrapped for the sink
    {
        // The sender given to the sink is the echo peer named in the header, not the relay that
        // delivered the datagram.
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.data[0], "hello relay");
        EXPECT_EQ(rec.from[0].first, "127.0.0.1");
        EXPECT_EQ(rec.from[0].second, peer.port());
    }
    // A datagram sent straight to the local port (not from the relay) is dropped.
    uint16_t local = 0;
    uint32_t lip = 0;
    // The local port has to be asked for, because OnBind reported the address of the relay.
    m_task.Run([&] { us->GetLocalAddr(&lip, &local); });
    ASSERT_NE(local, 0);
    std::string framed("\0\0\0\x01\x7f\0\0\x01\0\x50spoofed", 17);
    UdpPeer intruder(false);
    intruder.SendTo(local, framed);
    // A missing datagram cannot be waited for, so a proper one follows. Had the stray one been
    // delivered, data would hold three entries or something other than "second" at index 1.
    m_task.Run([&] { sent = us->SendTo6("second", 6, "127.0.0.1", peer.port()); });
    ASSERT_TRUE(rec.got.WaitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_EQ(rec.data.size(), 2u);
        EXPECT_EQ(rec.data[1], "second");
    }
    m_task.Run([&] { us.reset(); });
}

}  // namespace
