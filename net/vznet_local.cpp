// This host's addresses: the interface listing, the local IPv4 and IPv6 address choice, the
// WAN address setting and the IPv4 default gateway.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"
#include "net/vznet_impl.h"
#include "platform/netif.h"
#include "platform/route.h"

namespace {

using vz::detail::kTagUnnamed;

// Network byte order, like the candidates it is compared with; 0 means that no WAN address is set,
// and select_local_ipv4 then ignores it.
std::atomic<uint32_t> g_wan_ip{0};

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Fails alike for an unsupported family, a platform error and an empty result; out is cleared
// first, so no entries of an earlier call survive a failure.
bool list_interfaces(int family, std::vector<vz::ifaddrinfo_ip_t>& out) {
    out.clear();
    const int os_family = vz::detail::family_to_os(family);
    if (os_family != AF_INET && os_family != AF_INET6) return false;
    const int lib_family = vz::detail::family_from_os(os_family);
    std::vector<vz::platform::NetIfAddr> raw;
    const int err = vz::platform::list_netif_addrs(os_family, raw);
    if (err != 0) {
        NET_LOG(NOTICE, kTagUnnamed,
                "vznet_internal_getifaddrs GetAdaptersAddresses 01 fail:af=%d  ret=%lu", family,
                static_cast<unsigned long>(err));
        return false;
    }
    vz::detail::build_ifaddr_list(lib_family, raw, out);
    NET_LOG(NOTICE, kTagUnnamed,
            "vznet_internal_getifaddrs GetAdaptersAddresses 03 :af=%d  _addrs is empty()=%d",
            family, out.empty() ? 1 : 0);
    return !out.empty();
}

bool is_loopback_ipv4(uint32_t ip_net) { return (ntohl(ip_net) >> 24) == 127; }

}  // namespace

namespace vz::detail {

// Appends without clearing out. Wireless entries go to the front, so the single-entry getifaddrs
// prefers them; several wireless ones end up reversed: eth0, wlan0, wlan1 becomes wlan1, wlan0,
// eth0.
void build_ifaddr_list(int family, const std::vector<vz::platform::NetIfAddr>& raw,
                       std::vector<vz::ifaddrinfo_ip_t>& out) {
    for (const vz::platform::NetIfAddr& r : raw) {
        vz::ifaddrinfo_ip_t e;
        e.family = family;
        e.name = r.name.c_str();
        std::memcpy(e.address, r.addr, sizeof e.address);
        if (is_inet6_family(family)) {
            vznet_inet_ntop6(r.addr, e.ip, sizeof e.ip);
        } else {
            // An IPv4 address fills only the first four bytes; the others are zeroed so that
            // nothing else from raw stays in the entry.
            std::memset(e.address + 4, 0, sizeof e.address - 4);
            vznet_inet_ntop4(r.addr, e.ip, sizeof e.ip);
        }
        e.flags = 0;
        if (r.wireless) {
            out.insert(out.begin(), std::move(e));
        } else {
            out.push_back(std::move(e));
        }
    }
}

// False only when the host name cannot be read; a true result may still come with an empty list.
bool local_ipv4_candidates(std::vector<uint32_t>& out) {
    out.clear();
    char name[256];
    if (gethostname(name, sizeof name) != 0) return false;
    // A truncated host name may come back without a terminator.
    name[sizeof name - 1] = '\0';
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Starts true so that a failed or empty lookup takes the interface fallback too.
    bool only_loopback = true;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
        for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            const uint32_t ip = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            bool seen = false;
            for (uint32_t have : out) seen = seen || have == ip;
            if (seen) continue;
            out.push_back(ip);
            only_loopback = only_loopback && is_loopback_ipv4(ip);
        }
        freeaddrinfo(res);
    }
    // The host name usually maps to 127.0.1.1 here (or does not resolve at all), which says
    // nothing about the addresses peers can reach: take the interface addresses instead.
    if (only_loopback) {
        std::vector<vz::platform::NetIfAddr> raw;
        // When the listing fails or is empty, the loopback addresses found above stay in out.
        if (vz::platform::list_netif_addrs(AF_INET, raw) == 0 && !raw.empty()) {
            out.clear();
            for (const vz::platform::NetIfAddr& r : raw) {
                uint32_t ip;
                std::memcpy(&ip, r.addr, 4);
                out.push_back(ip);
            }
        }
    }
    return true;
}

uint32_t select_local_ipv4(const std::vector<uint32_t>& candidates, uint32_t wan_ip,
                           bool avoid_wan) {
    bool have_first = false;
    uint32_t first_ok = 0;
    for (uint32_t ip : candidates) {
        const char* text = vznet_iptostr(ip);
        if (starts_with(text, "0") || starts_with(text, "169") || starts_with(text, "127")) {
            continue;
        }
        if (!have_first) {
            have_first = true;
            first_ok = ip;
        }
        if (wan_ip != 0 && (avoid_wan ? ip != wan_ip : ip == wan_ip)) return ip;
    }
    if (have_first) return first_ok;
    // With nothing usable, even a loopback or 169 address is returned rather than none; an empty
    // list gives 0.
    return candidates.empty() ? 0 : candidates.front();
}

// Returns the index of the first entry that passes the name, link-local and all-zero filters, or
// -1 if none does.
int select_default_ipv6(const std::vector<vz::ifaddrinfo_ip_t>& list) {
    static const char* const kSkippedNames[] = {"lo", "vmnet", "vnic", "usb"};
    static const uint8_t kZero[16] = {};
    for (size_t i = 0; i < list.size(); ++i) {
        const vz::ifaddrinfo_ip_t& e = list[i];
        bool skip = false;
        for (const char* prefix : kSkippedNames) skip = skip || starts_with(e.name.c_str(), prefix);
        if (skip) continue;
        // Only the first four characters are lowered and the fifth byte stays zero as the
        // terminator, so "FE80::1" compares as "fe80".
        char lower[5] = {};
        for (int k = 0; k < 4 && e.ip[k] != '\0'; ++k) {
            const char c = e.ip[k];
            lower[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (std::strcmp(lower, "fe80") == 0) continue;
        if (std::memcmp(e.address, kZero, 16) == 0) continue;
        return static_cast<int>(i);
    }
    return -1;
}

}  // namespace vz::detail

namespace vz {

bool getifaddrs(int family, std::vector<ifaddrinfo_ip_t>& out) {
    return list_interfaces(family, out);
}

// Gives the same list as getifaddrs; no separate LAN filter is applied.
bool getifaddrs_lan(int family, std::vector<ifaddrinfo_ip_t>& out) {
    return list_interfaces(family, out);
}

// On success out is the first entry, which is a wireless one if the host has any; on failure out
// keeps its old value.
bool getifaddrs(int family, ifaddrinfo_ip_t& out) {
    std::vector<ifaddrinfo_ip_t> list;
    const bool ok = list_interfaces(family, list);
    if (ok && !list.empty()) out = list.front();
    return ok;
}

bool getifaddrs_lan(int family, ifaddrinfo_ip_t& out) { return vz::getifaddrs(family, out); }

}  // namespace vz

// Appends to out without clearing it, and returns true even when the filter drops every candidate.
// Addresses starting with 169 are kept here.
bool vznet_getlocaliplist(std::vector<vz::strutf8>* out) {
    if (out == nullptr) return false;
    std::vector<uint32_t> candidates;
    if (!vz::detail::local_ipv4_candidates(candidates)) return false;
    for (uint32_t ip : candidates) {
        const char* text = vznet_iptostr(ip);
        if (starts_with(text, "0") || starts_with(text, "127")) continue;
        if (out->capacity() == 0) out->reserve(8);
        out->emplace_back(text);
    }
    return true;
}

uint32_t vznet_getlocalip(bool avoid_wan) {
    std::vector<uint32_t> candidates;
    if (!vz::detail::local_ipv4_candidates(candidates)) return 0;
    return vz::detail::select_local_ipv4(candidates, g_wan_ip.load(std::memory_order_acquire),
                                         avoid_wan);
}

vz::strutf8 vznet_get_default_localip4(unsigned char avoid_wan) {
    return vz::strutf8(vznet_iptostr(vznet_getlocalip(avoid_wan != 0)));
}

// An empty string stands for both a failed listing and a list without a usable address.
vz::strutf8 vznet_get_default_localip6(unsigned char /*ignored*/) {
    std::vector<vz::ifaddrinfo_ip_t> list;
    if (!vz::getifaddrs_lan(VZ_AF_INET6, list)) return vz::strutf8();
    const int i = vz::detail::select_default_ipv6(list);
    return i < 0 ? vz::strutf8() : vz::strutf8(list[static_cast<size_t>(i)].ip);
}

// Takes network byte order; storing 0 removes the setting.
void vznet_setwanip(uint32_t ip) { g_wan_ip.store(ip, std::memory_order_release); }

uint32_t vznet_getwanip() { return g_wan_ip.load(std::memory_order_acquire); }

// The gateway is written only together with the result 0; on -1 the caller's value is untouched.
int vznet_getdefaultgateway(uint32_t* gw) {
    if (gw == nullptr) return -1;
    uint32_t value = 0;
    if (!vz::platform::read_default_gateway4(&value)) return -1;
    *gw = value;
    return 0;
}

int vznet_getdefaultgateway6(void* /*gw6*/) { return -1; }
