// SOCKS5 message builders and answer checks, and the relay datagram framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/detail/socks5_engine.h"

using namespace vz::detail;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that values such as 0xFF and 'a' can stand in one list without casts; each is cut
// to a byte here.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
// The first argument is a copy that is extended and returned, so calls can be nested to build a
// message from left to right. A string literal selects this overload and adds its characters
// without the ending zero.
Bytes Cat(Bytes a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Socks5Messages, GreetingAndSubNegotiation) {
    // Version 5, a count of one method, then that method: 0 for no login, 2 for user name and
    // password.
    EXPECT_EQ(socks5_greeting(kSocks5MethodNone), B({5, 1, 0}));
    EXPECT_EQ(socks5_greeting(kSocks5MethodUserPass), B({5, 1, 2}));
    Bytes auth;
    ASSERT_TRUE(socks5_auth_request(vz::strutf8("user"), vz::strutf8("secret"), auth));
    // The login message has its own version byte, 1 and not 5. Then come length 4 and "user",
    // length 6 and "secret".
    EXPECT_EQ(auth, Cat(Cat(Cat(B({1, 4}), "user"), B({6})), "secret"));
    // Length bytes hold at most 255.
    const std::string s255(255, 'x'), s256(256, 'x');
    EXPECT_TRUE(socks5_auth_request(vz::strutf8(s255.c_str()), vz::strutf8(s255.c_str()), auth));
    // The 3 are the version byte and the two length bytes, so the longest message has 513 bytes.
    EXPECT_EQ(auth.size(), 3u + 255 + 255);
    EXPECT_FALSE(socks5_auth_request(vz::strutf8(s256.c_str()), vz::strutf8("p"), auth));
    EXPECT_FALSE(socks5_auth_request(vz::strutf8("u"), vz::strutf8(s256.c_str()), auth));
    EXPECT_FALSE(socks5_auth_request(vz::strutf8(""), vz::strutf8("p"), auth));
    // auth held 513 bytes after the accepted case, so finding it empty shows that a refusal does
    // not leave an old message behind.
    EXPECT_TRUE(auth.empty());
}

TEST(Socks5Messages, Requests) {
    Bytes r;
    ASSERT_TRUE(socks5_request(kSocks5CmdConnect, "10.1.2.3", 443, 0, r));
    // Version, command, a zero byte, address type 1, the four address bytes, then the port with
    // its high byte first: 443 = 0x01BB.
    EXPECT_EQ(r, B({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
    ASSERT_TRUE(socks5_request(kSocks5CmdConnect, "example.org", 80, 0, r));
    // A name goes as address type 3 with a length byte before it, 11 for "example.org".
    EXPECT_EQ(r, Cat(Cat(B({5, 1, 0, 3, 11}), "example.org"), B({0, 80})));
    // An IPv6 literal goes as its 16 bytes (address type 4), never as a name to resolve.
    ASSERT_TRUE(socks5_request(kSocks5CmdConnect, "2001:db8::7", 80, 0, r));
    EXPECT_EQ(r,
              B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 80}));
    // Text with colons that is not an IPv6 address is refused instead of being sent as a name.
    EXPECT_FALSE(socks5_request(kSocks5CmdConnect, "no:such:address", 80, 0, r));
    uint32_t ip = 0;
    // The bytes are copied as they stand, so ip is in network order on any host and must come out
    // as 192, 168, 1, 2 below.
    memcpy(&ip, "\xC0\xA8\x01\x02", 4);  // 192.168.1.2 in network order
    // With a null host the address comes from the ip argument.
    ASSERT_TRUE(socks5_request(kSocks5CmdBind, nullptr, 0, ip, r));
    EXPECT_EQ(r, B({5, 2, 0, 1, 192, 168, 1, 2, 0, 0}));
    ASSERT_TRUE(socks5_request(kSocks5CmdUdpAssociate, nullptr, 5000, 0, r));
    EXPECT_EQ(r, B({5, 3, 0, 1, 0, 0, 0, 0, 0x13, 0x88}));
    const std::string h255(255, 'h'), h256(256, 'h');
    EXPECT_TRUE(socks5_request(kSocks5CmdConnect, h255.c_str(), 1, 0, r));
    // r[4] is the length byte of the name, right after the four fixed bytes; 255 is the most it
    // can hold.
    EXPECT_EQ(r[4], 255);
    EXPECT_FALSE(socks5_request(kSocks5CmdConnect, h256.c_str(), 1, 0, r));
    EXPECT_FALSE(socks5_request(kSocks5CmdConnect, "", 1, 0, r));
}

TEST(Socks5Answers, MethodAndAuthAnswers) {
    // The answer must name the method that was offered, so {5, 0} is good for 0 and bad for 2.
    // 0xFF is bad for both. A wrong version is bad after one byte, while a lone 5 asks for more.
    struct Case {
        Bytes in;
        uint8_t offered;
        Socks5Check want;
    } cases[] = {
        {B({5, 0}), 0, kSocks5Ok},     {B({5, 2}), 2, kSocks5Ok},   {B({5, 0xFF}), 2, kSocks5Bad},
        {B({5, 0xFF}), 0, kSocks5Bad}, {B({5, 0}), 2, kSocks5Bad},  {B({4, 0}), 0, kSocks5Bad},
        {B({5}), 0, kSocks5NeedMore},  {B({}), 0, kSocks5NeedMore}, {B({4}), 0, kSocks5Bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(socks5_check_method(c.in.data(), c.in.size(), c.offered), c.want);
    // The login answer carries version 1 and a status, where only 0 means success.
    EXPECT_EQ(socks5_check_auth(B({1, 0}).data(), 2), kSocks5Ok);
    EXPECT_EQ(socks5_check_auth(B({1, 1}).data(), 2), kSocks5Bad);
    EXPECT_EQ(socks5_check_auth(B({1}).data(), 1), kSocks5NeedMore);
}

TEST(Socks5Answers, RequestReplies) {
    const Bytes ok = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
    // This check takes IPv4 only, so types 3 and 4 are bad here although a CONNECT reply may use
    // them. {5, 1} is bad after two bytes because the reply code already tells of a failure; the
    // good start with 6 of 10 bytes asks for more.
    struct Case {
        const char* name;
        Bytes in;
        Socks5Check want;
    } cases[] = {
        {"succeeded IPv4", ok, kSocks5Ok},
        {"refused", B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), kSocks5Bad},
        {"IPv6 address", B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0}), kSocks5Bad},
        {"domain address", B({5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0}), kSocks5Bad},
        {"wrong version", B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), kSocks5Bad},
        {"short", B({5, 0, 0, 1, 127, 0}), kSocks5NeedMore},
        {"short but already bad", B({5, 1}), kSocks5Bad},
    };
    for (const auto& c : cases) {
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(socks5_check_reply(c.in.data(), c.in.size(), &ip, &port), c.want) << c.name;
    }
    // Every prefix of a good reply asks for more; the whole reply gives address and port.
    for (size_t n = 0; n < ok.size(); ++n)
        EXPECT_EQ(socks5_check_reply(ok.data(), n, nullptr, nullptr), kSocks5NeedMore) << n;
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_EQ(socks5_check_reply(ok.data(), ok.size(), &ip, &port), kSocks5Ok);
    // The address comes back in network order, hence the comparison of bytes, while the port is
    // already in host order.
    EXPECT_EQ(memcmp(&ip, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(port, 8080);
}

// A CONNECT reply may report its bound address in any type (a proxy that reached an IPv6
// target reports an IPv6 address); each prefix asks for exactly the bytes the reply has.
TEST(Socks5Answers, ConnectRepliesOfEveryAddressType) {
    // The three replies have 22, 9 and 10 bytes; the lengths differ only through the address
    // field.
    const Bytes v6 = B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90});
    const Bytes name = Cat(Cat(B({5, 0, 0, 3, 2}), "px"), B({0x1F, 0x90}));
    const Bytes v4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
    for (const Bytes& ok : {v4, v6, name}) {
        for (size_t n = 0; n < ok.size(); ++n) {
            // need is a total counted from the start of the reply, not a number of missing bytes.
            // It must exceed n, or a reader would make no progress.
            size_t need = 0;
            ASSERT_EQ(socks5_check_connect_reply(ok.data(), n, &need, nullptr, nullptr),
                      kSocks5NeedMore)
                << n;
            EXPECT_LE(need, ok.size()) << n;  // never asks to read into the tunnel
            EXPECT_GT(need, n) << n;
        }
        // Starts at 1 so that the 0 expected for IPv6 and name replies must have been written by
        // the call.
        uint32_t ip = 1;
        uint16_t port = 0;
        ASSERT_EQ(socks5_check_connect_reply(ok.data(), ok.size(), nullptr, &ip, &port), kSocks5Ok);
        EXPECT_EQ(port, 8080);
        EXPECT_EQ(ip == 0, ok[3] != 1);
    }
    // Each is refused before a full reply is there: a failure code, the unknown address type 2, a
    // wrong version, and a third byte that is not 0.
    for (const Bytes& bad : {B({5, 5, 0, 1}), B({5, 0, 0, 2}), B({4, 0}), B({5, 0, 1})})
        EXPECT_EQ(socks5_check_connect_reply(bad.data(), bad.size(), nullptr, nullptr, nullptr),
                  kSocks5Bad);
}

TEST(Socks5Udp, WrapAndUnwrap) {
    // The header is 4 fixed bytes, the address and 2 port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 +
    // 16 + 2 = 22 for IPv6. A name adds its length byte, so the 12 letters of "peer.example" give
    // 19.
    struct Case {
        const char* dst;
        uint8_t atyp;
        size_t header;
    } cases[] = {
        {"10.0.0.7", kSocks5AtypIPv4, 10},
        {"2001:db8::1", kSocks5AtypIPv6, 22},
        {"peer.example", kSocks5AtypDomain, 4 + 1 + 12 + 2},
    };
    for (const auto& c : cases) {
        Bytes d;
        ASSERT_TRUE(socks5_udp_wrap(c.dst, 4000, "payload", 7, d)) << c.dst;
        ASSERT_EQ(d.size(), c.header + 7) << c.dst;
        EXPECT_EQ(d[0], 0);
        EXPECT_EQ(d[1], 0);
        EXPECT_EQ(d[2], 0);
        EXPECT_EQ(d[3], c.atyp);
        std::string src;
        uint16_t port = 0;
        size_t off = 0;
        ASSERT_TRUE(socks5_udp_unwrap(d.data(), d.size(), src, &port, &off)) << c.dst;
        EXPECT_EQ(src, c.dst);
        EXPECT_EQ(port, 4000);
        // The payload is not copied out: off says where it starts in the datagram.
        EXPECT_EQ(std::string(d.begin() + static_cast<long>(off), d.end()), "payload");
        // Every truncation inside the header is refused.
        for (size_t n = 0; n < c.header; ++n)
            EXPECT_FALSE(socks5_udp_unwrap(d.data(), n, src, &port, &off)) << c.dst << " " << n;
    }
    // The third byte is a fragment number. With 1 there the datagram is refused, although its
    // address, port and payload are complete.
    Bytes frag = B({0, 0, 1, 1, 1, 2, 3, 4, 0, 80, 'x'});
    std::string src;
    uint16_t port = 0;
    size_t off = 0;
    EXPECT_FALSE(socks5_udp_unwrap(frag.data(), frag.size(), src, &port, &off));
    // Address type 9 is none of the three that the cases above use, so the length of the address
    // cannot be known.
    Bytes bad_atyp = B({0, 0, 0, 9, 1, 2, 3, 4, 0, 80});
    EXPECT_FALSE(socks5_udp_unwrap(bad_atyp.data(), bad_atyp.size(), src, &port, &off));
    Bytes d;
    EXPECT_FALSE(socks5_udp_wrap(std::string(256, 'n').c_str(), 1, "x", 1, d));
    EXPECT_FALSE(socks5_udp_wrap("", 1, "x", 1, d));
}

}  // namespace
