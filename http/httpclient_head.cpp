// Pure head work of the HTTP client: the request head, the response head, download file
// names and Last-Modified dates. No state; everything here is table-tested.
#include <cinttypes>
#include <cstring>

#include "base/numtext.h"
#include "http/detail/url_text.h"
#include "http/httpclient_impl.h"
#include "http/httpinfo_parser.h"

namespace vz::detail {

namespace {

// Turns request settings into head text and response head text into fields, without keeping
// anything between calls. BuildRequestHead writes the lines for sending. ParseResponseHead fills
// ResponseHeadInfo from the raw head, and ClassifyStatus maps its status to the action to take.
// The file name and date functions read single values, and DropCredentialLines filters header
// lines before they go to another origin. They share small helpers for ASCII case, trimming and
// header lookup. Malformed input is reported through the return value.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Index 0 is January, while wMonth counts from 1, so callers subtract or add 1.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Changes ASCII letters only, whatever the locale; bytes above 0x7F pass through, so UTF-8 text
// stays intact.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string TrimWs(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    // The end stops at b, so a string of blanks alone yields an empty result.
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// On false, value keeps what it held before. Callers that reuse one string must look at the result
// before reading it.
bool Lookup(const std::string& head, const char* name, std::string& value) {
    vz::strutf8 h(head.c_str(), static_cast<uint32_t>(head.size()));
    vz::strutf8 v;
    if (head.empty() || !CHttpInfoParser::QueryInfo(h, name, v)) return false;
    value.assign(v.c_str(), v.length());
    return true;
}

bool ParseU64(const std::string& text, uint64_t& v) {
    return !text.empty() && vz_strn2uint64_dec(text.data(), text.size(), &v);
}

// The name part of each header line (after the first line), lower case, with its value.
template <class F>
void ForEachHeader(const std::string& head, F f) {
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
        size_t start = pos + 1;
        size_t end = head.find('\n', start);
        std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = Lower(TrimWs(line.substr(0, colon)));
            f(name, TrimWs(line.substr(colon + 1)));
        }
        pos = end;
    }
}

std::string BaseName(const std::string& s) {
    // Both separators count on every platform, so "..\..\a.exe" gives "a.exe". A trailing
    // separator gives an empty name, which UsableName refuses.
    size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

}  // namespace

bool HasLineBreak(const std::string& text) {
    // The length 3 is spelled out because the set contains NUL, where a plain C string would end.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string BuildIfModifiedSinceLine(const vz::tagHttpTime& t) {
    // The weekday and month checks also guard the table lookups below. A second of 60 is let
    // through here for leap seconds, while ParseLastModified stops at 59.
    if (t.wDayOfWeek > 6 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31 ||
        t.wHour > 23 || t.wMinute > 59 || t.wSecond > 60 || t.wYear > 9999)
        return std::string();
    char buf[128];
    // With the fields checked, the line has at most 50 characters, so the buffer cannot cut it.
    std::snprintf(buf, sizeof(buf), "If-Modified-Since: %s, %02u %s %u %02u:%02u:%02u GMT\r\n",
                  kWeekdays[t.wDayOfWeek], t.wDay, kMonths[t.wMonth - 1], t.wYear, t.wHour,
                  t.wMinute, t.wSecond);
    return buf;
}

std::string AbsoluteFormTarget(const std::string& hostHeader, const std::string& path) {
    return "http://" + hostHeader + (path.empty() ? std::string("/") : path);
}

std::string BuildRequestHead(const RequestHeadInput& in) {
    std::string h;
    h += in.method + " " + in.path + " HTTP/1.1\r\n";
    auto special = [&](const char* key, std::string& out) {
        auto it = in.special.find(key);
        if (it == in.special.end()) return false;
        out = it->second;
        return true;
    };
    std::string v;
    h += special("accept", v) ? "Accept: " + v + "\r\n" : std::string("Accept: */*\r\n");
    h += "Connection:Keep-Alive\r\n";
    h += in.extraHeaders;
    if (!in.proxyAuthorization.empty())
        h += "Proxy-Authorization: " + in.proxyAuthorization + "\r\n";
    if (special("user-agent", v)) {
        if (!v.empty()) h += "User-Agent: " + v + "\r\n";
    } else if (!in.userAgent.empty()) {
        h += "User-Agent: " + in.userAgent + "\r\n";
    }
    h += special("host", v) ? "Host: " + v + "\r\n" : "Host: " + in.hostHeader + "\r\n";
    h += special("pragma", v) ? "Pragma: " + v + "\r\n" : std::string("Pragma: no-cache\r\n");
    h += in.ifModifiedSinceLine;
    if (in.haveRange && in.contentRangeTotal > in.rangeStart)
        h += "Content-Range: bytes " + std::to_string(in.rangeStart) + "-" +
             std::to_string(in.contentRangeTotal - 1) + "/" + std::to_string(in.contentRangeTotal) +
             "\r\n";
    else if (in.haveRange)
        h += "Range: bytes=" + std::to_string(in.rangeStart) + "-\r\n";
    if (!in.cookie.empty()) h += "Cookie: " + in.cookie + "\r\n";
    if (!in.multipart) {
        if (in.bodyLength != 0) h += "Content-Length: " + std::to_string(in.bodyLength) + "\r\n";
        h += "\r\n";
    } else {
        uint64_t total = in.formText.size() + in.boundary.size() + 10 + in.bodyLength;
        h += "Content-Length: " + std::to_string(total) + "\r\n";
        h += "Content-Type: multipart/form-data; boundary=" + in.boundary + "\r\n";
        h += "\r\n";
        h += in.formText;
    }
    return h;
}

HeadParse ParseResponseHead(const std::string& head, ResponseHeadInfo& info) {
    info = ResponseHeadInfo();
    size_t eol = head.find_first_of("\r\n");
    std::string first = head.substr(0, eol);
    std::string upper = first;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find("HTTP") == std::string::npos) return HeadParse::kNoHttp;
    size_t sp = first.find(' ');
    if (sp == std::string::npos) return HeadParse::kNoCode;
    size_t sp2 = first.find(' ', sp + 1);
    std::string code =
        TrimWs(first.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
    uint64_t status = 0;
    if (!ParseU64(code, status) || status > 999) return HeadParse::kNoCode;
    info.status = static_cast<uint32_t>(status);
    info.http10 = upper.compare(0, 8, "HTTP/1.0") == 0;

    std::string v;
    if (Lookup(head, "Transfer-Encoding", v) && Lower(v).find("chunked") != std::string::npos)
        info.chunked = true;
    if ((Lookup(head, "Trailer", v) && !v.empty()) || (Lookup(head, "Trailers", v) && !v.empty()))
        info.trailer = true;
    if (!info.chunked && Lookup(head, "Content-Length", v)) {
        // Every Content-Length line, and every member of a comma list, must name the same
        // length: two different ones leave the body's end to a guess (response splitting).
        bool bad = false, conflict = false, seen = false;
        uint64_t length = 0;
        ForEachHeader(head, [&](const std::string& name, const std::string& value) {
            if (name != "content-length") return;
            size_t from = 0;
            for (;;) {
                size_t comma = value.find(',', from);
                uint64_t one = 0;
                if (!ParseU64(
                        TrimWs(value.substr(
                            from, comma == std::string::npos ? std::string::npos : comma - from)),
                        one)) {
                    bad = true;
                } else if (seen && one != length) {
                    conflict = true;
                } else {
                    length = one;
                    seen = true;
                }
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        });
        if (conflict) return HeadParse::kConflictingLength;
        if (bad || !seen) return HeadParse::kBadLength;
        info.contentLength = length;
        info.haveLength = true;
    }
    if (Lookup(head, "Content-Range", v)) {
        // bytes START-END/TOTAL (TOTAL may be "*")
        std::string lv = Lower(v);
        if (lv.compare(0, 6, "bytes ") != 0 && lv.compare(0, 6, "bytes=") != 0)
            return HeadParse::kBadRange;
        std::string rangeText = TrimWs(v.substr(6));
        size_t dash = rangeText.find('-'), slash = rangeText.find('/');
        if (dash == std::string::npos || slash == std::string::npos || slash < dash)
            return HeadParse::kBadRange;
        if (!ParseU64(TrimWs(rangeText.substr(0, dash)), info.rangeStart) ||
            !ParseU64(TrimWs(rangeText.substr(dash + 1, slash - dash - 1)), info.rangeEnd) ||
            info.rangeEnd < info.rangeStart)
            return HeadParse::kBadRange;
        std::string total = TrimWs(rangeText.substr(slash + 1));
        if (total != "*") {
            if (!ParseU64(total, info.rangeTotal) || info.rangeTotal <= info.rangeEnd)
                return HeadParse::kBadRange;
            info.rangeTotalKnown = true;
        }
        info.haveRange = true;
    }
    Lookup(head, "Location", info.location);
    std::string conn;
    bool haveConn = Lookup(head, "Connection", conn);
    conn = Lower(conn);
    if (info.http10)
        info.keepAlive = haveConn && conn.find("keep-alive") != std::string::npos;
    else
        info.keepAlive = !(haveConn && conn.find("close") != std::string::npos);
    ForEachHeader(head, [&](const std::string& name, const std::string& value) {
        if (name == "set-cookie" && !value.empty()) info.setCookies.push_back(value);
    });
    return HeadParse::kOk;
}

StatusAction ClassifyStatus(uint32_t status) {
    switch (status) {
        case 200:
        case 206:
        case 500:
            return StatusAction::kBody;
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return StatusAction::kRedirect;
        case 304:
            return StatusAction::kNotModified;
        case 401:
        case 402:
            return StatusAction::kRefused;
        case 404:
            return StatusAction::kNotFound;
        case 416:
            return StatusAction::kRangeNotSatisfiable;
        case 503:
            return StatusAction::kUnavailable;
        default:
            break;
    }
    if (status >= 100 && status < 200 && status != 101) return StatusAction::kInterim;
    return StatusAction::kFail;
}

bool UnsatisfiedRangeSize(const std::string& head, uint64_t& size) {
    std::string v;
    if (!Lookup(head, "Content-Range", v)) return false;
    v = TrimWs(v);
    if (Lower(v.substr(0, 6)) != "bytes ") return false;
    std::string rest = TrimWs(v.substr(6));
    if (rest.size() < 3 || rest[0] != '*') return false;
    rest = TrimWs(rest.substr(1));
    if (rest.empty() || rest[0] != '/') return false;
    return ParseU64(TrimWs(rest.substr(1)), size);
}

bool ResponseFileName(const std::string& head, const std::string& url, std::string& name) {
    name.clear();
    std::string disp, proposed;
    if (Lookup(head, "Content-Disposition", disp) && ContentDispositionFileName(disp, proposed) &&
        SafeSaveName(proposed, name))
        return true;
    std::string path = url;
    size_t slashes = path.find("//");
    if (slashes != std::string::npos) {
        size_t pathStart = path.find('/', slashes + 2);
        path = pathStart == std::string::npos ? std::string() : path.substr(pathStart);
    }
    path = path.substr(0, path.find_first_of("?#"));
    // The last segment as sent, decoded ("caf%C3%A9.txt" is saved as "café.txt"); a decoded
    // separator cuts again, so the result stays a base name.
    if (!SafeSaveName(PercentDecode(BaseName(path)), name)) {
        name.clear();
        return false;
    }
    return true;
}

bool ParseLastModified(const std::string& value, vz::tagHttpTime& t) {
    t = vz::tagHttpTime();
    // The format is 29 characters long, so after this check the fixed offsets below, up to column
    // 24, lie inside the string.
    if (value.size() < 29) return false;
    int wd = -1, mon = -1;
    for (int i = 0; i < 7; ++i)
        if (value.compare(0, 3, kWeekdays[i]) == 0) wd = i;
    for (int i = 0; i < 12; ++i)
        if (value.compare(8, 3, kMonths[i]) == 0) mon = i + 1;
    auto num = [&](size_t pos, size_t n, uint64_t& out) {
        return vz_strn2uint64_dec(value.data() + pos, n, &out);
    };
    // These stay uninitialised until num fills them. The chain below stops at the first failure,
    // so none is read unless all were set.
    uint64_t day, year, hh, mm, ss;
    if (wd < 0 || mon < 0 || !num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) ||
        !num(20, 2, mm) || !num(23, 2, ss))
        return false;
    if (year < 1971 || year > 2037 || day < 1 || day > 31 || hh >= 24 || mm >= 60 || ss >= 60)
        return false;
    t.wYear = static_cast<uint16_t>(year);
    t.wMonth = static_cast<uint16_t>(mon);
    t.wDayOfWeek = static_cast<uint16_t>(wd);
    t.wDay = static_cast<uint16_t>(day);
    t.wHour = static_cast<uint16_t>(hh);
    t.wMinute = static_cast<uint16_t>(mm);
    t.wSecond = static_cast<uint16_t>(ss);
    return true;
}

std::string DropCredentialLines(const std::string& lines) {
    std::string out;
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t end = lines.find('\n', pos);
        // A last line without a line feed ends at the string's end, which also ends the loop.
        size_t next = end == std::string::npos ? lines.size() : end + 1;
        std::string line = lines.substr(pos, next - pos);
        size_t colon = line.find(':');
        // Names are compared whole, so "X-Cookie" stays. A line without a colon gets an empty name
        // and is kept as it is.
        std::string name = colon == std::string::npos ? "" : Lower(TrimWs(line.substr(0, colon)));
        if (name != "authorization" && name != "proxy-authorization" && name != "cookie")
            out += line;
        pos = next;
    }
    return out;
}

}  // namespace vz::detail
