// Listening and UDP sockets on a real I/O task over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "runtime/task.h"
#include "sock_testutil.h"

using sock_test::Events;
using sock_test::IoTask;

namespace {

// ---- listening socket -------------------------------------------------------------------

struct ListenSink : CVZITCPListenSocketSink {
    explicit ListenSink(Events* e) : events(e) {}
    void OnBind(uint32_t ip, uint16_t p, CVZITCPListenSocket*) override {
        bound_ip = ip;
        port = p;
        events->Add("bind");
    }
    void OnAccept(CVZITCPListenSocket* l) override {
        vzsocket_t s = l->Accept();
        if (vzsocket_isvalid(s)) accepted.push_back(s);
        events->Add("accept");
    }
    void OnClose(CVZITCPListenSocket*) override { events->Add("close"); }
    Events* events;
    uint32_t bound_ip = 0;
    uint16_t port = 0;
    std::vector<vzsocket_t> accepted;
};

// Connects a plain blocking client to 127.0.0.1:port (outside the task).
int connect_plain(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ListenSocket, AnyAddressReportsLocalAddressAndKeepsAccepting) {
    sock_test::InstallLogCapture();
    IoTask t;
    Events ev;
    ListenSink sink(&ev);
    CVZITCPListenSocket* l = nullptr;
    ASSERT_TRUE(t.Run([&] {
        l = VZCreateNoneProxyTCPListenSocket();
        l->SetSink(&sink);
        ASSERT_TRUE(l->Listen(vz::strutf8(""), 0, VZ_LISTEN_NO_TIMEOUT, 8));
    }));
    EXPECT_EQ(ev.Count("bind"), 1);  // reported before Listen returned
    ASSERT_NE(sink.port, 0);
    // Bound to the any-address, it reports this host's address, not 0.0.0.0.
    EXPECT_NE(sink.bound_ip, 0u);
    EXPECT_GE(sock_test::LoggedCount("CVZTCPListenSocket::Listen onBind Success"), 1);
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_TRUE(t.Run([&] { EXPECT_TRUE(l->GetLocalAddr(&ip, &port)); }));
    EXPECT_EQ(port, sink.port);
    EXPECT_NE(ip, 0u);

    std::vector<int> clients;
    for (int i = 1; i <= 3; ++i) {
        clients.push_back(connect_plain(sink.port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(ev.WaitFor("accept", i));
    }
    ASSERT_TRUE(t.Run([&] {
        EXPECT_EQ(sink.accepted.size(), 3u);
        for (auto s : sink.accepted) {
            EXPECT_EQ(s.family, VZ_AF_INET);
            vzsocket_close(s);
        }
        delete l;
    }));
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(ev.Count("close"), 0);
}

// With a deadline, each accept renews the registration; when no client comes in time the
// socket is closed and reported.
TEST(ListenSocket, DeadlineWithoutClientCloses) {
    IoTask t;
    Events ev;
    ListenSink sink(&ev);
    CVZITCPListenSocket* l = nullptr;
    ASSERT_TRUE(t.Run([&] {
        l = VZCreateNoneProxyTCPListenSocket();
        l->SetSink(&sink);
        ASSERT_TRUE(l->Listen(0x0100007Fu, 0, 300, 8));  // 127.0.0.1, network order
    }));
    const int c = connect_plain(sink.port);
    ASSERT_TRUE(ev.WaitFor("accept"));
    ASSERT_TRUE(ev.WaitFor("close"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("close"), 1);
    ASSERT_TRUE(t.Run([&] {
        EXPECT_FALSE(vzsocket_isvalid(l->Accept()));
        for (auto s : sink.accepted) vzsocket_close(s);
        delete l;
    }));
    ::close(c);
}

// ---- UDP socket ----------------------------------------------------------------------------

// Either sink form; records "bind", "recv:<text>" and the sender.
struct UdpSink : CVZIUDPSocketSink, CVZIUDPSocketSink6 {
    explicit UdpSink(Events* e) : events(e) {}
    void OnBind(bool ok, uint32_t ip, uint16_t p, CVZIUDPSocket*) override {
        ok_ = ok;
        ip4 = ip;
        port = p;
        events->Add("bind");
    }
    void OnBind(bool ok, const vz::strutf8& ip, uint16_t p, CVZIUDPSocket*) override {
        ok_ = ok;
        ip6 = ip.c_str();
        port = p;
        events->Add("bind");
    }
    void OnRecv(const unsigned char* d, unsigned n, uint32_t ip, uint16_t p,
                CVZIUDPSocket* s) override {
        from4 = ip;
        from_port = p;
        Got(d, n, s);
    }
    void OnRecv(const unsigned char* d, unsigned n, const vz::strutf8& ip, uint16_t p,
                CVZIUDPSocket* s) override {
        from6 = ip.c_str();
        from_port = p;
        Got(d, n, s);
    }
    void Got(const unsigned char* d, unsigned n, CVZIUDPSocket* s) {
        events->Add("recv:" + std::string(reinterpret_cast<const char*>(d), n));
        if (destroy_on_recv) {
            delete s;
            owner_gone = true;
        }
    }
    Events* events;
    bool ok_ = false;
    uint32_t ip4 = 0, from4 = 0;
    std::string ip6, from6;
    uint16_t port = 0, from_port = 0;
    bool destroy_on_recv = false;
    bool owner_gone = false;
};

struct UdpCase {
    const char* name;
    const char* bind_ip;   // of the text-sink socket
    const char* reported;  // what it reports (null: any address but the any-address)
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class UdpExchange : public ::testing::TestWithParam<UdpCase> {};

// A socket with the 32-bit sink on 127.0.0.1 and one with the text sink on the case's
// address exchange a datagram each way; each reply goes to the sender the sink reported.
// On the IPv6 any-address the socket is dual-mode and sees the IPv4 peer as a mapped address.
TEST_P(UdpExchange, DatagramsBothWays) {
    const UdpCase c = GetParam();
    if (std::strchr(c.bind_ip, ':') && !sock_test::HasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 on this host";
    IoTask t;
    Events ev_a, ev_b;
    UdpSink a(&ev_a), b(&ev_b);
    CVZIUDPSocket *ua = nullptr, *ub = nullptr;
    ASSERT_TRUE(t.Run([&] {
        ua = VZCreateNoneProxyUDPSocket();
        ua->SetSink(static_cast<CVZIUDPSocketSink*>(&a));
        ASSERT_TRUE(ua->Create(0x0100007Fu, 0));
        ub = VZCreateNoneProxyUDPSocket();
        ub->SetSink6(static_cast<CVZIUDPSocketSink6*>(&b));
        ASSERT_TRUE(ub->Create(vz::strutf8(c.bind_ip), 0, 0));
    }));
    ASSERT_TRUE(a.ok_ && b.ok_);
    EXPECT_EQ(a.ip4, 0x0100007Fu);
    if (c.reported) {
        EXPECT_EQ(b.ip6, c.reported);
    } else {
        EXPECT_FALSE(b.ip6.empty());
        EXPECT_FALSE(vznet_is_inaddr_any(b.ip6.c_str())) << b.ip6;
    }
    EXPECT_EQ(ub->GetSocket().family, std::strchr(c.bind_ip, ':') ? VZ_AF_INET6 : VZ_AF_INET);
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);

    ASSERT_TRUE(t.Run([&] { EXPECT_EQ(ua->SendTo("hello", 5, 0x0100007Fu, b.port), 5); }));
    ASSERT_TRUE(ev_b.WaitFor("recv:hello"));
    EXPECT_EQ(b.from_port, a.port);
    EXPECT_NE(b.from6.find("127.0.0.1"), std::string::npos) << b.from6;
    ASSERT_TRUE(t.Run([&] { EXPECT_EQ(ub->SendTo6("back", 4, b.from6.c_str(), b.from_port), 4); }));
    ASSERT_TRUE(ev_a.WaitFor("recv:back"));
    EXPECT_EQ(a.from4, 0x0100007Fu);
    EXPECT_EQ(a.from_port, b.port);
    ASSERT_TRUE(t.Run([&] {
        delete ua;
        delete ub;
    }));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpExchange,
                         ::testing::Values(UdpCase{"IPv4", "127.0.0.1", "127.0.0.1"},
                                           UdpCase{"IPv6Any", "::", nullptr}),
                         [](const auto& test) { return std::string(test.param.name); });

class UdpSocket : public ::testing::Test {
protected:
    void SetUp() override {
        sock_test::InstallLogCapture();
        ASSERT_TRUE(t.Run([&] {
            u = VZCreateNoneProxyUDPSocket();
            u->SetSink(static_cast<CVZIUDPSocketSink*>(&sink));
            ASSERT_TRUE(u->Create(vz::strutf8(""), 0, 0));
        }));
        ASSERT_NE(sink.port, 0);
        raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(sink.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override {
        ::close(raw);
        t.Run([&] {
            if (!sink.owner_gone) delete u;
        });
    }
    void SendRaw(const void* d, size_t n) {
        ASSERT_EQ(::sendto(raw, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(n));
    }
    IoTask t;
    Events ev;
    UdpSink sink{&ev};
    CVZIUDPSocket* u = nullptr;
    int raw = -1;
    sockaddr_in to{};
};

// Bound to the any-address on a system port: the chosen port and this host's address are
// reported, the system buffers hold at least 10240 bytes.
TEST_F(UdpSocket, AnyAddressReportsChosenPort) {
    EXPECT_TRUE(sink.ok_);
    EXPECT_NE(sink.ip4, 0u);
    uint32_t ip = 1;
    uint16_t port = 0;
    ASSERT_TRUE(t.Run([&] { EXPECT_TRUE(u->GetLocalAddr(&ip, &port)); }));
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, sink.port);
    int n = 0;
    EXPECT_TRUE(vzsocket_getrecvbufsize(u->GetSocket(), &n));
    EXPECT_GE(n, 10240);
}

// An empty or over-long datagram is no error: it is dropped, the socket stays, and the next
// datagram arrives.
TEST_F(UdpSocket, EmptyAndOverlongDatagramsAreDroppedWithoutRecreation) {
    const uint32_t fd = u->GetSocket().fd;
    const int recovers = sock_test::LoggedCount("Udp RecoverSocket");
    SendRaw("", 0);
    std::string big(20000, 'x');
    SendRaw(big.data(), big.size());
    SendRaw("after", 5);
    ASSERT_TRUE(ev.WaitFor("recv:after"));
    ASSERT_TRUE(t.Settle());
    int recvs = 0;
    for (const auto& e : ev.All()) recvs += e.rfind("recv:", 0) == 0;
    EXPECT_EQ(recvs, 1);
    EXPECT_EQ(u->GetSocket().fd, fd);
    EXPECT_EQ(sock_test::LoggedCount("Udp RecoverSocket"), recovers);
}

// A receive that shows the socket is broken (here: its descriptor no longer is a socket)
// makes the object put a new socket on the same port, which then receives.
TEST_F(UdpSocket, BrokenReceiveRecreatesOnSamePort) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    ASSERT_TRUE(t.Run([&] {
        // The descriptor number now names a readable pipe: the next receive fails.
        ASSERT_GE(::dup2(p[0], static_cast<int>(u->GetSocket().fd)), 0);
    }));
    ASSERT_TRUE(sock_test::WaitLogged("Udp RecoverSocket success port[" +
                                      std::to_string(sink.port) + "] !!"));
    ::close(p[0]);
    ::close(p[1]);
    uint16_t port = 0;
    uint32_t ip = 0;
    ASSERT_TRUE(t.Run([&] { EXPECT_TRUE(u->GetLocalAddr(&ip, &port)); }));
    EXPECT_EQ(port, sink.port);
    SendRaw("again", 5);
    ASSERT_TRUE(ev.WaitFor("recv:again"));
}

// Destroying the socket inside OnRecv: the datagrams still queued produce no callback.
TEST_F(UdpSocket, DestroyInsideOnRecv) {
    sink.destroy_on_recv = true;
    SendRaw("one", 3);
    SendRaw("two", 3);
    ASSERT_TRUE(ev.WaitFor("recv:one"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("recv:two"), 0);
    EXPECT_TRUE(sink.owner_gone);
}

// Setting one sink clears the other: only one of them hears a datagram.
TEST_F(UdpSocket, OneSinkAtATime) {
    Events ev6;
    UdpSink other(&ev6);
    ASSERT_TRUE(t.Run([&] { u->SetSink6(static_cast<CVZIUDPSocketSink6*>(&other)); }));
    SendRaw("six", 3);
    ASSERT_TRUE(ev6.WaitFor("recv:six"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("recv:six"), 0);
    EXPECT_EQ(other.from6, "127.0.0.1");
}

}  // namespace
