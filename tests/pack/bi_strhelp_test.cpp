// Hex, base-48 digest text and name codecs, joining and conversions.
// Known answers for the base-48 text were computed independently with Python:
//   v = int.from_bytes(b, 'little'); digits = [v // 48**i % 48 for i in range(23)]
#include "pack/bi_strhelp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies by len, not up to a terminator, so stray data past or inside the text shows up in a
// comparison. A null data pointer turns into an empty string, which means these helpers cannot
// tell an unset value from an empty one; check data directly where that matters.
std::u16string u16(const tag_bi_stru16& s) { return s.data ? std::u16string(s.data, s.len) : u""; }
std::string s8(const tag_bi_str& s) { return s.data ? std::string(s.data, s.len) : ""; }

// The vector is taken by value and dies on return, so this helper relies on the tag_bi_buf
// constructor taking its own copy of the bytes.
tag_bi_buf bytes(std::vector<unsigned char> v) {
    return tag_bi_buf(v.data(), static_cast<int>(v.size()));
}

// Encoding yields upper-case digits, while decoding takes either case and refuses odd lengths,
// empty text and any character that is not a hex digit, a trailing blank included.
TEST(BIStrHelp, Hex) {
    tag_bi_stru16 hex;
    ASSERT_TRUE(bi_encode16(bytes({0x01, 0xAB}), hex));
    EXPECT_EQ(u16(hex), u"01AB");
    EXPECT_TRUE(bi_encode16(nullptr, 0, hex));  // n = 0 leaves the destination as it was
    EXPECT_EQ(u16(hex), u"01AB");
    // A null source is accepted above only because the count is 0; with a count of 2 it must be
    // refused.
    EXPECT_FALSE(bi_encode16(nullptr, 2, hex));

    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned char> expect;
    } cases[] = {
        {"01ab", true, {0x01, 0xAB}},
        {"FFfe00", true, {0xFF, 0xFE, 0x00}},
        {"1AB", false, {}},
        {"", false, {}},
        {"0g", false, {}},
        {"0 ", false, {}},
    };
    for (auto& c : cases) {
        // The destination starts with one byte in it, so the failure branch can see whether a
        // refused decode cleared or resized it.
        tag_bi_buf out = bytes({0x55});
        EXPECT_EQ(bi_decode16(tag_bi_str(c.text), out) != 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<unsigned char>(out.data, out.data + out.len), c.expect);
        } else {
            EXPECT_EQ(out.len, 1u) << c.text;  // unchanged on failure
        }
    }
    tag_bi_buf out;
    // The length is even on purpose: a check for odd lengths alone would let -2 through.
    EXPECT_FALSE(bi_decode16("0102", -2, out));
}

// The 16 bytes form one little-endian number, written as 23 base-48 digits with the least
// significant first. For all 0xFF the number is 2^128 - 1, which leaves 15 modulo 48, so the text
// starts with 'F'. 22 digits could not hold every 128-bit value, and 23 can hold more than 128
// bits, which is why decoding needs a range check as well as a length check.
TEST(BIStrHelp, HashTextKnownAnswersAndRoundTrip) {
    std::vector<unsigned char> seq16(16), ones(16, 0xFF), zeros(16, 0);
    for (int i = 0; i < 16; ++i) seq16[size_t(i)] = static_cast<unsigned char>(i);
    struct Case {
        std::vector<unsigned char> in;
        const char* text;
    } cases[] = {
        {zeros, "00000000000000000000000"},
        {seq16, "0W3Q6LI`~FW$1O6%I$EH{22"},
        {ones, "F5N9WVN]T51V`UH9QDDB$1Z"},
    };
    for (auto& c : cases) {
        tag_bi_str text;
        ASSERT_TRUE(bi_encodehash(bytes(c.in), text));
        EXPECT_EQ(s8(text), c.text);
        tag_bi_buf back;
        ASSERT_TRUE(bi_decodehash(tag_bi_stru16(c.text), back));
        EXPECT_EQ(std::vector<unsigned char>(back.data, back.data + back.len), c.in);
    }
    // Lower-case letters decode to the same digits as upper-case ones, so text whose case was
    // changed still gives the same bytes.
    tag_bi_buf lower;
    ASSERT_TRUE(bi_decodehash(tag_bi_stru16("0w3q6li`~fw$1o6%i$eh{22"), lower));
    EXPECT_EQ(std::vector<unsigned char>(lower.data, lower.data + lower.len), seq16);

    tag_bi_str text;
    EXPECT_FALSE(bi_encodehash(bytes(std::vector<unsigned char>(15, 0)), text));
    tag_bi_buf out;
    // The fourth entry is the all-0xFF text with its first digit raised from 'F' (15) to 'G' (16),
    // the smallest value that no longer fits in 16 bytes. An overflow check that is off by one
    // would accept it as zero.
    const char* bad[] = {
        "0000000000000000000000",    // 22 characters
        "000000000000000000000000",  // 24
        "0000000000000000000000#",   // outside the alphabet
        "G5N9WVN]T51V`UH9QDDB$1Z",   // exactly 2^128
        "_______________________",   // 48^23 - 1
    };
    for (const char* b : bad) EXPECT_FALSE(bi_decodehash(tag_bi_stru16(b), out)) << b;
}

// Hex pairs are packed in the order they are written, without the field swapping of a binary GUID.
// The hash starts with 'F' (15) and 'Y' (34): 15 + 34 * 48 = 1647, whose low byte is 0x6F, the
// first pair of the name.
TEST(BIStrHelp, GuidAndHashNames) {
    const char* guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}.jpg";  // 42 characters
    tag_bi_str hash;
    ASSERT_TRUE(bi_guidname2hashname(tag_bi_str(guid), hash));
    EXPECT_EQ(s8(hash), "FYWL5I}E4R1HT)5]D482%[Y.jpg");
    tag_bi_str back;
    ASSERT_TRUE(bi_hashname2guidname(tag_bi_stru16(hash.c_str()), back));
    // The way back drops braces and hyphens, so a round trip keeps the value but not the original
    // spelling. The result has 32 digits plus the 4-character extension.
    EXPECT_EQ(s8(back), "6F9619FF8B86D011B42D00C04FC964FF.jpg");
    // The unbraced, unhyphenated 36-character form converts the same way.
    tag_bi_str again;
    ASSERT_TRUE(bi_guidname2hashname(back, again));
    EXPECT_EQ(s8(again), s8(hash));

    // Names that do not have the expected shape are not errors in this direction: the call
    // succeeds and hands back the same name.
    struct Copy {
        const char* name;
    } unchanged[] = {
        {"short.jpg"},
        {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}.jpeg?"},  // 44 characters
        {"{6F9619FF-8B86-D011-B42D-00C04FC964FZ}.jpg"},    // not hexadecimal
    };
    for (auto& c : unchanged) {
        tag_bi_str out;
        ASSERT_TRUE(bi_guidname2hashname(tag_bi_str(c.name), out)) << c.name;
        EXPECT_EQ(s8(out), c.name);
    }
    tag_bi_str out;
    // The reverse direction fails instead of copying. The three names have no digest at all, a
    // digest of 22 characters, and one of 23 with a character outside the alphabet.
    EXPECT_FALSE(bi_hashname2guidname(tag_bi_stru16(".jpg"), out));
    EXPECT_FALSE(bi_hashname2guidname(tag_bi_stru16("FYWL5I}E4R1HT)5]D482%[.jpg"), out));
    EXPECT_FALSE(bi_hashname2guidname(tag_bi_stru16("FYWL5I}E4R1HT)5]D482%[#.jpg"), out));
}

// The join leaves exactly one slash between the parts, whether neither, one or both sides bring
// their own. An empty side still gets the slash, so joining "" and "b" gives an absolute-looking
// "/b".
TEST(BIStrHelp, JoiningAndBackslashes) {
    struct Case {
        const char *a, *b, *path;
    } cases[] = {
        {"dir/", "/file", "dir/file"},
        {"dir", "file", "dir/file"},
        {"dir/", "file", "dir/file"},
        {"dir", "/file", "dir/file"},
        {"", "b", "/b"},
        {"a", "", "a/"},
    };
    for (auto& c : cases) {
        tag_bi_str out;
        ASSERT_TRUE(bi_combine_path(tag_bi_str(c.a), tag_bi_str(c.b), out));
        EXPECT_EQ(s8(out), c.path) << c.a << " + " << c.b;
        tag_bi_stru16 out16;
        ASSERT_TRUE(bi_combine_path(tag_bi_stru16(c.a), tag_bi_stru16(c.b), out16));
        EXPECT_EQ(tag_bi_str(out16).c_str(), std::string(c.path));
    }
    tag_bi_str joined;
    ASSERT_TRUE(bi_combine_str(tag_bi_str("ab"), tag_bi_str("cd"), joined));
    EXPECT_EQ(s8(joined), "abcd");
    tag_bi_str path("a\\b\\c");
    EXPECT_TRUE(bi_revise_backslash(path));
    EXPECT_EQ(s8(path), "a/b/c");
    tag_bi_stru16 path16(u"x\\y");
    EXPECT_TRUE(bi_revise_backslash(path16));
    EXPECT_EQ(u16(path16), u"x/y");
}

TEST(BIStrHelp, ConversionsAndNumbers) {
    tag_bi_stru16 w;
    // The length counts bytes: three bytes of UTF-8 become two UTF-16 units here.
    ASSERT_TRUE(bi_utf82utf16("h\xC3\xA9", 3, w));
    EXPECT_EQ(u16(w), u"h\u00E9");
    tag_bi_str u8, gbk;
    ASSERT_TRUE(bi_utf162utf8(w.data, w.len, u8));
    EXPECT_EQ(s8(u8), "h\xC3\xA9");
    tag_bi_stru16 zhong;
    ASSERT_TRUE(bi_gbk2utf16("\xD6\xD0", 2, zhong));  // GBK for U+4E2D
    EXPECT_EQ(u16(zhong), u"\u4E2D");
    ASSERT_TRUE(bi_utf162gbk(zhong.data, zhong.len, gbk));
    EXPECT_EQ(s8(gbk), "\xD6\xD0");
    EXPECT_FALSE(bi_utf82utf16(nullptr, 3, w));

    tag_bi_str n;
    ASSERT_TRUE(bi_int642str(-42, n));
    EXPECT_EQ(s8(n), "-42");
    ASSERT_TRUE(bi_uint642str(18446744073709551615ull, n));
    EXPECT_EQ(s8(n), "18446744073709551615");
    unsigned long long v = 7;
    EXPECT_TRUE(bi_str2uint64("12345", v));
    EXPECT_EQ(v, 12345u);
    EXPECT_FALSE(bi_str2uint64("-1", v));
    EXPECT_FALSE(bi_str2uint64(nullptr, v));
    // After the refused calls the output is 0, not the 12345 parsed before, so callers cannot keep
    // a default in the variable across a failure.
    EXPECT_EQ(v, 0u);
}

TEST(BIStrHelp, SmallStringClasses) {
    bi_str_utf8 a("h\xC3\xA9llo");
    // length() counts code units, not characters: the accented letter takes two bytes in UTF-8 and
    // one unit in UTF-16, giving 6 here and 5 below.
    EXPECT_EQ(a.length(), 6u);
    bi_str_utf16 w(a);
    EXPECT_EQ(w.length(), 5u);
    EXPECT_EQ(w.toutf8(), "h\xC3\xA9llo");
    bi_str_utf8 b(w);
    EXPECT_STREQ(b.c_str(), a.c_str());
    bi_str_utf8 c;
    EXPECT_STREQ(c.c_str(), "");
    c = b;
    // Shortening c after it was assigned from b must not touch b, which is compared again two
    // lines down.
    c.assign("xyz", 2);
    EXPECT_STREQ(c.c_str(), "xy");
    EXPECT_STREQ(b.c_str(), "h\xC3\xA9llo");
    bi_str_utf16 d(u"abc"), e;
    e = d;
    EXPECT_EQ(std::u16string(e.c_str()), u"abc");
}

}  // namespace
