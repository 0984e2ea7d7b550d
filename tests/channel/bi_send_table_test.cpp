// The send table of the BI channels, driven with a made-up clock.
#include "channel/detail/bi_send_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using vz::detail::BISendTable;

namespace {

unsigned char* Data(unsigned n) { return static_cast<unsigned char*>(calloc(n, 1)); }

TEST(BISendTable, BudgetIntervalAndTimeOut) {
    BISendTable t("test");
    const unsigned c = t.Add(Data(4), 4, 3, 2000, true);
    std::vector<uint64_t> sent_at;
    auto send = [&](uint64_t now) {
        return t.Pass(now, [&](const unsigned char*, unsigned) {
            sent_at.push_back(now);
            return true;
        });
    };
    // Passes every 500 ms of the made-up clock, from 1000.
    std::vector<unsigned> timed_out;
    uint64_t timed_out_at = 0;
    for (uint64_t now = 1000; now <= 10000 && timed_out.empty(); now += 500) {
        auto r = send(now);
        if (!r.timed_out.empty()) {
            timed_out = r.timed_out;
            timed_out_at = now;
        } else {
            EXPECT_NE(r.next_due, 0u);
        }
    }
    EXPECT_EQ(sent_at, (std::vector<uint64_t>{1000, 3000, 5000}));
    EXPECT_EQ(timed_out, std::vector<unsigned>{c});
    EXPECT_EQ(timed_out_at, 7000u);
    EXPECT_TRUE(t.Empty());
}

TEST(BISendTable, RefusedSendUsesATryAndStopsTheWalk) {
    BISendTable t("test");
    const unsigned a = t.Add(Data(1), 1, 2, 100, false);
    t.Add(Data(1), 1, 2, 100, false);
    int calls = 0;
    auto r = t.Pass(50, [&](const unsigned char*, unsigned) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.next_due, 50u);  // the second record is due still
    // The refused record used a try: one left, due at 150.
    calls = 0;
    r = t.Pass(60, [&](const unsigned char*, unsigned) { return ++calls, true; });
    EXPECT_EQ(calls, 1);  // only the second one is due
    EXPECT_EQ(r.next_due, 150u);
    EXPECT_TRUE(t.Cancel(a));
}

TEST(BISendTable, CookiesSkipZeroAndLiveOnesAfterAWrap) {
    BISendTable t("test");
    t.SetCookieCounter(0xFFFFFFFE);
    EXPECT_EQ(t.Add(Data(1), 1, 1, 1, false), 0xFFFFFFFFu);
    EXPECT_EQ(t.Add(Data(1), 1, 1, 1, false), 1u);  // 0 is skipped
    EXPECT_EQ(t.Add(Data(1), 1, 1, 1, false), 2u);
    t.SetCookieCounter(0);
    EXPECT_EQ(t.Add(Data(1), 1, 1, 1, false), 3u);  // 1 and 2 are still queued
    EXPECT_EQ(t.Size(), 4u);
    EXPECT_EQ(t.Clear(), std::vector<unsigned>{});
}

TEST(BISendTable, ClearReportsNotifyRecordsInCookieOrder) {
    BISendTable t("test");
    const unsigned a = t.Add(Data(1), 1, 1, 1, true);
    t.Add(Data(1), 1, 1, 1, false);
    const unsigned c = t.Add(Data(1), 1, 1, 1, true);
    EXPECT_EQ(t.Clear(), (std::vector<unsigned>{a, c}));
    EXPECT_FALSE(t.Cancel(a));
}

}  // namespace
