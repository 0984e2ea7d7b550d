// The task queues' id table against a reference map under random inserts and erases,
// including runs that wrap around the end of the table and growth and shrinking.
#include "runtime/detail/id_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

TEST(IdTableTest, MatchesAReferenceMap) {
    vz::detail::IdTable<int> table;
    std::unordered_map<uint32_t, int*> ref;
    std::vector<int> values(1 << 16);
    std::mt19937 rng(7);
    // Sequential ids like the task queue, plus clustered keys that collide on purpose.
    uint32_t next = 1;
    for (int round = 0; round < 200000; ++round) {
        int op = rng() % 10;
        bool insert = round < 100000 ? op < 7 : op < 5;  // grows first
        if (insert || ref.empty()) {
            uint32_t id = (rng() % 4 == 0) ? (1 + (rng() % 64) * 64) : next++;
            if (id == 0 || ref.count(id)) continue;
            int* v = &values[id % values.size()];
            table.insert(id, v);
            ref[id] = v;
        } else {
            auto it = ref.begin();
            std::advance(it, rng() % std::min<size_t>(ref.size(), 8));
            ASSERT_TRUE(table.erase(it->first));
            ref.erase(it);
        }
        if (round % 997 == 0) {
            ASSERT_EQ(ref.size(), table.size());
            for (const auto& kv : ref) ASSERT_EQ(kv.second, table.find(kv.first)) << kv.first;
        }
        // Grow large once, then drain, so that shrinking is exercised too.
        if (round == 100000) {
            while (!ref.empty()) {
                ASSERT_TRUE(table.erase(ref.begin()->first));
                ref.erase(ref.begin());
            }
            ASSERT_EQ(0u, table.size());
        }
    }
    EXPECT_FALSE(table.erase(0xFFFFFFF0u));
    EXPECT_EQ(nullptr, table.find(0xFFFFFFF0u));
    table.clear();
    EXPECT_EQ(0u, table.size());
}

}  // namespace
