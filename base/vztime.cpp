// Clocks on Linux: the tick clock is CLOCK_MONOTONIC (awake time, never set back), wall time
// is CLOCK_REALTIME, and the zone offset comes from the C library's local-time conversion.
#include "base/vztime.h"

#include <cerrno>
#include <ctime>

extern "C" {

uint64_t vz_gettickcount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int vz_msleep(uint32_t ms) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000u);
    left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // A signal handler must not shorten the wait: sleep on for the time that is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

int64_t vz_time(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int vz_gettimeofday(struct timeval* tv, struct timezone* tz) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv != nullptr) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz != nullptr) {
        time_t now = ts.tv_sec;
        struct tm local;
        if (localtime_r(&now, &local) != nullptr) {
            tz->tz_minuteswest = static_cast<int>(-local.tm_gmtoff / 60);
            tz->tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
        } else {
            tz->tz_minuteswest = 0;
            tz->tz_dsttime = 0;
        }
    }
    return 0;
}

int vz_gettimeofday4unix(struct timeval* tv, struct timezone* tz) {
    return vz_gettimeofday(tv, tz);
}

int vz_gettimeoffsetutc(void) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

}  // extern "C"
