#include "http/detail/http_date.h"

#include <cstdio>
#include <cstring>

namespace vz::detail {

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(const char* name) {
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(name, kMonths[i], 3) == 0 && name[3] == 0) return i;
    return -1;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), valid for any year.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Assemble(int year, int month, int day, int hh, int mm, int ss, int64_t& out) {
    if (month < 0 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
        ss > 60 || year < 1900 || year > 9999)
        return false;
    out =
        DaysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 +
        hh * 3600 + mm * 60 + ss;
    return true;
}

}  // namespace

std::string FormatHttpDate(int64_t secondsSinceEpoch) {
    time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm tmv;
    if (!gmtime_r(&t, &tmv)) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tmv.tm_wday],
                  tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec);
    return buf;
}

bool ParseHttpDate(const std::string& text, int64_t& secondsSinceEpoch) {
    if (text.size() > 64) return false;
    char wday[16], mon[8], tail[8];
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
    const char* s = text.c_str();
    // IMF-fixdate
    if (std::sscanf(s, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon,
                    &year, &hh, &mm, &ss, tail, &used) == 8 &&
        used == static_cast<int>(text.size()) && std::strcmp(tail, "GMT") == 0)
        return Assemble(year, MonthIndex(mon), day, hh, mm, ss, secondsSinceEpoch);
    // RFC 850: two-digit year, taken as 19xx/20xx by the 50-year rule
    used = 0;
    if (std::sscanf(s, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon,
                    &year, &hh, &mm, &ss, tail, &used) == 8 &&
        used == static_cast<int>(text.size()) && std::strcmp(tail, "GMT") == 0) {
        year += year < 70 ? 2000 : 1900;
        return Assemble(year, MonthIndex(mon), day, hh, mm, ss, secondsSinceEpoch);
    }
    // asctime
    used = 0;
    if (std::sscanf(s, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm,
                    &ss, &year, &used) == 7 &&
        used == static_cast<int>(text.size()))
        return Assemble(year, MonthIndex(mon), day, hh, mm, ss, secondsSinceEpoch);
    return false;
}

}  // namespace vz::detail
