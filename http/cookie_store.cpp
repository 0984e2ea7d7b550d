// In-memory cookie jar with RFC 6265 domain and path matching.
#include "http/detail/cookie_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/numtext.h"

namespace vz::detail {

namespace {

// Keeps cookies in one vector and turns them back into request text. SetRawCookie parses a
// Set-Cookie value, checks its domain against the host, and then replaces, deletes or adds an
// entry; GetCookieText picks the entries that match a host and path. Both purge expired entries
// against the time passed in, so the store reads no clock of its own. Hosts and domains are
// lowered on entry because the matching compares bytes. The order number drives both eviction and
// the sequence of the output.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool IsIpAddress(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;  // IPv6
    if (host.empty()) return false;
    for (char c : host)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// Cuts at the last slash: "/a/b" gives "/a", while "/a" and "/" give "/". A path that does not
// start with a slash also falls back to "/".
std::string DefaultPath(const std::string& requestPath) {
    if (requestPath.empty() || requestPath[0] != '/') return "/";
    size_t last = requestPath.rfind('/');
    if (last == 0) return "/";
    return requestPath.substr(0, last);
}

// The colon (0x3A) is left out so that 08:49:37 stays one token. Blank, comma and hyphen are in,
// so "06-Nov-94" and "06 Nov 94" split alike.
bool IsDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool AllDigits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

// Expects both names in lower case. An address matches only itself, since a shared tail of two
// addresses says nothing about their owner.
bool CHttpCookieStore::DomainMatch(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    if (IsIpAddress(host)) return false;
    if (host.size() <= domain.size()) return false;
    if (host.compare(host.size() - domain.size(), domain.size(), domain) != 0) return false;
    return host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only up to a slash: "/docs" matches "/docs" and "/docs/a" but not "/docs2",
// while "/docs/" matches whatever starts with it.
bool CHttpCookieStore::PathMatch(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    if (!cookiePath.empty() && cookiePath.back() == '/') return true;
    return requestPath.size() > cookiePath.size() && requestPath[cookiePath.size()] == '/';
}

bool CHttpCookieStore::ParseCookieDate(const std::string& text, int64_t& seconds) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        if (start == i) continue;
        std::string tok = text.substr(start, i - start);
        if (!haveTime) {
            int h, m, s;
            char extra;
            if (std::sscanf(tok.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &extra) == 3) {
                haveTime = true;
                hour = h;
                minute = m;
                second = s;
                continue;
            }
        }
        if (!haveDay && tok.size() <= 2 && AllDigits(tok, 0, tok.size())) {
            haveDay = true;
            day = std::atoi(tok.c_str());
            continue;
        }
        if (!haveMonth && tok.size() >= 3) {
            std::string m3 = Lower(tok.substr(0, 3));
            bool found = false;
            for (int k = 0; k < 12; ++k)
                if (m3 == kMonths[k]) {
                    month = k + 1;
                    found = true;
                }
            if (found) {
                haveMonth = true;
                continue;
            }
        }
        if (!haveYear && tok.size() >= 2 && tok.size() <= 4 && AllDigits(tok, 0, tok.size())) {
            haveYear = true;
            year = std::atoi(tok.c_str());
            if (year >= 70 && year <= 99) year += 1900;
            if (year >= 0 && year <= 69) year += 2000;
            continue;
        }
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear) return false;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
    struct tm t;
    std::memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    seconds = static_cast<int64_t>(timegm(&t));
    return true;
}

void CHttpCookieStore::Purge(int64_t now) {
    m_cookies.erase(
        std::remove_if(m_cookies.begin(), m_cookies.end(),
                       [now](const Cookie& c) { return c.persistent && c.expires <= now; }),
        m_cookies.end());
}

bool CHttpCookieStore::SetRawCookie(const std::string& hostIn, const std::string& requestPath,
                                    const std::string& setCookie, int64_t now,
                                    std::string* nameOut) {
    if (setCookie.size() > kMaxCookieBytes || hostIn.empty()) return false;
    std::string host = Lower(hostIn);
    size_t semi = setCookie.find(';');
    std::string pair = setCookie.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    Cookie c;
    c.name = Trim(pair.substr(0, eq));
    c.value = Trim(pair.substr(eq + 1));
    if (nameOut) *nameOut = c.name;
    if (c.name.empty()) return false;
    for (unsigned char ch : c.name + c.value)
        if (ch < 0x20 || ch == 0x7F) return false;

    bool haveMaxAge = false, haveExpires = false, secure = false;
    int64_t maxAgeExpiry = 0, expiresAt = 0;
    std::string domainAttr, pathAttr;
    while (semi != std::string::npos) {
        size_t next = setCookie.find(';', semi + 1);
        std::string av = setCookie.substr(
            semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        semi = next;
        size_t aeq = av.find('=');
        std::string an = Lower(Trim(av.substr(0, aeq)));
        std::string val = aeq == std::string::npos ? std::string() : Trim(av.substr(aeq + 1));
        if (an == "expires") {
            int64_t t;
            if (ParseCookieDate(val, t)) {
                haveExpires = true;
                expiresAt = t;
            }
        } else if (an == "max-age") {
            bool neg = !val.empty() && val[0] == '-';
            uint64_t v = 0;
            std::string digits = neg ? val.substr(1) : val;
            if (!digits.empty() && vz_strn2uint64_dec(digits.data(), digits.size(), &v)) {
                haveMaxAge = true;
                if (neg || v == 0)
                    maxAgeExpiry = INT64_MIN;
                else
                    maxAgeExpiry = v > static_cast<uint64_t>(INT64_MAX - now)
                                       ? INT64_MAX
                                       : now + static_cast<int64_t>(v);
            }
        } else if (an == "domain") {
            std::string d = Lower(val);
            if (!d.empty() && d[0] == '.') d.erase(0, 1);
            domainAttr = d;
        } else if (an == "path") {
            pathAttr = val;
        } else if (an == "secure") {
            secure = true;
        }
    }
    if (secure) return false;  // never sent over plain HTTP, so never kept
    if (!domainAttr.empty()) {
        if (!DomainMatch(host, domainAttr)) return false;
        if (domainAttr != host && domainAttr.find('.') == std::string::npos) return false;
        c.domain = domainAttr;
        c.hostOnly = domainAttr == host;
    } else {
        c.domain = host;
        c.hostOnly = true;
    }
    c.path = (!pathAttr.empty() && pathAttr[0] == '/') ? pathAttr : DefaultPath(requestPath);
    if (haveMaxAge) {
        c.persistent = true;
        c.expires = maxAgeExpiry;
    } else if (haveExpires) {
        c.persistent = true;
        c.expires = expiresAt;
    }

    // Replace (or delete) the cookie with the same name, domain and path.
    auto same = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const Cookie& o) {
        return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    uint64_t order = m_nextOrder++;
    if (same != m_cookies.end()) {
        order = same->order;
        m_cookies.erase(same);
    }
    if (c.persistent && c.expires <= now) return false;  // a deletion
    c.order = order;
    Purge(now);
    size_t inDomain = 0;
    for (const Cookie& o : m_cookies)
        if (o.domain == c.domain) ++inDomain;
    auto dropOldest = [this](const std::string* domain) {
        auto oldest = m_cookies.end();
        for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it)
            if ((!domain || it->domain == *domain) &&
                (oldest == m_cookies.end() || it->order < oldest->order))
                oldest = it;
        if (oldest != m_cookies.end()) m_cookies.erase(oldest);
    };
    if (inDomain >= kMaxPerDomain) dropOldest(&c.domain);
    if (m_cookies.size() >= kMaxTotal) dropOldest(nullptr);
    m_cookies.push_back(c);
    return true;
}

std::string CHttpCookieStore::GetCookieText(const std::string& hostIn, const std::string& pathIn,
                                            int64_t now) {
    Purge(now);
    std::string host = Lower(hostIn);
    std::string path = pathIn.substr(0, pathIn.find('?'));
    if (path.empty()) path = "/";
    // These pointers into m_cookies hold only while the vector is unchanged, which is so until the
    // function returns.
    std::vector<const Cookie*> hits;
    for (const Cookie& c : m_cookies) {
        bool domainOk = c.hostOnly ? host == c.domain : DomainMatch(host, c.domain);
        if (domainOk && PathMatch(path, c.path)) hits.push_back(&c);
    }
    // Longer paths come first, so a cookie for "/docs" precedes one for "/"; equal lengths go by
    // creation order.
    std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
        return a->order < b->order;
    });
    std::string out;
    for (const Cookie* c : hits) {
        if (!out.empty()) out += "; ";
        out += c->name + "=" + c->value;
    }
    return out;
}

}  // namespace vz::detail
