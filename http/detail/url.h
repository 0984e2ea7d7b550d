// URL handling of the HTTP client: splitting a URL into host, port and path, and resolving a
// redirect's Location against the current URL.
//
// A URL is accepted when it has the scheme "http" (any case), "https" (in a build with TLS)
// or no scheme at all ("//host/path", plain HTTP), a non-empty host, a port within 1..65535
// and no byte in 0x00-0x20 or 0x7F in its authority or path (such bytes would split the
// request line or inject header lines). Other schemes, and "https" in a build without TLS,
// are refused with a reason, never spoken to as plain HTTP. User information ("user:pass@") is
// refused: it would end up in the host. Bytes of 0x80 and above are kept and sent as they are
// (logged once).
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::detail {

struct HttpUrlParts {
    std::string host;    // without brackets for an IPv6 literal
    uint16_t port = 80;  // 443 by default for https
    std::string path;    // path with query, "/" when the URL has none; no fragment
    // value for the Host line: host (bracketed when IPv6), ":port" unless the scheme's default
    std::string hostHeader;
    bool ipv6Literal = false;
    bool secure = false;  // https: the connection is TLS
};

enum class UrlError {
    kOk = 0,
    kNoSlashes,          // no "//"
    kUnsupportedScheme,  // ftp, ... (and https without TLS)
    kEmptyHost,
    kBadPort,     // not digits, 0 or above 65535
    kUnsafeChar,  // control byte, blank or DEL
    kUserInfo,    // user:pass@host
    kBadHost,     // brackets or a colon in a name, or bracketed text that is not IPv6
};

// A short English reason for a UrlError.
const char* UrlErrorText(UrlError e);

// Splits url. On kOk, parts holds host, port, path and the Host header value.
UrlError CrackHttpUrl(const std::string& url, HttpUrlParts& parts);

// Rebuilds the URL from a host (name, IPv4 or IPv6 text), port and path:
// "http://host:port/path" (IPv6 hosts bracketed; "https://" when secure).
std::string BuildHttpUrl(const std::string& host, uint16_t port, const std::string& path,
                         bool secure = false);

// True for a URL whose scheme is "https" (any case).
bool IsHttpsUrl(const std::string& url);

// True when url contains a byte of 0x80 or above.
bool UrlHasHighBytes(const std::string& url);

// Resolves a Location value against the current URL. Absolute locations ("scheme://...")
// are taken as they are, "//host/..." gets the current scheme; "/x" replaces the path and
// query; "?q" replaces the query; other texts replace the last path segment, after dropping a
// leading "./" and removing one trailing segment per leading "../" (never above the root).
// False for an empty location or a current URL without "//".
bool ResolveRedirectUrl(const std::string& current, const std::string& location,
                        std::string& result);

// "host:port" of a URL in lower case, "https://" before it for https (empty when it cannot
// be split); used to tell whether a redirect leaves the origin.
std::string UrlOrigin(const std::string& url);

}  // namespace vz::detail
