// Socket wrappers: the system's socket calls behind one handle type, vzsocket_t, that carries
// the socket's address family beside its descriptor. The family decides, inside connect, bind
// and send-to, whether an IPv4 destination is used as it is or first turned into an IPv6
// address (NAT64 synthesis, else ::ffff:a.b.c.d), so that one code path works on IPv4,
// IPv6-only and dual-stack hosts.
//
// Which sockets count as IPv6: family 23 (or the system's 10); family 0 asks vznet_getipstack()
// (stacks 2 and 3 count as IPv6); any other family is IPv4. Every IPv6 socket is dual-mode
// (IPV6_V6ONLY off), so it also reaches IPv4 peers through mapped addresses.
//
// Safety rules of this platform:
//   - an address text that does not parse is refused (false / -1, errno EINVAL, one log line)
//     without any system call: it never falls back to the all-zero address, which would reach
//     this host (connect, sendto) or every interface (bind);
//   - a destination of 0.0.0.0, :: or ::ffff:0.0.0.0 is refused with EADDRNOTAVAIL, as on
//     systems where it does not silently mean "this host";
//   - every send passes MSG_NOSIGNAL, so a reset peer gives ECONNRESET/EPIPE, never SIGPIPE;
//   - every descriptor is close-on-exec, accepted sockets are non-blocking like their
//     listening socket.
// Errors: vznet_getlasterror() gives the Winsock number of the last failure (10035 would-block
// for a connect in progress).
//
// Thread rule: stateless; any thread may call any wrapper on a socket that it owns. Calls that
// consult the IP stack may run detection (net/vznet.h).
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"
#include "net/vznet.h"

// A socket and its family, passed by value.
struct vzsocket_t {
    int32_t family;  // VZ_AF_INET (2), VZ_AF_INET6 (23) or VZ_AF_UNSPEC (0: decided at each use)
    uint32_t fd;     // system descriptor; VZ_INVALID_SOCKET when none
};

#define VZ_INVALID_SOCKET 0xFFFFFFFFu

// ---- handles ----

// Family 0, fd -1.
VZ_API vzsocket_t vzsocket_makeinvalid();
VZ_API vzsocket_t vzsocket_make(int32_t family, uint32_t fd);
VZ_API int32_t vzsocket_getfamily(vzsocket_t s);
// fd is not -1.
VZ_API bool vzsocket_isvalid(vzsocket_t s);

// ---- creation ----

// A non-blocking socket whose family follows the IP stack: IPv6 only when the stack is 2
// (IPv6 only); IPv4 for 0, 1 and 3. The second argument is ignored (callers pass 0).
VZ_API vzsocket_t vzsocket_create(bool istcp, int ignored);
// A non-blocking TCP (stream) or UDP (datagram) socket of family 2 or 23. IPv6 sockets are
// dual-mode, UDP sockets may broadcast. A failed creation returns the family with fd -1.
// A descriptor of 1024 or more is logged and returned all the same.
VZ_API vzsocket_t vzsocket_create6(bool istcp, int ignored, int family);
// A blocking socket with SO_REUSEADDR; the time-outs (milliseconds) are set when non-zero.
VZ_API vzsocket_t vzsocket_create_block6(bool istcp, int send_timeout_ms, int recv_timeout_ms,
                                         int family);
VZ_API vzsocket_t vzsocket_create_block(bool istcp, int send_timeout_ms, int recv_timeout_ms);
// True when a valid descriptor was closed.
VZ_API bool vzsocket_close(vzsocket_t s);

// ---- options ----
// The system doubles a requested buffer size (and caps it): compare read-backs with >=.

VZ_API bool vzsocket_setsendbufsize(vzsocket_t s, int bytes);
VZ_API bool vzsocket_setrecvbufsize(vzsocket_t s, int bytes);
VZ_API bool vzsocket_getsendbufsize(vzsocket_t s, int* bytes);
VZ_API bool vzsocket_getrecvbufsize(vzsocket_t s, int* bytes);
// TCP_NODELAY on or off.
VZ_API bool vzsocket_setnodelay(vzsocket_t s, bool on);
// Multicast is not provided: always false / always true.
VZ_API bool vzsocket_setmulticastttl(vzsocket_t s, int ttl);
VZ_API bool vzsocket_joingroup(vzsocket_t s, const char* group);
// Bytes waiting to be read; 0 for an invalid handle or on error.
VZ_API int vzsocket_getunreaddatalen(vzsocket_t s);

// ---- connection ----

// Connects to ip:port. IPv6 text (it contains ':'; a '%' zone is cut) connects over IPv6. An
// IPv4 text or a host name on an IPv6 socket is mapped (NAT64, else ::ffff:); a name on an
// IPv4 socket is resolved. True when the connect completed or is in progress (vznet_getlasterror
// gives 10035); false otherwise, also for text that does not parse.
VZ_API bool vzsocket_connect6(vzsocket_t s, const char* ip, uint16_t port);
VZ_API bool vzsocket_connect(vzsocket_t s, const char* ip, uint16_t port);
// Binds to ip:port. IPv6 text binds as IPv6. A dotted quad (null or empty means any) binds as
// IPv4 on an IPv4 socket; on an IPv6 socket only "any" (-> ::) and 127.0.0.1 (-> ::1) can be
// bound, any other IPv4 address is refused. Text that is neither is refused.
VZ_API bool vzsocket_bind6(vzsocket_t s, const char* ip, uint16_t port);
// The same with an IPv4 address in network order (0 for any).
VZ_API bool vzsocket_bind(vzsocket_t s, uint32_t ip, uint16_t port);
VZ_API bool vzsocket_listen(vzsocket_t s, int backlog);
// The accepted socket (non-blocking, close-on-exec) with the family of the peer address, or
// fd -1 when none is pending.
VZ_API vzsocket_t vzsocket_accept(vzsocket_t s);

// ---- data ----

// 0 without a system call when buf is null, len is 0 or the handle is invalid; otherwise the
// byte count or -1.
VZ_API int vzsocket_send(vzsocket_t s, const void* buf, unsigned len);
VZ_API int vzsocket_recv(vzsocket_t s, void* buf, unsigned len);
// As vzsocket_recv, but the bytes stay queued (a later recv reads them again) and the call
// never waits, also on a blocking socket. -1 with EAGAIN when nothing is waiting.
VZ_API int vzsocket_peek(vzsocket_t s, void* buf, unsigned len);
// The socket's pending error (an asynchronous connect's result), cleared by reading it: 0 for
// none, EBADF for an invalid handle, errno when the query itself fails.
VZ_API int vzsocket_getpendingerror(vzsocket_t s);
// One datagram to ip:port. 0 without sending when the handle is invalid, len is 0, buf or ip
// is null, or port is 0. A dotted quad goes out as IPv4 on an IPv4 socket and mapped on an
// IPv6 socket; any other text must be IPv6 text. -1 for text that does not parse.
VZ_API int vzsocket_sendto6(vzsocket_t s, const void* buf, unsigned len, const char* ip,
                            uint16_t port);
VZ_API int vzsocket_sendto(vzsocket_t s, const void* buf, unsigned len, const char* ip,
                           uint16_t port);
// Several datagrams to ip:port in one system call (UDP segmentation offload): buf holds them
// back to back, each segSize bytes but the last, which may be shorter; the receiver gets them
// as separate datagrams. Returns len when all went, else -1 with errno: EINVAL, EIO or
// ENOPROTOOPT mean this path or system cannot segment (send them one by one instead). len must
// stay within one UDP datagram's limit (65507). segSize 0 or >= len sends one datagram; 0 as
// vzsocket_sendto6.
VZ_API int vzsocket_sendto6_segments(vzsocket_t s, const void* buf, unsigned len, unsigned segSize,
                                     const char* ip, uint16_t port);
// The same with an IPv4 address in network order; 0 without sending also when ip is 0.
VZ_API int vzsocket_sendto(vzsocket_t s, const void* buf, unsigned len, uint32_t ip, uint16_t port);
// One datagram; 0 when the handle is invalid or buf/len is empty; a result below 1 is
// returned as it is. A datagram longer than len is dropped: -1 with EMSGSIZE (10040).
// ip gets the sender's IPv4 address (network order); for an IPv6 sender it gets the last four
// bytes of its address, which is its IPv4 address when it is mapped, and is NOT unique for
// native IPv6 senders: key peers by vzsocket_recvfrom6's text instead. port in host order.
VZ_API int vzsocket_recvfrom(vzsocket_t s, void* buf, unsigned len, uint32_t* ip, uint16_t* port);
// The same with the sender as text (bounded by ipsize); 0 also when ip is null or ipsize 0.
VZ_API int vzsocket_recvfrom6(vzsocket_t s, void* buf, unsigned len, char* ip, unsigned ipsize,
                              uint16_t* port);
// One datagram of a batch receive: the caller sets buf and cap; the call sets len (-1 for a
// datagram longer than cap, which is dropped), the sender's text and port, and seg: 0 for one
// datagram, else the size of each of the datagrams that the system coalesced into buf (only
// on a socket with coalesced receive on; the last one may be shorter).
struct vzsocket_datagram {
    void* buf;
    unsigned cap;
    int len;
    char ip[VZNET_ADDRTEXT_SIZE];
    uint16_t port;
    unsigned seg;
};
// The datagrams already waiting, up to count (at most 64), in one system call that does not
// wait: the number received, -1 with errno (EAGAIN when none waits), 0 for bad arguments.
VZ_API int vzsocket_recvfrom6_batch(vzsocket_t s, vzsocket_datagram* d, unsigned count);
// Coalesced receive (UDP GRO): the system may join datagrams of one sender that arrive
// together into one read of up to kVzsocketCoalescedMax bytes. Only for a socket whose every
// read goes through vzsocket_recvfrom6_batch with buffers of that size (vzsocket_recvfrom and
// vzsocket_recvfrom6 cannot tell joined datagrams apart). False (errno) where the system has no
// such receive; the socket then reads datagram by datagram as before.
constexpr unsigned kVzsocketCoalescedMax = 65535;
VZ_API bool vzsocket_setudpgro(vzsocket_t s, bool on);
// True when coalesced receive is on for the socket.
VZ_API bool vzsocket_getudpgro(vzsocket_t s);
// IPv4 form: ip in network order, port in host order. For an IPv6 socket ip is the last four
// bytes of its address (0 for ::, the IPv4 address for a mapped one).
VZ_API bool vzsocket_getpeername(vzsocket_t s, uint32_t* ip, uint16_t* port);
VZ_API bool vzsocket_getsockname(vzsocket_t s, uint32_t* ip, uint16_t* port);
// Any family: ip is the text (empty for a family other than IPv4/IPv6), port (may be null) is
// set for IPv4 and IPv6. False only when the system call fails.
VZ_API bool vzsocket_getpeername6(vzsocket_t s, vz::strutf8& ip, uint16_t* port);
VZ_API bool vzsocket_getsockname6(vzsocket_t s, vz::strutf8& ip, uint16_t* port);
