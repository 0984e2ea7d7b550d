// Address text: the IPv4 and IPv6 grammars, zones, and the canonical IPv6 output.
// The input is one text (cut at its first zero byte); its first 16 bytes also serve as a binary
// address for the writers. Properties: every accepted text round-trips through its canonical
// form, the canonical form is a fixed point and never longer than the documented maximum, and
// a cut output is a prefix of the full one.
// fuzz-modules: net
// fuzz-max-len: 256
// fuzz-parser: net/vznet.cpp
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net/vznet.h"
#include "net/vznet_impl.h"

namespace {

void check_writers(const uint8_t bin[16], unsigned cut) {
    char full[VZNET_ADDRTEXT_SIZE];
    FUZZ_CHECK(vznet_inet_ntop6(bin, full, sizeof full) == VZNET_TEXT_OK);
    const size_t n = std::strlen(full);
    FUZZ_CHECK(n > 0 && n <= VZNET_IPV6_TEXT_MAX);
    uint8_t back[16];
    FUZZ_CHECK(vznet_inet_pton6(full, back) == VZNET_TEXT_OK);
    FUZZ_CHECK(std::memcmp(back, bin, 16) == 0);
    char again[VZNET_ADDRTEXT_SIZE];
    FUZZ_CHECK(vznet_inet_ntop6(back, again, sizeof again) == VZNET_TEXT_OK);
    FUZZ_CHECK(std::strcmp(full, again) == 0);

    // A smaller buffer: the text is cut to size - 1 characters (nothing written for size 0).
    char small[VZNET_ADDRTEXT_SIZE];
    std::memset(small, 'x', sizeof small);
    const int r = vznet_inet_ntop6(bin, small, cut);
    if (cut > n) {
        FUZZ_CHECK(r == VZNET_TEXT_OK && std::strcmp(small, full) == 0);
    } else if (cut == 0) {
        FUZZ_CHECK(small[0] == 'x');
    } else {
        FUZZ_CHECK(r == VZNET_TEXT_CUT);
        FUZZ_CHECK(std::strlen(small) == cut - 1 && std::memcmp(small, full, cut - 1) == 0);
    }

    char v4[VZNET_ADDRTEXT_SIZE];
    FUZZ_CHECK(vznet_inet_ntop4(bin, v4, sizeof v4) == VZNET_TEXT_OK);
    FUZZ_CHECK(std::strlen(v4) <= 15);
    uint8_t back4[4];
    FUZZ_CHECK(vznet_inet_pton4(v4, back4) == VZNET_TEXT_OK && std::memcmp(back4, bin, 4) == 0);
    const int r4 = vznet_inet_ntop4(bin, small, cut);
    FUZZ_CHECK(r4 == (cut > std::strlen(v4) ? VZNET_TEXT_OK : VZNET_TEXT_BAD));
}

// The other spellings of the same conversions agree with the grammars.
void check_forms(const char* text, const uint8_t* v4) {
    char a[VZNET_ADDRTEXT_SIZE], b[VZNET_ADDRTEXT_SIZE];
    uint8_t x[16], y[16];
    if (v4) {
        // The system conversions read a valid dotted quad the same way.
        const uint32_t ip = vznet_strtoip(text);
        FUZZ_CHECK(std::memcmp(&ip, v4, 4) == 0);
        FUZZ_CHECK(std::strcmp(vznet_iptostr(ip), text) == 0);
        sockaddr_in sin;
        FUZZ_CHECK(vznet_ip4_addr(text, 80, &sin) == 0 && sin.sin_family == AF_INET);
        FUZZ_CHECK(vznet_ip4_name(&sin, a, sizeof a) == 0 && std::strcmp(a, text) == 0);
        FUZZ_CHECK(vznet_inet_ntop(VZ_AF_INET, v4, b, sizeof b) == 0 && std::strcmp(b, text) == 0);
        uint64_t w = 0;
        std::memcpy(&w, text, std::strlen(text) < 8 ? std::strlen(text) : 8);
        FUZZ_CHECK(vznet_ntoh64(vznet_hton64(w)) == w);
        FUZZ_CHECK(vznet_ntoh32(vznet_hton32(uint32_t(w))) == uint32_t(w));
        FUZZ_CHECK(vznet_ntoh16(vznet_hton16(uint16_t(w))) == uint16_t(w));
    }
    const int r = vznet_strtoip6(VZ_AF_INET6, text, x);
    FUZZ_CHECK(r == vznet_strtoipv6(text, y));
    if (r == 0) {
        FUZZ_CHECK(std::memcmp(x, y, 16) == 0);
        FUZZ_CHECK(vznet_ipv6tostr(x, a, sizeof a) == a);
        FUZZ_CHECK(vznet_inet_ntop(VZ_AF_INET6, x, b, sizeof b) == 0 && std::strcmp(a, b) == 0);
        sockaddr_in6 sin6;
        if (vz::detail::parse_ipv6_sockaddr(text, 443, &sin6)) {
            FUZZ_CHECK(std::memcmp(&sin6.sin6_addr, x, 16) == 0 && sin6.sin6_port == htons(443));
            FUZZ_CHECK(vz::detail::is_unspecified_destination(reinterpret_cast<sockaddr*>(&sin6)) ==
                           vznet_is_inaddr_any(text) ||
                       (x[10] == 0xff && x[11] == 0xff));
        }
    }
    FUZZ_CHECK(vznet_inet_ntop(7, x, a, sizeof a) == VZNET_TEXT_BAD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string raw = in.rest();
    const char* text = raw.c_str();

    FUZZ_CHECK(vz::detail::address_text_roundtrips(text));

    uint8_t b[16], v4b[4] = {};
    const int r4 = vznet_inet_pton4(text, b);
    std::memcpy(v4b, b, 4);
    FUZZ_CHECK(r4 == VZNET_TEXT_OK || r4 == VZNET_TEXT_MALFORMED || r4 == VZNET_TEXT_BAD);
    FUZZ_CHECK(vznet_isipv4(text) == (r4 == VZNET_TEXT_OK || *text == '\0'));
    if (r4 == VZNET_TEXT_OK) {
        // A valid dotted quad is never longer than 15 characters and never IPv6 text.
        FUZZ_CHECK(std::strlen(text) <= 15);
        uint32_t v4 = 0;
        FUZZ_CHECK(vznet_extract_ipv4_from_string(text, &v4) == 0 && std::memcmp(&v4, b, 4) == 0);
    }
    const int r6 = vznet_inet_pton(VZ_AF_INET6, text, b);
    FUZZ_CHECK(r6 == VZNET_TEXT_OK || r6 == VZNET_TEXT_MALFORMED || r6 == VZNET_TEXT_BAD);
    if (r6 == VZNET_TEXT_OK) FUZZ_CHECK(r4 != VZNET_TEXT_OK);
    FUZZ_CHECK(vznet_inet_pton(7, text, b) == VZNET_TEXT_BAD);

    const vznet_ipaddress a = vznet_ipaddress_from_str(text);
    FUZZ_CHECK(a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6 || a.sa.sa_family == 0xFFFF);
    FUZZ_CHECK(vznet_ipaddress_isvalid(&a) == (a.sa.sa_family != 0xFFFF));
    char out[VZNET_ADDRTEXT_SIZE];
    if (vznet_ipaddress_isvalid(&a)) {
        vznet_iptostr6(&a.sa, out, sizeof out);
        FUZZ_CHECK(std::strlen(out) < sizeof out);
    }
    (void)vznet_is_inaddr_any(text);
    uint32_t ip = 0;
    (void)vznet_extract_ipv4_from_string(text, &ip);
    if (std::strlen(text) + 8 <= sizeof out) {
        FUZZ_CHECK(vznet_synthesize_v4mapped_ipv6(text, out, sizeof out));
        FUZZ_CHECK(std::strncmp(out, "::FFFF:", 7) == 0 && std::strcmp(out + 7, text) == 0);
    }

    check_forms(text, r4 == VZNET_TEXT_OK ? v4b : nullptr);

    // The writers over the first 16 bytes, with a buffer size chosen by byte 16.
    uint8_t bin[16] = {};
    std::memcpy(bin, raw.data(), raw.size() < 16 ? raw.size() : 16);
    const unsigned cut = raw.size() > 16 ? uint8_t(raw[16]) % (VZNET_ADDRTEXT_SIZE + 1) : 0;
    check_writers(bin, cut);
    return 0;
}
