// The library's log. vzkit never writes log files: every module formats its diagnostic lines
// through vzsyslog, and the finished line goes to one output hook that the client installs.
// Without a hook nothing is formatted and the variadic arguments are never read, so a log
// call costs one atomic load when the client does not collect lines.
//
// Line layout (no blanks between bracketed fields, no line end added):
//   [local time][second time][tick ms][level tag][thread name:thread id][module:line]: message
// "[second time]" appears only when a regular-time hook is installed. Times use
// "[%Y-%m-%d %H:%M:%S]"; the tick is vz_gettickcount() in decimal. The text part of a line is
// at most 10240 bytes; a longer message is cut and "..." is appended (see syslog.cpp).
//
// Thread rule: every function may be called from any thread. The level and the hooks are
// process-wide atomics meant to be set once at start-up; the hook is called concurrently
// from any thread that logs and must be safe for that.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "exports/vzkit_export.h"

// Levels: a line is passed on when its level is at most the current level (default 4).
enum {
    VZ_LOG_IMPORTANT = 0,
    VZ_LOG_ERROR = 1,
    VZ_LOG_WARNING = 2,
    VZ_LOG_NOTICE = 3,
    VZ_LOG_DEBUG = 4,
};

// Size of the text part of a line; the ellipsis and the terminator come on top.
#define VZ_LOG_LINE_MAX 10240

// Receives each finished line. text is the whole zero-terminated line (no line end);
// header_length is the number of bytes before the formatted message.
typedef void (*vzsyslog_hook_fn)(int level, const char* module, int line, const char* text,
                                 int header_length);

// Supplies a second, client-defined clock (seconds since 1970) printed after the local time.
typedef uint32_t (*vzsysregulartime_fn)(void);

extern "C" {

// Formats and emits one line when a hook is installed and level <= the current level.
// module is a short tag of the emitting module, line a source line. Never pass outside text
// as the format: vzsyslog(VZ_LOG_ERROR, "task", __LINE__, "%s", text).
VZ_API void vzsyslog(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// va_list form of vzsyslog; args is consumed only when the line is emitted.
VZ_API void syslogv(int level, const char* module, int line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Sets the highest level that is passed on; returns 0.
VZ_API int syslog_setlevel(int level);

// Installs the output hook once. Returns 0; when a hook is already installed it is kept,
// errno is set to 17 (EEXIST) and 17 is returned. A null hook gives 22 (EINVAL).
VZ_API int syslog_hook(vzsyslog_hook_fn fn);

// Installs the regular-time hook once, with the same results as syslog_hook.
VZ_API int sysregulartime_hook(vzsysregulartime_fn fn);

// Kept for callers that stop the log at shutdown; there is nothing to stop.
VZ_API void StopLog(void);

}  // extern "C"

// Module tags of the foundation and runtime modules (the text is part of each line).
namespace vz::logtag {
inline constexpr const char event[] = "event";              // events
inline constexpr const char lock[] = "lock";                // locks
inline constexpr const char thread[] = "thread";            // threads and thread keys
inline constexpr const char fevent[] = "fevent";            // file-event pump
inline constexpr const char vzfile[] = "vzfile";            // files and directories
inline constexpr const char task[] = "task";                // task threads
inline constexpr const char timer[] = "Timer";              // timers
inline constexpr const char threadmodel[] = "threadmodel";  // thread model
inline constexpr const char unnamed[] = "unnamed";          // socket creation inside the pump
inline constexpr const char bool_array[] = "bool_array";    // packed bit array
}  // namespace vz::logtag

namespace vz::detail {
// True when a line of this level would be emitted (a hook is installed and the level passes).
// Lets a caller skip costly argument preparation, e.g. a UTF-16 to UTF-8 conversion.
bool syslog_enabled(int level) noexcept;
}  // namespace vz::detail
