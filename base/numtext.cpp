// Number text. The lenient vz_str2* family keeps its historical rules (blanks, sign, "0x");
// all overflow checks are done on unsigned magnitudes before the multiply, so no signed
// arithmetic ever wraps.
#include "base/numtext.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

// Turns text into integers along two separate routes, and integers back into decimal text. The
// lenient route scans in parse_lenient, with parse_signed and parse_unsigned choosing the bound
// and whether a minus sign is accepted. The strict route is vz_strn2uint64_dec, which
// vz_str2uint64_dec reaches after measuring the text. The functions share no state of their own;
// the formatting pair hands a new buffer to the caller.
int digit_value(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

// Reads text by the vz_str2* rules into an unsigned magnitude bounded by max. Returns the
// magnitude read before any overflow; ok reports full success, negative a minus sign.
template <class U>
U parse_lenient(const char* text, U max, bool allow_minus, bool& ok, bool& negative) {
    ok = false;
    negative = false;
    if (text == nullptr || *text == '\0') return 0;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p == '+') {
        ++p;
    } else if (*p == '-' && allow_minus) {
        negative = true;
        ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // The prefix is consumed before it is known whether a digit follows, so "0x" alone reads
        // as 0.
        base = 16;
        p += 2;
    }
    U value = 0;
    bool overflow = false;
    // The first character that is not a digit in this base ends the loop. For "12a" in decimal the
    // value stays 12, and the end test below then fails.
    for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
        if (overflow) continue;  // the digits are consumed, the value stays as it was
        U digit = static_cast<U>(d);
        // Rearranged from value * base + digit > max so that nothing wraps. With max 2147483647
        // and value 214748364, a next digit 7 passes, since (max - 7) / 10 is 214748364, while 8
        // gives 214748363 and overflows.
        if (value > (max - digit) / base) {
            overflow = true;
            continue;
        }
        value = value * base + digit;
    }
    while (*p == ' ') ++p;
    ok = !overflow && *p == '\0';
    return value;
}

template <class S>
bool parse_signed(const char* text, S* out) {
    using U = std::make_unsigned_t<S>;
    // A null out is tolerated here, but the call then returns false whatever the text holds.
    if (out != nullptr) *out = 0;
    bool ok, negative;
    // The most negative value is refused: the bound is the positive maximum for both signs.
    U mag =
        parse_lenient<U>(text, static_cast<U>(std::numeric_limits<S>::max()), true, ok, negative);
    if (out == nullptr) return false;
    *out = negative ? -static_cast<S>(mag) : static_cast<S>(mag);
    return ok;
}

template <class U>
bool parse_unsigned(const char* text, U* out) {
    if (out != nullptr) *out = 0;
    bool ok, negative;
    // With minus disallowed, the '-' is left in place: no digit is read, the end test fails, and
    // the result is 0 and false.
    U mag = parse_lenient<U>(text, std::numeric_limits<U>::max(), false, ok, negative);
    if (out == nullptr) return false;
    *out = mag;
    return ok;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

bool vz_str2int(const char* text, int32_t* value) { return parse_signed(text, value); }
bool vz_str2uint32(const char* text, uint32_t* value) { return parse_unsigned(text, value); }
bool vz_str2int64(const char* text, int64_t* value) { return parse_signed(text, value); }
bool vz_str2uint64(const char* text, uint64_t* value) { return parse_unsigned(text, value); }

bool vz_strn2uint64_dec(const char* text, size_t length, uint64_t* value) {
    if (value == nullptr) return false;
    *value = 0;
    if (text == nullptr) return false;
    size_t i = 0;
    while (i < length && is_ows(text[i])) ++i;
    // Remembers where the digits should start, so that blank or empty input can be told from a
    // real number.
    size_t first_digit = i;
    uint64_t v = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // For v = 1844674407370955161 a next digit 5 still fits and 6 does not. The early return
        // leaves the output at the 0 stored above.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (i == first_digit) return false;
    while (i < length && is_ows(text[i])) ++i;
    // Anything after the trailing blanks is refused, such as the 3 in "12 3".
    if (i != length) return false;
    *value = v;
    return true;
}

bool vz_str2uint64_dec(const char* text, uint64_t* value) {
    // Cleared here as well, because a null text returns before the length-based parser can do it.
    // A null value is refused by that parser.
    if (value != nullptr) *value = 0;
    if (text == nullptr) return false;
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return vz_strn2uint64_dec(text, n, value);
}

long long vz_strtoll(const char* text, char** end, int base) {
    // The C function requires a valid string, so null is answered here with errno EINVAL and a
    // null end pointer.
    if (text == nullptr) {
        if (end != nullptr) *end = nullptr;
        errno = EINVAL;
        return 0;
    }
    return strtoll(text, end, base);
}

unsigned long long vz_strtoull(const char* text, char** end, int base) {
    if (text == nullptr) {
        if (end != nullptr) *end = nullptr;
        errno = EINVAL;
        return 0;
    }
    return strtoull(text, end, base);
}

bool vz_int642str(int64_t value, char** text, uint32_t* length) {
    if (text == nullptr || length == nullptr) return false;
    // The longest result, "-9223372036854775808", has 20 characters, so 21 bytes hold it with its
    // terminator. The outputs are written only after the allocation succeeds.
    char* buf = static_cast<char*>(malloc(21));
    if (buf == nullptr) return false;
    int n = snprintf(buf, 21, "%" PRId64, value);
    *text = buf;
    *length = static_cast<uint32_t>(n);
    return true;
}

bool vz_uint642str(uint64_t value, char** text, uint32_t* length) {
    if (text == nullptr || length == nullptr) return false;
    // UINT64_MAX has 20 digits, which with the terminator fills the buffer exactly.
    char* buf = static_cast<char*>(malloc(21));
    if (buf == nullptr) return false;
    int n = snprintf(buf, 21, "%" PRIu64, value);
    *text = buf;
    *length = static_cast<uint32_t>(n);
    return true;
}

bool vz_isalldigit(const char* text) {
    if (text == nullptr) return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Counts units, not characters: a surrogate pair adds 2.
size_t vz_strlen(const char16_t* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n;
}

}  // extern "C"
