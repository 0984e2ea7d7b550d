// Address text, name resolution and IP-stack detection: the library's single place where an
// address in text is read or written, a host name is resolved, and the question which IP
// families this host can reach is settled. The socket wrappers (net/vzsocket.h) and the
// socket objects ask vznet_getipstack() before they pick a family, and turn an IPv4 address
// that must travel over an IPv6 socket into an IPv6 address here (NAT64 synthesis, else a
// v4-mapped address).
//
// Families. The library's own values are 2 (IPv4) and 23 (IPv6), 0 for "unspecified"
// (VZ_AF_INET, VZ_AF_INET6, VZ_AF_UNSPEC); every argument that takes a family also accepts the
// system value AF_INET6 (10) for IPv6. Records shaped as system socket addresses
// (vznet_ipaddress, the slots of tagVZHostAddrs6, sockaddr_storage) hold the system values
// AF_INET / AF_INET6 so that they can be handed to the sockets API unchanged.
//
// Results of the text functions: 0 on success, -1 for a missing argument or malformed text,
// -2000 for an unsupported family or a character outside the grammar (see each function).
//
// Process-wide settings (IP-stack override, WAN address) are atomics; the client sets them
// during start-up, before sockets are created. No function here keeps a lock.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"

// Address families at the library's interface.
enum {
    VZ_AF_UNSPEC = 0,
    VZ_AF_INET = 2,
    VZ_AF_INET6 = 23,
};

// IP-stack values of vznet_getipstack / vznet_setipstack_override.
enum {
    VZ_IPSTACK_NONE = 0,
    VZ_IPSTACK_IPV4 = 1,
    VZ_IPSTACK_IPV6 = 2,
    VZ_IPSTACK_DUAL = 3,
};

// Text results of the address functions.
enum {
    VZNET_TEXT_OK = 0,
    VZNET_TEXT_MALFORMED = -1,
    VZNET_TEXT_CUT = -1000,
    VZNET_TEXT_BAD = -2000,
};

// Size of an output buffer that holds any address text (IPv6 with an embedded dotted quad,
// a zone and the terminator); the synthesis functions refuse smaller buffers.
#define VZNET_ADDRTEXT_SIZE 65
// Longest IPv6 text before a '%' zone suffix.
#define VZNET_IPV6_TEXT_MAX 45
// Slots of a resolution result.
#define VZNET_MAX_HOSTADDRS 10

// A socket address laid out exactly as the system's IPv6 socket address: family (16 bits:
// AF_INET, AF_INET6, or 0xFFFF for "invalid"), port (16 bits, network order), then for IPv4
// the address in bytes 4-7; for IPv6 flow information (bytes 4-7), address (bytes 8-23) and
// scope id (bytes 24-27).
struct vznet_ipaddress {
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
};
static_assert(sizeof(vznet_ipaddress) == 28, "vznet_ipaddress is a sockaddr_in6");

// Result of vznet_gethostbyname6_ex: the count, then up to 10 socket-address slots of 128
// bytes (the first at byte 8), IPv4 slots first (at most 5), then IPv6 slots.
struct tagVZHostAddrs6 {
    uint32_t count;
    sockaddr_storage addrs[VZNET_MAX_HOSTADDRS];
};
static_assert(offsetof(tagVZHostAddrs6, addrs) == 8, "first slot at byte 8");
static_assert(sizeof(sockaddr_storage) == 128, "128-byte slots");

// Result of vznet_gethostbyname_ex: the count and up to 10 IPv4 addresses (network order).
struct tagVZHostAddrs {
    uint32_t count;
    uint32_t addrs[VZNET_MAX_HOSTADDRS];
};

namespace vz {

// One interface address. Lists of them are std::vector (the growable array of the
// interface; its capacity doubles when full).
struct VZ_API ifaddrinfo_ip_t {
    int32_t family = 0;        // VZ_AF_INET or VZ_AF_INET6
    vz::strutf8 name;          // interface name as the system reports it (eth0, wlan0)
    uint8_t address[16] = {};  // IPv4: the 4 bytes first, rest zero; IPv6: the 16 bytes
    char ip[64] = {};          // address text, zero-terminated
    uint32_t flags = 0;        // always 0 on this platform
};

// Unicast addresses of the interfaces that are up and not loopback, for family 2 or 23.
// Addresses of wireless interfaces come first (each is inserted at the front), all others are
// appended in the system's order. out is cleared first. True when the list is not empty.
// The _lan variant lists the same addresses; both names are kept for their callers.
VZ_API bool getifaddrs(int family, std::vector<ifaddrinfo_ip_t>& out);
VZ_API bool getifaddrs_lan(int family, std::vector<ifaddrinfo_ip_t>& out);
// The same listing; on success the first entry is assigned to out.
VZ_API bool getifaddrs(int family, ifaddrinfo_ip_t& out);
VZ_API bool getifaddrs_lan(int family, ifaddrinfo_ip_t& out);

}  // namespace vz

// ---- start-up and errors ----

// Nothing to start on this platform; kept so that clients call it once before networking.
VZ_API void vznet_init();
// The last socket error of the calling thread as a Winsock number (10035 would-block, ...),
// translated from errno (net/wsa_errors.h).
VZ_API int vznet_getlasterror();

// ---- IP stack ----

// The override when it is 1, 2 or 3; otherwise detects anew on every call (no cache): a UDP
// socket per family is connected (nothing is sent) to 8.8.8.8:80 and [2000::]:80, which only
// asks the routing table. 3 both, 2 IPv6 only, 1 IPv4 only, 0 neither. A host without any
// IPv6 route gives 1 (and logs have_ipv6 0), never an error. Every 100th detection also writes
// a report of the probes, the interface lists and the default gateway (level 3).
VZ_API int vznet_getipstack();
// Accepts 0 (detect), 1, 2 or 3 and returns true; any other value is refused, logged, and the
// override is kept.
VZ_API bool vznet_setipstack_override(int value);

// ---- synthesis ----
// All take a zero-terminated IPv4 text, an output buffer and its size; false when a pointer is
// null or size is below 65.

// The IPv6 address that the network's resolver synthesises for the IPv4 text (NAT64/DNS64).
// Fails when the resolver gives no IPv6 address (always on a network without NAT64).
VZ_API bool vznet_synthesize_nat64_ipv6(const char* ipv4, char* out, unsigned size);
VZ_API bool vznet_ipv4toipv6(const char* ipv4, char* out, unsigned size);
// "::FFFF:" followed by the text; false when strlen(ipv4) + 8 exceeds size.
VZ_API bool vznet_synthesize_v4mapped_ipv6(const char* ipv4, char* out, unsigned size);

// ---- text and binary addresses ----

// Dotted quad: exactly four decimal octets, each at most 255, no leading zero in a multi-digit
// octet. -1: empty, a fifth octet, above 255, a leading zero, fewer than four octets. -2000: a
// character other than a digit or '.', or a '.' not preceded by a digit.
VZ_API int vznet_inet_pton4(const char* text, void* out4);
// IPv6 text: groups of 1-4 hex digits separated by ':', one "::" for a run of zero groups, a
// dotted quad as the last 32 bits. -2000: a lone leading or trailing ':', more than four
// digits in a group, a bad character, a bad embedded dotted quad. -1: empty, a second "::",
// too many groups, fewer than 16 bytes without "::" (or "::" when 16 bytes are given).
VZ_API int vznet_inet_pton6(const char* text, void* out16);
// Family 2 -> pton4; family 23 cuts a zone suffix from the first '%' (at most 45 characters
// before it, else -1) -> pton6; other families -2000.
VZ_API int vznet_inet_pton(int family, const char* text, void* out);
// "%u.%u.%u.%u"; -2000 when it does not fit (out then holds "" when size > 0).
VZ_API int vznet_inet_ntop4(const void* in4, char* out, unsigned size);
// Canonical IPv6 text: lower-case groups without leading zeros, the longest run (first on a
// tie) of at least two zero groups as "::", ::a.b.c.d and ::ffff:a.b.c.d for the compatible
// and mapped forms. When it does not fit, the text is cut to size-1 characters and -1000 is
// returned (also for size 0, where nothing is written).
VZ_API int vznet_inet_ntop6(const void* in16, char* out, unsigned size);
VZ_API int vznet_inet_ntop(int family, const void* in, char* out, unsigned size);
// True for a null or empty text and for a valid dotted quad.
VZ_API bool vznet_isipv4(const char* text);
// System dotted-quad conversion; the text lives in a per-thread buffer until the next call.
VZ_API const char* vznet_iptostr(uint32_t ip);
// System conversion (inet_addr); null gives 0xFFFFFFFF.
VZ_API uint32_t vznet_strtoip(const char* text);
// Text of an AF_INET or AF_INET6 socket address into out; returns out, or a constant "" for
// any other family (or null arguments).
VZ_API char* vznet_iptostr6(const sockaddr* sa, char* out, unsigned size);
// vznet_inet_pton; -1 for null text.
VZ_API int vznet_strtoip6(int family, const char* text, void* out);
// vznet_inet_ntop6; returns out.
VZ_API char* vznet_ipv6tostr(const void* in16, char* out, unsigned size);
// Cuts a zone suffix (at most 45 characters before the '%', else -1), then vznet_inet_pton6.
VZ_API int vznet_strtoipv6(const char* text, void* out16);
// Clears out, family AF_INET, port (network order), then vznet_inet_pton4; -1 for null text.
VZ_API int vznet_ip4_addr(const char* text, uint16_t port, sockaddr_in* out);
// Clears out, family AF_INET6, port. "addr%zone": the address before the '%' (at most 45
// characters, else -1; it is never cut) and the zone as scope id: a decimal number, or an
// interface name (fe80::1%eth0). Result of vznet_inet_pton6.
VZ_API int vznet_ip6_addr(const char* text, uint16_t port, vznet_ipaddress* out);
// Text of the address part.
VZ_API int vznet_ip4_name(const sockaddr_in* addr, char* out, unsigned size);
VZ_API int vznet_ip6_name(const vznet_ipaddress* addr, char* out, unsigned size);
// IPv4 text gives family AF_INET, IPv6 text (as vznet_ip6_addr) AF_INET6, anything else
// family 0xFFFF. Port 0.
VZ_API vznet_ipaddress vznet_ipaddress_from_str(const char* text);
// Family AF_INET or AF_INET6.
VZ_API bool vznet_ipaddress_isvalid(const vznet_ipaddress* addr);
// True when the text parses to 0.0.0.0 or ::; false for null or unparsable text.
VZ_API bool vznet_is_inaddr_any(const char* text);
// IPv4 text gives its address (network order); IPv6 text its last four bytes (the embedded
// IPv4 of a mapped or synthesised address); -2000 for anything else, -1 for null arguments.
VZ_API int vznet_extract_ipv4_from_string(const char* text, uint32_t* out);

VZ_API uint16_t vznet_hton16(uint16_t v);
VZ_API uint16_t vznet_ntoh16(uint16_t v);
VZ_API uint32_t vznet_hton32(uint32_t v);
VZ_API uint32_t vznet_ntoh32(uint32_t v);
// Reverses all eight bytes; vznet_ntoh64 is the same function.
VZ_API uint64_t vznet_hton64(uint64_t v);
VZ_API uint64_t vznet_ntoh64(uint64_t v);

// ---- resolution ----
// attempted (may be null) is set to 1 when a lookup was started.

// A dotted quad is returned at once; otherwise the first IPv4 address of the host (network
// order), 0 when none or host is null.
VZ_API uint32_t vznet_gethostbyname(const char* host, unsigned char* attempted);
// A dotted quad gives count 1 (attempted untouched); otherwise up to 10 distinct IPv4
// addresses in the resolver's order. False for a null host or an unknown one.
VZ_API bool vznet_gethostbyname_ex(const char* host, tagVZHostAddrs* result,
                                   unsigned char* attempted);
// Up to 5 distinct IPv4 addresses, then IPv6 addresses up to 10 slots in all. False for a
// null host or a failed lookup; true (possibly with count 0) otherwise.
VZ_API bool vznet_gethostbyname6_ex(const char* host, tagVZHostAddrs6* result,
                                    unsigned char* attempted);
// vznet_gethostbyname6_ex; copies the first slot to first (when not null) and returns its
// IPv4 address when it is an IPv4 slot, else 0 (also when nothing was found).
VZ_API uint32_t vznet_gethostbyname6(const char* host, unsigned char* attempted,
                                     sockaddr_storage* first);

// ---- local addresses and gateway ----

// Appends the dotted text of this host's IPv4 addresses (not beginning with "0" or "127"):
// the addresses of the host name; when those are loopback only (the usual 127.0.1.1 entry),
// the interface addresses. False for null out or when the host name cannot be read.
VZ_API bool vznet_getlocaliplist(std::vector<vz::strutf8>* out);
// This host's IPv4 address (network order) from the same candidates. Acceptable addresses
// begin with none of "0", "169", "127" (a text-prefix rule: it drops all of 169.x). With a
// WAN address set, avoid_wan picks the first acceptable address different from it, otherwise
// the first equal to it; else the first acceptable address, else the first address, else 0.
VZ_API uint32_t vznet_getlocalip(bool avoid_wan);
// Dotted text of vznet_getlocalip(avoid_wan) ("0.0.0.0" when none).
VZ_API vz::strutf8 vznet_get_default_localip4(unsigned char avoid_wan);
// The first IPv6 interface address that is not link-local (fe80), not ::, and whose interface
// name begins with none of "lo", "vmnet", "vnic", "usb"; empty text when there is none. The
// argument is ignored.
VZ_API vz::strutf8 vznet_get_default_localip6(unsigned char ignored);
VZ_API void vznet_setwanip(uint32_t ip);
VZ_API uint32_t vznet_getwanip();
// IPv4 default gateway (network order): 0 and *gw on success, -1 otherwise.
VZ_API int vznet_getdefaultgateway(uint32_t* gw);
// Not provided: always -1.
VZ_API int vznet_getdefaultgateway6(void* gw6);
