// Clocks, zone offsets and the process-wide random generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/vzrand.h"
#include "base/vztime.h"

namespace {

// Sets TZ for one scope and restores the previous zone afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = getenv("TZ");
        // Unset and empty are kept apart here, so the destructor can remove TZ again instead of
        // leaving it set to an empty string.
        m_had = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (m_had) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

}  // namespace

TEST(TickClock, NeverDecreasesAndCoversSleeps) {
    uint64_t prev = vz_gettickcount();
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = vz_gettickcount();
        ASSERT_GE(now, prev);
        prev = now;
    }
    uint64_t start = vz_gettickcount();
    EXPECT_EQ(vz_msleep(30), 0);
    EXPECT_GE(vz_gettickcount() - start, 30u);
    EXPECT_EQ(vz_msleep(0), 0);
}

TEST(WallClock, TimeAndTimeOfDayAgree) {
    struct timeval tv;
    // Read before the call under test, so it is a lower bound for tv_sec.
    int64_t before = static_cast<int64_t>(time(nullptr));
    ASSERT_EQ(vz_gettimeofday(&tv, nullptr), 0);
    int64_t now = vz_time();
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_LE(tv.tv_sec, now);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(vz_gettimeofday(nullptr, nullptr), 0);
    EXPECT_EQ(vz_gettimeofday4unix(&tv, nullptr), 0);
}

// Zones given as POSIX rules, so no zone database is needed. The last one keeps daylight
// time in force all year.
TEST(WallClock, ZoneOffsets) {
    // POSIX counts offsets positive to the west: "IST-5:30" lies 330 minutes east, giving
    // minutes_west -330 and offset_east 330. In the last zone, standard time is 180 minutes west
    // and daylight time defaults to one hour ahead, hence 120 and -120.
    struct Case {
        const char* tz;
        int minutes_west;
        int dst;
        int offset_east;
    } cases[] = {
        {"UTC0", 0, 0, 0},
        {"CST-8", -480, 0, 480},
        {"EST5", 300, 0, -300},
        {"IST-5:30", -330, 0, 330},
        {"AAA3BBB,J1/0,J365/24", 120, 1, -120},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.tz);
        struct timeval tv;
        struct timezone tz;
        // A nonzero fill keeps a field the call never wrote from passing as an expected 0.
        memset(&tz, 0x55, sizeof tz);
        ASSERT_EQ(vz_gettimeofday(&tv, &tz), 0);
        EXPECT_EQ(tz.tz_minuteswest, c.minutes_west) << c.tz;
        EXPECT_EQ(tz.tz_dsttime, c.dst) << c.tz;
        EXPECT_EQ(vz_gettimeoffsetutc(), c.offset_east) << c.tz;
    }
}

TEST(Random, FollowsTheGeneratorStep) {
    // Advances the caller's state modulo 2^32 and returns its bits 16 to 30. From seed 0 the state
    // becomes 2531011 and the result is 38.
    auto step = [](uint32_t& s) {
        s = s * 214013u + 2531011u;
        return static_cast<int>((s >> 16) & 0x7FFF);
    };
    for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 123456789u}) {
        vz::detail::rand_seed(seed);
        uint32_t expect = seed;
        for (int i = 0; i < 8; ++i) ASSERT_EQ(vz_rand(), step(expect)) << "seed " << seed;
        // The expected state carries on from the loop above, so the buffer must hold outputs 9 to
        // 12 of the same sequence, one per 4-byte word in native byte order.
        unsigned char* buf = vz_rand16();
        ASSERT_NE(buf, nullptr);
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            memcpy(&v, buf + 4 * i, 4);
            EXPECT_EQ(v, static_cast<uint32_t>(step(expect)));
        }
        free(buf);
    }
}

TEST(Random, StaysInRange) {
    bool seen_high = false;
    for (int i = 0; i < 100000; ++i) {
        int v = vz_rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        // Values above 16383 need bit 14, so a generator yielding only 14 bits would fail.
        seen_high |= v > 16383;
    }
    EXPECT_TRUE(seen_high);
}
