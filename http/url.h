// URL handling of the HTTP client: splitting a URL into host, port and path, and resolving a
// redirect's Location against the current URL.
//
// The client speaks plain HTTP only. A URL is accepted when it has the scheme "http" (any
// case) or no scheme at all ("//host/path"), a non-empty host, a port within 1..65535 and no
// byte in 0x00-0x20 or 0x7F in its authority or path (such bytes would split the request line
// or inject header lines). "https" and other schemes are refused with a reason, never spoken
// to as plain HTTP. User information ("user:pass@") is refused: it would end up in the host.
// Bytes of 0x80 and above are kept and sent as they are (logged once).
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::detail {

struct HttpUrlParts {
    std::string host;       // without brackets for an IPv6 literal
    uint16_t port = 80;
    std::string path;       // path with query, "/" when the URL has none; no fragment
    std::string hostHeader; // value for the Host line: host (bracketed when IPv6), ":port" unless 80
    bool ipv6Literal = false;
};

enum class UrlError {
    kOk = 0,
    kNoSlashes,      // no "//"
    kUnsupportedScheme,  // https, ftp, ...
    kEmptyHost,
    kBadPort,        // not digits, 0 or above 65535
    kUnsafeChar,     // control byte, blank or DEL
    kUserInfo,       // user:pass@host
    kBadHost,        // brackets or a colon in a name, or bracketed text that is not IPv6
};

// A short English reason for a UrlError ("https is not supported (no TLS)").
const char* UrlErrorText(UrlError e);

// Splits url. On kOk, parts holds host, port, path and the Host header value.
UrlError CrackHttpUrl(const std::string& url, HttpUrlParts& parts);

// Rebuilds the URL from a host (name, IPv4 or IPv6 text), port and path:
// "http://host:port/path" (IPv6 hosts bracketed).
std::string BuildHttpUrl(const std::string& host, uint16_t port, const std::string& path);

// True when url contains a byte of 0x80 or above.
bool UrlHasHighBytes(const std::string& url);

// Resolves a Location value against the current URL. Absolute locations ("scheme://...")
// are taken as they are, "//host/..." gets the current scheme; "/x" replaces the path and
// query; "?q" replaces the query; other texts replace the last path segment, after dropping a
// leading "./" and removing one trailing segment per leading "../" (never above the root).
// False for an empty location or a current URL without "//".
bool ResolveRedirectUrl(const std::string& current, const std::string& location,
                        std::string& result);

// "host:port" of a URL in lower case (empty when it cannot be split); used to tell whether a
// redirect leaves the origin.
std::string UrlOrigin(const std::string& url);

}  // namespace vz::detail
