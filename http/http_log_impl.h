// The HTTP client's log macros: HTTP_LOG(LEVEL, format, ...) emits one line tagged "Http"
// (the client engine, its connectors), HTTPOS_LOG one tagged "Httpos" (the client over a
// caller's connection), through vzsyslog with a named level (IMPORTANT, ERROR, WARNING,
// NOTICE, DEBUG) and the caller's source line; a bare number does not compile. Never pass
// outside text as the format.
#pragma once

#include "base/syslog.h"

#define HTTP_LOG(LEVEL, ...) vzsyslog(VZ_LOG_##LEVEL, "Http", __LINE__, __VA_ARGS__)
#define HTTPOS_LOG(LEVEL, ...) vzsyslog(VZ_LOG_##LEVEL, "Httpos", __LINE__, __VA_ARGS__)
