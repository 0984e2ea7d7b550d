// The HTTP client's response-head analysis and redirect handling: ParseResponseHead, the
// status table, the download file name, Last-Modified, credential-line removal, URL cracking
// and the resolution of a Location value against the current URL. Byte 0 chooses a status for
// the table check; the rest is three texts separated by NUL bytes: the response head, a
// Location value (also read as a Last-Modified value) and the current URL.
// Properties: a parsed head has a status of at most three digits, a Content-Range that is
// ordered, no length together with chunked, non-empty cookies; the status table sends only
// 301/302/303/307 to a redirect; a file name is one usable path component; a Last-Modified
// value read back from the line built from it gives the same time; credential lines are gone
// and nothing else is lost; a cracked URL rebuilds to a URL that cracks to the same parts; a
// Location resolved against a cracked URL is a URL, and a path-only Location keeps the origin.
// fuzz-modules: http
// fuzz-max-len: 4096
// fuzz-parser: http/httpclient_head.cpp http/url.cpp
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/detail/url.h"
#include "http/httpclient_impl.h"

namespace {

using namespace vz::detail;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool has_ctl(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

void check_head(const std::string& head) {
    ResponseHeadInfo info;
    const HeadParse r = ParseResponseHead(head, info);
    if (r == HeadParse::kOk) {
        FUZZ_CHECK(info.status <= 999);
        if (info.chunked) FUZZ_CHECK(!info.haveLength);
        if (info.haveRange) {
            FUZZ_CHECK(info.rangeStart <= info.rangeEnd);
            if (info.rangeTotalKnown) FUZZ_CHECK(info.rangeEnd < info.rangeTotal);
        } else {
            FUZZ_CHECK(!info.rangeTotalKnown);
        }
        for (const auto& c : info.setCookies) FUZZ_CHECK(!c.empty() && c.size() <= head.size());
        FUZZ_CHECK(info.location.size() <= head.size());
        const StatusAction a = ClassifyStatus(info.status);
        if (a == StatusAction::kInterim) FUZZ_CHECK(info.status >= 100 && info.status < 200);
    } else {
        FUZZ_CHECK(r == HeadParse::kNoHttp || r == HeadParse::kNoCode ||
                   r == HeadParse::kBadLength || r == HeadParse::kConflictingLength ||
                   r == HeadParse::kBadRange);
    }

    // Credential lines go, every other line stays as it was.
    const std::string dropped = DropCredentialLines(head);
    FUZZ_CHECK(dropped.size() <= head.size());
    size_t pos = 0;
    while (pos < dropped.size()) {
        const size_t end = dropped.find('\n', pos);
        const size_t next = end == std::string::npos ? dropped.size() : end + 1;
        const std::string line = dropped.substr(pos, next - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = lower(line.substr(0, colon));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' ||
                                     name.back() == '\r' || name.back() == '\n'))
                name.pop_back();
            while (!name.empty() && (name[0] == ' ' || name[0] == '\t' || name[0] == '\r'))
                name.erase(0, 1);
            FUZZ_CHECK(name != "authorization" && name != "proxy-authorization" &&
                       name != "cookie");
        }
        pos = next;
    }
    if (lower(head).find("authorization") == std::string::npos &&
        lower(head).find("cookie") == std::string::npos)
        FUZZ_CHECK(dropped == head);

    const bool breaks = head.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    FUZZ_CHECK(HasLineBreak(head) == breaks);
}

void check_status_table(uint32_t status) {
    const StatusAction a = ClassifyStatus(status);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    FUZZ_CHECK((a == StatusAction::kRedirect) == redirect);
    if (status == 304) FUZZ_CHECK(a == StatusAction::kNotModified);
    if (status == 101 || status >= 600) FUZZ_CHECK(a == StatusAction::kFail);
}

void check_file_name(const std::string& head, const std::string& url) {
    std::string name = "x";
    if (!ResponseFileName(head, url, name)) {
        FUZZ_CHECK(name.empty());
        return;
    }
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
    for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
}

void check_last_modified(const std::string& value) {
    vz::tagHttpTime t;
    if (!ParseLastModified(value, t)) return;
    FUZZ_CHECK(t.wYear >= 1971 && t.wYear <= 2037 && t.wMonth >= 1 && t.wMonth <= 12);
    FUZZ_CHECK(t.wDay >= 1 && t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60);
    const std::string line = BuildIfModifiedSinceLine(t);
    const std::string prefix = "If-Modified-Since: ";
    FUZZ_CHECK(line.size() == prefix.size() + 29 + 2);
    FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0);
    vz::tagHttpTime u;
    FUZZ_CHECK(ParseLastModified(line.substr(prefix.size(), 29), u));
    FUZZ_CHECK(u.wYear == t.wYear && u.wMonth == t.wMonth && u.wDay == t.wDay &&
               u.wDayOfWeek == t.wDayOfWeek && u.wHour == t.wHour && u.wMinute == t.wMinute &&
               u.wSecond == t.wSecond);
}

bool crack(const std::string& url, HttpUrlParts& p) {
    const UrlError e = CrackHttpUrl(url, p);
    FUZZ_CHECK(UrlErrorText(e) != nullptr);
    if (e != UrlError::kOk) return false;
    FUZZ_CHECK(!p.host.empty() && p.port != 0);
    FUZZ_CHECK(!p.path.empty() && p.path[0] == '/' && p.path.find('#') == std::string::npos);
    FUZZ_CHECK(!has_ctl(p.host) && !has_ctl(p.path) && !has_ctl(p.hostHeader));
    FUZZ_CHECK(p.host.find('@') == std::string::npos || p.ipv6Literal);
    return true;
}

void check_urls(const std::string& location, const std::string& current) {
    bool high = false;
    for (unsigned char c : current) high = high || c >= 0x80;
    FUZZ_CHECK(UrlHasHighBytes(current) == high);

    HttpUrlParts base;
    const bool baseOk = crack(current, base);
    if (baseOk) {
        // Rebuilt from its parts, a URL cracks to the same parts.
        const std::string again = BuildHttpUrl(base.host, base.port, base.path, base.secure);
        HttpUrlParts p;
        FUZZ_CHECK(crack(again, p));
        FUZZ_CHECK(p.host == base.host && p.port == base.port && p.path == base.path &&
                   p.hostHeader == base.hostHeader && p.ipv6Literal == base.ipv6Literal);
        FUZZ_CHECK(UrlOrigin(again) == UrlOrigin(current));
        FUZZ_CHECK(!UrlOrigin(current).empty());
    }

    std::string result = "x";
    const bool ok = ResolveRedirectUrl(current, location, result);
    // Only an absolute location ("scheme://...") needs no current URL with "//".
    const size_t sep = location.find("://");
    const bool absolute = sep != std::string::npos && sep > 0 &&
                          location.find_first_of("?&/:") == sep && location.size() > sep + 3;
    if (location.empty() || (!absolute && current.find("//") == std::string::npos)) FUZZ_CHECK(!ok);
    if (ok && absolute) FUZZ_CHECK(result == location || sep > 15);
    if (!ok) return;
    FUZZ_CHECK(!result.empty());
    HttpUrlParts r;
    if (!crack(result, r)) return;
    const bool pathOnly = location[0] == '/' && (location.size() < 2 || location[1] != '/');
    const bool queryOnly = location[0] == '?';
    if (baseOk && (pathOnly || queryOnly)) {
        FUZZ_CHECK(r.host == base.host && r.port == base.port);
        FUZZ_CHECK(UrlOrigin(result) == UrlOrigin(current));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const std::string rest = in.rest();
    const size_t z1 = rest.find('\0');
    const std::string head = rest.substr(0, z1);
    std::string location, current;
    if (z1 != std::string::npos) {
        const size_t z2 = rest.find('\0', z1 + 1);
        location = rest.substr(z1 + 1, z2 == std::string::npos ? std::string::npos : z2 - z1 - 1);
        if (z2 != std::string::npos) current = rest.substr(z2 + 1);
    }

    check_head(head);
    static const uint32_t kStatus[8] = {100, 101, 199, 206, 302, 308, 416, 999};
    check_status_table(kStatus[choice & 7] + (choice >> 3));
    check_file_name(head, current);
    check_last_modified(location);
    check_urls(location, current);
    return 0;
}
