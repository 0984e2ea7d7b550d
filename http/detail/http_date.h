// HTTP dates as the server writes and reads them: it writes the IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT") and reads that form and the two obsolete ones a client may
// still send (RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994").
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vz::detail {

// Seconds since the epoch (UTC) as an IMF-fixdate.
std::string FormatHttpDate(int64_t secondsSinceEpoch);

// Parses any of the three forms; false for anything else (a date that is not a date never
// matches a condition). Weekday names are read but not checked against the date.
bool ParseHttpDate(const std::string& text, int64_t& secondsSinceEpoch);

}  // namespace vz::detail
