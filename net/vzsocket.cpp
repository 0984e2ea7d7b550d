// Socket wrappers (see vzsocket.h). The only place besides the pump where socket system calls
// are made; the address decisions (which text is IPv6, how an IPv4 destination reaches an
// IPv6 socket) are taken here, the text itself is read by net/vznet.cpp.
#include "net/vzsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/syslog.h"
#include "net/io_fault_impl.h"
#include "net/net_log_impl.h"
#include "net/vznet_impl.h"
#include "net/vzsocket_impl.h"
#include "net/wsa_errors.h"

namespace {

using vz::detail::ErrnoKeeper;
using vz::detail::kTagUnnamed;

// select(2) cannot watch descriptors of 1024 and more; such a descriptor is reported (and
// still returned) so that a select-based caller can be found.
constexpr int kDescriptorWarnLimit = 1024;

// Undoes the cast to uint32_t made when the handle was built. It does not check for
// VZ_INVALID_SOCKET.
int fd_of(vzsocket_t s) { return static_cast<int>(s.fd); }

// The system refuses nothing larger than INT_MAX bytes in one call; keep the result an int.
size_t clamp_len(unsigned len) { return len > INT_MAX ? static_cast<size_t>(INT_MAX) : len; }
// A larger count is cut to this, not rejected. It sizes four stack arrays, so raising it costs
// stack: the sender addresses alone take 64 * 128 = 8192 bytes.
constexpr unsigned kRecvBatchMax = 64;  // datagrams per vzsocket_recvfrom6_batch call

bool set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A null value pointer is refused here, so the buffer size getters need no check of their own.
bool get_int_option(int fd, int level, int name, int* value) {
    if (value == nullptr) return false;
    socklen_t len = sizeof *value;
    return getsockopt(fd, level, name, value, &len) == 0;
}

// Dual-mode IPv6 socket: one IPv6 socket also serves mapped IPv4 peers.
void clear_v6only(int fd) {
    const int value = 0;
    const int r = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value);
    // A failure is only logged: the socket stays usable for IPv6 peers, but mapped IPv4 ones may
    // then be out of reach.
    if (r != 0) {
        ErrnoKeeper keep;
        NET_LOG(ERROR, kTagUnnamed, "setsockopt for IPV6_V6ONLY failed: r %d, error %d", r,
                vznet_getlasterror());
    }
}

// Address text that cannot be used as a destination or a local address: refused without a
// system call (it must never fall back to the all-zero address).
bool refuse_text(const char* what, const char* ip) {
    NET_LOG(ERROR, kTagUnnamed, "%s refused [%s]: not an address", what,
            ip != nullptr ? ip : "(null)");
    // Set after the logging, which could otherwise overwrite it before the caller reads errno.
    errno = EINVAL;
    return false;
}

// 0.0.0.0 and :: mean "this host" to this system's connect and sendto.
bool refuse_unspecified(const char* what, const sockaddr* sa) {
    // True means the address is acceptable and the caller may go on; false means it was refused,
    // with errno set.
    if (!vz::detail::is_unspecified_destination(sa)) return true;
    NET_LOG(ERROR, kTagUnnamed, "%s refused the unspecified address", what);
    errno = EADDRNOTAVAIL;
    return false;
}

// Neither a dotted quad nor a host name contains a colon, so one marks the text as meant to be
// IPv6. Null gives false.
bool has_colon(const char* ip) { return ip != nullptr && std::strchr(ip, ':') != nullptr; }

// IPv6 text for a destination that is not IPv6 text, on an IPv6 socket: a dotted quad is
// mapped (NAT64, else ::FFFF:); a host name is asked for a synthesised or native IPv6 address
// first and otherwise resolved to IPv4 and mapped.
bool map_for_ipv6_socket(const char* ip, char* out, unsigned size) {
    // Null and empty text fail here, and mapped_destination turns that into a logged refusal.
    if (ip == nullptr || *ip == '\0') return false;
    if (vznet_isipv4(ip)) return vz::detail::map_ipv4_for_ipv6(ip, out, size);
    if (vznet_synthesize_nat64_ipv6(ip, out, size)) return true;
    // Reached only for a host name without a synthesised or native IPv6 address; 0 means that the
    // IPv4 lookup failed as well.
    const uint32_t v4 = vznet_gethostbyname(ip, nullptr);
    if (v4 == 0) return false;
    char dotted[INET_ADDRSTRLEN];
    vznet_inet_ntop4(&v4, dotted, sizeof dotted);
    return vz::detail::map_ipv4_for_ipv6(dotted, out, size);
}

// Builds the IPv6 destination for a non-IPv6 text on an IPv6 socket.
bool mapped_destination(const char* what, const char* ip, uint16_t port, sockaddr_in6* out) {
    char mapped[VZNET_ADDRTEXT_SIZE];
    // The two refusals log different text: the caller's own when no mapping was found, the mapped
    // form when that does not parse.
    if (!map_for_ipv6_socket(ip, mapped, sizeof mapped)) return refuse_text(what, ip);
    if (!vz::detail::parse_ipv6_sockaddr(mapped, port, out)) return refuse_text(what, mapped);
    return true;
}

// Common path of all create functions. Family is the library's number. On failure the handle keeps
// that number but holds VZ_INVALID_SOCKET, so callers must test vzsocket_isvalid and not the
// family.
vzsocket_t new_socket(bool istcp, int family, bool nonblocking, bool log_creation) {
    const int os_family = vz::detail::family_to_os(family);
    // Close-on-exec is requested in the socket call itself; setting it afterwards would leave a
    // gap in which another thread's fork and exec could inherit the descriptor.
    int type = (istcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    if (nonblocking) type |= SOCK_NONBLOCK;
    int fd = -1;
    if (os_family == AF_INET || os_family == AF_INET6) {
        fd = ::socket(os_family, type, istcp ? IPPROTO_TCP : 0);
    } else {
        // No system call runs on this path, so errno has to be set by hand for the log and the
        // caller.
        errno = EAFNOSUPPORT;
    }
    if (log_creation) {
        ErrnoKeeper keep;
        NET_LOG(DEBUG, kTagUnnamed, "vzsocket create fd: %d %d", fd,
                fd < 0 ? vznet_getlasterror() : 0);
    }
    if (fd < 0) return vzsocket_make(family, VZ_INVALID_SOCKET);
    // Has to come before any bind: the system refuses to change IPV6_V6ONLY on a bound socket.
    if (os_family == AF_INET6) clear_v6only(fd);
    // Without this option a datagram to a broadcast address fails with EACCES. The result is not
    // checked, so creation succeeds either way.
    if (!istcp) set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (fd >= kDescriptorWarnLimit) {
        NET_LOG(ERROR, kTagUnnamed,
                "============= vzsocket_create error: vzsocket is overFlow :%d "
                "==================",
                fd);
    }
    // The family is converted back from the system's number, so socket_is_ipv6 can later decide
    // from the handle alone.
    return vzsocket_make(vz::detail::family_from_os(os_family), static_cast<uint32_t>(fd));
}

bool set_timeout(int fd, int name, int ms) {
    timeval tv;
    // Splits milliseconds into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500 *
    // 1000 = 500000.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}

// Binds an IPv4 value (network order): as it is on an IPv4 socket; on an IPv6 socket only the
// any-address and the loopback address have an IPv6 counterpart.
bool bind_ipv4_value(vzsocket_t s, uint32_t ip, uint16_t port, const char* text, bool text_form) {
    // The handle's family decides the address form. The port is in host order and converted here,
    // while ip goes into the address unchanged.
    if (!vz::detail::socket_is_ipv6(s)) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
        return ::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) >= 0;
    }
    sockaddr_in6 a6;
    std::memset(&a6, 0, sizeof a6);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (ip == 0) {
        a6.sin6_addr = in6addr_any;
    } else if (ip == htonl(INADDR_LOOPBACK)) {
        a6.sin6_addr = in6addr_loopback;
    } else {
        // text may be printed only when text_form is true: vzsocket_bind passes a null text and
        // has just the number to show.
        if (text_form) {
            NET_LOG(ERROR, kTagUnnamed, "vzsocket_bind6 cannot bind %s:%u on ipv6only env.", text,
                    static_cast<unsigned>(port));
        } else {
            NET_LOG(ERROR, kTagUnnamed, "vzsocket_bind cannot bind %d:%u on ipv6only env.",
                    static_cast<int>(ip), static_cast<unsigned>(port));
        }
        errno = EADDRNOTAVAIL;
        return false;
    }
    return ::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&a6), sizeof a6) >= 0;
}

// Receives one datagram with its sender. A datagram longer than len is dropped and reported
// as EMSGSIZE instead of being delivered cut.
int recv_datagram(vzsocket_t s, void* buf, unsigned len, sockaddr_storage* from) {
    // Returns the datagram's length, 0 for an empty datagram and -1 on error. Zeroing the sender
    // first leaves its family at AF_UNSPEC if the system writes no address, so callers can detect
    // that case.
    std::memset(from, 0, sizeof *from);
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = clamp_len(len);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A true result ends the call with -1 before recvmsg runs, so the datagram stays queued.
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kRecvFrom, fd_of(s), nullptr)) return -1;
    const ssize_t n = ::recvmsg(fd_of(s), &msg, 0);
    // With len 1200 and a datagram of 1500 bytes, recvmsg returns 1200 and sets MSG_TRUNC. The
    // other 300 bytes are already gone from the queue, so repeating the call with a larger buffer
    // would read the next datagram.
    if (n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(n);
}

// The IPv4 form of a socket address: IPv4 as it is, IPv6 by its last four bytes.
bool ipv4_form(const sockaddr_storage& ss, uint32_t* ip, uint16_t* port) {
    // Both outputs are optional. The address stays in network order, the port is converted to host
    // order.
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        if (ip != nullptr) *ip = a.sin_addr.s_addr;
        if (port != nullptr) *port = ntohs(a.sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (ip != nullptr) std::memcpy(ip, a.sin6_addr.s6_addr + 12, 4);
        if (port != nullptr) *port = ntohs(a.sin6_port);
        return true;
    }
    return false;
}

// Returns true for any family. For one that is neither IPv4 nor IPv6 the text stays empty and the
// port is not written, so callers should look at the text.
bool text_form(const sockaddr_storage& ss, vz::strutf8& ip, uint16_t* port) {
    char text[VZNET_ADDRTEXT_SIZE] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        vznet_inet_ntop4(&a.sin_addr, text, sizeof text);
        if (port != nullptr) *port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        vznet_inet_ntop6(&a.sin6_addr, text, sizeof text);
        if (port != nullptr) *port = ntohs(a.sin6_port);
    }
    ip = text;
    return true;
}

}  // namespace

namespace vz::detail {

// An explicit IPv6 family decides at once, and VZ_AF_UNSPEC falls back to the host's stack. A dual
// stack counts as IPv6 here, although vzsocket_create makes an IPv4 socket on such a host; that
// handle carries its own family and does not reach the fallback.
bool socket_is_ipv6(vzsocket_t s) {
    if (is_inet6_family(s.family)) return true;
    if (s.family != VZ_AF_UNSPEC) return false;
    const int stack = vznet_getipstack();
    return stack == VZ_IPSTACK_IPV6 || stack == VZ_IPSTACK_DUAL;
}

// Connecting a datagram socket sends no packet; the system only picks a route and a source
// address. Success therefore shows that a route exists, not that the destination answers.
bool probe_route(int os_family, const sockaddr* dst, socklen_t dst_len) {
    const int fd = ::socket(os_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    // Only EINTR is retried. The count starts at 1, so after ten interrupted connects the loop
    // logs and gives up; another error ends it at once with ok still false.
    for (int loop_count = 1;; ++loop_count) {
        if (::connect(fd, dst, dst_len) == 0) {
            ok = true;
            break;
        }
        if (errno != EINTR) break;
        if (loop_count >= 10) {
            NET_LOG(ERROR, kTagIpStack, "_test_connect connect error. loop_count = %d", loop_count);
            break;
        }
    }
    if (ok) {
        sockaddr_storage self;
        std::memset(&self, 0, sizeof self);
        socklen_t len = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    }
    // close is never repeated here: the descriptor is released even when it reports EINTR.
    if (::close(fd) != 0) {
        NET_LOG(ERROR, kTagIpStack, "_test_connect close error. loop_count = %d", 1);
    }
    return ok;
}

}  // namespace vz::detail

// ---- handles ----

vzsocket_t vzsocket_makeinvalid() { return vzsocket_make(VZ_AF_UNSPEC, VZ_INVALID_SOCKET); }

// Pairs the two values without checking them. The handle is a plain value, so copies refer to the
// same descriptor and only one of them may close it.
vzsocket_t vzsocket_make(int32_t family, uint32_t fd) {
    vzsocket_t s;
    s.family = family;
    s.fd = fd;
    return s;
}

int32_t vzsocket_getfamily(vzsocket_t s) { return s.family; }

// Looks only at the stored number. A handle whose descriptor has been closed still passes.
bool vzsocket_isvalid(vzsocket_t s) { return s.fd != VZ_INVALID_SOCKET; }

// ---- creation ----

vzsocket_t vzsocket_create(bool istcp, int ignored) {
    // Only a host with nothing but IPv6 gets an IPv6 socket; a dual stack gets an IPv4 one.
    // Callers that want a dual-mode socket must ask vzsocket_create6 for VZ_AF_INET6.
    const int stack = vznet_getipstack();
    const bool isipv6 = stack == VZ_IPSTACK_IPV6;
    NET_LOG(NOTICE, kTagUnnamed, "vzsocket_create istcp:%d isipv6:%d  vznet_getipstack(): %d",
            istcp ? 1 : 0, isipv6 ? 1 : 0, vznet_getipstack());
    return vzsocket_create6(istcp, ignored, isipv6 ? VZ_AF_INET6 : VZ_AF_INET);
}

// The result is non-blocking: calls that would wait fail with EAGAIN, and a TCP connect may still
// be pending when vzsocket_connect6 returns.
vzsocket_t vzsocket_create6(bool istcp, int /*ignored*/, int family) {
    return new_socket(istcp, family, true, true);
}

// The blocking counterpart of vzsocket_create6. Timeouts are in milliseconds, and 0 leaves the
// system default, which is to wait without limit. Options that cannot be set are not reported.
vzsocket_t vzsocket_create_block6(bool istcp, int send_timeout_ms, int recv_timeout_ms,
                                  int family) {
    vzsocket_t s = new_socket(istcp, family, false, false);
    if (!vzsocket_isvalid(s)) return s;
    // Lets a later bind reuse a local port that still has connections in TIME_WAIT.
    set_int_option(fd_of(s), SOL_SOCKET, SO_REUSEADDR, 1);
    if (send_timeout_ms != 0) set_timeout(fd_of(s), SO_SNDTIMEO, send_timeout_ms);
    if (recv_timeout_ms != 0) set_timeout(fd_of(s), SO_RCVTIMEO, recv_timeout_ms);
    return s;
}

// Uses IPv4 whatever the host's stack is, unlike vzsocket_create.
vzsocket_t vzsocket_create_block(bool istcp, int send_timeout_ms, int recv_timeout_ms) {
    return vzsocket_create_block6(istcp, send_timeout_ms, recv_timeout_ms, VZ_AF_INET);
}

// The handle comes by value, so the caller's copy keeps the old number. It must not be used again:
// the system may give that number to the next descriptor it opens.
bool vzsocket_close(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return false;
    return ::close(fd_of(s)) == 0;
}

// ---- options ----

bool vzsocket_setsendbufsize(vzsocket_t s, int bytes) {
    // The system may cap the size and stores twice the requested value for its own bookkeeping, so
    // 65536 reads back as 131072 if no cap applies.
    return vzsocket_isvalid(s) && set_int_option(fd_of(s), SOL_SOCKET, SO_SNDBUF, bytes);
}

bool vzsocket_setrecvbufsize(vzsocket_t s, int bytes) {
    return vzsocket_isvalid(s) && set_int_option(fd_of(s), SOL_SOCKET, SO_RCVBUF, bytes);
}

// Reports the stored size, which is normally larger than the one requested. False covers an
// invalid handle, a null pointer and a failed call.
bool vzsocket_getsendbufsize(vzsocket_t s, int* bytes) {
    return vzsocket_isvalid(s) && get_int_option(fd_of(s), SOL_SOCKET, SO_SNDBUF, bytes);
}

bool vzsocket_getrecvbufsize(vzsocket_t s, int* bytes) {
    return vzsocket_isvalid(s) && get_int_option(fd_of(s), SOL_SOCKET, SO_RCVBUF, bytes);
}

bool vzsocket_setnodelay(vzsocket_t s, bool on) {
    // Turning it on makes small writes leave at once instead of waiting for earlier data to be
    // acknowledged. The option exists for TCP only and fails on a datagram socket.
    return vzsocket_isvalid(s) && set_int_option(fd_of(s), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool vzsocket_setmulticastttl(vzsocket_t /*s*/, int /*ttl*/) { return false; }

bool vzsocket_joingroup(vzsocket_t /*s*/, const char* /*group*/) { return true; }

// For TCP this is the number of bytes waiting, for UDP the size of the next datagram only. Errors
// also give 0, so 0 does not prove that the socket is healthy and idle.
int vzsocket_getunreaddatalen(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return 0;
    int n = 0;
    if (::ioctl(fd_of(s), FIONREAD, &n) != 0) return 0;
    return n;
}

// ---- connection ----

bool vzsocket_connect6(vzsocket_t s, const char* ip, uint16_t port) {
    // Storage large enough for either family; the branches below fill it and set len to the size
    // really used, which connect needs to match the family.
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // The order of the tests matters: IPv6 text is parsed whatever the socket is, then an IPv6
    // socket gets mapped addresses, and only an IPv4 socket resolves straight to IPv4.
    if (has_colon(ip) && !vznet_isipv4(ip)) {
        if (!vz::detail::parse_ipv6_sockaddr(ip, port, a6))
            return refuse_text("vzsocket_connect", ip);
        len = sizeof *a6;
    } else if (vz::detail::socket_is_ipv6(s)) {
        if (!mapped_destination("vzsocket_connect", ip, port, a6)) return false;
        len = sizeof *a6;
    } else {
        // A null ip gives 0 here and leaves through the error path, so the strcmp below works on
        // real text.
        const uint32_t v4 = vznet_gethostbyname(ip, nullptr);
        if (v4 == 0) {
            NET_LOG(ERROR, kTagUnnamed, "vzsocket_connect dns[%s] fail", ip != nullptr ? ip : "");
            errno = EADDRNOTAVAIL;
            return false;
        }
        char dotted[INET_ADDRSTRLEN];
        vznet_inet_ntop4(&v4, dotted, sizeof dotted);
        if (std::strcmp(dotted, ip) != 0) {
            NET_LOG(NOTICE, kTagUnnamed, "vzsocket_connect dns[%s->%s] ", ip, dotted);
        }
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = v4;
        len = sizeof *a4;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (!refuse_unspecified("vzsocket_connect", sa)) return false;
    if (::connect(fd_of(s), sa, len) == 0) return true;
    // A non-blocking connect that is still under way also returns true. The caller learns the
    // outcome once the socket becomes writable, from vzsocket_getpendingerror.
    return vznet_getlasterror() == VZ_WSAEWOULDBLOCK;
}

bool vzsocket_connect(vzsocket_t s, const char* ip, uint16_t port) {
    return vzsocket_connect6(s, ip, port);
}

bool vzsocket_bind6(vzsocket_t s, const char* ip, uint16_t port) {
    // Null or empty text means the any-address and skips this branch. Other text that is not IPv4
    // must be an IPv6 literal; host names are refused, not resolved.
    if (ip != nullptr && *ip != '\0' && !vznet_isipv4(ip)) {
        sockaddr_in6 a6;
        if (!has_colon(ip) || !vz::detail::parse_ipv6_sockaddr(ip, port, &a6)) {
            return refuse_text("vzsocket_bind6", ip);
        }
        return ::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&a6), sizeof a6) >= 0;
    }
    // inet_addr already returns network order, which bind_ipv4_value expects; 0 selects the
    // any-address.
    const uint32_t value = (ip != nullptr && *ip != '\0') ? inet_addr(ip) : 0;
    return bind_ipv4_value(s, value, port, ip != nullptr ? ip : "", true);
}

// ip is in network order and port in host order. On an IPv6 socket the limits of bind_ipv4_value
// apply.
bool vzsocket_bind(vzsocket_t s, uint32_t ip, uint16_t port) {
    return bind_ipv4_value(s, ip, port, nullptr, false);
}

bool vzsocket_listen(vzsocket_t s, int backlog) {
    return vzsocket_isvalid(s) && ::listen(fd_of(s), backlog) == 0;
}

// Returns a non-blocking handle that the caller must close. When nothing is pending on a
// non-blocking listener the result is invalid and errno holds the reason from accept4.
vzsocket_t vzsocket_accept(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return vzsocket_makeinvalid();
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof peer;
    // Accepted sockets are not non-blocking by inheritance on this system: ask for it.
    const int fd =
        ::accept4(fd_of(s), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The family is that of the peer's address. An IPv4 client of a dual-mode listener appears
    // with a mapped IPv6 address, so its handle counts as IPv6.
    const int family = fd < 0 ? VZ_AF_UNSPEC : vz::detail::family_from_os(peer.ss_family);
    return vzsocket_make(family, fd < 0 ? VZ_INVALID_SOCKET : static_cast<uint32_t>(fd));
}

// ---- data ----

int vzsocket_send(vzsocket_t s, const void* buf, unsigned len) {
    // Unusable arguments give 0 without a system call and without touching errno, so 0 is not an
    // error code here.
    if (buf == nullptr || len == 0 || !vzsocket_isvalid(s)) return 0;
    size_t n = clamp_len(len);
    // The length goes in by address and is read again below, so a value changed by the hook is
    // what send gets.
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kSend, fd_of(s), &n)) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process. On a stream the result may be less than len, and the caller must
    // send the rest.
    return static_cast<int>(::send(fd_of(s), buf, n, MSG_NOSIGNAL));
}

int vzsocket_recv(vzsocket_t s, void* buf, unsigned len) {
    // On a stream 0 also means that the peer has closed its side, so callers that act on 0 should
    // make sure their arguments are valid.
    if (buf == nullptr || len == 0 || !vzsocket_isvalid(s)) return 0;
    size_t n = clamp_len(len);
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kRecv, fd_of(s), &n)) return -1;
    return static_cast<int>(::recv(fd_of(s), buf, n, 0));
}

int vzsocket_peek(vzsocket_t s, void* buf, unsigned len) {
    if (buf == nullptr || len == 0 || !vzsocket_isvalid(s)) return 0;
    size_t n = clamp_len(len);
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kRecv, fd_of(s), &n)) return -1;
    // MSG_PEEK leaves the data queued for the next vzsocket_recv, and MSG_DONTWAIT keeps the call
    // from waiting even on a blocking socket.
    return static_cast<int>(::recv(fd_of(s), buf, n, MSG_PEEK | MSG_DONTWAIT));
}

// Returns 0 for no error and otherwise a plain errno number. Reading SO_ERROR also clears it, so a
// second call can give 0; keep the first result.
int vzsocket_getpendingerror(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return EBADF;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

namespace {

int send_datagram(vzsocket_t s, const void* buf, unsigned len, const sockaddr_storage& ss,
                  socklen_t sslen) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    // The address is checked before the fault hook and the system call, so a refused destination
    // has no other effect.
    if (!refuse_unspecified("vzsocket_sendto", sa)) return -1;
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kSendTo, fd_of(s), nullptr)) return -1;
    return static_cast<int>(::sendto(fd_of(s), buf, clamp_len(len), MSG_NOSIGNAL, sa, sslen));
}

}  // namespace

namespace {

// The destination of vzsocket_sendto6 and vzsocket_sendto6_segments; false (logged) for text
// that does not parse.
bool datagram_destination(vzsocket_t s, const char* ip, uint16_t port, sockaddr_storage* ss,
                          socklen_t* sslen) {
    // ip must not be null; both callers check that first. sslen is written only on success and
    // matches the family that was put into ss.
    std::memset(ss, 0, sizeof *ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (*ip != '\0' && vznet_isipv4(ip)) {
        if (!vz::detail::socket_is_ipv6(s)) {
            auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port);
            // The text has passed vznet_isipv4, so the result of the conversion is not tested
            // again.
            vznet_inet_pton4(ip, &a4->sin_addr);
            *sslen = sizeof *a4;
            return true;
        }
        if (!mapped_destination("vzsocket_sendto", ip, port, a6)) return false;
        *sslen = sizeof *a6;
        return true;
    }
    // A host name ends up here too. Datagram destinations are not resolved, unlike in
    // vzsocket_connect6, so a lookup cannot stall a send.
    if (!vz::detail::parse_ipv6_sockaddr(ip, port, a6)) {
        refuse_text("vzsocket_sendto", ip);
        return false;
    }
    *sslen = sizeof *a6;
    return true;
}

}  // namespace

int vzsocket_sendto6(vzsocket_t s, const void* buf, unsigned len, const char* ip, uint16_t port) {
    // Port 0 and null arguments return 0 with nothing sent, while an address that cannot be used
    // gives -1 with errno set.
    if (!vzsocket_isvalid(s) || len == 0 || buf == nullptr || ip == nullptr || port == 0) return 0;
    sockaddr_storage ss;
    socklen_t sslen = 0;
    if (!datagram_destination(s, ip, port, &ss, &sslen)) return -1;
    return send_datagram(s, buf, len, ss, sslen);
}

// Hands several datagrams to the system in one call, which cuts buf every segSize bytes: 3000
// bytes with segSize 1200 leave as 1200, 1200 and 600. The result counts the bytes of the whole
// buffer.
int vzsocket_sendto6_segments(vzsocket_t s, const void* buf, unsigned len, unsigned segSize,
                              const char* ip, uint16_t port) {
    if (!vzsocket_isvalid(s) || len == 0 || buf == nullptr || ip == nullptr || port == 0) return 0;
    // With at most one segment there is nothing to cut, so an ordinary send does the job.
    if (segSize == 0 || segSize >= len) return vzsocket_sendto6(s, buf, len, ip, port);
    // The control message carries 16 bits, so a larger segSize would be cut by the cast below.
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    if (segSize > 0xFFFFu || len > 65507u) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage ss;
    socklen_t sslen = 0;
    if (!datagram_destination(s, ip, port, &ss, &sslen)) return -1;
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (!refuse_unspecified("vzsocket_sendto", sa)) return -1;
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kSendTo, fd_of(s), nullptr)) return -1;
#ifdef UDP_SEGMENT
    iovec iov;
    iov.iov_base = const_cast<void*>(buf);
    iov.iov_len = len;
    // The CMSG macros treat this buffer as a cmsghdr, and a plain byte array would not guarantee
    // the alignment that needs.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = const_cast<sockaddr*>(sa);
    msg.msg_namelen = sslen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Reads msg_control and msg_controllen, so both have to be set before this line.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    // The length leaves out the trailing padding that CMSG_SPACE includes: on a 64-bit system 16 +
    // 2 = 18 here, against 24 bytes of buffer.
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t gso = static_cast<uint16_t>(segSize);
    std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
    return static_cast<int>(::sendmsg(fd_of(s), &msg, MSG_NOSIGNAL));
#else
    // Built without the option, the call fails with an errno of its own, so a caller can tell this
    // case apart and send the segments one by one.
    errno = ENOPROTOOPT;
    return -1;
#endif
}

int vzsocket_sendto(vzsocket_t s, const void* buf, unsigned len, const char* ip, uint16_t port) {
    return vzsocket_sendto6(s, buf, len, ip, port);
}

int vzsocket_sendto(vzsocket_t s, const void* buf, unsigned len, uint32_t ip, uint16_t port) {
    // ip is in network order. The value 0 is refused here with the result 0, while the text form
    // of the same address gives -1.
    if (!vzsocket_isvalid(s) || len == 0 || buf == nullptr || ip == 0 || port == 0) return 0;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sslen = 0;
    if (vz::detail::socket_is_ipv6(s)) {
        // The number is turned into text so that it takes the same mapping, NAT64 or ::ffff:, as a
        // destination given as text.
        char dotted[INET_ADDRSTRLEN];
        vznet_inet_ntop4(&ip, dotted, sizeof dotted);
        if (!mapped_destination("vzsocket_sendto", dotted, port,
                                reinterpret_cast<sockaddr_in6*>(&ss))) {
            return -1;
        }
        sslen = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = ip;
        sslen = sizeof *a4;
    }
    return send_datagram(s, buf, len, ss, sslen);
}

int vzsocket_recvfrom(vzsocket_t s, void* buf, unsigned len, uint32_t* ip, uint16_t* port) {
    if (!vzsocket_isvalid(s) || buf == nullptr || len == 0) return 0;
    sockaddr_storage from;
    const int n = recv_datagram(s, buf, len, &from);
    // An empty datagram and an error both return before the address outputs are written, so ip and
    // port are meaningful only for a positive result.
    if (n < 1) return n;
    if (!ipv4_form(from, ip, port)) {
        NET_LOG(ERROR, kTagUnnamed, "vzsocket_recvfrom recved %d but addr family is unknown: %d", n,
                static_cast<int>(from.ss_family));
        return 0;
    }
    return n;
}

// Returns the number of entries filled, or -1. Dropped datagrams are counted too and marked with
// len -1, so the caller must check len in each entry before using it.
int vzsocket_recvfrom6_batch(vzsocket_t s, vzsocket_datagram* d, unsigned count) {
    if (!vzsocket_isvalid(s) || d == nullptr || count == 0) return 0;
    if (count > kRecvBatchMax) count = kRecvBatchMax;
    // One entry without a buffer refuses the whole batch before anything is read, so no datagram
    // is lost.
    for (unsigned i = 0; i < count; ++i)
        if (d[i].buf == nullptr || d[i].cap == 0) return 0;
    if (vz::detail::io_fault_inject(vz::detail::IoCall::kRecvFrom, fd_of(s), nullptr)) return -1;
    mmsghdr msgs[kRecvBatchMax];
    iovec iov[kRecvBatchMax];
    sockaddr_storage from[kRecvBatchMax];
    // Room for the segment size of coalesced datagrams (UDP_GRO), aligned for cmsghdr.
    union SegControl {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    };
    SegControl control[kRecvBatchMax];
    std::memset(msgs, 0, sizeof(mmsghdr) * count);
    for (unsigned i = 0; i < count; ++i) {
        iov[i].iov_base = d[i].buf;
        iov[i].iov_len = clamp_len(d[i].cap);
        std::memset(&from[i], 0, sizeof from[i]);
        // These pointers lead into the local arrays, so everything the caller needs has to be
        // copied into d before returning.
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].buf;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].buf;
    }
    // Takes what is queued and does not wait for the batch to fill: with 64 entries and 3
    // datagrams waiting it returns 3. An empty queue gives -1 with EAGAIN, even on a blocking
    // socket.
    const int got = ::recvmmsg(fd_of(s), msgs, count, MSG_DONTWAIT, nullptr);
    if (got < 1) return got;
    for (int i = 0; i < got; ++i) {
        vzsocket_datagram& out = d[i];
        // Reset before the checks below, so that a dropped entry does not show the sender or
        // segment size of an earlier batch.
        out.ip[0] = '\0';
        out.port = 0;
        out.seg = 0;
        out.len = static_cast<int>(msgs[i].msg_len);
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            out.len = -1;  // longer than its buffer: dropped, as vzsocket_recvfrom6 does
            continue;
        }
#ifdef UDP_GRO
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            // A read of 3000 bytes with segment size 1200 holds datagrams of 1200, 1200 and 600
            // bytes, which the caller has to split using seg. A seg of 0 means a single datagram.
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int seg = 0;
                std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
                // Only a size below the read length means several datagrams.
                if (seg > 0 && seg < out.len) out.seg = static_cast<unsigned>(seg);
            }
        }
#endif
        if (from[i].ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(from[i]);
            vznet_inet_ntop4(&a.sin_addr, out.ip, sizeof out.ip);
            out.port = ntohs(a.sin_port);
        } else if (from[i].ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(from[i]);
            vznet_inet_ntop6(&a.sin6_addr, out.ip, sizeof out.ip);
            out.port = ntohs(a.sin6_port);
        } else {
            // Without a usable sender the entry is marked like a truncated one.
            out.len = -1;
        }
    }
    return got;
}

// Once on, the system may join datagrams of one sender into a single read. Such a socket should be
// read with vzsocket_recvfrom6_batch, which reports the segment size; the single receive functions
// ask for no control data and cannot show the boundaries.
bool vzsocket_setudpgro(vzsocket_t s, bool on) {
    if (!vzsocket_isvalid(s)) {
        errno = EBADF;
        return false;
    }
#ifdef UDP_GRO
    const int v = on ? 1 : 0;
    return ::setsockopt(fd_of(s), SOL_UDP, UDP_GRO, &v, sizeof v) == 0;
#else
    (void)on;
    errno = ENOPROTOOPT;
    return false;
#endif
}

// False covers an invalid handle, a failed query and a system header without the option, as well
// as the option being off.
bool vzsocket_getudpgro(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return false;
#ifdef UDP_GRO
    int v = 0;
    socklen_t n = sizeof v;
    return ::getsockopt(fd_of(s), SOL_UDP, UDP_GRO, &v, &n) == 0 && v != 0;
#else
    return false;
#endif
}

int vzsocket_recvfrom6(vzsocket_t s, void* buf, unsigned len, char* ip, unsigned ipsize,
                       uint16_t* port) {
    // The text buffer is required here, unlike the port. On a dual-mode socket IPv4 peers arrive
    // as mapped IPv6 addresses, so it should have room for IPv6 text.
    if (!vzsocket_isvalid(s) || ip == nullptr || ipsize == 0 || buf == nullptr || len == 0) {
        return 0;
    }
    sockaddr_storage from;
    const int n = recv_datagram(s, buf, len, &from);
    if (n < 1) return n;
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        vznet_inet_ntop4(&a.sin_addr, ip, ipsize);
        if (port != nullptr) *port = ntohs(a.sin_port);
        return n;
    }
    if (from.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        vznet_inet_ntop6(&a.sin6_addr, ip, ipsize);
        if (port != nullptr) *port = ntohs(a.sin6_port);
        return n;
    }
    NET_LOG(ERROR, kTagUnnamed, "vzsocket_recvfrom6 recved %d but addr family is unknown: %d", n,
            static_cast<int>(from.ss_family));
    // The datagram has already been taken from the queue, so its data is given up although the
    // result looks like an empty read.
    return 0;
}

// False when the socket has no peer. An IPv6 peer is reduced to its last four bytes;
// vzsocket_getpeername6 gives the full address.
bool vzsocket_getpeername(vzsocket_t s, uint32_t* ip, uint16_t* port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return ipv4_form(ss, ip, port);
}

// After a bind to port 0 this tells which port the system chose.
bool vzsocket_getsockname(vzsocket_t s, uint32_t* ip, uint16_t* port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return ipv4_form(ss, ip, port);
}

// ip is replaced only when the system call succeeds. A mapped peer is formatted by the IPv6
// routine, not reduced to a dotted quad.
bool vzsocket_getpeername6(vzsocket_t s, vz::strutf8& ip, uint16_t* port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return text_form(ss, ip, port);
}

// The local counterpart of vzsocket_getpeername6; on a socket that is not yet bound the system
// reports the any-address and port 0.
bool vzsocket_getsockname6(vzsocket_t s, vz::strutf8& ip, uint16_t* port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return text_form(ss, ip, port);
}
