// Name resolution: the first IPv4 address of a host, the IPv4 list, and the mixed list of 5
// IPv4 then IPv6 slots. All lookups go through getaddrinfo (reentrant; the legacy lookup of
// this platform shares static storage between threads).
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"
#include "net/vznet_impl.h"

namespace {

using vz::detail::kTagUnnamed;

// A dotted quad as the system converts it (neither 0 nor 0xFFFFFFFF), else 0.
uint32_t literal_ipv4(const char* host) {
    const uint32_t ip = inet_addr(host);
    return (ip == 0 || ip == 0xFFFFFFFFu) ? 0 : ip;
}

}  // namespace

uint32_t vznet_gethostbyname(const char* host, unsigned char* attempted) {
    if (attempted != nullptr) *attempted = 1;
    if (host == nullptr) return 0;
    const uint32_t literal = literal_ipv4(host);
    if (literal != 0) return literal;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
    uint32_t ip = 0;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
            ip = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    NET_LOG(DEBUG, kTagUnnamed, "vznet_gethostbyname  %s", vznet_iptostr(ip));
    return ip;
}

bool vznet_gethostbyname_ex(const char* host, tagVZHostAddrs* result, unsigned char* attempted) {
    if (host == nullptr || result == nullptr) return false;
    const uint32_t literal = literal_ipv4(host);
    if (literal != 0) {
        result->count = 1;
        result->addrs[0] = literal;
        return true;
    }
    result->count = 0;
    if (attempted != nullptr) *attempted = 1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    for (const addrinfo* ai = res; ai != nullptr && result->count < VZNET_MAX_HOSTADDRS;
         ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const uint32_t ip = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t i = 0; i < result->count; ++i) seen = seen || result->addrs[i] == ip;
        if (!seen) result->addrs[result->count++] = ip;
    }
    freeaddrinfo(res);
    return result->count > 0;
}

namespace {

// Copies the results of one family into the next slots while the count is below limit,
// skipping an address already held by an earlier slot (glibc lists each address once per
// socket type).
void take_family(const addrinfo* res, int os_family, uint32_t limit, tagVZHostAddrs6* result) {
    for (const addrinfo* ai = res; ai != nullptr && result->count < limit; ai = ai->ai_next) {
        if (ai->ai_family != os_family || ai->ai_addr == nullptr) continue;
        const size_t len = ai->ai_addrlen;
        if (len == 0 || len > sizeof(sockaddr_storage)) continue;
        bool seen = false;
        for (uint32_t i = 0; i < result->count && !seen; ++i) {
            const sockaddr_storage& slot = result->addrs[i];
            seen = slot.ss_family == os_family && std::memcmp(&slot, ai->ai_addr, len) == 0;
        }
        if (seen) continue;
        sockaddr_storage& slot = result->addrs[result->count++];
        std::memset(&slot, 0, sizeof slot);
        std::memcpy(&slot, ai->ai_addr, len);
    }
}

}  // namespace

namespace vz::detail {

void fill_host_slots(const addrinfo* res, tagVZHostAddrs6* result) {
    result->count = 0;
    take_family(res, AF_INET, VZNET_MAX_HOSTADDRS / 2, result);
    take_family(res, AF_INET6, VZNET_MAX_HOSTADDRS, result);
}

}  // namespace vz::detail

bool vznet_gethostbyname6_ex(const char* host, tagVZHostAddrs6* result, unsigned char* attempted) {
    if (result != nullptr) result->count = 0;
    if (attempted != nullptr) *attempted = 1;
    if (host == nullptr || result == nullptr) return false;
    NET_LOG(NOTICE, kTagUnnamed, "vznet_gethostbyname6_ex: Begin gethostbyname %s", host);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // An address literal is taken as it is: AI_ADDRCONFIG would drop ::1 (or 127.0.0.1) on a
    // host without a configured address of that family.
    uint8_t literal[16];
    const bool numeric =
        vznet_inet_pton4(host, literal) == 0 || vznet_strtoipv6(host, literal) == 0;
    hints.ai_flags = numeric ? AI_NUMERICHOST : (AI_ADDRCONFIG | AI_V4MAPPED);
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &res);
    NET_LOG(NOTICE, kTagUnnamed, "vznet_gethostbyname6_ex: End gethostbyname %s", host);
    if (rc != 0) {
        NET_LOG(ERROR, kTagUnnamed,
                "vznet_gethostbyname6_ex error, ai_family:%d, domain:%s, error:%d", 0, host, rc);
        return false;
    }
    vz::detail::fill_host_slots(res, result);
    freeaddrinfo(res);
    return true;
}

uint32_t vznet_gethostbyname6(const char* host, unsigned char* attempted, sockaddr_storage* first) {
    tagVZHostAddrs6 result;
    if (!vznet_gethostbyname6_ex(host, &result, attempted) || result.count == 0) return 0;
    if (first != nullptr) std::memcpy(first, &result.addrs[0], sizeof *first);
    if (result.addrs[0].ss_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(&result.addrs[0])->sin_addr.s_addr;
}
