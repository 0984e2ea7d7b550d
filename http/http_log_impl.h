// The http/ module's log macro: HTTP_LOG(LEVEL, tag, format, ...) emits one line through
// vzsyslog with a named level (IMPORTANT, ERROR, WARNING, NOTICE, DEBUG) and the caller's source
// line; a bare number does not compile. Never pass outside text as the format.
#pragma once

#include "base/syslog.h"

#define HTTP_LOG(LEVEL, tag, ...) vzsyslog(VZ_LOG_##LEVEL, (tag), __LINE__, __VA_ARGS__)

namespace vz::logtag {
inline constexpr const char http[] = "Http";            // the client and its connections
inline constexpr const char http_outside[] = "Httpos";  // a client over a caller's connection
}  // namespace vz::logtag
