// IP-stack detection, its periodic report, the override, and the synthesis of IPv6 addresses
// for IPv4 destinations (NAT64, v4-mapped).
#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"
#include "net/vznet_impl.h"
#include "net/vzsocket_impl.h"

namespace {

using vz::detail::kTagIpStack;

// Process-wide settings and the detection counter (C10: atomics, no lock).
std::atomic<int> g_ipstack_override{0};
// Relaxed increments are enough here: the counter only picks which detection writes the report and
// publishes no other data.
std::atomic<uint32_t> g_detect_count{0};

// Asks for a route rather than a reachable host. Connecting a datagram socket sends no packet, so
// true means that the kernel found a route and a source address for this destination.
bool probe_ipv4() {
    sockaddr_in dst;
    std::memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    dst.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8
    return vz::detail::probe_route(AF_INET, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
}

// The cleared structure leaves every other byte zero, so the destination is the first address of
// the global unicast block 2000::/3. A host with nothing but link-local addresses normally has no
// route to it.
bool probe_ipv6() {
    sockaddr_in6 dst;
    std::memset(&dst, 0, sizeof dst);
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(80);
    dst.sin6_addr.s6_addr[0] = 0x20;  // 2000::
    return vz::detail::probe_route(AF_INET6, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
}

void log_list(const char* title, const char* entry_format_tag, bool ok,
              const std::vector<vz::ifaddrinfo_ip_t>& list) {
    NET_LOG(NOTICE, kTagIpStack, "ipstack_detect: getifaddr %s result: %s", title,
            ok ? "true" : "false");
    for (const vz::ifaddrinfo_ip_t& e : list) {
        NET_LOG(NOTICE, kTagIpStack, "> %s ifaddr name: %s, flags: %d, ip: %s", entry_format_tag,
                e.name.c_str(), static_cast<int>(e.flags), e.ip);
    }
}

// Written on every 100th detection, whatever the log level, so that its probes cost the same
// whether or not the lines are collected.
void write_detection_report() {
    NET_LOG(NOTICE, kTagIpStack, "++++++++++ START vznet ipstack detect info START ++++++++++");
    const bool v4 = probe_ipv4();
    const bool v6 = probe_ipv6();
    NET_LOG(NOTICE, kTagIpStack, "ipstack_detect: have_ipv4 %d have_ipv6 %d", v4 ? 1 : 0,
            v6 ? 1 : 0);
    char nat64[VZNET_ADDRTEXT_SIZE] = {};
    const bool nat64_ok = vznet_synthesize_nat64_ipv6("8.8.8.8", nat64, sizeof nat64);
    NET_LOG(NOTICE, kTagIpStack, "ipstack_detect: nat64 result: %s. test ip: %s, nat64 ip: %s",
            nat64_ok ? "succeed" : "failed", "8.8.8.8", nat64);
    std::vector<vz::ifaddrinfo_ip_t> list;
    bool ok = vz::getifaddrs(VZ_AF_INET, list);
    log_list("v4", "ipv4", ok, list);
    ok = vz::getifaddrs(VZ_AF_INET6, list);
    log_list("v6", "ipv6", ok, list);
    uint32_t gw = 0;
    const int gw_rc = vznet_getdefaultgateway(&gw);
    NET_LOG(NOTICE, kTagIpStack, "ipstack_detect: defaultgateway v4 %d result: %s", gw_rc,
            vznet_iptostr(gw));
    NET_LOG(NOTICE, kTagIpStack, "ipstack_detect: defaultgateway v6 %d result: %s",
            vznet_getdefaultgateway6(nullptr), "::");
    NET_LOG(NOTICE, kTagIpStack, "++++++++++ END vznet ipstack detect info END ++++++++++");
}

// Some interface address of the family that is not link-local; an empty or shorter text
// counts as configured.
bool family_configured(int family, const char* link_local_prefix) {
    std::vector<vz::ifaddrinfo_ip_t> list;
    if (!vz::getifaddrs_lan(family, list)) return false;
    const size_t plen = std::strlen(link_local_prefix);
    for (const vz::ifaddrinfo_ip_t& e : list) {
        char lower[sizeof e.ip];
        size_t n = 0;
        // Lower-cased copy, so that "FE80::1" matches the prefix "fe80". The bound n + 1 keeps one
        // byte free for the terminator.
        for (; n + 1 < sizeof lower && e.ip[n] != '\0'; ++n) {
            const char c = e.ip[n];
            lower[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        lower[n] = '\0';
        if (n < plen || std::strncmp(lower, link_local_prefix, plen) != 0) return true;
    }
    return false;
}

int detect_ipstack() {
    const uint32_t count = g_detect_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % 100 == 0) write_detection_report();
    const bool have_ipv4 = probe_ipv4();
    const bool have_ipv6 = probe_ipv6();
    const bool v4_configured = family_configured(VZ_AF_INET, "169.254.");
    const bool v6_configured = family_configured(VZ_AF_INET6, "fe80");
    int result = VZ_IPSTACK_NONE;
    if (have_ipv4 && have_ipv6) {
        result = VZ_IPSTACK_DUAL;
    } else if (have_ipv6) {
        result = VZ_IPSTACK_IPV6;
    } else if (have_ipv4) {
        result = VZ_IPSTACK_IPV4;
    }
    NET_LOG(NOTICE, kTagIpStack,
            "local ipstack detect: have_ipv4 %d, have_ipv6 %d, ipv4_configured %s, "
            "ipv6_configured %s",
            have_ipv4 ? 1 : 0, have_ipv6 ? 1 : 0, v4_configured ? "true" : "false",
            v6_configured ? "true" : "false");
    if (result == VZ_IPSTACK_IPV6) {
        // Only for the log: the synthesis reports whether this network has NAT64.
        char nat64[VZNET_ADDRTEXT_SIZE];
        vznet_synthesize_nat64_ipv6("8.8.8.8", nat64, sizeof nat64);
    }
    return result;
}

}  // namespace

int vznet_getipstack() {
    // A stored value outside the range from VZ_IPSTACK_IPV4 to VZ_IPSTACK_DUAL counts as no
    // override and leads to a fresh detection.
    const int forced = g_ipstack_override.load(std::memory_order_acquire);
    if (forced >= VZ_IPSTACK_IPV4 && forced <= VZ_IPSTACK_DUAL) return forced;
    return detect_ipstack();
}

bool vznet_setipstack_override(int value) {
    if (value < VZ_IPSTACK_NONE || value > VZ_IPSTACK_DUAL) {
        NET_LOG(NOTICE, kTagIpStack, "ipstack set override failed, invalid value %d.", value);
        return false;
    }
    g_ipstack_override.store(value, std::memory_order_release);
    NET_LOG(NOTICE, kTagIpStack, "ipstack set override %d.", value);
    return true;
}

// ---- synthesis ----

bool vznet_synthesize_nat64_ipv6(const char* ipv4, char* out, unsigned size) {
    if (ipv4 == nullptr || out == nullptr || size < VZNET_ADDRTEXT_SIZE) return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(ipv4, "http", &hints, &res);
    if (rc != 0) {
        NET_LOG(ERROR, kTagIpStack, "vznet_synthesize_ipv6 getaddrinfo error: errorno %d e: ", rc);
        return false;
    }
    bool ok = false;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            vznet_inet_ntop6(&sin6->sin6_addr, out, size);
            NET_LOG(NOTICE, kTagIpStack, "vznet_synthesize_ipv6 synthesized an ipv6 -> %s ", out);
            ok = true;
            break;
        }
        if (ai->ai_family == AF_INET) {
            NET_LOG(NOTICE, kTagIpStack, "vznet_synthesize_ipv6 get an ipv4 ip");
        } else {
            NET_LOG(ERROR, kTagIpStack, "vznet_synthesize_ipv6 get an unknown ai family type");
        }
    }
    freeaddrinfo(res);
    return ok;
}

bool vznet_ipv4toipv6(const char* ipv4, char* out, unsigned size) {
    return vznet_synthesize_nat64_ipv6(ipv4, out, size);
}

bool vznet_synthesize_v4mapped_ipv6(const char* ipv4, char* out, unsigned size) {
    if (ipv4 == nullptr || out == nullptr || size < VZNET_ADDRTEXT_SIZE) return false;
    const size_t n = std::strlen(ipv4);
    // Seven prefix characters, n characters of text and the terminator make n + 8 bytes. A 65-byte
    // buffer thus takes at most 57 characters.
    if (n + 8 > size) return false;
    std::memcpy(out, "::FFFF:", 7);
    std::memcpy(out + 7, ipv4, n + 1);
    return true;
}

namespace vz::detail {

bool map_ipv4_for_ipv6(const char* ipv4, char* out, unsigned size) {
    if (ipv4 == nullptr || out == nullptr || size < VZNET_ADDRTEXT_SIZE) return false;
    // Synthesis goes first because a NAT64 address works on a network with IPv6 alone, whereas the
    // mapped form still needs an IPv4 route.
    if (vznet_synthesize_nat64_ipv6(ipv4, out, size)) return true;
    // Keeps the limit of a 65-byte buffer (65 - 8 = 57) even when the caller's buffer is larger.
    if (std::strlen(ipv4) > 57) return false;
    return vznet_synthesize_v4mapped_ipv6(ipv4, out, size);
}

}  // namespace vz::detail
