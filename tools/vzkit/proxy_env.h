// The proxy options of `vzkit get` and `vzkit put`, as users know them from curl:
//
//   --proxy URL     http://[user:pass@]host[:port]   an HTTP proxy. http:// URLs go to it as
//                                                     absolute-form requests (forwarding);
//                   socks5://...                      SOCKS5, names resolved here;
//                   socks5h://...                     SOCKS5, names resolved by the proxy.
//                   Without a scheme the proxy is HTTP; without a port it is 1080.
//   --proxy-tunnel  through an HTTP proxy, ask for a CONNECT tunnel instead of forwarding
//                   (the CONNECT line carries the host name).
//   --proxy-env     the proxy from the environment when --proxy is not given: http_proxy,
//                   then all_proxy, then ALL_PROXY; upper-case HTTP_PROXY is never read (a
//                   CGI program gets the client's "Proxy:" header under that name). A host
//                   named in no_proxy (or NO_PROXY) is reached directly.
//
// A proxy that is named is never bypassed: when it cannot be reached the transfer fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/socket_interfaces.h"

namespace vz {
class IHttpClient;
}

namespace vzproxy {

// A proxy as a proxy URL names it.
struct ProxyUrl {
    VZProxyType type = VZPROXY_NONE;
    std::string scheme;  // "http", "socks5" or "socks5h"
    std::string host;    // without brackets for an IPv6 literal
    uint16_t port = 0;
    std::string user;                 // percent-decoded
    std::string password;             // percent-decoded; never shown
    bool proxyResolvesNames = false;  // socks5h (an HTTP proxy always gets names)
};

// Default port of a proxy URL without one (as curl).
constexpr uint16_t kDefaultProxyPort = 1080;

// Parses "[scheme://][user[:password]@]host[:port][/]". False with a reason (that never
// repeats the password) for an unknown scheme, an empty host, a bad port or a control byte.
bool ParseProxyUrl(const std::string& text, ProxyUrl& out, std::string& error);

// True when host is to be reached without a proxy under a no_proxy list: entries separated by
// commas (blanks around them ignored); "*" matches every host; a name matches itself and
// every name below it ("example.org" and ".example.org" both match example.org and
// www.example.org, not badexample.org); an IP literal matches that address only (an IPv6
// one with or without brackets). Names compare without case and without a trailing dot.
bool NoProxyMatches(const std::string& noProxy, const std::string& host);

// The environment as curl reads it for an http:// URL to host.
struct EnvProxy {
    std::string value;      // the proxy URL to use; empty: none (or the host is excepted)
    std::string variable;   // the variable it came from
    bool excepted = false;  // a proxy was set but no_proxy/NO_PROXY names the host
    bool upperHttpProxyIgnored = false;  // HTTP_PROXY was set and not read
};
using GetEnv = std::function<const char*(const char*)>;
EnvProxy ProxyFromEnvironment(const std::string& host, const GetEnv& getenv);

// What get and put were told about proxies.
struct ProxyOptions {
    bool use = false;  // a proxy is to be used
    ProxyUrl proxy;
    bool tunnel = false;  // --proxy-tunnel
    std::string source;   // "--proxy" or the environment variable
};

// Moves --proxy URL, --proxy-env and --proxy-tunnel out of args into a list of their own, for
// TakeProxyOptions once the URL's host is known.
std::vector<std::string> SplitProxyArgs(std::vector<std::string>& args);

// Takes --proxy, --proxy-env and --proxy-tunnel out of args. targetHost is the URL's host
// (for no_proxy). Notes go to stderr as "vzkit CMD: ..." unless quiet. False with a reason
// for a bad proxy URL or --proxy-tunnel without a proxy option.
bool TakeProxyOptions(std::vector<std::string>& args, const std::string& targetHost,
                      const char* cmd, bool quiet, ProxyOptions& out, std::string& error);

// Sets the process-wide proxy and the client's proxy settings for the options (nothing when
// no proxy is to be used).
void ApplyProxyOptions(vz::IHttpClient* client, const ProxyOptions& options);

// A sentence to add to a failure message when the proxy may be why (empty otherwise): a
// CONNECT that failed (proxies allow it to few ports), or a 407 answer.
std::string ProxyFailureHint(const ProxyOptions& options, int code, uint32_t status);

// The usage lines of the proxy options.
extern const char kProxyUsage[];

}  // namespace vzproxy
