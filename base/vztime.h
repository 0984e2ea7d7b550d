// The library's clocks. vz_gettickcount is the one clock for every interval, deadline and
// time-out: milliseconds of CLOCK_MONOTONIC, which does not jump when the wall clock is set
// and does not advance while the machine is suspended (a connection or timer deadline that
// spans a suspend is measured in awake time, as with the original performance counter).
// Wall-clock seconds (vz_time) are for log lines and HTTP dates only.
//
// Thread rule: every function is safe from any thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "exports/vzkit_export.h"

extern "C" {

// Milliseconds of the monotonic tick clock; never decreases.
VZ_API uint64_t vz_gettickcount(void);

// Blocks the calling thread for ms milliseconds (resumes after signals); returns 0.
VZ_API int vz_msleep(uint32_t ms);

// Seconds since 1970-01-01 UTC.
VZ_API int64_t vz_time(void);

// Fills tv (seconds and microseconds since 1970) and tz (tz_minuteswest: minutes west of UTC,
// daylight saving included while in force; tz_dsttime: 1 while daylight time is in force),
// each when not null. Returns 0.
VZ_API int vz_gettimeofday(struct timeval* tv, struct timezone* tz);
VZ_API int vz_gettimeofday4unix(struct timeval* tv, struct timezone* tz);

// The local offset from UTC in minutes, east positive, daylight saving included.
VZ_API int vz_gettimeoffsetutc(void);

}  // extern "C"
