// The loader/ module's log macro: LOADER_LOG(LEVEL, tag, format, ...) emits one line through
// vzsyslog with a named level (IMPORTANT, ERROR, WARNING, NOTICE, DEBUG) and the caller's source
// line; a bare number does not compile. Never pass outside text as the format.
#pragma once

#include "base/syslog.h"

#define LOADER_LOG(LEVEL, tag, ...) vzsyslog(VZ_LOG_##LEVEL, (tag), __LINE__, __VA_ARGS__)
