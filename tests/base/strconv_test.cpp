// Conversions between UTF-16, UTF-8 and GBK in their object and buffer forms, the string
// constructors that use them, and vz_strscpy.
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/strutf8.h"
#include "platform/codepage.h"

using vz::strutf16;
using vz::strutf8;

namespace {

std::string bytes(const strutf8& s) { return std::string(s.c_str(), s.size()); }
// An empty string can have a null c_str(), so a literal stands in for it. Passing the size keeps
// embedded zeros.
std::u16string units(const strutf16& s) {
    return std::u16string(s.c_str() ? s.c_str() : u"", s.size());
}

// Runs both forms of a UTF-16 source conversion and checks they agree.
template <class Obj, class Buf>
std::string from16(const std::u16string& in, Obj obj, Buf buf) {
    // Old content in the output shows that a conversion replaces it and does not append.
    strutf8 out("previous");
    EXPECT_EQ(obj(in.data(), static_cast<uint32_t>(in.size()), out), 1);
    char* raw = nullptr;
    const uint32_t n = buf(in.data(), static_cast<uint32_t>(in.size()), &raw);
    EXPECT_NE(raw, nullptr);
    std::string got = raw ? std::string(raw, n) : std::string();
    if (raw) {
        // The returned length leaves out the terminator, which must still be there.
        EXPECT_EQ(raw[n], 0);
    }
    // The buffer form hands ownership of its block to the caller, who releases it with free.
    std::free(raw);
    EXPECT_EQ(bytes(out), got) << "object and buffer forms differ";
    return got;
}

// The mirror of from16: the input length counts bytes, the result length counts 16-bit units.
template <class Obj, class Buf>
std::u16string to16(const std::string& in, Obj obj, Buf buf) {
    strutf16 out(u"previous");
    EXPECT_EQ(obj(in.data(), static_cast<uint32_t>(in.size()), out), 1);
    char16_t* raw = nullptr;
    const uint32_t n = buf(in.data(), static_cast<uint32_t>(in.size()), &raw);
    EXPECT_NE(raw, nullptr);
    std::u16string got = raw ? std::u16string(raw, n) : std::u16string();
    if (raw) {
        EXPECT_EQ(raw[n], 0);
    }
    std::free(raw);
    EXPECT_EQ(units(out), got) << "object and buffer forms differ";
    return got;
}

// The converter's name is overloaded on its output parameter, so it cannot be deduced as a
// template argument; each lambda picks one overload.
std::string u16to8(const std::u16string& in) {
    return from16(
        in, [](const char16_t* s, uint32_t n, strutf8& o) { return vzutf162utf8(s, n, o); },
        [](const char16_t* s, uint32_t n, char** o) { return vzutf162utf8(s, n, o); });
}
std::string u16togbk(const std::u16string& in) {
    return from16(
        in, [](const char16_t* s, uint32_t n, strutf8& o) { return vzutf162gbk(s, n, o); },
        [](const char16_t* s, uint32_t n, char** o) { return vzutf162gbk(s, n, o); });
}
std::u16string u8to16(const std::string& in) {
    return to16(
        in, [](const char* s, uint32_t n, strutf16& o) { return vzutf82utf16(s, n, o); },
        [](const char* s, uint32_t n, char16_t** o) { return vzutf82utf16(s, n, o); });
}
std::u16string gbkto16(const std::string& in) {
    return to16(
        in, [](const char* s, uint32_t n, strutf16& o) { return vzgbk2utf16(s, n, o); },
        [](const char* s, uint32_t n, char16_t** o) { return vzgbk2utf16(s, n, o); });
}

// Makes mismatches readable. The loop variable must be unsigned: a negative char would be
// sign-extended and print as eight digits. Each byte takes three characters plus the terminator,
// which fills b exactly.
std::string hex(const std::string& s) {
    std::string r;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        r += b;
    }
    return r;
}

}  // namespace

// A valid pair is joined before encoding: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 hex,
// written as F0 9F 98 80. A lone surrogate is encoded by itself in three bytes, so D83D becomes ED
// A0 BD. Some literals are split because a hex escape would otherwise swallow following letters
// such as a or e.
TEST(StrConv, Utf16ToUtf8Bytes) {
    struct Case {
        std::u16string in;
        std::string want;
    } cases[] = {
        {u"A", "A"},
        {std::u16string(u"A\0\xD83D\xDE00", 4), "A\xC0\x80\xF0\x9F\x98\x80"},  // zero as C0 80
        {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF
        {u"a\xD83D", "a\xED\xA0\xBD"},                  // lone high surrogate at the end
        {u"\xD83Dx", "\xED\xA0\xBDx"},                  // high surrogate not followed by a low
        {u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},  // reversed pair: two units
        {u"\u4E2D\u6587abcdefgh\u00E9",
         "\xE4\xB8\xAD\xE6\x96\x87"
         "abcdefgh\xC3\xA9"},
        {std::u16string(u"abcd\0efgh", 9), std::string("abcd\xC0\x80"
                                                       "efgh")},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(u16to8(c.in)), hex(c.want));
}

// Invalid UTF-8 never fails: each maximal invalid subsequence becomes one U+FFFD.
TEST(StrConv, Utf8ToUtf16) {
    // How many replacements appear depends on where a sequence turns invalid. E4 B8 is a proper
    // start that was cut off, so it yields one. In ED A0 BD the second byte is already out of
    // range after ED, so each of the three bytes is replaced separately. As C0 80 is not accepted,
    // a zero written by the UTF-16 to UTF-8 direction does not survive the way back.
    const char16_t R = 0xFFFD;
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"plain ascii text, longer than eight", u"plain ascii text, longer than eight"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xC0\x80", {R, R}},                // overlong zero: not decoded back to U+0000
        {"\xED\xA0\xBD", {R, R, R}},         // an encoded surrogate
        {"\xE0\x80\x80", {R, R, R}},         // overlong
        {"\xF4\x90\x80\x80", {R, R, R, R}},  // above U+10FFFF
        {"\xE4\xB8", {R}},                   // cut at the end
        {"a\xE4\xB8"
         "b",
         {u'a', R, u'b'}},     // cut in the middle
        {"\x80\xBF", {R, R}},  // stray continuation bytes
        {"\xF5\xFF\xFE", {R, R, R}},
        {"abcdefg\xC3\xA9xyzabcdefgh", u"abcdefg\u00E9xyzabcdefgh"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(u8to16(c.in), c.want) << hex(c.in);
}

TEST(StrConv, GbkRoundTrip) {
    // "中文测试 GBK 汉字" in GBK.
    const std::string gbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 GBK \xBA\xBA\xD7\xD6";
    const std::u16string u = u"\u4E2D\u6587\u6D4B\u8BD5 GBK \u6C49\u5B57";
    EXPECT_EQ(gbkto16(gbk), u);
    EXPECT_EQ(hex(u16togbk(u)), hex(gbk));
    EXPECT_EQ(gbkto16("\x80"), u"\u20AC");  // the euro sign of code page 936
    EXPECT_EQ(hex(u16togbk(u"\u20AC")), "80 ");
    // These are the first and last cells of two areas mapped in sequence: rows AA to AF and F8 to
    // FE, 94 cells each. That is 13 * 94 = 1222 characters, so the last one is E000 + 4C5 = E4C5
    // hex.
    EXPECT_EQ(gbkto16("\xAA\xA1\xFE\xFE"), u"\uE000\uE4C5");  // user-defined areas
    EXPECT_EQ(hex(u16togbk(u"\uE000\uE4C5")), "AA A1 FE FE ");
    // Through the strings: UTF-8 text to GBK and back.
    const strutf16 from_utf8(strutf8("\xE4\xB8\xAD\xE6\x96\x87 ok"));
    strutf8 g;
    // ASSERT stops the test here on failure, so g is not compared after a failed conversion.
    ASSERT_EQ(vzutf162gbk(from_utf8.c_str(), from_utf8.size(), g), 1);
    EXPECT_EQ(bytes(g), "\xD6\xD0\xCE\xC4 ok");
}

// A bad lead consumes only itself, and the next byte is read afresh: in D6 20 the space survives,
// and in FF D6 D0 the valid pair after FF still decodes. Unlike the UTF-8 decoder, this one
// substitutes '?' and not U+FFFD.
TEST(StrConv, GbkInvalidBytesBecomeQuestionMarks) {
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"ab\xD6", u"ab?"},  // lone lead byte at the end: one '?'
        {"\xD6", u"?"},
        {"\xD6\x20x", u"? x"},  // invalid trail: the lead alone is '?'
        {"\xFF\xD6\xD0", u"?\u4E2D"},
        {"\xD6\x7F", u"?\x7F"},
    };
    for (const Case& c : cases) EXPECT_EQ(gbkto16(c.in), c.want) << hex(c.in);
    // Characters without a GBK form: one '?' each, a surrogate pair counting as one.
    EXPECT_EQ(u16togbk(u"a\xD83D\xDE00"
                       "b\xDC00\u0E01"),
              "a?b??");
}

TEST(StrConv, BadInputIsRefused) {
    strutf8 s8("x");
    strutf16 s16(u"x");
    // A non-null junk value that is never dereferenced; it proves that a refused conversion sets
    // the caller's pointer to null.
    char* b8 = reinterpret_cast<char*>(1);
    char16_t* b16 = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(vzutf162utf8(nullptr, 5, s8), 0);
    // Refusal also empties the output object, which held "x" before.
    EXPECT_EQ(s8.size(), 0u);
    EXPECT_EQ(vzutf162utf8(u"x", 0, s8), 0);
    EXPECT_EQ(vzutf162utf8(u"x", 0, &b8), 0u);
    EXPECT_EQ(b8, nullptr);
    EXPECT_EQ(vzutf162utf8(u"x", 1, static_cast<char**>(nullptr)), 0u);
    EXPECT_EQ(vzutf162gbk(nullptr, 1, s8), 0);
    EXPECT_EQ(vzutf162gbk(u"x", 1, static_cast<char**>(nullptr)), 0u);
    EXPECT_EQ(vzutf82utf16(nullptr, 3, s16), 0);
    EXPECT_EQ(s16.size(), 0u);
    EXPECT_EQ(vzutf82utf16("x", 0, &b16), 0u);
    EXPECT_EQ(b16, nullptr);
    EXPECT_EQ(vzutf82utf16("x", 1, static_cast<char16_t**>(nullptr)), 0u);
    EXPECT_EQ(vzgbk2utf16("x", 0, s16), 0);
    EXPECT_EQ(vzgbk2utf16(nullptr, 1, &b16), 0u);
    EXPECT_EQ(vzgbk2utf16("x", 1, static_cast<char16_t**>(nullptr)), 0u);
}

TEST(StrConv, StringConstructorsConvert) {
    const strutf8 utf8("\xE4\xB8\xAD\xF0\x9F\x98\x80!");
    const strutf16 u(utf8);
    EXPECT_EQ(units(u), u"\u4E2D\xD83D\xDE00!");
    EXPECT_EQ(bytes(strutf8(u)), bytes(utf8));
    EXPECT_EQ(bytes(strutf8(u"\u00E9t\u00E9")), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(bytes(strutf8(u"abcdef", 2)), "ab");
    // The length counts source bytes, so 2 covers just the two-byte character and leaves out the
    // x.
    EXPECT_EQ(units(strutf16("\xC3\xA9x", 2)), u"\u00E9");
    strutf16 w;
    w = "abc";
    EXPECT_EQ(units(w), u"abc");
    // Assigning an empty string of the other kind drops the old text and leaves a null pointer,
    // not a pointer to an empty string.
    w = strutf8();
    EXPECT_EQ(w.c_str(), nullptr);
    strutf8 n("keep");
    n = strutf16();
    EXPECT_EQ(n.data(), nullptr);
    // A converted value follows the growth rule like an assigned one.
    strutf8 c;
    vzutf162utf8(u"abcdefghijklmn", 14, c);
    EXPECT_EQ(c.capacity(), 16u);
}

// The size includes the terminator. "abcdef" needs 7 and then returns its length, 6; with 6 it is
// cut to "abcde" and returns -2001. A null source counts as an empty string.
TEST(StrConv, BoundedCopy) {
    struct Case {
        const char* src;
        uint32_t size;
        int want;
        const char* dst;
    } cases[] = {
        {"abcdef", 4, -2001, "abc"},   {"abcdef", 7, 6, "abcdef"},
        {"abcdef", 6, -2001, "abcde"}, {"", 1, 0, ""},
        {nullptr, 3, 0, ""},           {"abc", 1, -2001, ""},
    };
    for (const Case& c : cases) {
        char dst[16];
        // Filling with a non-zero byte makes a missing terminator show up in the string
        // comparison.
        std::memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(vz_strscpy(dst, c.src, c.size), c.want);
        EXPECT_STREQ(dst, c.dst);
    }
    char untouched[2] = {'Z', 0};
    // With size 0 there is no room even for a terminator, so nothing may be written.
    EXPECT_EQ(vz_strscpy(untouched, "abc", 0), 0);
    EXPECT_EQ(untouched[0], 'Z');
    EXPECT_EQ(vz_strscpy(nullptr, "abc", 4), -1);
}

// Arbitrary bytes and units: no overrun (checked under ASan), and the counting pass that sizes
// very large outputs agrees with the writing pass.
TEST(StrConv, ArbitraryInputCountsMatchWrites) {
    // A fixed seed repeats the same inputs on every run. The unsigned multiplication wraps by
    // design, and the upper half is returned because the low bits of such a generator repeat
    // quickly.
    uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 400; ++round) {
        const size_t len = next() % 64;
        std::string b(len, '\0');
        // Bias towards the interesting bytes: continuation bytes, leads, ASCII.
        static const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0xBF, 0xC0, 0xC2,
                                             0xD6, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xFF};
        // About two thirds of the bytes come from the pool, the rest from the full byte range.
        for (char& c : b) c = static_cast<char>(next() % 3 ? pool[next() % 16] : next());
        // The extra element keeps data() non-null when len is 0; a null output would select the
        // counting pass.
        std::vector<char16_t> out(len + 1);
        const size_t n8 = vz::platform::cp_utf8_to_utf16(b.data(), len, out.data());
        EXPECT_EQ(n8, vz::platform::cp_utf8_to_utf16(b.data(), len, nullptr));
        // No input byte yields more than one unit: a four-byte sequence gives two, an invalid byte
        // gives one.
        EXPECT_LE(n8, len);
        const auto* ub = reinterpret_cast<const unsigned char*>(b.data());
        const size_t ng = vz::platform::cp_gbk_to_utf16(ub, len, out.data());
        EXPECT_EQ(ng, vz::platform::cp_gbk_to_utf16(ub, len, nullptr));
        EXPECT_LE(ng, len);

        std::u16string u(len, u'\0');
        // Half of the units fall in D7F0 to E00F, which spans all surrogates plus 16 units on
        // either side, so pairs, lone halves and range edges come up often.
        for (char16_t& c : u)
            c = static_cast<char16_t>(next() % 2 ? 0xD7F0 + next() % 0x820 : next());
        // GBK needs at most two bytes per unit; the spare byte keeps the buffer non-empty for len
        // 0.
        std::string g(2 * len + 1, '\0');
        const size_t nb = vz::platform::cp_utf16_to_gbk(u.data(), len, &g[0]);
        EXPECT_EQ(nb, vz::platform::cp_utf16_to_gbk(u.data(), len, nullptr));
        EXPECT_LE(nb, 2 * len);
        // Empty input is refused with 0, so the expected 1 holds only for a non-zero length.
        if (len) {
            strutf8 s8;
            EXPECT_EQ(vzutf162utf8(u.data(), static_cast<uint32_t>(len), s8), 1);
            // One unit takes at most three bytes, and a surrogate pair takes four for its two
            // units.
            EXPECT_LE(s8.size(), 3 * len);
        }
    }
}

// The GBK tables are built on first use; threads that race to that first use all see them.
TEST(StrConv, FirstGbkUseFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::u16string> results(4);
    for (size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&results, t] {
            strutf16 u;
            vzgbk2utf16("\xD6\xD0x", 3, u);
            results[t] = units(u);
        });
    }
    // Joining first makes every thread's write visible to the comparisons below.
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, u"\u4E2Dx");
}
