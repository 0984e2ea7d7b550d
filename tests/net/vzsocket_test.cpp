// Socket wrappers on loopback (127.0.0.1 and ::1), ephemeral ports only.
#include "net/vzsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "net/vznet.h"
#include "net/vzsocket_impl.h"
#include "net/wsa_errors.h"

namespace {

// An upper limit in milliseconds, not a delay: poll returns as soon as the event is there.
constexpr int kWaitMs = 5000;

// Being woken is not enough. poll also reports error and hang-up states that were not asked for,
// so the result is true only if one of the requested bits is set.
bool wait_for(vzsocket_t s, short events) {
    pollfd p;
    p.fd = static_cast<int>(s.fd);
    p.events = events;
    p.revents = 0;
    return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & events) != 0;
}

// Returns -1 when the option cannot be read, so a failed call cannot pass for the 0 or 1 that the
// tests expect.
int int_option(vzsocket_t s, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(static_cast<int>(s.fd), level, name, &v, &len) != 0) return -1;
    return v;
}

// Needs a valid handle. On failure fcntl gives -1, which has every bit set and would read as true;
// the same holds for is_cloexec.
bool is_nonblocking(vzsocket_t s) {
    return (fcntl(static_cast<int>(s.fd), F_GETFL) & O_NONBLOCK) != 0;
}

// Close-on-exec belongs to the descriptor and is read with F_GETFD, unlike the non-blocking flag,
// which F_GETFL returns.
bool is_cloexec(vzsocket_t s) { return (fcntl(static_cast<int>(s.fd), F_GETFD) & FD_CLOEXEC) != 0; }

// The tests bind to port 0 so that the system picks a free port, and then read the choice back
// here. The value can be passed unchanged to the connect and send wrappers.
uint16_t bound_port(vzsocket_t s) {
    vz::strutf8 ip;
    uint16_t port = 0;
    EXPECT_TRUE(vzsocket_getsockname6(s, ip, &port));
    return port;
}

// Every test starts from detection mode and leaves it so.
class VzsocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        vztest::InstallLogCapture();
        vztest::ClearLog();
        vznet_setipstack_override(0);
    }
    void TearDown() override {
        vznet_setipstack_override(0);
        for (vzsocket_t s : m_vSockets) vzsocket_close(s);
    }
    vzsocket_t keep(vzsocket_t s) {
        if (vzsocket_isvalid(s)) m_vSockets.push_back(s);
        return s;
    }
    std::vector<vzsocket_t> m_vSockets;
};

TEST(VzsocketHandle, MakeAndInvalid) {
    const vzsocket_t inv = vzsocket_makeinvalid();
    EXPECT_EQ(inv.family, 0);
    EXPECT_EQ(inv.fd, VZ_INVALID_SOCKET);
    EXPECT_FALSE(vzsocket_isvalid(inv));
    // Only wraps the number 7, which this test never opened, so a valid handle does not prove an
    // open socket. It must not be closed here.
    const vzsocket_t s = vzsocket_make(VZ_AF_INET6, 7);
    EXPECT_EQ(vzsocket_getfamily(s), VZ_AF_INET6);
    EXPECT_TRUE(vzsocket_isvalid(s));
    EXPECT_FALSE(vzsocket_close(inv));
}

TEST(VzsocketErrors, ErrnoToWinsockTable) {
    const struct {
        int err;
        int wsa;
    } cases[] = {
        {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10035},
        {EINTR, 10004},
        {EBADF, 10009},
        {ENOTSOCK, 10038},
        {EINVAL, 10022},
        {EMSGSIZE, 10040},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOBUFS, 10055},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        // Not socket errors: the errno-style numbers pass through.
        {ENOMEM, 12},
        {EEXIST, 17},
        {ERANGE, 34},
        {EPIPE, 32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vz_wsa_from_errno(c.err), c.wsa) << c.err;
        // Set directly before the call, because vznet_getlasterror translates the current errno
        // and any library call in between could change it.
        errno = c.err;
        EXPECT_EQ(vznet_getlasterror(), c.wsa) << c.err;
    }
}

TEST_F(VzsocketTest, CreationFollowsTheIpStack) {
    ASSERT_TRUE(vznet_setipstack_override(2));
    vzsocket_t s = keep(vzsocket_create(true, 0));
    ASSERT_TRUE(vzsocket_isvalid(s));
    EXPECT_EQ(s.family, VZ_AF_INET6);
    EXPECT_EQ(vztest::LoggedCount("vzsocket_create istcp:1 isipv6:1  vznet_getipstack(): 2"), 1);
    for (int stack : {1, 3}) {
        ASSERT_TRUE(vznet_setipstack_override(stack));
        s = keep(vzsocket_create(true, 0));
        ASSERT_TRUE(vzsocket_isvalid(s));
        EXPECT_EQ(s.family, VZ_AF_INET) << stack;
    }
}

TEST_F(VzsocketTest, CreatedSocketOptions) {
    const vzsocket_t t6 = keep(vzsocket_create6(true, 0, VZ_AF_INET6));
    ASSERT_TRUE(vzsocket_isvalid(t6));
    EXPECT_EQ(int_option(t6, IPPROTO_IPV6, IPV6_V6ONLY), 0);  // dual-mode
    EXPECT_TRUE(is_nonblocking(t6));
    EXPECT_TRUE(is_cloexec(t6));
    EXPECT_EQ(int_option(t6, SOL_SOCKET, SO_TYPE), SOCK_STREAM);

    const vzsocket_t u4 = keep(vzsocket_create6(false, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_isvalid(u4));
    EXPECT_EQ(u4.family, VZ_AF_INET);
    EXPECT_EQ(int_option(u4, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(int_option(u4, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);

    const vzsocket_t alias = keep(vzsocket_create6(false, 0, AF_INET6));  // system value
    EXPECT_EQ(alias.family, VZ_AF_INET6);

    const vzsocket_t bad = vzsocket_create6(true, 0, 7);
    EXPECT_EQ(bad.family, 7);
    EXPECT_FALSE(vzsocket_isvalid(bad));

    const vzsocket_t b6 = keep(vzsocket_create_block6(true, 1500, 250, VZ_AF_INET6));
    ASSERT_TRUE(vzsocket_isvalid(b6));
    EXPECT_FALSE(is_nonblocking(b6));
    EXPECT_TRUE(is_cloexec(b6));
    EXPECT_EQ(int_option(b6, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(int_option(b6, SOL_SOCKET, SO_REUSEADDR), 1);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(static_cast<int>(b6.fd), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The system may round a time-out up to its clock tick.
    const long rcvMs = tv.tv_sec * 1000 + tv.tv_usec / 1000;
    EXPECT_NEAR(rcvMs, 250, 20);
    ASSERT_EQ(getsockopt(static_cast<int>(b6.fd), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    const long sndMs = tv.tv_sec * 1000 + tv.tv_usec / 1000;
    EXPECT_NEAR(sndMs, 1500, 20);
    const vzsocket_t b4 = keep(vzsocket_create_block(false, 0, 0));
    ASSERT_TRUE(vzsocket_isvalid(b4));
    EXPECT_EQ(b4.family, VZ_AF_INET);
    EXPECT_EQ(int_option(b4, SOL_SOCKET, SO_BROADCAST), 1);

    EXPECT_TRUE(vzsocket_setsendbufsize(u4, 65536));
    int size = 0;
    ASSERT_TRUE(vzsocket_getsendbufsize(u4, &size));
    EXPECT_GE(size, 65536);  // the system doubles the request
    EXPECT_TRUE(vzsocket_setrecvbufsize(u4, 32768));
    ASSERT_TRUE(vzsocket_getrecvbufsize(u4, &size));
    EXPECT_GE(size, 32768);
    EXPECT_TRUE(vzsocket_setnodelay(t6, true));
    EXPECT_EQ(int_option(t6, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(vzsocket_setnodelay(t6, false));
    EXPECT_EQ(int_option(t6, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_FALSE(vzsocket_setmulticastttl(u4, 4));
    EXPECT_TRUE(vzsocket_joingroup(u4, "239.1.1.1"));
    EXPECT_FALSE(vzsocket_setsendbufsize(vzsocket_makeinvalid(), 1024));
    EXPECT_EQ(vzsocket_getunreaddatalen(vzsocket_makeinvalid()), 0);

    vzsocket_t closing = vzsocket_create6(true, 0, VZ_AF_INET);
    EXPECT_TRUE(vzsocket_close(closing));
}

struct FamilyCase {
    int family;
    const char* loopback;
};

// GoogleTest finds this by the type of its argument and prints the loopback address in messages
// instead of the raw bytes of the struct.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.loopback; }

// Joins the fixture's set-up and clean-up with the parameter, so each test body runs once per
// family with the same checks.
class VzsocketFamilyTest : public VzsocketTest, public ::testing::WithParamInterface<FamilyCase> {};

// Listen, non-blocking connect (in progress = 10035), accept, data both ways, names.
TEST_P(VzsocketFamilyTest, TcpOverLoopback) {
    const FamilyCase fc = GetParam();
    const vzsocket_t server = keep(vzsocket_create6(true, 0, fc.family));
    ASSERT_TRUE(vzsocket_isvalid(server));
    ASSERT_TRUE(vzsocket_bind6(server, fc.loopback, 0));
    ASSERT_TRUE(vzsocket_listen(server, 8));
    const uint16_t port = bound_port(server);
    ASSERT_NE(port, 0);

    EXPECT_FALSE(vzsocket_isvalid(vzsocket_accept(server)));  // nothing pending

    const vzsocket_t client = keep(vzsocket_create6(true, 0, fc.family));
    errno = 0;
    ASSERT_TRUE(vzsocket_connect6(client, fc.loopback, port));
    const int err = vznet_getlasterror();
    EXPECT_TRUE(err == 0 || err == VZ_WSAEWOULDBLOCK) << err;

    ASSERT_TRUE(wait_for(server, POLLIN));
    const vzsocket_t peer = keep(vzsocket_accept(server));
    ASSERT_TRUE(vzsocket_isvalid(peer));
    EXPECT_EQ(peer.family, fc.family);
    EXPECT_TRUE(is_nonblocking(peer));  // not inherited on this system: asked for
    EXPECT_TRUE(is_cloexec(peer));
    ASSERT_TRUE(wait_for(client, POLLOUT));

    const char msg[] = "hello over loopback";
    ASSERT_EQ(vzsocket_send(client, msg, sizeof msg), static_cast<int>(sizeof msg));
    ASSERT_TRUE(wait_for(peer, POLLIN));
    EXPECT_EQ(vzsocket_getunreaddatalen(peer), static_cast<int>(sizeof msg));
    char buf[64] = {};
    ASSERT_EQ(vzsocket_recv(peer, buf, sizeof buf), static_cast<int>(sizeof msg));
    EXPECT_STREQ(buf, msg);
    ASSERT_EQ(vzsocket_send(peer, "pong", 4), 4);
    ASSERT_TRUE(wait_for(client, POLLIN));
    ASSERT_EQ(vzsocket_recv(client, buf, sizeof buf), 4);
    EXPECT_EQ(0, std::memcmp(buf, "pong", 4));
    // Nothing more to read on a non-blocking socket: would-block.
    EXPECT_EQ(vzsocket_recv(client, buf, sizeof buf), -1);
    EXPECT_EQ(vznet_getlasterror(), VZ_WSAEWOULDBLOCK);

    vz::strutf8 ip;
    uint16_t p = 0;
    ASSERT_TRUE(vzsocket_getpeername6(client, ip, &p));
    EXPECT_STREQ(ip.c_str(), fc.loopback);
    EXPECT_EQ(p, port);
    uint32_t ip4 = 0;
    ASSERT_TRUE(vzsocket_getsockname(server, &ip4, &p));
    EXPECT_EQ(p, port);
    if (fc.family == VZ_AF_INET) {
        EXPECT_EQ(ip4, htonl(INADDR_LOOPBACK));
    }
    ASSERT_TRUE(vzsocket_getpeername(peer, &ip4, &p));
    EXPECT_NE(p, 0);
}

// Datagrams both ways with the text and the 32-bit forms.
TEST_P(VzsocketFamilyTest, UdpOverLoopback) {
    const FamilyCase fc = GetParam();
    const vzsocket_t a = keep(vzsocket_create6(false, 0, fc.family));
    const vzsocket_t b = keep(vzsocket_create6(false, 0, fc.family));
    ASSERT_TRUE(vzsocket_bind6(a, fc.loopback, 0));
    ASSERT_TRUE(vzsocket_bind6(b, fc.loopback, 0));
    // Both ports are read before any traffic, since each side's port is later expected as the
    // sender of what the other receives.
    const uint16_t pa = bound_port(a), pb = bound_port(b);

    ASSERT_EQ(vzsocket_sendto6(a, "one", 3, fc.loopback, pb), 3);
    ASSERT_TRUE(wait_for(b, POLLIN));
    char buf[32] = {};
    char from[VZNET_ADDRTEXT_SIZE] = {};
    uint16_t port = 0;
    ASSERT_EQ(vzsocket_recvfrom6(b, buf, sizeof buf, from, sizeof from, &port), 3);
    EXPECT_EQ(0, std::memcmp(buf, "one", 3));
    EXPECT_STREQ(from, fc.loopback);
    EXPECT_EQ(port, pa);

    // The 32-bit forms (IPv4 destinations on IPv6 sockets have their own test).
    if (fc.family == VZ_AF_INET) {
        ASSERT_EQ(vzsocket_sendto(b, "two", 3, htonl(INADDR_LOOPBACK), pa), 3);
        ASSERT_TRUE(wait_for(a, POLLIN));
        uint32_t ip = 0;
        ASSERT_EQ(vzsocket_recvfrom(a, buf, sizeof buf, &ip, &port), 3);
        EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(port, pb);
    }

    // A datagram longer than the buffer is dropped and reported, not delivered cut.
    char big[100];
    std::memset(big, 'x', sizeof big);
    ASSERT_EQ(vzsocket_sendto6(a, big, sizeof big, fc.loopback, pb), 100);
    // The short datagram is queued behind the long one. If the unread 90 bytes of the long one
    // stayed in the queue, the second receive below would return them instead of these 2.
    ASSERT_EQ(vzsocket_sendto6(a, "ok", 2, fc.loopback, pb), 2);
    ASSERT_TRUE(wait_for(b, POLLIN));
    // The stated size of 10 is less than the 100 bytes waiting, although buf itself is larger.
    EXPECT_EQ(vzsocket_recvfrom6(b, buf, 10, from, sizeof from, &port), -1);
    EXPECT_EQ(vznet_getlasterror(), VZ_WSAEMSGSIZE);
    ASSERT_TRUE(wait_for(b, POLLIN));
    EXPECT_EQ(vzsocket_recvfrom6(b, buf, 10, from, sizeof from, &port), 2);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, VzsocketFamilyTest,
                         ::testing::Values(FamilyCase{VZ_AF_INET, "127.0.0.1"},
                                           FamilyCase{VZ_AF_INET6, "::1"}),
                         [](const ::testing::TestParamInfo<FamilyCase>& i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // loopback text with its dots and colons cannot serve as the name.
                             return i.param.family == VZ_AF_INET ? std::string("IPv4")
                                                                 : std::string("IPv6");
                         });

// An IPv4 destination on an IPv6 socket travels as ::ffff:a.b.c.d (this host has no NAT64
// on loopback), and IPv4 senders reach an IPv6 socket as mapped addresses.
TEST_F(VzsocketTest, Ipv4DestinationsOnIpv6Sockets) {
    const vzsocket_t server = keep(vzsocket_create6(true, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_bind6(server, "127.0.0.1", 0));
    ASSERT_TRUE(vzsocket_listen(server, 4));
    const uint16_t port = bound_port(server);

    const vzsocket_t client = keep(vzsocket_create6(true, 0, VZ_AF_INET6));
    ASSERT_TRUE(vzsocket_connect6(client, "127.0.0.1", port));
    ASSERT_TRUE(wait_for(server, POLLIN));
    const vzsocket_t peer = keep(vzsocket_accept(server));
    ASSERT_TRUE(vzsocket_isvalid(peer));
    // The server side sees an ordinary IPv4 connection; the mapped form exists only on the
    // client's socket.
    EXPECT_EQ(peer.family, VZ_AF_INET);
    ASSERT_TRUE(wait_for(client, POLLOUT));
    vz::strutf8 ip;
    uint16_t p = 0;
    ASSERT_TRUE(vzsocket_getpeername6(client, ip, &p));
    uint32_t embedded = 0;
    // The peer name is an IPv6 text that carries the IPv4 address, so the address is extracted
    // before it is compared.
    ASSERT_EQ(vznet_extract_ipv4_from_string(ip.c_str(), &embedded), 0) << ip.c_str();
    EXPECT_EQ(embedded, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(p, port);

    // UDP: IPv6 socket on the any-address receives from an IPv4 socket.
    const vzsocket_t u6 = keep(vzsocket_create6(false, 0, VZ_AF_INET6));
    // Empty text binds the any-address, which on a dual-mode socket also takes in IPv4 datagrams.
    ASSERT_TRUE(vzsocket_bind6(u6, "", 0));
    const uint16_t p6 = bound_port(u6);
    const vzsocket_t u4 = keep(vzsocket_create6(false, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_bind6(u4, "127.0.0.1", 0));
    const uint16_t p4 = bound_port(u4);
    ASSERT_EQ(vzsocket_sendto6(u4, "v4", 2, "127.0.0.1", p6), 2);
    ASSERT_TRUE(wait_for(u6, POLLIN));
    char buf[16];
    uint32_t from = 0;
    uint16_t fport = 0;
    ASSERT_EQ(vzsocket_recvfrom(u6, buf, sizeof buf, &from, &fport), 2);
    EXPECT_EQ(from, htonl(INADDR_LOOPBACK));  // the mapped IPv4 address
    EXPECT_EQ(fport, p4);
    // Sent a second time because the first receive consumed the datagram, and the text form of the
    // sender has yet to be checked.
    ASSERT_EQ(vzsocket_sendto6(u4, "v4", 2, "127.0.0.1", p6), 2);
    ASSERT_TRUE(wait_for(u6, POLLIN));
    char text[VZNET_ADDRTEXT_SIZE];
    ASSERT_EQ(vzsocket_recvfrom6(u6, buf, sizeof buf, text, sizeof text, &fport), 2);
    EXPECT_STREQ(text, "::ffff:127.0.0.1");

    // And back: IPv4 destinations given as text and as a 32-bit value.
    ASSERT_EQ(vzsocket_sendto6(u6, "t", 1, "127.0.0.1", p4), 1);
    ASSERT_TRUE(wait_for(u4, POLLIN));
    ASSERT_EQ(vzsocket_recvfrom(u4, buf, sizeof buf, &from, &fport), 1);
    // The reply must leave from the port that u6 was bound to, so that the IPv4 side can match it
    // to its partner.
    EXPECT_EQ(fport, p6);
    ASSERT_EQ(vzsocket_sendto(u6, "n", 1, htonl(INADDR_LOOPBACK), p4), 1);
    ASSERT_TRUE(wait_for(u4, POLLIN));
    ASSERT_EQ(vzsocket_recvfrom(u4, buf, sizeof buf, &from, &fport), 1);
    EXPECT_EQ(buf[0], 'n');
}

TEST_F(VzsocketTest, BindRulesOnIpv6Sockets) {
    struct Case {
        const char* ip;
        bool ok;
        const char* bound;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "::1"},  // the IPv4 loopback becomes ::1
        {"", true, "::"},            // any
        {nullptr, true, "::"},
        {"::1", true, "::1"},
        {"10.0.0.1", false, nullptr},  // no IPv6 counterpart
    };
    for (const Case& c : cases) {
        vztest::InstallLogCapture();
        vztest::ClearLog();
        const vzsocket_t s = keep(vzsocket_create6(false, 0, VZ_AF_INET6));
        EXPECT_EQ(vzsocket_bind6(s, c.ip, 0), c.ok) << (c.ip ? c.ip : "(null)");
        if (c.ok) {
            vz::strutf8 ip;
            ASSERT_TRUE(vzsocket_getsockname6(s, ip, nullptr));
            EXPECT_STREQ(ip.c_str(), c.bound);
        } else {
            EXPECT_EQ(vztest::LoggedCount("vzsocket_bind6 cannot bind 10.0.0.1:0 on ipv6only env."),
                      1);
        }
    }
    const vzsocket_t s = keep(vzsocket_create6(false, 0, VZ_AF_INET6));
    ASSERT_TRUE(vzsocket_bind(s, htonl(INADDR_LOOPBACK), 0));
    vz::strutf8 ip;
    ASSERT_TRUE(vzsocket_getsockname6(s, ip, nullptr));
    EXPECT_STREQ(ip.c_str(), "::1");
    const vzsocket_t t = keep(vzsocket_create6(false, 0, VZ_AF_INET6));
    EXPECT_FALSE(vzsocket_bind(t, inet_addr("10.0.0.1"), 0));
    const vzsocket_t u = keep(vzsocket_create6(false, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_bind(u, htonl(INADDR_LOOPBACK), 0));
    uint32_t ip4 = 0;
    uint16_t port = 0;
    ASSERT_TRUE(vzsocket_getsockname(u, &ip4, &port));
    EXPECT_EQ(ip4, htonl(INADDR_LOOPBACK));
    EXPECT_NE(port, 0);
}

// Text that is not an address is refused before any system call. The handle is a pipe: a
// socket call on it would fail with ENOTSOCK, so EINVAL shows that none was made.
TEST_F(VzsocketTest, UnparsableAddressesAreRefusedWithoutASystemCall) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char* const bad_ipv6[] = {"1::2::3", "fe80::zz", "::ffff:1.2.3", ":1::", "1:2"};
    for (int family : {VZ_AF_INET, VZ_AF_INET6}) {
        const vzsocket_t s = vzsocket_make(family, static_cast<uint32_t>(fds[0]));
        for (const char* text : bad_ipv6) {
            errno = 0;
            EXPECT_FALSE(vzsocket_connect6(s, text, 80)) << text;
            EXPECT_EQ(errno, EINVAL) << text;
            errno = 0;
            EXPECT_FALSE(vzsocket_bind6(s, text, 80)) << text;
            EXPECT_EQ(errno, EINVAL) << text;
            errno = 0;
            EXPECT_EQ(vzsocket_sendto6(s, "x", 1, text, 80), -1) << text;
            EXPECT_EQ(errno, EINVAL) << text;
        }
        // A host name is not an address to bind, nor an IPv6 datagram destination.
        errno = 0;
        EXPECT_FALSE(vzsocket_bind6(s, "somehost", 80));
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(vzsocket_sendto6(s, "x", 1, "somehost", 80), -1);
        EXPECT_EQ(errno, EINVAL);
        // Empty text is no destination (it would be the broadcast address on IPv4).
        errno = 0;
        EXPECT_EQ(vzsocket_sendto6(s, "x", 1, "", 80), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // On an IPv6 socket an empty destination cannot be mapped either.
    const vzsocket_t s6 = vzsocket_make(VZ_AF_INET6, static_cast<uint32_t>(fds[0]));
    errno = 0;
    EXPECT_FALSE(vzsocket_connect6(s6, "", 80));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_GE(vztest::LoggedCount("refused"), 10);

    // The all-zero destination would reach this host: refused as unavailable.
    for (const char* text : {"::", "0:0::0", "::ffff:0.0.0.0"}) {
        errno = 0;
        EXPECT_FALSE(vzsocket_connect6(s6, text, 80)) << text;
        EXPECT_EQ(vznet_getlasterror(), VZ_WSAEADDRNOTAVAIL) << text;
        errno = 0;
        EXPECT_EQ(vzsocket_sendto6(s6, "x", 1, text, 80), -1) << text;
        EXPECT_EQ(errno, EADDRNOTAVAIL) << text;
    }
    const vzsocket_t s4 = vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(fds[0]));
    errno = 0;
    EXPECT_FALSE(vzsocket_connect6(s4, "0.0.0.0", 80));
    EXPECT_NE(errno, ENOTSOCK);
    errno = 0;
    EXPECT_EQ(vzsocket_sendto6(s4, "x", 1, "0.0.0.0", 80), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);

    // Empty arguments give 0 without a call (a call on the pipe would give -1).
    EXPECT_EQ(vzsocket_send(s4, "x", 0), 0);
    EXPECT_EQ(vzsocket_send(s4, nullptr, 5), 0);
    EXPECT_EQ(vzsocket_recv(s4, nullptr, 5), 0);
    EXPECT_EQ(vzsocket_sendto6(s4, "x", 1, "127.0.0.1", 0), 0);
    EXPECT_EQ(vzsocket_sendto6(s4, "x", 1, nullptr, 80), 0);
    EXPECT_EQ(vzsocket_sendto(s4, "x", 1, htonl(INADDR_LOOPBACK), 0), 0);
    EXPECT_EQ(vzsocket_sendto(s4, "x", 1, 0u, 80), 0);
    uint32_t ip;
    uint16_t port;
    EXPECT_EQ(vzsocket_recvfrom(s4, nullptr, 4, &ip, &port), 0);
    char text[8];
    EXPECT_EQ(vzsocket_recvfrom6(s4, text, sizeof text, nullptr, 8, &port), 0);
    EXPECT_EQ(vzsocket_send(vzsocket_makeinvalid(), "x", 1), 0);
    close(fds[0]);
    close(fds[1]);
}

// A send to a peer that reset the connection reports an error instead of raising SIGPIPE
// (which would end this test program).
TEST_F(VzsocketTest, SendToAResetPeerDoesNotRaiseSigpipe) {
    const vzsocket_t server = keep(vzsocket_create6(true, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_bind6(server, "127.0.0.1", 0));
    ASSERT_TRUE(vzsocket_listen(server, 4));
    const vzsocket_t client = keep(vzsocket_create6(true, 0, VZ_AF_INET));
    ASSERT_TRUE(vzsocket_connect6(client, "127.0.0.1", bound_port(server)));
    ASSERT_TRUE(wait_for(server, POLLIN));
    // Not passed to keep, because the test closes this end itself to cause the reset.
    const vzsocket_t peer = vzsocket_accept(server);
    ASSERT_TRUE(vzsocket_isvalid(peer));
    ASSERT_TRUE(wait_for(client, POLLOUT));
    // Lingering switched on with a time of 0 makes close drop the connection with a reset instead
    // of the normal shutdown.
    linger lg{1, 0};  // close with a reset
    ASSERT_EQ(setsockopt(static_cast<int>(peer.fd), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    ASSERT_TRUE(vzsocket_close(peer));
    // The reset makes the client readable. Waiting for it ensures that the sends below meet a
    // connection already torn down.
    ASSERT_TRUE(wait_for(client, POLLIN));
    int result = 0;
    // Stops at the first failure and allows up to three tries, so a send that is still accepted
    // does not fail the test.
    for (int i = 0; i < 3 && result >= 0; ++i) result = vzsocket_send(client, "data", 4);
    EXPECT_EQ(result, -1);
    const int err = vznet_getlasterror();
    // Which error appears depends on whether the pending reset is reported first or the send finds
    // the connection closed. EPIPE stays an errno number, since the translation table passes it
    // through.
    EXPECT_TRUE(err == VZ_WSAECONNRESET || err == EPIPE) << err;
}

TEST_F(VzsocketTest, ConnectRefusedOnLoopback) {
    // A port that was just free: bind, read it, close, then connect to it.
    vzsocket_t probe = vzsocket_create6(true, 0, VZ_AF_INET);
    ASSERT_TRUE(vzsocket_bind6(probe, "127.0.0.1", 0));
    const uint16_t port = bound_port(probe);
    vzsocket_close(probe);
    const vzsocket_t client = keep(vzsocket_create6(true, 0, VZ_AF_INET));
    const bool started = vzsocket_connect6(client, "127.0.0.1", port);
    if (started) {  // in progress: the refusal shows on the socket
        ASSERT_TRUE(wait_for(client, POLLOUT | POLLERR));
        // The late refusal is stored on the socket and not in errno. SO_ERROR yields the system's
        // own number, so it is compared with ECONNREFUSED, while the immediate case below goes
        // through the translation.
        EXPECT_EQ(int_option(client, SOL_SOCKET, SO_ERROR), ECONNREFUSED);
    } else {
        EXPECT_EQ(vznet_getlasterror(), VZ_WSAECONNREFUSED);
    }
}

}  // namespace
