// Address text, resolution, IP-stack detection, interface listing and the default gateway.
#include "net/vznet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/process.h"
#include "net/vznet_impl.h"
#include "platform/netif.h"
#include "platform/route.h"

namespace {

// Pads on the right with zeros up to 16 bytes: bytes16({0, 1}) is 00 01 and fourteen zeros, the
// address 1::. The list must not hold more than 16 values, since v has no room for them.
std::vector<uint8_t> bytes16(std::initializer_list<int> b) {
    std::vector<uint8_t> v(16, 0);
    size_t i = 0;
    for (int x : b) v[i++] = static_cast<uint8_t>(x);
    return v;
}

// ---- IPv4 grammar ----

TEST(VznetText, Ipv4Grammar) {
    struct Case {
        const char* text;
        int rc;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {"1.2.3.4", 0, {1, 2, 3, 4}},
        {"0.0.0.0", 0, {0, 0, 0, 0}},
        {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"10.0.200.1", 0, {10, 0, 200, 1}},
        {"01.2.3.4", -1, {}},     // leading zero
        {"1.2.3.00", -1, {}},     // leading zero
        {"1.2.3", -1, {}},        // fewer than four octets
        {"1.2.3.", -1, {}},       // fewer than four octets
        {"1.2.3.4.5", -1, {}},    // a fifth octet
        {"1.2.3.4.", -1, {}},     // a fifth octet begins
        {"256.1.1.1", -1, {}},    // above 255
        {"1.2.3.1000", -1, {}},   // above 255
        {"", -1, {}},             // empty
        {"1.2.3.x", -2000, {}},   // bad character
        {"1.2.3.4 ", -2000, {}},  // bad character
        {".1.2.3", -2000, {}},    // '.' without a digit before it
        {"1..2.3", -2000, {}},    // '.' without a digit before it
        {"-1.2.3.4", -2000, {}},
    };
    for (const Case& c : cases) {
        // 0xAA marks the buffer, so a parser that writes an octet before it finds the error shows
        // up: "1.2.3.x" would leave 1 in out[0].
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(vznet_inet_pton4(c.text, out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << c.text;
        } else {
            EXPECT_EQ(out[0], 0xAA) << "output touched on failure: " << c.text;
        }
        // vznet_isipv4 takes the empty text, and null below, as IPv4 although the parser returns
        // -1 for them. A caller that needs a real address must test for empty as well.
        EXPECT_EQ(vznet_isipv4(c.text), c.rc == 0 || c.text[0] == '\0') << c.text;
        EXPECT_TRUE(vz::detail::address_text_roundtrips(c.text)) << c.text;
    }
    uint8_t out[4];
    EXPECT_EQ(vznet_inet_pton4(nullptr, out), -1);
    EXPECT_TRUE(vznet_isipv4(nullptr));
}

// ---- IPv6 grammar ----

TEST(VznetText, Ipv6Grammar) {
    struct Case {
        const char* text;
        int rc;
        std::vector<uint8_t> bytes;
    };
    // -1 stands for a wrong amount of address, such as a second "::" or 14 bytes out of 16, and
    // -2000 for bad syntax. An embedded dotted quad takes four bytes: six groups before it use 12
    // and leave room, seven use 14 and leave two, which gives -2000.
    const Case cases[] = {
        {"::", 0, bytes16({})},
        {"::1", 0, bytes16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"1::", 0, bytes16({0, 1})},
        {"1:2:3:4:5:6:7:8", 0, bytes16({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"FE80::AbCd", 0, bytes16({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd})},
        {"::ffff:10.0.0.1", 0, bytes16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})},
        {"1:2:3:4:5:6:1.2.3.4", 0, bytes16({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
        {"1::2::3", -1, {}},            // a second "::"
        {"", -1, {}},                   // empty
        {"1:2:3:4:5:6:7:8:9", -1, {}},  // too many groups
        {"1:2:3:4:5:6:7", -1, {}},      // fewer than 16 bytes
        {"1:2:3:4:5:6:7:8::", -1, {}},  // "::" with all 16 bytes given
        {":1::", -2000, {}},            // a lone leading ':'
        {":", -2000, {}},
        {"1::2:", -2000, {}},                  // trailing ':'
        {"12345::", -2000, {}},                // five digits in a group
        {"g::", -2000, {}},                    // bad character
        {"::1.2.3", -2000, {}},                // bad embedded dotted quad
        {"::01.2.3.4", -2000, {}},             // bad embedded dotted quad
        {"1:2:3:4:5:6:7:1.2.3.4", -2000, {}},  // no room for the dotted quad
        {"fe80::1%1", -2000, {}},              // zones are cut by the callers, not here
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        // Filled with 0xAA so that the zero bytes a "::" stands for must really be written; in a
        // cleared buffer they would match by themselves.
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(vznet_inet_pton6(c.text, out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(0, std::memcmp(out, c.bytes.data(), 16)) << c.text;
        }
        EXPECT_TRUE(vz::detail::address_text_roundtrips(c.text)) << c.text;
    }
}

// Canonical output, and every canonical form parses back to the same bytes and text.
TEST(VznetText, Ipv6CanonicalOutputRoundTrips) {
    struct Case {
        const char* in;
        const char* canonical;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"0:0:0:0:0:FFFF:0A00:0001", "::ffff:10.0.0.1"},
        {"::1.2.3.4", "::1.2.3.4"},                // compatible form (run of 6)
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // not the mapped form
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},         // longest run wins
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},       // first run wins a tie
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},    // a single zero group stays
        {"0:0:1:0:0:0:0:0", "0:0:1::"},            // a run at the end adds ':'
        {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"fe80::fc:ff:fe00:1", "fe80::fc:ff:fe00:1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case& c : cases) {
        uint8_t b[16], again[16];
        ASSERT_EQ(vznet_inet_pton6(c.in, b), 0) << c.in;
        char text[VZNET_ADDRTEXT_SIZE];
        ASSERT_EQ(vznet_inet_ntop6(b, text, sizeof text), 0) << c.in;
        EXPECT_STREQ(text, c.canonical) << c.in;
        // Formatting may not lose anything: the text is parsed again and must give the same 16
        // bytes, and the second formatter must print those bytes as the same text.
        ASSERT_EQ(vznet_inet_pton6(text, again), 0) << text;
        EXPECT_EQ(0, std::memcmp(b, again, 16)) << text;
        char text2[VZNET_ADDRTEXT_SIZE];
        EXPECT_STREQ(vznet_ipv6tostr(again, text2, sizeof text2), text);
    }
}

TEST(VznetText, OutputThatDoesNotFit) {
    uint8_t b[16];
    ASSERT_EQ(vznet_inet_pton6("1:0:0:2::3", b), 0);
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The full text is 10 characters and needs 11 bytes. With 5 the IPv6 formatter returns -1000
    // but leaves the first 4 characters and a terminator.
    EXPECT_EQ(vznet_inet_ntop6(b, out, 5), -1000);
    EXPECT_STREQ(out, "1:0:");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(vznet_inet_ntop6(b, out, 0), -1000);  // nothing fits, nothing written
    EXPECT_EQ(out[0], 'x');

    const uint8_t v4[4] = {192, 168, 100, 200};
    char small[15];
    EXPECT_EQ(vznet_inet_ntop4(v4, small, sizeof small), -2000);  // needs 16
    EXPECT_STREQ(small, "");
    char fits[16];
    EXPECT_EQ(vznet_inet_ntop4(v4, fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "192.168.100.200");
    EXPECT_EQ(vznet_inet_ntop(7, v4, fits, sizeof fits), -2000);
    EXPECT_EQ(vznet_inet_ntop(VZ_AF_INET, v4, fits, sizeof fits), 0);
    EXPECT_EQ(vznet_inet_ntop(VZ_AF_INET6, b, out, sizeof out), -1000);
}

TEST(VznetText, FamilyDispatchAndZones) {
    uint8_t b[16];
    EXPECT_EQ(vznet_inet_pton(VZ_AF_INET, "1.2.3.4", b), 0);
    // The generic parser accepts a zone after the address; vznet_inet_pton6 itself refuses the '%'
    // with -2000.
    EXPECT_EQ(vznet_inet_pton(VZ_AF_INET6, "fe80::1%eth0", b), 0);
    EXPECT_EQ(vznet_inet_pton(AF_INET6, "fe80::1%12", b), 0);  // the system value is an alias
    EXPECT_EQ(vznet_inet_pton(7, "1.2.3.4", b), -2000);
    EXPECT_EQ(vznet_strtoip6(VZ_AF_INET6, nullptr, b), -1);
    // At most 45 characters before the '%'.
    const std::string long_addr = "1111:2222:3333:4444:5555:6666:255.255.255.255";  // 45
    EXPECT_EQ(vznet_strtoipv6((long_addr + "%1").c_str(), b), 0);
    // One more 0 makes 46 characters. Cutting at 45 would silently leave the valid address above,
    // so the length itself must be refused.
    EXPECT_EQ(vznet_strtoipv6((long_addr + "0%1").c_str(), b), -1);
    EXPECT_EQ(vznet_inet_pton(VZ_AF_INET6, (long_addr + "0%1").c_str(), b), -1);
}

TEST(VznetText, SocketAddressRecords) {
    vznet_ipaddress a;
    ASSERT_EQ(vznet_ip6_addr("fe80::1%12", 8080, &a), 0);
    EXPECT_EQ(a.v6.sin6_family, AF_INET6);
    // Ports are passed in host order and stored in network order, so ntohs is needed to get 8080
    // back. The number after '%' becomes the scope id.
    EXPECT_EQ(ntohs(a.v6.sin6_port), 8080);
    EXPECT_EQ(a.v6.sin6_scope_id, 12u);
    EXPECT_EQ(a.v6.sin6_addr.s6_addr[0], 0xfe);
    EXPECT_EQ(a.v6.sin6_addr.s6_addr[15], 1);

    // A named zone is an interface index (atoi would give 0).
    ASSERT_EQ(vznet_ip6_addr("fe80::1%lo", 0, &a), 0);
    EXPECT_EQ(a.v6.sin6_scope_id, if_nametoindex("lo"));

    // A 40-character address before the zone is refused, not cut into another address.
    ASSERT_EQ(vznet_ip6_addr("1111:2222:3333:4444:5555:6666:1.22.33.44%1", 0, &a), 0);
    // The address has 40 characters; a cut at 39 would still parse and end in 33.4, so the last
    // byte tells 44 from 4.
    EXPECT_EQ(a.v6.sin6_addr.s6_addr[15], 44);
    ASSERT_EQ(vznet_ip6_addr("1111:2222:3333:4444:5555:6666:111.222.233.244%1", 0, &a), 0);
    EXPECT_EQ(a.v6.sin6_addr.s6_addr[15], 244);
    EXPECT_EQ(vznet_ip6_addr("01111:2222:3333:4444:5555:6666:111.222.233.244%1", 0, &a), -1);
    EXPECT_EQ(vznet_ip6_addr(nullptr, 0, &a), -1);

    sockaddr_in s4;
    EXPECT_EQ(vznet_ip4_addr("10.1.2.3", 53, &s4), 0);
    EXPECT_EQ(s4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(s4.sin_port), 53);
    EXPECT_EQ(s4.sin_addr.s_addr, inet_addr("10.1.2.3"));
    char text[VZNET_ADDRTEXT_SIZE];
    EXPECT_EQ(vznet_ip4_name(&s4, text, sizeof text), 0);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(vznet_ip4_addr(nullptr, 53, &s4), -1);

    struct FromStr {
        const char* text;
        unsigned family;
        const char* name;
    };
    // 0xFFFF is the family of a record that holds no address, which is the answer to a host name,
    // empty text and null. The upper-case FFFF shows that names come out in canonical lower case.
    const FromStr cases[] = {
        {"192.168.1.1", AF_INET, "192.168.1.1"},
        {"2001:db8::1", AF_INET6, "2001:db8::1"},
        {"::FFFF:1.2.3.4", AF_INET6, "::ffff:1.2.3.4"},
        {"example.org", 0xFFFF, nullptr},
        {"", 0xFFFF, nullptr},
        {nullptr, 0xFFFF, nullptr},
    };
    for (const FromStr& c : cases) {
        const vznet_ipaddress r = vznet_ipaddress_from_str(c.text);
        EXPECT_EQ(r.sa.sa_family, c.family) << (c.text ? c.text : "(null)");
        EXPECT_EQ(r.v4.sin_port, 0);
        EXPECT_EQ(vznet_ipaddress_isvalid(&r), c.name != nullptr);
        if (c.name != nullptr) {
            ASSERT_EQ(vznet_ip6_name(&r, text, sizeof text), 0);
            EXPECT_STREQ(text, c.name);
            EXPECT_STREQ(vznet_iptostr6(&r.sa, text, sizeof text), c.name);
        }
    }
    EXPECT_STREQ(vznet_iptostr6(nullptr, text, sizeof text), "");
}

TEST(VznetText, AnyAddressAndEmbeddedIpv4) {
    struct Case {
        const char* text;
        bool any;
        int extract_rc;
        const char* extracted;
    };
    const Case cases[] = {
        {"0.0.0.0", true, 0, "0.0.0.0"},           {"::", true, 0, "0.0.0.0"},
        {"0:0:0:0:0:0:0:0%3", true, 0, "0.0.0.0"}, {"1.2.3.4", false, 0, "1.2.3.4"},
        {"::ffff:10.0.0.1", false, 0, "10.0.0.1"}, {"64:ff9b::c000:201", false, 0, "192.0.2.1"},
        {"host.name", false, -2000, nullptr},      {"", false, -2000, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vznet_is_inaddr_any(c.text), c.any) << c.text;
        uint32_t ip = 0xDEADBEEF;
        EXPECT_EQ(vznet_extract_ipv4_from_string(c.text, &ip), c.extract_rc) << c.text;
        if (c.extracted != nullptr) {
            EXPECT_STREQ(vznet_iptostr(ip), c.extracted) << c.text;
        }
    }
    EXPECT_FALSE(vznet_is_inaddr_any(nullptr));
    EXPECT_EQ(vznet_extract_ipv4_from_string(nullptr, nullptr), -1);
}

TEST(VznetText, ByteOrderAndSystemConversions) {
    // The expected value is the reversed byte order, so this holds on a little-endian host. The
    // 32-bit and 16-bit checks compare with the system's own functions and hold on either kind.
    EXPECT_EQ(vznet_hton64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(vznet_ntoh64(vznet_hton64(0x1122334455667788ull)), 0x1122334455667788ull);
    EXPECT_EQ(vznet_hton32(0x01020304u), htonl(0x01020304u));
    EXPECT_EQ(vznet_ntoh32(htonl(7)), 7u);
    EXPECT_EQ(vznet_hton16(0x0102), htons(0x0102));
    EXPECT_EQ(vznet_ntoh16(htons(9)), 9);
    EXPECT_STREQ(vznet_iptostr(inet_addr("172.16.5.4")), "172.16.5.4");
    EXPECT_EQ(vznet_strtoip("172.16.5.4"), inet_addr("172.16.5.4"));
    EXPECT_EQ(vznet_strtoip(nullptr), 0xFFFFFFFFu);
}

// ---- synthesis ----

TEST(VznetSynthesis, ArgumentsAndMappedForm) {
    char out[VZNET_ADDRTEXT_SIZE];
    EXPECT_FALSE(vznet_synthesize_nat64_ipv6(nullptr, out, sizeof out));
    EXPECT_FALSE(vznet_synthesize_nat64_ipv6("1.2.3.4", out, 64));
    EXPECT_FALSE(vznet_ipv4toipv6("1.2.3.4", nullptr, sizeof out));
    // The text would need only 15 bytes, yet 64 is refused: the size passed in must reach a fixed
    // minimum, whatever the address is.
    EXPECT_FALSE(vznet_synthesize_v4mapped_ipv6("1.2.3.4", out, 64));
    ASSERT_TRUE(vznet_synthesize_v4mapped_ipv6("1.2.3.4", out, sizeof out));
    EXPECT_STREQ(out, "::FFFF:1.2.3.4");
    const std::string t57(57, '1'), t58(58, '1');
    // The address is not parsed here, only measured. "::FFFF:" has 7 characters, so 57 more and
    // the terminator make 65 bytes, while 58 make 66 and are refused.
    EXPECT_TRUE(vznet_synthesize_v4mapped_ipv6(t57.c_str(), out, sizeof out));
    EXPECT_FALSE(vznet_synthesize_v4mapped_ipv6(t58.c_str(), out, sizeof out));

    // Whatever the network offers, mapping gives IPv6 text that carries the IPv4 address
    // (synthesised under a NAT64 prefix or v4-mapped).
    ASSERT_TRUE(vz::detail::map_ipv4_for_ipv6("192.0.2.33", out, sizeof out));
    uint32_t ip = 0;
    ASSERT_EQ(vznet_extract_ipv4_from_string(out, &ip), 0) << out;
    EXPECT_STREQ(vznet_iptostr(ip), "192.0.2.33");
}

// ---- IP stack ----

TEST(VznetIpStack, OverrideAndDetection) {
    vztest::InstallLogCapture();
    vztest::ClearLog();
    ASSERT_TRUE(vznet_setipstack_override(0));
    EXPECT_FALSE(vznet_setipstack_override(4));
    EXPECT_FALSE(vznet_setipstack_override(-1));
    EXPECT_EQ(vztest::LoggedCount("ipstack set override failed, invalid value 4."), 1);

    // Detection on this host: a value in range and one report line, never a failure (a host
    // without an IPv6 route says have_ipv6 0).
    const int detected = vznet_getipstack();
    EXPECT_GE(detected, 0);
    EXPECT_LE(detected, 3);
    EXPECT_EQ(vztest::LoggedCount("local ipstack detect: have_ipv4 "), 1);

    ASSERT_TRUE(vznet_setipstack_override(2));
    EXPECT_EQ(vztest::LoggedCount("ipstack set override 2."), 1);
    EXPECT_EQ(vznet_getipstack(), 2);
    EXPECT_EQ(vznet_getipstack(), 2);
    EXPECT_FALSE(vznet_setipstack_override(4));
    EXPECT_EQ(vznet_getipstack(), 2);  // a refused value keeps the override
    // The count is still 1 from the detection above: the three calls under the override were
    // answered from the stored value.
    EXPECT_EQ(vztest::LoggedCount("local ipstack detect:"), 1);  // no detection ran

    ASSERT_TRUE(vznet_setipstack_override(0));
    EXPECT_EQ(vznet_getipstack(), detected);
}

TEST(VznetIpStack, EveryHundredthDetectionWritesTheReport) {
    ASSERT_TRUE(vznet_setipstack_override(0));
    vztest::InstallLogCapture();
    vztest::ClearLog();
    // One report is due per hundred detections, and a hundred consecutive ones contain exactly one
    // multiple of 100. So the count is 1 wherever earlier tests left the counter: from 3, the
    // calls are 4 to 103 and only number 100 reports.
    for (int i = 0; i < 100; ++i) vznet_getipstack();
    EXPECT_EQ(vztest::LoggedCount("++++++++++ START vznet ipstack detect info START ++++++++++"),
              1);
    EXPECT_EQ(vztest::LoggedCount("++++++++++ END vznet ipstack detect info END ++++++++++"), 1);
    EXPECT_EQ(vztest::LoggedCount("ipstack_detect: have_ipv4 "), 1);
    EXPECT_EQ(vztest::LoggedCount("ipstack_detect: defaultgateway v6 -1 result: ::"), 1);
    EXPECT_EQ(vztest::LoggedCount("local ipstack detect:"), 100);
}

// A host without any route (an empty network namespace of this test's own) says so: stack
// 0 with have_ipv4 0 and have_ipv6 0, no interface list, no gateway, never a failure.
TEST(VznetIpStack, HostWithoutRoutesSaysSo) {
    ASSERT_TRUE(vznet_setipstack_override(0));
    vztest::InstallLogCapture();
    vztest::ClearLog();
    // unshare moves the calling process into a new, empty network namespace, so it runs in a
    // child; done here it would cut off the tests that follow.
    const int status = vztest::RunInChild([] {
        // 100 cannot be mistaken for a set of failed checks, as the bits 1, 2, 4, 8 and 16 add up
        // to 31 at most.
        if (unshare(CLONE_NEWNET) != 0) return 100;
        int bad = 0;
        if (vznet_getipstack() != 0) bad |= 1;
        if (vztest::LoggedCount("local ipstack detect: have_ipv4 0, have_ipv6 0") != 1) bad |= 2;
        std::vector<vz::ifaddrinfo_ip_t> list;
        if (vz::getifaddrs(VZ_AF_INET, list) || vz::getifaddrs(VZ_AF_INET6, list)) bad |= 4;
        uint32_t gw = 0;
        if (vznet_getdefaultgateway(&gw) != -1) bad |= 8;
        if (!vznet_get_default_localip6(0).empty()) bad |= 16;
        // Each bit names one check: status 5 is 1 + 4, a wrong stack value and an interface in the
        // list.
        return bad;
    });
    ASSERT_GE(status, 0) << "the child did not exit normally";
    if (status == 100) GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(status, 0) << "failed checks (bit mask)";
}

// ---- resolution ----

TEST(VznetResolve, LiteralsAndLocalhost) {
    unsigned char attempted = 0;
    EXPECT_EQ(vznet_gethostbyname("10.1.2.3", &attempted), inet_addr("10.1.2.3"));
    // This call reports an attempt even for a literal, unlike vznet_gethostbyname_ex below, which
    // leaves the flag at 0 for one.
    EXPECT_EQ(attempted, 1);
    EXPECT_EQ(vznet_gethostbyname("localhost", nullptr), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(vznet_gethostbyname(nullptr, nullptr), 0u);

    tagVZHostAddrs r4;
    attempted = 0;
    ASSERT_TRUE(vznet_gethostbyname_ex("10.1.2.3", &r4, &attempted));
    EXPECT_EQ(r4.count, 1u);
    EXPECT_EQ(r4.addrs[0], inet_addr("10.1.2.3"));
    EXPECT_EQ(attempted, 0);  // a literal needs no lookup
    ASSERT_TRUE(vznet_gethostbyname_ex("localhost", &r4, &attempted));
    EXPECT_EQ(attempted, 1);
    ASSERT_GE(r4.count, 1u);
    EXPECT_EQ(r4.addrs[0], htonl(INADDR_LOOPBACK));
    for (uint32_t i = 1; i < r4.count; ++i) EXPECT_NE(r4.addrs[i], r4.addrs[0]);
    EXPECT_FALSE(vznet_gethostbyname_ex(nullptr, &r4, &attempted));

    tagVZHostAddrs6 r6;
    attempted = 0;
    ASSERT_TRUE(vznet_gethostbyname6_ex("localhost", &r6, &attempted));
    EXPECT_EQ(attempted, 1);
    ASSERT_GE(r6.count, 1u);
    EXPECT_EQ(r6.addrs[0].ss_family, AF_INET);  // IPv4 slots come first
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(r6.addrs[0]).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    for (uint32_t i = 1; i < r6.count; ++i) {  // one slot per address
        EXPECT_NE(0, std::memcmp(&r6.addrs[i], &r6.addrs[0], sizeof(sockaddr_in)));
    }

    ASSERT_TRUE(vznet_gethostbyname6_ex("::1", &r6, nullptr));
    ASSERT_EQ(r6.count, 1u);
    EXPECT_EQ(r6.addrs[0].ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6&>(r6.addrs[0]).sin6_addr));
    EXPECT_FALSE(vznet_gethostbyname6_ex(nullptr, &r6, &attempted));

    sockaddr_storage first;
    // The return value can carry only IPv4: it is the first slot's address, or 0 when that slot is
    // IPv6. The full first slot goes to the third argument.
    EXPECT_EQ(vznet_gethostbyname6("127.0.0.1", nullptr, &first), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(first.ss_family, AF_INET);
    EXPECT_EQ(vznet_gethostbyname6("::1", nullptr, &first), 0u);  // an IPv6 first slot
    EXPECT_EQ(first.ss_family, AF_INET6);
}

// A name with 7 IPv4 and 7 IPv6 addresses, each listed once per socket type as the resolver
// does, fills 5 IPv4 slots and then 5 IPv6 slots, each address once, in resolver order.
TEST(VznetResolve, FivePlusFiveSlots) {
    std::vector<sockaddr_in> v4(7);
    std::vector<sockaddr_in6> v6(7);
    std::vector<addrinfo> nodes;
    // Room for more than the 42 entries added below, 14 addresses with 3 socket types, so the
    // vector does not reallocate.
    nodes.reserve(64);
    auto add = [&nodes](sockaddr* sa, socklen_t len, int family, int socktype) {
        addrinfo ai;
        std::memset(&ai, 0, sizeof ai);
        ai.ai_family = family;
        ai.ai_socktype = socktype;
        ai.ai_addr = sa;
        ai.ai_addrlen = len;
        nodes.push_back(ai);
    };
    for (int i = 0; i < 7; ++i) {
        std::memset(&v4[i], 0, sizeof v4[i]);
        v4[i].sin_family = AF_INET;
        v4[i].sin_addr.s_addr = htonl(0x0A000001 + i);
        std::memset(&v6[i], 0, sizeof v6[i]);
        v6[i].sin6_family = AF_INET6;
        v6[i].sin6_addr.s6_addr[0] = 0x20;
        v6[i].sin6_addr.s6_addr[15] = static_cast<uint8_t>(i + 1);
    }
    // IPv6 entries first, so the IPv4-first order is the function's doing.
    for (int i = 0; i < 7; ++i) {
        for (int st : {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW}) {
            add(reinterpret_cast<sockaddr*>(&v6[i]), sizeof v6[i], AF_INET6, st);
        }
    }
    for (int i = 0; i < 7; ++i) {
        for (int st : {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW}) {
            add(reinterpret_cast<sockaddr*>(&v4[i]), sizeof v4[i], AF_INET, st);
        }
    }
    // Linked only when the list is complete, since the pointers go into the vector's own storage.
    // The last entry keeps the null set by memset.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].ai_next = &nodes[i + 1];

    tagVZHostAddrs6 r;
    vz::detail::fill_host_slots(nodes.data(), &r);
    // The 42 entries hold 14 distinct addresses; the limit of 5 a family while both are present
    // cuts these to 10.
    ASSERT_EQ(r.count, 10u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(r.addrs[i].ss_family, AF_INET);
        EXPECT_EQ(reinterpret_cast<sockaddr_in&>(r.addrs[i]).sin_addr.s_addr,
                  htonl(0x0A000001 + i));
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(r.addrs[5 + i].ss_family, AF_INET6);
        EXPECT_EQ(reinterpret_cast<sockaddr_in6&>(r.addrs[5 + i]).sin6_addr.s6_addr[15], i + 1);
    }

    // Only IPv6 addresses: they may take all 10 slots.
    nodes.resize(21);
    nodes.back().ai_next = nullptr;
    vz::detail::fill_host_slots(nodes.data(), &r);
    EXPECT_EQ(r.count, 7u);
    EXPECT_EQ(r.addrs[0].ss_family, AF_INET6);
}

// ---- interfaces, local addresses, gateway ----

TEST(VznetInterfaces, WirelessEntriesComeFirst) {
    auto raw_v4 = [](const char* name, uint8_t last, bool wireless) {
        vz::platform::NetIfAddr r;
        r.os_family = AF_INET;
        r.name = name;
        r.addr[0] = 192;
        r.addr[1] = 168;
        r.addr[2] = 1;
        r.addr[3] = last;
        r.wireless = wireless;
        return r;
    };
    const std::vector<vz::platform::NetIfAddr> raw = {
        raw_v4("eth0", 10, false), raw_v4("wlan0", 20, true), raw_v4("eth1", 30, false),
        raw_v4("wlan1", 40, true)};
    std::vector<vz::ifaddrinfo_ip_t> out;
    // Front insertion turns the wireless order round: eth0; wlan0 eth0; wlan0 eth0 eth1; wlan1
    // wlan0 eth0 eth1. The wireless interface seen last therefore leads.
    vz::detail::build_ifaddr_list(VZ_AF_INET, raw, out);
    ASSERT_EQ(out.size(), 4u);
    // Each wireless entry goes to the front; the wired ones keep their order behind them.
    EXPECT_STREQ(out[0].name.c_str(), "wlan1");
    EXPECT_STREQ(out[1].name.c_str(), "wlan0");
    EXPECT_STREQ(out[2].name.c_str(), "eth0");
    EXPECT_STREQ(out[3].name.c_str(), "eth1");
    EXPECT_STREQ(out[1].ip, "192.168.1.20");
    EXPECT_EQ(out[1].family, VZ_AF_INET);
    EXPECT_EQ(out[1].address[3], 20);
    EXPECT_EQ(out[1].flags, 0u);

    vz::ifaddrinfo_ip_t copy = out[1];
    EXPECT_STREQ(copy.name.c_str(), "wlan0");
    EXPECT_STREQ(copy.ip, "192.168.1.20");
}

TEST(VznetInterfaces, ListingOnThisHost) {
    for (int family : {VZ_AF_INET, VZ_AF_INET6}) {
        std::vector<vz::ifaddrinfo_ip_t> list;
        // The result says whether the list has an entry, so a host without IPv6 passes with false
        // and an empty list.
        const bool ok = vz::getifaddrs(family, list);
        EXPECT_EQ(ok, !list.empty());
        std::vector<vz::ifaddrinfo_ip_t> lan;
        EXPECT_EQ(vz::getifaddrs_lan(family, lan), ok);
        EXPECT_EQ(lan.size(), list.size());
        for (const vz::ifaddrinfo_ip_t& e : list) {
            EXPECT_EQ(e.family, family);
            EXPECT_FALSE(e.name.empty());
            uint8_t b[16] = {};
            ASSERT_EQ(vznet_inet_pton(family, e.ip, b), 0) << e.ip;
            EXPECT_EQ(0, std::memcmp(b, e.address, family == VZ_AF_INET ? 4 : 16)) << e.ip;
            if (family == VZ_AF_INET) {
                // rfind with position 0 matches only at the start, so this is a prefix test;
                // anything but 0 means that the address is not loopback.
                EXPECT_NE(std::string(e.ip).rfind("127.", 0), 0u) << e.ip;
            }
            if (family == VZ_AF_INET6) {
                EXPECT_STRNE(e.ip, "::1");
            }
        }
        vz::ifaddrinfo_ip_t first;
        // This overload returns just one entry, which must be the front of the list, so the
        // wireless-first order decides it.
        EXPECT_EQ(vz::getifaddrs(family, first), ok);
        if (ok) {
            EXPECT_STREQ(first.ip, list.front().ip);
        }
    }
    std::vector<vz::ifaddrinfo_ip_t> list;
    EXPECT_FALSE(vz::getifaddrs(7, list));
    EXPECT_FALSE(vz::getifaddrs(VZ_AF_UNSPEC, list));
}

TEST(VznetLocal, Ipv4SelectionRule) {
    const uint32_t a = inet_addr("10.0.0.5"), b = inet_addr("192.168.1.9"),
                   ll = inet_addr("169.254.3.3"), lo = inet_addr("127.0.1.1"),
                   z = inet_addr("0.1.2.3"), pub169 = inet_addr("169.1.2.3");
    // An address is acceptable here unless its text starts with 127, 0 or 169. The WAN address
    // then changes the choice: with {a, b} and wan a, avoid_wan gives b; with wan b and avoid_wan
    // off, b is preferred to the earlier a. If nothing is acceptable, the first entry is returned
    // anyway, and an empty list gives 0.
    struct Case {
        std::vector<uint32_t> candidates;
        uint32_t wan;
        bool avoid_wan;
        uint32_t expected;
    };
    const Case cases[] = {
        {{lo, a, b}, 0, false, a},  // first acceptable
        {{lo, a, b}, 0, true, a},
        {{a, b}, a, true, b},                      // avoid the WAN address
        {{a, b}, b, false, b},                     // prefer the WAN address
        {{a, b}, inet_addr("8.8.8.8"), false, a},  // WAN not present: first acceptable
        {{ll, pub169, a}, 0, false, a},            // every 169.x is skipped (text prefix rule)
        {{lo, z}, 0, false, lo},                   // nothing acceptable: the first address
        {{}, 0, false, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vz::detail::select_local_ipv4(c.candidates, c.wan, c.avoid_wan), c.expected)
            << vznet_iptostr(c.expected);
    }
}

TEST(VznetLocal, Ipv6SelectionRule) {
    // Writes the text back from the bytes, so "FE80::5" is stored as "fe80::5" and the selection
    // sees canonical lower case.
    auto entry = [](const char* name, const char* text) {
        vz::ifaddrinfo_ip_t e;
        e.family = VZ_AF_INET6;
        e.name = name;
        vznet_inet_pton6(text, e.address);
        vznet_inet_ntop6(e.address, e.ip, sizeof e.ip);
        return e;
    };
    const std::vector<vz::ifaddrinfo_ip_t> list = {
        entry("lo", "::1"),           entry("vmnet8", "2001:db8::8"),
        entry("usb0", "2001:db8::9"), entry("eth0", "fe80::1"),
        entry("eth0", "::"),          entry("eth0", "2001:db8::1"),
        entry("wlan0", "2001:db8::2")};
    // Index 5 is eth0 with 2001:db8::1. Before it, vmnet8 and usb0 are passed over by name
    // although their addresses are of the same kind, then come a link-local and an unspecified
    // address; wlan0 at 6 comes too late.
    EXPECT_EQ(vz::detail::select_default_ipv6(list), 5);
    EXPECT_EQ(vz::detail::select_default_ipv6({entry("l", "2001:db8::3")}), 0);  // short name
    EXPECT_EQ(vz::detail::select_default_ipv6({entry("eth0", "FE80::5")}), -1);
}

TEST(VznetLocal, AddressesOfThisHost) {
    std::vector<vz::strutf8> ips;
    ASSERT_TRUE(vznet_getlocaliplist(&ips));
    for (const vz::strutf8& ip : ips) {
        // vznet_isipv4 is true for an empty text too, hence the second condition.
        EXPECT_TRUE(vznet_isipv4(ip.c_str()) && !ip.empty()) << ip.c_str();
        EXPECT_NE(ip.c_str()[0], '0');
        EXPECT_NE(std::string(ip.c_str()).rfind("127", 0), 0u) << ip.c_str();
    }
    EXPECT_FALSE(vznet_getlocaliplist(nullptr));

    // When this host has an IPv4 interface address, the local address is a real one, not the
    // loopback entry that the host name usually maps to.
    std::vector<vz::ifaddrinfo_ip_t> v4;
    const uint32_t local = vznet_getlocalip(false);
    if (vz::getifaddrs(VZ_AF_INET, v4)) {
        EXPECT_NE(local, 0u);
        EXPECT_NE(ntohl(local) >> 24, 127u) << vznet_iptostr(local);
        EXPECT_FALSE(ips.empty());
    }
    EXPECT_STREQ(vznet_get_default_localip4(0).c_str(), vznet_iptostr(local));

    const vz::strutf8 v6 = vznet_get_default_localip6(0);
    if (!v6.empty()) {
        uint8_t b[16];
        EXPECT_EQ(vznet_inet_pton6(v6.c_str(), b), 0) << v6.c_str();
        EXPECT_NE(std::string(v6.c_str()).rfind("fe80", 0), 0u);
    }

    // The WAN address outlives this test, so the old value is put back for the tests that run
    // later.
    const uint32_t before = vznet_getwanip();
    vznet_setwanip(inet_addr("198.51.100.7"));
    EXPECT_EQ(vznet_getwanip(), inet_addr("198.51.100.7"));
    vznet_setwanip(before);
}

TEST(VznetGateway, RouteTableParsing) {
    const char* header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string body;
        bool found;
        const char* gateway;
    };
    // Destination, gateway and mask are hex numbers in the host's byte order: on a little-endian
    // machine 010200C0 lies in memory as C0 00 02 01, which is 192.0.2.1. In the flags 1 is up and
    // 2 is gateway, so a usable default route has 3. In the second table that leaves metrics 600
    // and 100, and 100 wins with 10.0.0.1.
    const Case cases[] = {
        {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         true, "192.0.2.1"},
        // The lowest metric wins; a route that is down or has no gateway is skipped.
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0200000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         true, "10.0.0.1"},
        {"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false, nullptr},
        {"", false, nullptr},
        {"garbage line\n\n\t\t\nx\tzz\tyy\t3\t0\t0\t0\t0\n", false, nullptr},
    };
    for (const Case& c : cases) {
        const std::string text = header + c.body;
        uint32_t gw = 0;
        EXPECT_EQ(vz::platform::parse_default_gateway4(text.c_str(), &gw), c.found) << c.body;
        if (c.found) {
            EXPECT_STREQ(vznet_iptostr(gw), c.gateway);
        }
    }

    uint32_t gw = 0;
    const int rc = vznet_getdefaultgateway(&gw);
    // A host may have no default gateway, so both answers are valid; a found one must not be
    // 0.0.0.0.
    EXPECT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) {
        EXPECT_NE(gw, 0u);
    }
    EXPECT_EQ(vznet_getdefaultgateway(nullptr), -1);
    EXPECT_EQ(vznet_getdefaultgateway6(nullptr), -1);
}

}  // namespace
