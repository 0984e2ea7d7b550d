// Address text: the IPv4 and IPv6 grammars, canonical IPv6 output, the socket-address
// records and byte order. Resolution lives in vznet_resolve.cpp, IP-stack detection and
// synthesis in vznet_ipstack.cpp, local addresses and the gateway in vznet_local.cpp.
#include "net/vznet.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/vznet_impl.h"
#include "net/wsa_errors.h"
#include "platform/netif.h"

namespace {

// Returns 0 to 15 for either letter case and -1 for any other character, so vznet_inet_pton6 only
// has to test the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies the text before the first '%' into buf (VZNET_IPV6_TEXT_MAX + 1 bytes). Returns the
// text to parse (text itself when there is no zone), or null when the part before the '%' is
// too long. *zone gets the text after the '%' (null without one).
const char* cut_zone(const char* text, char* buf, const char** zone) {
    const char* pct = std::strchr(text, '%');
    // The zone is handed out before the length check, so it is set even when the result is null.
    if (zone != nullptr) *zone = pct != nullptr ? pct + 1 : nullptr;
    if (pct == nullptr) return text;
    const size_t n = static_cast<size_t>(pct - text);
    // buf holds VZNET_IPV6_TEXT_MAX characters plus the terminator, so this bound keeps the copy
    // below inside it. Text without a '%' is returned uncopied and is not measured.
    if (n > VZNET_IPV6_TEXT_MAX) return nullptr;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

// Scope id of a zone: a decimal number, or else an interface name.
uint32_t zone_to_scope(const char* zone) {
    // No zone and an empty one ("fe80::1%") both mean scope 0.
    if (zone == nullptr || *zone == '\0') return 0;
    bool digits = true;
    for (const char* p = zone; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            digits = false;
            break;
        }
    }
    // "12" gives scope 12, while one non-digit, as in "eth0", sends the whole zone to the
    // interface lookup.
    if (digits) return static_cast<uint32_t>(std::strtoul(zone, nullptr, 10));
    return vz::platform::netif_index(zone);
}

// Writes text into out (size bytes), cut to size - 1 characters when it does not fit.
int put_text(const char* text, char* out, unsigned size) {
    const size_t n = std::strlen(text);
    // With size 0 there is no room even for the terminator, so out is not touched.
    if (size == 0) return VZNET_TEXT_CUT;
    if (n < size) {
        std::memcpy(out, text, n + 1);
        return VZNET_TEXT_OK;
    }
    // For example, "::1" with size 3 leaves "::" and VZNET_TEXT_CUT.
    std::memcpy(out, text, size - 1);
    out[size - 1] = '\0';
    return VZNET_TEXT_CUT;
}

}  // namespace

namespace vz::detail {

int family_to_os(int family) {
    if (family == VZ_AF_INET) return AF_INET;
    if (is_inet6_family(family)) return AF_INET6;
    if (family == VZ_AF_UNSPEC) return AF_UNSPEC;
    // -1 marks a family with no system counterpart here. The reverse mapping passes unknown values
    // through unchanged instead.
    return -1;
}

int family_from_os(int os_family) {
    if (os_family == AF_INET) return VZ_AF_INET;
    if (os_family == AF_INET6) return VZ_AF_INET6;
    return os_family;
}

bool parse_ipv6_sockaddr(const char* text, uint16_t port, sockaddr_in6* out) {
    if (text == nullptr || out == nullptr) return false;
    char buf[VZNET_IPV6_TEXT_MAX + 1];
    // The zone is dropped: the null argument discards it, and the scope id stays 0 from the memset
    // below.
    const char* addr = cut_zone(text, buf, nullptr);
    std::memset(out, 0, sizeof *out);
    if (addr == nullptr) return false;
    // The parser writes its output only on success, so a refused text leaves the whole record
    // zero, family included.
    if (vznet_inet_pton6(addr, &out->sin6_addr) != 0) return false;
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(port);
    return true;
}

bool is_unspecified_destination(const sockaddr* sa) {
    if (sa == nullptr) return true;
    if (sa->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == 0;
    }
    if (sa->sa_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
        static const uint8_t zero[16] = {};
        static const uint8_t mapped_zero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(b, zero, 16) == 0 || std::memcmp(b, mapped_zero, 16) == 0;
    }
    return false;
}

// Parses the text, prints the bytes and parses the result again; the two byte forms must be equal.
// Each of the three parsers is tried on its own, and one that refuses the text is skipped, so text
// that none accepts returns true.
bool address_text_roundtrips(const char* text) {
    if (text == nullptr) return true;
    uint8_t b[16], again[16];
    char out[VZNET_ADDRTEXT_SIZE];
    if (vznet_inet_pton4(text, b) == 0) {
        if (vznet_inet_ntop4(b, out, sizeof out) != 0) return false;
        if (vznet_inet_pton4(out, again) != 0 || std::memcmp(b, again, 4) != 0) return false;
    }
    if (vznet_strtoipv6(text, b) == 0) {
        if (vznet_inet_ntop6(b, out, sizeof out) != 0) return false;
        if (vznet_inet_pton6(out, again) != 0 || std::memcmp(b, again, 16) != 0) return false;
    }
    vznet_ipaddress a;
    if (vznet_ip6_addr(text, 1, &a) == 0) {
        if (vznet_ip6_name(&a, out, sizeof out) != 0) return false;
        // Only the 16 address bytes are compared, because vznet_ip6_name prints neither the port
        // nor the scope.
        if (vznet_inet_pton6(out, again) != 0 || std::memcmp(&a.v6.sin6_addr, again, 16) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace vz::detail

// ---- start-up and errors ----

void vznet_init() {}

// Reads errno at the time of the call, so call it before another system call can overwrite the
// value.
int vznet_getlasterror() { return vz_wsa_from_errno(errno); }

// ---- grammars ----

int vznet_inet_pton4(const char* text, void* out4) {
    if (text == nullptr || out4 == nullptr) return VZNET_TEXT_MALFORMED;
    // Octets gather in tmp, so out4 keeps its old content when the text is refused.
    uint8_t tmp[4] = {};
    int octets = 0;
    bool saw_digit = false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            // A digit after a value of 0 means the octet began with zero: "0" passes, "01" and
            // "00" do not. This keeps out forms that other parsers read as octal.
            if (saw_digit && value == 0) return VZNET_TEXT_MALFORMED;  // leading zero
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return VZNET_TEXT_MALFORMED;
            if (!saw_digit) {
                if (++octets > 4) return VZNET_TEXT_MALFORMED;
                saw_digit = true;
            }
            // Stored after each digit, not at the dot, so the last octet needs no closing step:
            // "192" writes 1, then 19, then 192.
            tmp[octets - 1] = static_cast<uint8_t>(value);
        } else if (c == '.' && saw_digit) {
            if (octets == 4) return VZNET_TEXT_MALFORMED;  // a fifth octet follows
            saw_digit = false;
            value = 0;
        } else {
            // Also reached by a dot with no digit before it, as in ".1" or "1..2".
            return VZNET_TEXT_BAD;
        }
    }
    // Catches empty text and short forms such as "1.2.3" or "1.2.3.".
    if (octets < 4) return VZNET_TEXT_MALFORMED;
    std::memcpy(out4, tmp, 4);
    return VZNET_TEXT_OK;
}

int vznet_inet_pton6(const char* text, void* out16) {
    if (text == nullptr || out16 == nullptr) return VZNET_TEXT_MALFORMED;
    uint8_t tmp[16] = {};
    uint8_t* tp = tmp;
    uint8_t* const endp = tmp + 16;
    uint8_t* colonp = nullptr;
    const char* src = text;
    // For a leading "::" this steps over the first colon, so the loop meets the second one with no
    // digits pending and records the gap at the start of tmp.
    if (*src == ':' && *++src != ':') return VZNET_TEXT_BAD;  // a lone leading ':'
    const char* curtok = src;
    bool saw_xdigit = false;
    int digits = 0;
    unsigned val = 0;
    char ch;
    while ((ch = *src++) != '\0') {
        const int h = hex_value(ch);
        if (h >= 0) {
            if (++digits > 4) return VZNET_TEXT_BAD;
            val = (val << 4) | static_cast<unsigned>(h);
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            // Remembers where the current group starts, because a dotted quad is recognised only
            // at its first '.', after its leading digits were already taken as hex.
            curtok = src;
            // A colon with no digits before it is the second half of "::". colonp marks the byte
            // position where the missing zero groups belong.
            if (!saw_xdigit) {
                if (colonp != nullptr) return VZNET_TEXT_MALFORMED;  // a second "::"
                colonp = tp;
                continue;
            }
            // "1:" stops here, but "1::" does not: its first colon is followed by another, and its
            // second takes the branch above.
            if (*src == '\0') return VZNET_TEXT_BAD;  // a trailing ':'
            if (tp + 2 > endp) return VZNET_TEXT_MALFORMED;
            *tp++ = static_cast<uint8_t>(val >> 8);
            *tp++ = static_cast<uint8_t>(val);
            saw_xdigit = false;
            digits = 0;
            val = 0;
            continue;
        }
        if (ch == '.' && tp + 4 <= endp && vznet_inet_pton4(curtok, tp) == 0) {
            tp += 4;
            saw_xdigit = false;
            break;  // the dotted quad ends the text
        }
        return VZNET_TEXT_BAD;
    }
    // The last hex group has no colon after it to store it, so it is written here.
    if (saw_xdigit) {
        if (tp + 2 > endp) return VZNET_TEXT_MALFORMED;
        *tp++ = static_cast<uint8_t>(val >> 8);
        *tp++ = static_cast<uint8_t>(val);
    }
    if (colonp != nullptr) {
        if (tp == endp) return VZNET_TEXT_MALFORMED;  // "::" with all 16 bytes given
        // Moves the bytes after the gap to the end and zeroes the space between. For "1::2", tmp
        // holds 00 01 00 02 and colonp is at byte 2, so n is 2: 00 02 goes to bytes 14 and 15, and
        // bytes 2 to 13 become zero.
        const long n = tp - colonp;
        std::memmove(endp - n, colonp, static_cast<size_t>(n));
        std::memset(colonp, 0, static_cast<size_t>(endp - n - colonp));
        tp = endp;
    }
    // Without "::" exactly eight groups, or six and a dotted quad, must have been given.
    if (tp != endp) return VZNET_TEXT_MALFORMED;
    std::memcpy(out16, tmp, 16);
    return VZNET_TEXT_OK;
}

int vznet_inet_pton(int family, const char* text, void* out) {
    if (text == nullptr || out == nullptr) return VZNET_TEXT_MALFORMED;
    if (family == VZ_AF_INET) return vznet_inet_pton4(text, out);
    // Goes through vznet_strtoipv6, so a zone is accepted and ignored here, whereas
    // vznet_inet_pton6 refuses the '%'.
    if (vz::detail::is_inet6_family(family)) return vznet_strtoipv6(text, out);
    return VZNET_TEXT_BAD;
}

int vznet_inet_ntop4(const void* in4, char* out, unsigned size) {
    if (in4 == nullptr || out == nullptr) return VZNET_TEXT_BAD;
    const auto* b = static_cast<const uint8_t*>(in4);
    char tmp[16];
    const int n = std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    // Unlike the IPv6 printer, this does not cut: a buffer that is too small gets an empty string
    // and VZNET_TEXT_BAD, since a shortened quad could read as another address.
    if (n <= 0 || static_cast<unsigned>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return VZNET_TEXT_BAD;
    }
    std::memcpy(out, tmp, static_cast<size_t>(n) + 1);
    return VZNET_TEXT_OK;
}

int vznet_inet_ntop6(const void* in16, char* out, unsigned size) {
    if (in16 == nullptr || out == nullptr) return VZNET_TEXT_BAD;
    const auto* src = static_cast<const uint8_t*>(in16);
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = (src[2 * i] << 8) | src[2 * i + 1];

    // The longest run of zero groups; the first wins a tie.
    int best_base = -1, best_len = 0, cur_base = -1, cur_len = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (cur_base == -1) {
                cur_base = i;
                cur_len = 1;
            } else {
                ++cur_len;
            }
        } else if (cur_base != -1) {
            if (best_base == -1 || cur_len > best_len) {
                best_base = cur_base;
                best_len = cur_len;
            }
            cur_base = -1;
        }
    }
    // A run that reaches the last group is not closed inside the loop, so it is compared here.
    if (cur_base != -1 && (best_base == -1 || cur_len > best_len)) {
        best_base = cur_base;
        best_len = cur_len;
    }
    // A single zero group is printed as 0; "::" is used for two or more.
    if (best_base != -1 && best_len < 2) best_base = -1;

    char tmp[64];
    char* tp = tmp;
    for (int i = 0; i < 8; ++i) {
        if (best_base != -1 && i >= best_base && i < best_base + best_len) {
            // The run writes one colon; the second comes from the separator of the next group, or
            // from the check after the loop when the run ends the address. "::1" gets one colon at
            // i = 0 and one at i = 7.
            if (i == best_base) *tp++ = ':';
            continue;
        }
        if (i != 0) *tp++ = ':';
        // ::a.b.c.d (compatible) and ::ffff:a.b.c.d (mapped) end with a dotted quad.
        if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            // "::" and "::1" do not come here, because their zero run covers group 6 and was
            // skipped above.
            tp += std::snprintf(tp, 16, "%u.%u.%u.%u", src[12], src[13], src[14], src[15]);
            break;
        }
        tp += std::snprintf(tp, 6, "%x", words[i]);
    }
    if (best_base != -1 && best_base + best_len == 8) *tp++ = ':';
    *tp = '\0';
    return put_text(tmp, out, size);
}

int vznet_inet_ntop(int family, const void* in, char* out, unsigned size) {
    if (family == VZ_AF_INET) return vznet_inet_ntop4(in, out, size);
    if (vz::detail::is_inet6_family(family)) return vznet_inet_ntop6(in, out, size);
    return VZNET_TEXT_BAD;
}

bool vznet_isipv4(const char* text) {
    // Null and empty text count as IPv4, so CVZUDPSocket::Create with family 0 and an empty
    // address opens an IPv4 socket.
    if (text == nullptr || *text == '\0') return true;
    uint8_t tmp[4];
    return vznet_inet_pton4(text, tmp) == 0;
}

// ---- system conversions and records ----

const char* vznet_iptostr(uint32_t ip) {
    // One buffer per thread: the next call on the same thread overwrites the text, so copy it if
    // it must last. ip is in network byte order.
    thread_local char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = ip;
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) buf[0] = '\0';
    return buf;
}

uint32_t vznet_strtoip(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    return inet_addr(text);
}

char* vznet_iptostr6(const sockaddr* sa, char* out, unsigned size) {
    // Shared by all callers and returned instead of out for null arguments or an unknown family.
    // Use the returned pointer, as out is not written in those cases.
    static char empty[1] = {'\0'};
    if (sa == nullptr || out == nullptr) return empty;
    if (sa->sa_family == AF_INET) {
        vznet_inet_ntop4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out, size);
        return out;
    }
    if (vz::detail::is_inet6_family(sa->sa_family)) {
        vznet_inet_ntop6(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out, size);
        return out;
    }
    return empty;
}

int vznet_strtoip6(int family, const char* text, void* out) {
    if (text == nullptr) return VZNET_TEXT_MALFORMED;
    return vznet_inet_pton(family, text, out);
}

char* vznet_ipv6tostr(const void* in16, char* out, unsigned size) {
    // The status is dropped, so a caller cannot tell cut text from complete text.
    vznet_inet_ntop6(in16, out, size);
    return out;
}

int vznet_strtoipv6(const char* text, void* out16) {
    if (text == nullptr || out16 == nullptr) return VZNET_TEXT_MALFORMED;
    char buf[VZNET_IPV6_TEXT_MAX + 1];
    const char* addr = cut_zone(text, buf, nullptr);
    if (addr == nullptr) return VZNET_TEXT_MALFORMED;
    return vznet_inet_pton6(addr, out16);
}

int vznet_ip4_addr(const char* text, uint16_t port, sockaddr_in* out) {
    if (out == nullptr) return VZNET_TEXT_MALFORMED;
    // Family and port are filled in before the text is parsed, so they are set even on failure;
    // only the return code tells whether the address is valid.
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (text == nullptr) return VZNET_TEXT_MALFORMED;
    return vznet_inet_pton4(text, &out->sin_addr);
}

int vznet_ip6_addr(const char* text, uint16_t port, vznet_ipaddress* out) {
    if (out == nullptr) return VZNET_TEXT_MALFORMED;
    std::memset(out, 0, sizeof *out);
    out->v6.sin6_family = AF_INET6;
    out->v6.sin6_port = htons(port);
    if (text == nullptr) return VZNET_TEXT_MALFORMED;
    char buf[VZNET_IPV6_TEXT_MAX + 1];
    const char* zone = nullptr;
    // A too long address is refused rather than cut: a cut text may parse as another address.
    const char* addr = cut_zone(text, buf, &zone);
    if (addr == nullptr) return VZNET_TEXT_MALFORMED;
    const int rc = vznet_inet_pton6(addr, &out->v6.sin6_addr);
    // The scope is resolved only for an address that parsed, which avoids an interface lookup for
    // refused text.
    if (rc == 0) out->v6.sin6_scope_id = zone_to_scope(zone);
    return rc;
}

int vznet_ip4_name(const sockaddr_in* addr, char* out, unsigned size) {
    if (addr == nullptr) return VZNET_TEXT_MALFORMED;
    return vznet_inet_ntop4(&addr->sin_addr, out, size);
}

int vznet_ip6_name(const vznet_ipaddress* addr, char* out, unsigned size) {
    if (addr == nullptr) return VZNET_TEXT_MALFORMED;
    if (addr->sa.sa_family == AF_INET) return vznet_inet_ntop4(&addr->v4.sin_addr, out, size);
    if (vz::detail::is_inet6_family(addr->sa.sa_family)) {
        return vznet_inet_ntop6(&addr->v6.sin6_addr, out, size);
    }
    return VZNET_TEXT_BAD;
}

vznet_ipaddress vznet_ipaddress_from_str(const char* text) {
    vznet_ipaddress a;
    std::memset(&a, 0, sizeof a);
    if (text != nullptr) {
        // IPv4 is tried first, and its success leaves the port at 0 from the memset.
        if (vznet_inet_pton4(text, &a.v4.sin_addr) == 0) {
            a.v4.sin_family = AF_INET;
            return a;
        }
        if (vznet_ip6_addr(text, 0, &a) == 0) return a;
    }
    // The failed IPv6 attempt has already set the family to AF_INET6, so the record is cleared
    // again before it is marked invalid.
    std::memset(&a, 0, sizeof a);
    a.sa.sa_family = 0xFFFF;
    return a;
}

bool vznet_ipaddress_isvalid(const vznet_ipaddress* addr) {
    if (addr == nullptr) return false;
    return addr->sa.sa_family == AF_INET || vz::detail::is_inet6_family(addr->sa.sa_family);
}

bool vznet_is_inaddr_any(const char* text) {
    if (text == nullptr) return false;
    uint8_t b[16] = {};
    static const uint8_t zero[16] = {};
    if (vznet_inet_pton4(text, b) == 0) return std::memcmp(b, zero, 4) == 0;
    if (vznet_strtoipv6(text, b) == 0) return std::memcmp(b, zero, 16) == 0;
    return false;
}

int vznet_extract_ipv4_from_string(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) return VZNET_TEXT_MALFORMED;
    uint8_t b[16];
    if (vznet_inet_pton4(text, b) == 0) {
        std::memcpy(out, b, 4);
        return VZNET_TEXT_OK;
    }
    if (vznet_strtoipv6(text, b) == 0) {
        std::memcpy(out, b + 12, 4);
        return VZNET_TEXT_OK;
    }
    return VZNET_TEXT_BAD;
}

// ---- byte order ----

uint16_t vznet_hton16(uint16_t v) { return htons(v); }
uint16_t vznet_ntoh16(uint16_t v) { return ntohs(v); }
uint32_t vznet_hton32(uint32_t v) { return htonl(v); }
uint32_t vznet_ntoh32(uint32_t v) { return ntohl(v); }

uint64_t vznet_hton64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Moves the lowest byte of v to the bottom of r while earlier bytes shift up, so
        // 0x0102030405060708 becomes 0x0807060504030201.
        r = (r << 8) | (v & 0xFF);
        v >>= 8;
    }
    return r;
}

// Reversing the bytes twice restores the value, so one routine serves both directions.
uint64_t vznet_ntoh64(uint64_t v) { return vznet_hton64(v); }
