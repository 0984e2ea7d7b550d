// Byte ranges and If-Range of file answers (see byte_range_impl.h).
#include "http/byte_range_impl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/numtext.h"

namespace vz::detail {

namespace {

std::string Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

bool Decimal(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return vz_strn2uint64_dec(s.c_str(), s.size(), &out);
}

int MonthIndex(const char* name) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) return i;
    return -1;
}

}  // namespace

ByteRangeResult ParseByteRange(const vz::strutf8& value, uint64_t size, uint64_t& first,
                               uint64_t& last) {
    const std::string text = Trimmed(std::string(value.c_str(), value.size()));
    if (size == 0 || text.size() < 6 || strncasecmp(text.c_str(), "bytes=", 6) != 0)
        return kRangeWhole;
    const std::string set = text.substr(6);
    if (set.find(',') != std::string::npos) return kRangeWhole;
    const std::string spec = Trimmed(set);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return kRangeWhole;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    uint64_t start = 0, end = 0;
    if (a.empty()) {
        // "-N": the last N bytes.
        if (!Decimal(b, end)) return kRangeWhole;
        if (end == 0) return kRangeUnsatisfiable;
        first = end >= size ? 0 : size - end;
        last = size - 1;
        return kRangePartial;
    }
    if (!Decimal(a, start)) return kRangeWhole;
    if (b.empty()) {
        end = size - 1;
    } else {
        if (!Decimal(b, end) || end < start) return kRangeWhole;
    }
    if (start >= size) return kRangeUnsatisfiable;
    first = start;
    last = end < size ? end : size - 1;
    return kRangePartial;
}

bool ParseHttpDate(const vz::strutf8& value, int64_t& seconds) {
    const std::string text = Trimmed(std::string(value.c_str(), value.size()));
    char wday[16] = {0}, mon[4] = {0}, zone[4] = {0};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    bool ok = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday,
                    &day, mon, &year, &hour, &minute, &second, zone, &used) == 8 &&
        static_cast<size_t>(used) == text.size() && std::strcmp(zone, "GMT") == 0) {
        ok = true;
    } else if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n",
                           wday, &day, mon, &year, &hour, &minute, &second, zone, &used) == 8 &&
               static_cast<size_t>(used) == text.size() && std::strcmp(zone, "GMT") == 0) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year in the past 50 years.
        year += year < 70 ? 2000 : 1900;
        ok = true;
    } else if (std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon,
                           &day, &hour, &minute, &second, &year, &used) == 7 &&
               static_cast<size_t>(used) == text.size()) {
        // asctime: "Sun Nov  6 08:49:37 1994".
        ok = true;
    }
    const int month = ok ? MonthIndex(mon) : -1;
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        year < 1970)
        return false;
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    seconds = static_cast<int64_t>(timegm(&t));
    return true;
}

bool IfRangeHolds(const vz::strutf8& value, int64_t mtime) {
    int64_t date = 0;
    return ParseHttpDate(value, date) && date == mtime;
}

}  // namespace vz::detail
