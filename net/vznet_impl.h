// Internal helpers of the address and socket families, shared with the socket objects and
// the tests. Not installed.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "net/vznet.h"
#include "platform/netif.h"

namespace vz::detail {

// Log tags of the address family.
inline constexpr const char kTagNet[] = "vznet";
inline constexpr const char kTagIpStack[] = "vznet_ipstack";
inline constexpr const char kTagUnnamed[] = "unnamed";

// Keeps errno across a log call or other clean-up, so vznet_getlasterror() still reports the
// failure the caller is about to see.
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_nSaved(errno) {}
    ~ErrnoKeeper() { errno = m_nSaved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int m_nSaved;
};

// True for the library's IPv6 value 23 and the system's AF_INET6.
inline bool is_inet6_family(int family) { return family == VZ_AF_INET6 || family == AF_INET6; }
// The system family of a library family (2 -> AF_INET, 23/10 -> AF_INET6, 0 -> AF_UNSPEC);
// -1 for anything else.
int family_to_os(int family);
// The library family of a system family (AF_INET -> 2, AF_INET6 -> 23); others unchanged.
int family_from_os(int os_family);

// Maps an IPv4 text for an IPv6 socket: NAT64 synthesis, else "::FFFF:" + text when the text
// is at most 57 characters. out must hold 65 bytes. False when neither applies.
bool map_ipv4_for_ipv6(const char* ipv4, char* out, unsigned size);

// Parses IPv6 text with an optional '%' zone (cut; at most 45 characters before it) into a
// socket address with the given port, flow information and scope 0. False when it does not
// parse.
bool parse_ipv6_sockaddr(const char* text, uint16_t port, sockaddr_in6* out);

// True when a destination is an all-zero address (0.0.0.0, ::, ::ffff:0.0.0.0), which this
// platform would silently send to the local host.
bool is_unspecified_destination(const sockaddr* sa);

// Fills the slots of a resolution result from a getaddrinfo list: first pass IPv4 results
// while the count is below 5, second pass IPv6 results while it is below 10; an address that an
// earlier slot of the same family already holds is skipped.
void fill_host_slots(const addrinfo* res, tagVZHostAddrs6* result);

// Invariant of the address text functions, for fuzzing: whatever text a parser accepts, the
// text written for its bytes parses back to the same bytes (IPv4, IPv6, with and without a
// zone), and no parser reads past the terminator. False when the invariant is broken.
bool address_text_roundtrips(const char* text);

// Builds the interface list from the platform's raw entries: wireless entries are inserted at
// the front, all others appended. family is the library value of the entries.
void build_ifaddr_list(int family, const std::vector<vz::platform::NetIfAddr>& raw,
                       std::vector<vz::ifaddrinfo_ip_t>& out);

// The IPv4 candidates (network order) for this host's local address: the addresses of its
// host name in resolver order; when those are loopback only, the interface addresses. False
// when the host name cannot be read; true with an empty list when its lookup fails.
bool local_ipv4_candidates(std::vector<uint32_t>& out);

// The selection rule of vznet_getlocalip over a candidate list.
uint32_t select_local_ipv4(const std::vector<uint32_t>& candidates, uint32_t wan_ip,
                           bool avoid_wan);

// The selection rule of vznet_get_default_localip6 over an interface list; -1 when none.
int select_default_ipv6(const std::vector<vz::ifaddrinfo_ip_t>& list);

}  // namespace vz::detail
