// URL splitting and redirect resolution of the HTTP client.
#include "http/detail/url.h"

#include <cstring>

#include "base/numtext.h"
#include "net/vznet.h"

namespace vz::detail {

namespace {

// Splits URLs into the parts a request needs and turns a redirect's Location into a full URL.
// CrackHttpUrl checks scheme, bytes, authority and port in turn and returns the first problem as a
// UrlError, which UrlErrorText puts into words. UrlOrigin builds on it and gives an empty text for
// a URL it refuses. ResolveRedirectUrl only joins text, so its result still has to pass
// CrackHttpUrl before use. Letter case is folded for ASCII only, independent of the locale.
bool IEquals(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The parameter must be unsigned: as a signed char, bytes from 0x80 up would be negative and fall
// under the first test.
bool IsUnsafe(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Matches "scheme://x": 1 to 15 characters that are none of "?&/:", then "://", then at
// least one character.
bool IsAbsolute(const std::string& loc) {
    size_t p = loc.find("://");
    if (p == std::string::npos || p == 0 || p > 15) return false;
    for (size_t i = 0; i < p; ++i) {
        char c = loc[i];
        if (c == '?' || c == '&' || c == '/' || c == ':') return false;
    }
    return loc.size() > p + 3;
}

}  // namespace

const char* UrlErrorText(UrlError e) {
    switch (e) {
        case UrlError::kOk:
            return "ok";
        case UrlError::kNoSlashes:
            return "the URL has no \"//\" after its scheme";
        case UrlError::kUnsupportedScheme:
#ifdef VZKIT_HAS_TLS
            return "only http:// and https:// are supported (other schemes need protocols "
                   "this client does not speak)";
#else
            return "only http:// is supported (https and other schemes need TLS or other "
                   "protocols this client does not speak; this build has no TLS)";
#endif
        case UrlError::kEmptyHost:
            return "the URL has no host";
        case UrlError::kBadPort:
            return "the URL's port is not a number in 1..65535";
        case UrlError::kUnsafeChar:
            return "the URL contains a control character, a blank or DEL";
        case UrlError::kUserInfo:
            return "user information (user:pass@) in a URL is not supported";
        case UrlError::kBadHost:
            return "the URL's host is neither a name nor an address (a colon or bracket in a "
                   "name, or bracketed text that is not an IPv6 address)";
    }
    // Reached only for a value outside the enumerators above.
    return "bad URL";
}

bool UrlHasHighBytes(const std::string& url) {
    for (unsigned char c : url)
        if (c >= 0x80) return true;
    return false;
}

UrlError CrackHttpUrl(const std::string& url, HttpUrlParts& parts) {
    parts = HttpUrlParts();
    size_t slashes = url.find("//");
    if (slashes == std::string::npos) return UrlError::kNoSlashes;
    // A URL starting with "//" has no scheme and is treated as http. In "example.com/a//b" the
    // first "//" follows an 'a' instead of a colon, so it is reported as an unsupported scheme.
    if (slashes > 0) {
        if (url[slashes - 1] != ':') return UrlError::kUnsupportedScheme;
        std::string scheme = url.substr(0, slashes - 1);
#ifdef VZKIT_HAS_TLS
        if (IEquals(scheme, "https"))
            parts.secure = true;
        else
#endif
            if (!IEquals(scheme, "http"))
            return UrlError::kUnsupportedScheme;
    }
    size_t start = slashes + 2;
    // Scans to the end of the URL, so an unsafe byte in the fragment is refused too, although the
    // fragment is never sent.
    for (size_t i = start; i < url.size(); ++i)
        if (IsUnsafe(static_cast<unsigned char>(url[i]))) return UrlError::kUnsafeChar;

    // Ending the authority here keeps an '@' or ':' in the path or query from being read as user
    // information or a port.
    size_t authEnd = url.find_first_of("/?#", start);
    if (authEnd == std::string::npos) authEnd = url.size();
    std::string authority = url.substr(start, authEnd - start);
    std::string path = url.substr(authEnd);
    size_t hash = path.find('#');
    if (hash != std::string::npos) path.erase(hash);
    if (path.empty()) path = "/";
    if (path[0] == '?') path.insert(0, "/");

    if (authority.find('@') != std::string::npos) return UrlError::kUserInfo;
    std::string host, portText;
    bool hasPort = false;
    // Brackets are handled apart because the address itself contains colons. "[fe80::1%eth0]:81"
    // gives host "fe80::1%eth0", checks "fe80::1" as the address and leaves ":81" for the port.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return UrlError::kEmptyHost;
        host = authority.substr(1, close - 1);
        // Only an IPv6 address (with an optional zone) belongs in brackets.
        std::string address = host.substr(0, host.find('%'));
        unsigned char probe[16];
        if (vznet_inet_pton6(address.c_str(), probe) != VZNET_TEXT_OK) return UrlError::kBadHost;
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return UrlError::kBadPort;
            portText = rest.substr(1);
            hasPort = true;
        }
        parts.ipv6Literal = true;
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where the check below
        // finds it: "a:b:80" becomes host "a:b" and is refused.
        size_t colon = authority.rfind(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
            hasPort = true;
        } else {
            host = authority;
        }
        // A second colon or a bracket leaves the host ambiguous (an unbracketed IPv6 text).
        if (host.find_first_of(":[]") != std::string::npos) return UrlError::kBadHost;
    }
    if (host.empty()) return UrlError::kEmptyHost;
    const uint16_t defaultPort = parts.secure ? 443 : 80;
    uint16_t port = defaultPort;
    if (hasPort) {
        uint64_t v = 0;
        // A colon with nothing after it is an error and does not mean the default port. The range
        // is checked before narrowing to 16 bits, where 65616 would turn into 80.
        if (portText.empty() || !vz_strn2uint64_dec(portText.data(), portText.size(), &v) ||
            v == 0 || v > 65535)
            return UrlError::kBadPort;
        port = static_cast<uint16_t>(v);
    }
    parts.host = host;
    parts.port = port;
    parts.path = path;
    std::string h = parts.ipv6Literal ? "[" + host + "]" : host;
    // The port is left out when it is the scheme's default, so "//[::1]:80/" gives "[::1]" and
    // port 8080 gives "[::1]:8080".
    if (port != defaultPort) h += ":" + std::to_string(port);
    parts.hostHeader = h;
    return UrlError::kOk;
}

std::string BuildHttpUrl(const std::string& host, uint16_t port, const std::string& path,
                         bool secure) {
    std::string h = host;
    if (h.find(':') != std::string::npos && (h.empty() || h[0] != '[')) h = "[" + h + "]";
    std::string url = (secure ? "https://" : "http://") + h + ":" + std::to_string(port);
    url += path.empty() ? std::string("/") : path;
    return url;
}

// Looks at the text alone, so it can be true for a URL that CrackHttpUrl refuses.
bool IsHttpsUrl(const std::string& url) {
    size_t p = url.find("://");
    return p != std::string::npos && IEquals(url.substr(0, p), "https");
}

std::string UrlOrigin(const std::string& url) {
    HttpUrlParts p;
    if (CrackHttpUrl(url, p) != UrlError::kOk) return std::string();
    std::string o = (p.secure ? "https://" : "") + p.host + ":" + std::to_string(p.port);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

bool ResolveRedirectUrl(const std::string& current, const std::string& location,
                        std::string& result) {
    if (location.empty()) return false;
    if (IsAbsolute(location)) {
        result = location;
        return true;
    }
    size_t slashes = current.find("//");
    if (slashes == std::string::npos) return false;
    size_t afterSlashes = slashes + 2;
    // This test must come before the one for a single '/', which would take "//b.com/x" for a path
    // on the current host.
    if (location.size() >= 2 && location[0] == '/' && location[1] == '/') {
        // Scheme-relative: keep the current scheme.
        result = current.substr(0, slashes) + location;
        return true;
    }
    // Base: scheme and authority ("http://host:port").
    size_t authEnd = current.find_first_of("/?#", afterSlashes);
    if (authEnd == std::string::npos) authEnd = current.size();
    std::string origin = current.substr(0, authEnd);
    if (location[0] == '/') {
        result = origin + location;
        return true;
    }
    // The current path without fragment and (unless the location is a query) without query.
    std::string path = current.substr(authEnd);
    size_t cut = path.find('#');
    if (cut != std::string::npos) path.erase(cut);
    cut = path.find('?');
    if (cut != std::string::npos) path.erase(cut);
    // From here on the path begins with '/', so the rfind calls below always find one.
    if (path.empty()) path = "/";
    if (location[0] == '?') {
        result = origin + path + location;
        return true;
    }
    // Drop the last segment: the directory of the current document, ending in '/'.
    path.erase(path.rfind('/') + 1);
    std::string loc = location;
    for (;;) {
        // compare accepts a loc shorter than the pattern, even an empty one, and simply reports a
        // difference.
        if (loc.compare(0, 2, "./") == 0) {
            loc.erase(0, 2);
        } else if (loc.compare(0, 3, "../") == 0) {
            loc.erase(0, 3);
            // The path keeps a trailing '/' here, and size 1 means the root, where further "../"
            // are dropped without effect. "/a/" becomes "/a" and then "/".
            if (path.size() > 1) {
                path.erase(path.size() - 1);  // the trailing '/'
                path.erase(path.rfind('/') + 1);
            }
        } else if (loc == ".") {
            loc.clear();
        } else if (loc == "..") {
            loc.clear();
            if (path.size() > 1) {
                path.erase(path.size() - 1);
                path.erase(path.rfind('/') + 1);
            }
        } else {
            break;
        }
    }
    // Only leading dot segments have been resolved; in "x/../y" the middle one stays in the
    // result.
    result = origin + path + loc;
    return true;
}

}  // namespace vz::detail
