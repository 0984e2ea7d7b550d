// CHttpCookieStore: the HTTP client's in-memory cookie jar.
//
// Cookies from Set-Cookie values are kept per domain with the matching rules of RFC 6265:
// a cookie without Domain goes back only to the host that set it; a Domain attribute is
// accepted only when the setting host domain-matches it (otherwise the cookie is ignored),
// never for a bare top-level name or another IP address; Path defaults to the directory of
// the request path; Max-Age (which wins) and Expires are honoured and a past expiry deletes
// the cookie. Secure cookies are refused: this client speaks plain HTTP only and must never
// send them. Nothing is written to disk.
//
// Limits: 4096 bytes per cookie, 50 cookies per domain, 1000 in all (the oldest goes).
//
// Thread rule: one owner thread (the HTTP client's task).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::detail {

class CHttpCookieStore {
public:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;  // lower case, no leading dot
        std::string path;
        bool hostOnly = true;
        bool persistent = false;
        int64_t expires = 0;  // seconds since 1970 (persistent only)
        uint64_t order = 0;   // creation order
    };

    // Stores the cookie of one Set-Cookie value received from host for requestPath. now:
    // seconds since 1970. False when the value is ignored (malformed, refused, or a deletion).
    // name (may be null) receives the cookie's name for log lines.
    bool SetRawCookie(const std::string& host, const std::string& requestPath,
                      const std::string& setCookie, int64_t now, std::string* name = nullptr);
    // "a=1; b=2" for a request to host and path (path without query), or "".
    std::string GetCookieText(const std::string& host, const std::string& path, int64_t now);

    void Clear() { m_cookies.clear(); }
    size_t Size() const { return m_cookies.size(); }

    // Parses an HTTP date as RFC 6265 describes (lenient tokens); false when unusable.
    static bool ParseCookieDate(const std::string& text, int64_t& seconds);
    static bool DomainMatch(const std::string& host, const std::string& domain);
    static bool PathMatch(const std::string& requestPath, const std::string& cookiePath);

    static constexpr size_t kMaxCookieBytes = 4096;
    static constexpr size_t kMaxPerDomain = 50;
    static constexpr size_t kMaxTotal = 1000;

private:
    void Purge(int64_t now);

    std::vector<Cookie> m_cookies;
    uint64_t m_nextOrder = 1;
};

}  // namespace vz::detail
