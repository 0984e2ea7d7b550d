// Number text: the lenient vz_str2* rules, the decimal-only protocol parser and formatting.
#include "base/numtext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A failing parse still writes its output, so rows with ok false have a value to check too. The
// long long is wide enough for the signed types and for uint32_t.
struct ParseCase {
    const char* text;
    bool ok;
    long long value;  // what the output holds afterwards
};

}  // namespace

TEST(NumText, Str2Int) {
    // Digits are taken while the result still fits. For "2147483648" the first nine give
    // 214748364, and the tenth would pass the limit, so it is dropped and the parse fails. The
    // sign is applied to a magnitude limited to 2147483647, which rules out the most negative
    // value. Blanks alone, or a bare sign or prefix, succeed with 0, but empty text fails.
    const ParseCase cases[] = {
        {"  -42  ", true, -42},
        {"12a", false, 12},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"-0x10", true, -16},
        {"+7", true, 7},
        {"", false, 0},
        {"   ", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {"0x", true, 0},
        {"\t5", false, 0},  // only spaces count as blanks
        {"5 6", false, 5},
        {"2147483647", true, 2147483647},
        {"-2147483647", true, -2147483647},
        {"2147483648", false, 214748364},    // 2^31
        {"-2147483648", false, -214748364},  // the most negative value is refused
        {"99999999999", false, 999999999},
        {"0x7FFFFFFF", true, 0x7FFFFFFF},
        {"0x80000000", false, 0x8000000},
        {"0x80000000z", false, 0x8000000},  // digits after the overflow are consumed
    };
    for (const ParseCase& c : cases) {
        // The start value 99 appears in no row, so a parser that leaves the output untouched is
        // noticed.
        int32_t v = 99;
        EXPECT_EQ(vz_str2int(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    int32_t v = 5;
    EXPECT_FALSE(vz_str2int(nullptr, &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(vz_str2int("1", nullptr));
}

TEST(NumText, Str2Uint32) {
    // A minus sign is refused before any digit is read, so "-1" leaves 0, while a plus is
    // accepted. One digit too many leaves the prefix: 4294967296 becomes 429496729.
    const ParseCase cases[] = {
        {"4294967295", true, 4294967295LL},
        {"4294967296", false, 429496729},
        {"0xFFFFFFFF", true, 0xFFFFFFFFLL},
        {"0x100000000", false, 0x10000000},
        {"+12", true, 12},
        {"-1", false, 0},
        {" 8 ", true, 8},
    };
    for (const ParseCase& c : cases) {
        uint32_t v = 99;
        EXPECT_EQ(vz_str2uint32(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, static_cast<uint32_t>(c.value)) << '"' << c.text << '"';
    }
}

TEST(NumText, Str2Int64AndUint64) {
    const ParseCase signed_cases[] = {
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775807", true, -INT64_MAX},
        {"9223372036854775808", false, 922337203685477580LL},
        {"-9223372036854775808", false, -922337203685477580LL},
        {"0x7fffffffffffffff", true, INT64_MAX},
        {"0x8000000000000000", false, 0x0800000000000000LL},
        {" -0x10 ", true, -16},
    };
    for (const ParseCase& c : signed_cases) {
        int64_t v = 99;
        EXPECT_EQ(vz_str2int64(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    // A separate row type is needed because UINT64_MAX does not fit the long long in ParseCase.
    struct UCase {
        const char* text;
        bool ok;
        uint64_t value;
    } unsigned_cases[] = {
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 1844674407370955161ULL},
        {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
        {"0x10000000000000000", false, 0x1000000000000000ULL},
        {"-5", false, 0},
        {"+5", true, 5},
    };
    for (const UCase& c : unsigned_cases) {
        uint64_t v = 99;
        EXPECT_EQ(vz_str2uint64(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    // The overloads for the C types behave the same.
    long long ll = 0;
    unsigned long long ull = 0;
    // On 64-bit Linux int64_t is long, so a long long pointer has a different type and needs an
    // overload of its own.
    EXPECT_TRUE(vz_str2int64("-3", &ll));
    EXPECT_EQ(ll, -3);
    EXPECT_TRUE(vz_str2uint64("3", &ull));
    EXPECT_EQ(ull, 3u);
}

TEST(NumText, DecimalOnlyParser) {
    // Unlike the lenient parsers, this one writes 0 on every failure instead of the digits read so
    // far. It takes tabs as blanks, refuses signs and hex, and needs at least one digit.
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {" \t1234\t ", true, 1234},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+5", false, 0},
        {"-5", false, 0},
        {"0x10", false, 0},
        {"12 3", false, 0},
        {"12a", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 99;
        EXPECT_EQ(vz_str2uint64_dec(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    uint64_t v = 99;
    EXPECT_FALSE(vz_str2uint64_dec(nullptr, &v));
    EXPECT_EQ(v, 0u);
    // Length-bounded form: stops at the given length, refuses embedded zeros.
    EXPECT_TRUE(vz_strn2uint64_dec("42xyz", 2, &v));
    EXPECT_EQ(v, 42u);
    // The literal is split so that the zero is not joined with the 2 into one octal escape. Length
    // 3 takes in the 4, the zero and the 2.
    EXPECT_FALSE(
        vz_strn2uint64_dec("4\0"
                           "2",
                           3, &v));
    // Length 0 is refused like empty text, whatever the pointer leads to.
    EXPECT_FALSE(vz_strn2uint64_dec("42", 0, &v));
}

TEST(NumText, NumberToText) {
    // INT64_MIN is the awkward row: its magnitude, 9223372036854775808, does not fit in an
    // int64_t, so simply negating the value would overflow.
    struct Case {
        int64_t value;
        const char* text;
    } signed_cases[] = {{0, "0"},
                        {-42, "-42"},
                        {INT64_MAX, "9223372036854775807"},
                        {INT64_MIN, "-9223372036854775808"}};
    for (const Case& c : signed_cases) {
        char* text = nullptr;
        uint32_t len = 0;
        // The text is allocated for the caller, who releases it with free. The length leaves out
        // the terminating zero.
        ASSERT_TRUE(vz_int642str(c.value, &text, &len));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(len, strlen(c.text));
        free(text);
    }
    char* text = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(vz_uint642str(UINT64_MAX, &text, &len));
    EXPECT_STREQ(text, "18446744073709551615");
    EXPECT_EQ(len, 20u);
    free(text);
    // Both outputs are required; leaving out either one makes the call fail.
    EXPECT_FALSE(vz_int642str(1, nullptr, &len));
    EXPECT_FALSE(vz_uint642str(1, &text, nullptr));
}

TEST(NumText, Helpers) {
    EXPECT_TRUE(vz_isalldigit("0123456789"));
    // Empty text has no character that breaks the rule and so passes, whereas null is refused.
    EXPECT_TRUE(vz_isalldigit(""));
    EXPECT_FALSE(vz_isalldigit("12a"));
    EXPECT_FALSE(vz_isalldigit(" 1"));
    EXPECT_FALSE(vz_isalldigit(nullptr));
    // The length is counted in UTF-16 units: two for the Chinese characters and three for the
    // letters.
    EXPECT_EQ(vz_strlen(u"\u4E2D\u6587abc"), 5u);
    EXPECT_EQ(vz_strlen(u""), 0u);
    EXPECT_EQ(vz_strlen(nullptr), 0u);
    char* end = nullptr;
    // In base 16 the "0x" after the sign is skipped, 0x1f gives 31, and end stops at the first
    // character that is no digit.
    EXPECT_EQ(vz_strtoll("-0x1fz", &end, 16), -31);
    EXPECT_STREQ(end, "z");
    // 7*64 + 7*8 + 7 = 511.
    EXPECT_EQ(vz_strtoull("777", &end, 8), 511u);
    EXPECT_EQ(vz_strtoll(nullptr, &end, 10), 0);
    EXPECT_EQ(end, nullptr);
}
