// Internal helpers of the socket wrappers, shared with the address family and the socket
// objects. Not installed.
#pragma once

#include <sys/socket.h>

#include "net/vzsocket.h"

namespace vz::detail {

// Whether a socket counts as IPv6: family 23 (or 10) yes; family 0 asks the IP stack (2 and 3
// count as IPv6); any other family no.
bool socket_is_ipv6(vzsocket_t s);

// The route probe of IP-stack detection: a UDP socket of os_family is connected to dst
// (nothing is sent; the connect only asks the routing table), retried on EINTR at most 10
// times, and its own address is read. True when the connect succeeded.
bool probe_route(int os_family, const sockaddr* dst, socklen_t dst_len);

}  // namespace vz::detail
