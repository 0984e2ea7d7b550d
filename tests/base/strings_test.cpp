// vz::strutf8, vz::strutf16 and vz::stream: the growth rule, positions, search, comparison,
// case mapping, trimming, formatting and the stream's bit and buffer hand-over operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/strutf8.h"

using vz::stream;
using vz::strutf16;
using vz::strutf8;

namespace {

std::string bytes(const strutf8& s) { return std::string(s.c_str(), s.size()); }

template <class V>
void expect_terminated(const V& v) {
    if (v.data()) {
        EXPECT_EQ(v.data()[v.size()], 0) << "element at index size must be 0";
    } else {
        EXPECT_EQ(v.size(), 0u);
        EXPECT_EQ(v.capacity(), 0u);
    }
}

}  // namespace

// ---- growth rule ----------------------------------------------------------------------------

struct CapacityStep {
    enum Op { kAssign, kAppend, kResize, kClear } op;
    uint32_t n;
    uint32_t size;
    uint32_t capacity;
};

// One sequence of operations applied to each of the three types.
const CapacityStep kCapacitySteps[] = {
    {CapacityStep::kAssign, 14, 14, 16},  // r = 15: top bit 8, capacity 16
    {CapacityStep::kAssign, 15, 15, 16},  // 15 < 16 and not below half: kept
    {CapacityStep::kClear, 0, 0, 0},
    {CapacityStep::kAssign, 15, 15, 32},  // r = 16: capacity 32
    {CapacityStep::kAssign, 3, 3, 8},     // 4 < 32 / 2: shrink to rounded(4) = 8
    {CapacityStep::kAssign, 10, 10, 16},  // n >= 8: grow to rounded(11) = 16
    {CapacityStep::kAssign, 10, 10, 16},  // fits, not below half: the buffer is kept
    {CapacityStep::kAssign, 7, 7, 16},    // 8 < 8 is false: kept
    {CapacityStep::kAssign, 6, 6, 8},     // 7 < 8: shrink to rounded(7) = 8
    {CapacityStep::kAppend, 1, 7, 8},     // new size 7 < 8: no growth
    {CapacityStep::kAppend, 1, 8, 16},    // new size 8 >= 8: grow to rounded(9) = 16
    {CapacityStep::kAppend, 100, 108, 128},
    {CapacityStep::kAppend, 1, 109, 128},  // appends never shrink
    {CapacityStep::kResize, 20, 20, 32},   // 21 < 64: shrink to rounded(21) = 32
    {CapacityStep::kResize, 40, 40, 64},
    {CapacityStep::kResize, 0, 0, 0},  // empty: no buffer
    {CapacityStep::kAppend, 1, 1, 4},  // r = 2: capacity 4
};

template <class V, class T>
void run_capacity_steps() {
    V v;
    T src[200];
    for (size_t i = 0; i < 200; ++i) src[i] = static_cast<T>('a' + i % 26);
    int row = 0;
    for (const CapacityStep& s : kCapacitySteps) {
        SCOPED_TRACE(row++);
        switch (s.op) {
            case CapacityStep::kAssign:
                v.assign(src, s.n);
                break;
            case CapacityStep::kAppend:
                v.append(src, s.n);
                break;
            case CapacityStep::kResize:
                EXPECT_EQ(v.resize(s.n), s.size);
                break;
            case CapacityStep::kClear:
                v.clear();
                break;
        }
        EXPECT_EQ(v.size(), s.size);
        EXPECT_EQ(v.capacity(), s.capacity);
        expect_terminated(v);
    }
}

TEST(StrCapacity, SameRuleForAllThreeTypes) {
    run_capacity_steps<strutf8, char>();
    run_capacity_steps<strutf16, char16_t>();
    run_capacity_steps<stream, unsigned char>();
}

TEST(StrCapacity, EmptyValuesHaveNoBuffer) {
    strutf8 s("abc");
    s.clear();
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_STREQ(s.c_str(), "");  // never null
    s = "x";
    s.assign("abc", 0);
    EXPECT_EQ(s.data(), nullptr);
    s = "x";
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.data(), nullptr);

    stream st("abc");
    st.clear();
    EXPECT_EQ(st.tos8(), nullptr);
    strutf16 u(u"ab");
    u.assign(nullptr, 5);
    EXPECT_EQ(u.c_str(), nullptr);
}

TEST(StrCapacity, ResizeZeroFillsAndReserveGrowsOnly) {
    strutf8 s("ab");
    EXPECT_EQ(s.resize(5), 5u);
    EXPECT_EQ(std::memcmp(s.data(), "ab\0\0\0", 6), 0);
    EXPECT_EQ(s.reserve(100), 128u);
    EXPECT_EQ(bytes(s), std::string("ab\0\0\0", 5));
    EXPECT_EQ(s.reserve(10), 128u);  // already big enough: unchanged
    strutf8 e;
    EXPECT_EQ(e.reserve(3), 8u);
    EXPECT_STREQ(e.c_str(), "");
}

// Sizes past the limit are refused before any arithmetic can wrap; the value stays as it was.
TEST(StrCapacity, OversizedRequestsAreRefusedAndLeaveTheValue) {
    strutf8 s("abc");
    EXPECT_EQ(s.resize(0xFFFFFFFFu), 3u);
    EXPECT_EQ(s.resize(vz::kStrMaxBytes + 1), 3u);
    EXPECT_EQ(s.reserve(0xFFFFFFFFu), 0u);
    // The source is never read: the size check comes first.
    s.append("xy", 0xFFFFFFFFu);
    EXPECT_EQ(bytes(s), "abc");
    EXPECT_EQ(s.capacity(), 8u);

    strutf16 u(u"abc");
    EXPECT_EQ(u.resize(vz::kStrMaxUnits + 1), 3u);
    u.append(u"x", 0xFFFFFFFFu);
    EXPECT_EQ(u.size(), 3u);

    stream st(u"ab", 0x80000000u);  // 2^32 bytes: refused
    EXPECT_EQ(st.size(), 0u);
    stream b("abc");
    b.append("x", 0xFFFFFFFEu);
    EXPECT_EQ(b.size(), 3u);
}

// A source inside the value itself must survive the reallocation.
TEST(StrCapacity, SourceInsideOwnBuffer) {
    strutf8 s("0123456789abcdefghijklmnopqrstuvwxyz");
    s.assign(s.data() + 30, 3);  // shrinks the buffer
    EXPECT_EQ(bytes(s), "uvw");
    s.append(s);
    s.append(s.c_str());
    EXPECT_EQ(bytes(s), "uvwuvwuvwuvw");
    s.replace(0, 3, s.c_str() + 6);
    EXPECT_EQ(bytes(s), "uvwuvwuvwuvwuvw");
    s.append(s, 3, 3);
    EXPECT_EQ(bytes(s), "uvwuvwuvwuvwuvwuvw");
}

// ---- positions ------------------------------------------------------------------------------

TEST(StrPositions, RangesThatWrapAreOutside) {
    const strutf8 s("hello");
    EXPECT_EQ(bytes(s.substr(2)), "llo");
    EXPECT_EQ(bytes(s.substr(2, vz::kStrNpos)), "llo");
    EXPECT_EQ(bytes(s.substr(5)), "");
    EXPECT_EQ(bytes(s.substr(1, 3)), "ell");
    EXPECT_EQ(bytes(s.substr(3, 0xFFFFFFFEu)), "");  // pos + len wraps to 1
    EXPECT_EQ(bytes(s.substr(6, 0)), "");
    EXPECT_EQ(bytes(s.substr(2, 4)), "");

    EXPECT_EQ(s.compare(1, 0xFFFFFFFFu, "x"), -1);
    EXPECT_EQ(s.compare(6, 0, ""), -1);
    EXPECT_EQ(s.compare(1, 3, "ell"), 0);
    EXPECT_EQ(s.compare(1, 3, "ella"), -1);
    EXPECT_EQ(s.compare(1, 3, "el"), 1);
    EXPECT_EQ(s.compare(1, 3, "elm"), -1);

    strutf8 t("ab");
    t.append(s, 1, 0xFFFFFFFFu);
    t.append(s, 6, 0);
    EXPECT_EQ(bytes(t), "ab");
    t.append(s, 1, 2);
    EXPECT_EQ(bytes(t), "abel");

    strutf8 r("hello");
    r.replace(1, 0xFFFFFFFFu, "x");
    r.replace(6, 0, "x");
    r.replace(0, 1, nullptr);
    EXPECT_EQ(bytes(r), "hello");
}

TEST(StrPositions, Replace) {
    struct Case {
        uint32_t pos, count;
        const char* src;
        const char* want;
    } cases[] = {
        {0, 1, "J", "Jello"},
        {1, 3, "", "ho"},
        {5, 0, " world", "hello world"},
        {0, 5, "", ""},
        {2, 2, "LLLLLLLLLLLLLLLLLLLL", "heLLLLLLLLLLLLLLLLLLLLo"},
        {0, 0, ">", ">hello"},
    };
    for (const Case& c : cases) {
        strutf8 s("hello");
        s.replace(c.pos, c.count, c.src);
        EXPECT_EQ(bytes(s), c.want) << c.pos << "," << c.count;
        expect_terminated(s);
    }
    stream st("hello");
    st.replace(1, 3, "EL\0L", 4);
    EXPECT_EQ(st.size(), 6u);
    EXPECT_EQ(std::memcmp(st.data(), "hEL\0Lo", 7), 0);
    st.replace(4, 0xFFFFFFFDu, "x", 1);
    EXPECT_EQ(st.size(), 6u);
}

// ---- search ---------------------------------------------------------------------------------

TEST(StrFind, KmpForward) {
    const std::string long_pat(60, 'a');
    const std::string long_text = std::string(70, 'a').replace(30, 1, "b") + "b";
    const std::string long_pat_x = long_pat + "x";
    struct Case {
        std::string text;
        const char* pat;
        uint32_t start;
        bool ic;
        int32_t want;
    } cases[] = {
        {"xABCx", "abc", 0, true, 1},
        {"xABCx", "abc", 0, false, -1},
        {"xabcx", "ABC", 0, true, 1},
        {"abcabc", "abc", 1, false, 3},
        {"abcabc", "abc", 6, false, -1},  // start == size
        {"abcabc", "abc", 4, false, -1},  // pattern longer than the rest
        {"abc", "", 0, false, -1},
        {"abc", nullptr, 0, false, -1},
        {"aabaabaaab", "aabaaab", 0, false, 3},  // needs the failure table to back off
        {"abababca", "ababca", 0, false, 2},
        {std::string("a\0bc", 4), "bc", 0, false, 2},  // the text may hold zeros
        {long_text, long_pat.c_str(), 0, false, -1},
        {std::string(100, 'a') + "x", long_pat_x.c_str(), 0, false, 40},
        {"[{}]", "{", 0, true, 1},  // only letters fold
    };
    for (const Case& c : cases) {
        const strutf8 s(c.text.data(), static_cast<uint32_t>(c.text.size()));
        EXPECT_EQ(s.find(c.pat, c.start, c.ic), c.want)
            << c.text << " / " << (c.pat ? c.pat : "null");
    }
    EXPECT_EQ(strutf8().find("a"), -1);
}

TEST(StrFind, Reverse) {
    struct Case {
        const char* text;
        const char* pat;
        uint32_t skip;
        bool ic;
        int32_t want;
    } cases[] = {
        {"abcabc", "abc", 0, false, 3}, {"abcabc", "abc", 1, false, 0},
        {"abcabc", "ABC", 0, true, 3},  {"abcabc", "abc", 4, false, -1},
        {"ab", "abc", 0, false, -1},    {"abc", "abc", 0xFFFFFFFFu, false, -1},
        {"abc", "", 0, false, -1},      {"abc", nullptr, 0, false, -1},
        {"xyz", "q", 0, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strutf8(c.text).reversefind(c.pat, c.skip, c.ic), c.want) << c.text;
    }
}

TEST(StrFind, Utf16) {
    const strutf16 u(u"abcabc");
    EXPECT_EQ(u.find(u"bc"), 1);
    EXPECT_EQ(u.find(u"bc", 2), 4);
    EXPECT_EQ(u.find(u"bc", 5), -1);
    EXPECT_EQ(u.find(u"bc", 0xFFFFFFFFu), -1);
    EXPECT_EQ(u.find(u""), -1);
    EXPECT_EQ(u.find(nullptr), -1);
}

// ---- comparison -----------------------------------------------------------------------------

TEST(StrCompare, Utf8Orders) {
    const strutf8 empty;
    const strutf8 a("a");
    const strutf8 hi("\xE4");  // unsigned byte order: above any ASCII
    EXPECT_TRUE(a < hi);
    EXPECT_TRUE(empty < a);
    EXPECT_FALSE(empty < empty);
    EXPECT_EQ(a.compare("b"), -1);
    EXPECT_EQ(a.compare("a"), 0);
    EXPECT_EQ(a.compare(nullptr), 1);
    EXPECT_EQ(empty.compare(nullptr), 0);
    EXPECT_TRUE(strutf8("ab") <= "ab");
    EXPECT_TRUE(strutf8("b") > "ab");

    // == compares sizes and every byte; equals/startswith/endswith refuse empty operands.
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(empty == static_cast<const char*>(nullptr));
    EXPECT_EQ(empty.equals(""), 0);
    EXPECT_EQ(a.equals("a"), 1);
    EXPECT_EQ(a.equals(nullptr), 0);
    const strutf8 z1("a\0b", 3);
    const strutf8 z2("a\0c", 3);
    EXPECT_FALSE(z1 == z2);
    EXPECT_FALSE(z1 < z2 || z2 < z1);  // same key for zero-terminated order
    EXPECT_EQ(strutf8("hello").startswith("he"), 1);
    EXPECT_EQ(strutf8("hello").startswith("hello!"), 0);
    EXPECT_EQ(strutf8("hello").endswith("llo"), 1);
    EXPECT_EQ(strutf8("hello").endswith(""), 0);
    EXPECT_EQ(empty.startswith("a"), 0);
}

TEST(StrCompare, StreamAndUtf16AreStrictWeakOrders) {
    std::set<stream> set;
    set.insert(stream("ab"));
    set.insert(stream("a"));
    set.insert(stream("ab"));
    set.insert(stream());
    set.insert(stream("b"));
    set.insert(stream("a\xFF", 2));
    ASSERT_EQ(set.size(), 5u);
    auto it = set.begin();
    EXPECT_EQ(it++->size(), 0u);
    EXPECT_EQ(*it++, stream("a"));
    EXPECT_EQ(*it++, stream("ab"));
    EXPECT_EQ(*it++, stream("a\xFF", 2));
    EXPECT_EQ(*it++, stream("b"));

    std::set<strutf16> uset{strutf16(u"ab"), strutf16(u"a"), strutf16(), strutf16(u"ab")};
    EXPECT_EQ(uset.size(), 3u);
    EXPECT_TRUE(strutf16(u"a") < strutf16(u"ab"));
    EXPECT_FALSE(strutf16(u"ab") < strutf16(u"a"));
    EXPECT_TRUE(strutf16(u"ab") == strutf16(u"ab"));
    EXPECT_FALSE(strutf16(u"ab") == strutf16(u"ac"));
}

// ---- case mapping and trimming --------------------------------------------------------------

TEST(StrCase, SkipsMultiByteSequences) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"AbC", "abc", "ABC"},
        {"\xF0\x9F\x98\x80"
         "AB",
         "\xF0\x9F\x98\x80"
         "ab",
         "\xF0\x9F\x98\x80"
         "AB"},  // emoji
        {"\xE4\xB8\xAD"
         "Xy",
         "\xE4\xB8\xAD"
         "xy",
         "\xE4\xB8\xAD"
         "XY"},
        {"\xC3\xA9"
         "E",
         "\xC3\xA9"
         "e",
         "\xC3\xA9"
         "E"},
        {"\xC4"
         "AB",
         "\xC4"
         "Ab",
         "\xC4"
         "AB"},                          // GBK double byte with an ASCII trail
        {"ab\xF0", "ab\xF0", "AB\xF0"},  // cut sequence at the end
    };
    for (const Case& c : cases) {
        strutf8 s(c.in);
        EXPECT_EQ(bytes(s.tolower()), c.lower) << c.in;
        strutf8 t(c.in);
        EXPECT_EQ(bytes(t.toupper()), c.upper) << c.in;
    }
    strutf16 u(u"Ab\u00C4\u0130z");
    EXPECT_TRUE(u.tolower() == strutf16(u"ab\u00C4\u0130z"));
    EXPECT_TRUE(u.toupper() == strutf16(u"AB\u00C4\u0130Z"));
}

TEST(StrTrim, BlanksAndEmptyResult) {
    struct Case {
        const char* in;
        bool end, start;
        const char* want;
    } cases[] = {
        {" \t a b \r\n", true, true, "a b"},
        {" \t a b \r\n", true, false, " \t a b"},
        {" \t a b \r\n", false, true, "a b \r\n"},
        {"ab", true, true, "ab"},
    };
    for (const Case& c : cases) {
        strutf8 s(c.in);
        EXPECT_EQ(bytes(s.trim(c.end, c.start)), c.want);
        expect_terminated(s);
    }
    strutf8 blanks(" \r\n\t ");
    blanks.trim();
    EXPECT_EQ(blanks.data(), nullptr);
    EXPECT_EQ(bytes(strutf8("  x ").trimleft()), "x ");
    EXPECT_EQ(bytes(strutf8("  x ").trimright()), "  x");

    strutf16 u(u" \tx ");
    EXPECT_TRUE(u.trim() == strutf16(u"\tx"));  // UTF-16 trims U+0020 only
    strutf16 ub(u"   ");
    ub.trim();
    EXPECT_EQ(ub.c_str(), nullptr);
}

// ---- formatting -----------------------------------------------------------------------------

TEST(StrFormat, GrowsShrinksAndGivesUp) {
    strutf8 s;
    s.format("%d-%s", 42, "x");
    EXPECT_EQ(bytes(s), "42-x");
    EXPECT_EQ(s.capacity(), 8u);

    const std::string big(5000, 'q');
    s.format("<%s>", big.c_str());  // doubles the trial buffer until it fits
    EXPECT_EQ(bytes(s), "<" + big + ">");
    expect_terminated(s);

    // The arguments may point into the value being formatted.
    s = "abc";
    s.format("%s!%s", s.c_str(), s.c_str());
    EXPECT_EQ(bytes(s), "abc!abc");
    strutf8 longself(std::string(3000, 'z').c_str());
    longself.format("%s%s", longself.c_str(), longself.c_str());
    EXPECT_EQ(bytes(longself), std::string(6000, 'z'));

    s.format("%s", "");
    EXPECT_EQ(s.data(), nullptr);

    const std::string huge(524288, 'h');  // the output needs 524288 bytes: over the limit
    s = "keep";
    s.format("%s", huge.c_str());
    EXPECT_EQ(s.data(), nullptr);
    s.format("%s", huge.c_str() + 1);  // 524287 bytes still fit
    EXPECT_EQ(s.size(), 524287u);
}

// ---- stream ---------------------------------------------------------------------------------

TEST(Stream, Bits) {
    stream s;
    EXPECT_FALSE(s.bits(0));
    s.bitset(0, true);
    s.bitset(9, true);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 0x80);
    EXPECT_EQ(s[1], 0x40);
    EXPECT_TRUE(s.bits(9));
    EXPECT_FALSE(s.bits(8));
    EXPECT_FALSE(s.bits(16));
    s.bitset(40, false);  // grows with zero bytes even when clearing
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s[5], 0);
    s.bitset(0, false);
    EXPECT_EQ(s[0], 0);

    // Merging a shorter stream ORs only the other's bytes.
    stream a("\x01\x02\x03\x04", 4);
    const stream shorter("\xF0", 1);
    a.bitsmerge(shorter);
    EXPECT_EQ(a, stream("\xF1\x02\x03\x04", 4));
    stream b("\x01", 1);
    b.bitsmerge(stream("\x10\x20\x30", 3));
    EXPECT_EQ(b, stream("\x11\x20\x30", 3));
    stream c("\xFF\x0F\xAA", 3);
    c.bitsand(stream("\x0F\xFF", 2));
    EXPECT_EQ(c, stream("\x0F\x0F\xAA", 3));
}

TEST(Stream, AttachDetach) {
    // A block of exactly n bytes: the terminator needs one more, which attach provides.
    auto* p = static_cast<unsigned char*>(std::malloc(5));
    std::memcpy(p, "hello", 5);
    stream s("old");
    s.attach(p, 5);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.capacity(), 5u);
    EXPECT_STREQ(s.tos8(), "hello");
    s.append("!", 1);
    EXPECT_STREQ(s.tos8(), "hello!");
    unsigned char* d = s.detach();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.tos8(), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(d), "hello!");
    std::free(d);
    s.attach(nullptr, 3);
    EXPECT_EQ(s.size(), 0u);
    s.attach(static_cast<unsigned char*>(std::malloc(4)), 0);
    EXPECT_EQ(s.tos8(), nullptr);
}

TEST(Stream, ConstructionAndAssignment) {
    const stream w(u"ab");
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(std::memcmp(w.data(), "a\0b\0", 4), 0);
    stream s;
    s = strutf16(u"xyz");
    EXPECT_EQ(s.size(), 6u);
    s = strutf8("a\0b", 3);
    EXPECT_EQ(s.size(), 3u);
    s = "text";
    EXPECT_STREQ(s.tos8(), "text");
    s += stream("++");
    EXPECT_STREQ(s.tos8(), "text++");
    const unsigned char raw[] = {0, 1, 2};
    EXPECT_EQ(stream(raw, 3).size(), 3u);
}

TEST(StrValues, CopyMoveAndConcatenate) {
    strutf8 a("abc");
    strutf8 b(a);
    strutf8 c(std::move(a));
    EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(bytes(b + c), "abcabc");
    EXPECT_EQ(bytes("<" + b + ">"), "<abc>");
    b += "d";
    b.append('e');
    EXPECT_EQ(bytes(b), "abcde");
    EXPECT_EQ(bytes(strutf8("abcdef", 3)), "abc");
    EXPECT_EQ(bytes(strutf8("abc", 0)), "abc");
    strutf8 self("me");
    strutf8& alias = self;
    self = alias;
    EXPECT_EQ(bytes(self), "me");
}
