// vzstl::map (red-black tree) against std::map, and bool_array bit order, ranges and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "base/bool_array.h"
#include "base/vzstl_map.h"

using U32Map = vzstl::map<uint32_t, uint32_t>;

namespace {

// Collects the keys in iteration order, so one comparison with an expected list checks order,
// content and duplicates together.
std::vector<uint32_t> keys_of(const U32Map& m) {
    std::vector<uint32_t> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    return keys;
}

}  // namespace

TEST(VzstlMap, InsertSetAndOrder) {
    U32Map m;
    EXPECT_TRUE(m.empty());
    // The two-argument insert returns just a bool, while the pair form below returns an iterator
    // and a bool as std::map does.
    EXPECT_TRUE(m.insert(5, 50));
    EXPECT_TRUE(m.insert(1, 10));
    auto r = m.insert({3, 30});
    EXPECT_TRUE(r.second);
    EXPECT_EQ(r.first->first, 3u);
    EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{1, 3, 5}));

    // insert keeps an existing value, set replaces it, [] inserts 0.
    r = m.insert({3, 99});
    EXPECT_FALSE(r.second);
    EXPECT_EQ(r.first->second, 30u);
    EXPECT_FALSE(m.insert(3, 99));
    EXPECT_EQ(m.find(3)->second, 30u);
    m.set(3, 33);
    m.set(7, 70);
    EXPECT_EQ(m.find(3)->second, 33u);
    EXPECT_EQ(m[9], 0u);
    m[9] = 90;
    EXPECT_EQ(m.find(9)->second, 90u);
    // Keys 1, 3, 5, 7 and 9: the refused inserts and the overwrites added nothing.
    EXPECT_EQ(m.size(), 5u);

    // Keys compare as unsigned numbers.
    m.insert(0xFFFFFFFFu, 1);
    m.insert(0x80000000u, 2);
    // Compared as signed numbers, the two large keys would be negative and come first.
    EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{1, 3, 5, 7, 9, 0x80000000u, 0xFFFFFFFFu}));
    EXPECT_EQ((--m.end())->first, 0xFFFFFFFFu);
}

TEST(VzstlMap, FindBoundsAndErase) {
    U32Map m;
    for (uint32_t k : {10u, 20u, 30u}) m.insert(k, k * 2);
    EXPECT_EQ(m.find(15), m.end());
    EXPECT_EQ(m.lower_bound(20)->first, 20u);
    EXPECT_EQ(m.upper_bound(20)->first, 30u);
    // With keys 10, 20 and 30, lower_bound gives the first key not below its argument and
    // upper_bound the first above it, so they differ only when the key is present.
    EXPECT_EQ(m.lower_bound(11)->first, 20u);
    EXPECT_EQ(m.lower_bound(31), m.end());
    EXPECT_EQ(m.upper_bound(30), m.end());
    EXPECT_EQ(m.lower_bound(0)->first, 10u);

    EXPECT_TRUE(m.erase(20u));
    EXPECT_FALSE(m.erase(20u));
    // Erasing end() is a refused call here, whereas std::map leaves it undefined.
    EXPECT_FALSE(m.erase(m.end()));
    EXPECT_TRUE(m.erase(m.find(10)));
    EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{30}));
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
}

TEST(VzstlMap, CopiesAreDeep) {
    U32Map a;
    for (uint32_t k = 0; k < 100; ++k) a.insert(k, k);
    U32Map b(a);
    U32Map c;
    c.insert(1000, 1);
    c = a;
    // Changes the source after both copies were made; a shared node would show up in b or c. Key
    // 1000, held by c before the assignment, must be gone too.
    a.set(5, 500);
    a.erase(6u);
    EXPECT_EQ(b.find(5)->second, 5u);
    EXPECT_NE(b.find(6), b.end());
    EXPECT_EQ(c.size(), 100u);
    EXPECT_EQ(c.find(1000), c.end());
    EXPECT_TRUE(b.verify());
    EXPECT_TRUE(c.verify());
    U32Map& alias = c;
    c = alias;  // self-assignment keeps the content
    EXPECT_EQ(c.size(), 100u);
}

// Random inserts, sets and erases mirrored on std::map; the tree must keep its colour rules
// and match element for element.
TEST(VzstlMap, RandomizedAgainstStdMap) {
    // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(12345);
    U32Map m;
    std::map<uint32_t, uint32_t> ref;
    for (int step = 0; step < 20000; ++step) {
        // Only 500 keys over 20000 steps, so inserts often meet a present key and erases often
        // find one.
        uint32_t key = rng() % 500;
        uint32_t value = rng();
        switch (rng() % 4) {
            case 0:
                EXPECT_EQ(m.insert(key, value), ref.insert({key, value}).second);
                break;
            case 1:
                m.set(key, value);
                ref[key] = value;
                break;
            case 2:
                EXPECT_EQ(m.erase(key), ref.erase(key) == 1);
                break;
            case 3: {
                auto it = m.lower_bound(key);
                auto rit = ref.lower_bound(key);
                // Fatal on mismatch, because the code below dereferences both iterators after
                // testing only rit.
                ASSERT_EQ(it == m.end(), rit == ref.end());
                if (rit != ref.end()) {
                    EXPECT_EQ(it->first, rit->first);
                    if (rng() % 2) {
                        // Covers erase by iterator; the key removed is the first one not below
                        // key, which need not be key itself.
                        m.erase(it);
                        ref.erase(rit);
                    }
                }
                break;
            }
        }
        if (step % 500 == 0) {
            ASSERT_TRUE(m.verify()) << "step " << step;
        }
    }
    ASSERT_TRUE(m.verify());
    // Must hold before the walk below, which advances rit without comparing it with ref.end().
    ASSERT_EQ(m.size(), ref.size());
    auto rit = ref.begin();
    for (const auto& kv : m) {
        ASSERT_EQ(kv.first, rit->first);
        ASSERT_EQ(kv.second, rit->second);
        ++rit;
    }
    // Backwards from end() as well.
    auto rrit = ref.rbegin();
    // Steps back before reading, since end() itself has no element.
    for (auto it = m.end(); it != m.begin();) {
        --it;
        ASSERT_EQ(it->first, rrit->first);
        ++rrit;
    }
    // Erase everything in ascending order.
    while (!m.empty()) ASSERT_TRUE(m.erase(m.begin()));
    EXPECT_TRUE(m.verify());
}

TEST(BoolArray, BitOrderIsLsbFirst) {
    bool_array a(16);
    a.initialize(false);
    EXPECT_TRUE(a.set(3));
    // Bit i lives in byte i / 8 under mask 1 << (i % 8): bit 3 gives 0x08 in byte 0, bit 8 gives
    // 0x01 in byte 1, and bit 15 adds 0x80 there, making 0x81.
    EXPECT_EQ(a.data()[0], 0x08);
    EXPECT_TRUE(a.set(8));
    EXPECT_EQ(a.data()[1], 0x01);
    a[15] = true;
    EXPECT_EQ(a.data()[1], 0x81);
    EXPECT_TRUE(a[15]);
    EXPECT_TRUE(a.reset(3));
    EXPECT_EQ(a.data()[0], 0x00);
    EXPECT_EQ(a.count(), 2u);

    const unsigned char bitmap[] = {0x05, 0x80, 0xFF};
    bool_array b(bitmap, 17);  // the ninth... seventeenth bit: bit 0 of byte 2 only
    EXPECT_EQ(b.size(), 17u);
    EXPECT_TRUE(b.at(0));
    EXPECT_FALSE(b.at(1));
    EXPECT_TRUE(b.at(2));
    EXPECT_TRUE(b.at(15));
    EXPECT_TRUE(b.at(16));
    // Bits 0 and 2 from 0x05, bit 15 from 0x80 and bit 16 from 0xFF.
    EXPECT_EQ(b.count(), 4u);  // bits past size() are not kept
    // The 0xAA fill shows that the copy overwrites whole bytes: out[2] ends as 0x01, with the
    // seven bits beyond the seventeenth cleared.
    unsigned char out[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_TRUE(b.copy_to_bitmap(out, 0, 17));
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_TRUE(b.copy_to_bitmap(out, 2, 9));  // bits 2..10: 1,0,0,0,0,0,0,0,0
    // The copied range is shifted down to start at bit 0 of out, so source bit 2 lands as 0x01.
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x00);
}

TEST(BoolArray, CountFindFlip) {
    bool_array a(100);
    a.initialize(false);
    EXPECT_EQ(a.find(true, 0), bool_array::npos);
    EXPECT_EQ(a.find(false, 99), 99u);
    // Bits 63 and 64 sit on either side of a byte and 64-bit word boundary, where a scan by larger
    // units could slip.
    for (size_t i : {5u, 6u, 63u, 64u, 99u}) a.set(i);
    EXPECT_EQ(a.count(), 5u);
    // The end is exclusive: bits 6 and 63 count, bit 64 does not.
    EXPECT_EQ(a.count(6, 64), 2u);
    EXPECT_EQ(a.count(7, 7), 0u);
    EXPECT_EQ(a.find(true, 0), 5u);
    EXPECT_EQ(a.find(true, 7), 63u);
    EXPECT_EQ(a.find(true, 65), 99u);
    // The third argument of find is a length, so 7 + 56 stops before bit 63 and the next call,
    // with 57, reaches it. find_until takes an exclusive end position instead.
    EXPECT_EQ(a.find(true, 7, 56), bool_array::npos);  // looks at bits 7..62
    EXPECT_EQ(a.find(true, 7, 57), 63u);
    EXPECT_EQ(a.find_until(true, 65, 99), bool_array::npos);
    EXPECT_EQ(a.find(false, 5), 7u);
    EXPECT_EQ(a.find(true, 100), bool_array::npos);
    a.flip();
    // The five set bits became the only clear ones, hence 100 - 5, and find(false) now reports
    // their positions.
    EXPECT_EQ(a.count(), 95u);
    EXPECT_EQ(a.find(false, 0), 5u);
    EXPECT_EQ(a.find(false, 65), 99u);
    a.initialize(true);
    EXPECT_EQ(a.count(), 100u);
    EXPECT_EQ(a.find(false, 0), bool_array::npos);  // the unused tail bits never match
}

TEST(BoolArray, MergeAtUnalignedOffsets) {
    bool_array src(20);
    src.initialize(false);
    for (size_t i : {0u, 3u, 9u, 10u, 19u}) src.set(i);
    bool_array ored(40);
    ored.initialize(false);
    // Arguments are source, destination start, source start and bit count. Everything moves up by
    // 10, so bits 3, 9, 10 and 19 land on 13, 19, 20 and 29; source bit 0 lies outside the range.
    ASSERT_TRUE(ored.merge_or(src, 13, 3, 17));  // src bits 3..19 -> 13..29
    std::vector<size_t> set_bits;
    for (size_t i = ored.find(true, 0); i != bool_array::npos; i = ored.find(true, i + 1))
        set_bits.push_back(i);
    EXPECT_EQ(set_bits, (std::vector<size_t>{13, 19, 20, 29}));

    bool_array anded(40);
    anded.initialize(true);
    ASSERT_TRUE(anded.merge_and(src, 13, 3, 17));
    // Of 40 set bits the 17 merged ones are replaced by the source's, of which 4 are set: 27
    // remain.
    EXPECT_EQ(anded.count(), 40u - 17u + 4u);
    EXPECT_FALSE(anded.at(14));
    EXPECT_TRUE(anded.at(13));
    EXPECT_TRUE(anded.at(12));  // outside the merged range
    EXPECT_TRUE(anded.at(30));

    // Merging an array into itself reads the original bits.
    bool_array self(16);
    self.initialize(false);
    self.set(0);
    self.set(1);
    ASSERT_TRUE(self.merge_or(self, 1, 0, 15));
    // Bits 0 and 1 moved up by one add only bit 2. Reading bits already merged would carry the
    // ones on through the array.
    EXPECT_EQ(self.count(), 3u);
}

TEST(BoolArray, BadArgumentsAreRejected) {
    bool_array a(10);
    a.initialize(false);
    bool_array small(4);
    small.initialize(true);
    EXPECT_FALSE(a.set(10));
    EXPECT_FALSE(a.reset(10));
    EXPECT_FALSE(a.at(10));
    EXPECT_FALSE(a.create(0));
    EXPECT_EQ(a.size(), 10u);  // unchanged by the failed create
    // A range reaching past size() gives 0 instead of being cut to fit, and so does a reversed one
    // on the next line.
    EXPECT_EQ(a.count(3, 11), 0u);
    EXPECT_EQ(a.count(5, 4), 0u);
    // Every bit of a is clear, so a search cut to 10 bits would have found bit 0; npos shows the
    // whole range is refused.
    EXPECT_EQ(a.find_until(false, 0, 11), bool_array::npos);
    EXPECT_FALSE(small.merge_or(a, 0, 0, 5));  // destination too small
    EXPECT_FALSE(a.merge_or(small, 0, 2, 3));  // source range leaves small
    // Without a start and count the whole source is merged, and 7 + 4 exceeds 10.
    EXPECT_FALSE(a.merge_or(small, 7));        // 4 bits do not fit from 7
    EXPECT_EQ(small.count(), 4u);
    unsigned char out[2];
    EXPECT_FALSE(a.copy_to_bitmap(out, 8, 3));
    EXPECT_FALSE(a.copy_to_bitmap(nullptr, 0, 1));
    bool_array::reference r = a[10];
    r = true;  // a proxy past the end touches nothing
    // small is all ones, so a partly applied merge, a stray set or the proxy write would show
    // here.
    EXPECT_EQ(a.count(), 0u);
}

TEST(BoolArray, CopySwapAndResize) {
    bool_array a(12);
    a.initialize(false);
    a.set(11);
    bool_array b(a);
    bool_array c;
    c = a;
    // Clears the source bit after both copies, so b and c must own their storage.
    a.reset(11);
    EXPECT_TRUE(b.at(11));
    EXPECT_TRUE(c.at(11));
    bool_array empty;
    EXPECT_EQ(empty.size(), 0u);
    empty.swap(b);
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_EQ(b.size(), 0u);
    ASSERT_TRUE(c.create(1000));
    EXPECT_EQ(c.size(), 1000u);
    // create drops the old content, including bit 11, and starts with all bits clear.
    EXPECT_EQ(c.count(), 0u);
    c.set(999);
    EXPECT_EQ(c.find(true, 0), 999u);
    EXPECT_EQ(bool_array::get_num_bytes_from_bits(0), 0u);
    EXPECT_EQ(bool_array::get_num_bytes_from_bits(1), 1u);
    EXPECT_EQ(bool_array::get_num_bytes_from_bits(16), 2u);
    // Bits round up to whole bytes: 16 fit in 2, the seventeenth needs a third.
    EXPECT_EQ(bool_array::get_num_bytes_from_bits(17), 3u);
    // 0xB7 is 10110111 in binary, with six ones.
    EXPECT_EQ(bool_array::_S_bit_count[0xB7], 6);
    // 0x30 has bits 4 and 5 set, and the expected entry is the lower one.
    EXPECT_EQ(bool_array::_S_bit_ordinal[0x30], 4);
}
