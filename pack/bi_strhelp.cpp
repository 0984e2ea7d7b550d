// Hex and base-48 digest text, hash-name / guid-name codecs, joining and conversions.
#include "pack/bi_strhelp.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/numtext.h"
#include "base/strconv.h"

namespace {

using u128 = unsigned __int128;

constexpr unsigned kHashBytes = 16;
// 23 is the smallest count that works, since 48^22 is below 2^128. The top digit therefore cannot
// take every value, which is why decoding needs an overflow check.
constexpr unsigned kHashChars = 23;  // 48^23 > 2^128
constexpr char kDigits48[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_";
static_assert(sizeof(kDigits48) == 49, "48 digits");

// Returns the digit's place in kDigits48, or -1: 'a' is folded to 'A' and gives 10, '_' gives 47.
int digit48(unsigned c) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    // strchr would find the string's own terminator for 0 and return 48. UTF-16 units above 0x7F
    // are refused here too, because strchr compares its argument as a char and could match a
    // different unit.
    if (c == 0 || c > 0x7F) return -1;
    const char* hit = std::strchr(kDigits48, static_cast<int>(c));
    return hit ? static_cast<int>(hit - kDigits48) : -1;
}

int hexval(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Takes over a malloc'd block of n elements (zero-terminated) into a value.
template <class T, class C>
void adopt(T& dst, C* p, uint32_t n) {
    // p must be a finished copy by now, since emptying dst ends the life of its old text, and that
    // text may have been the source.
    dst.empty();
    dst.data = p;
    dst.len = n;
}

// Runs one of the text converters into dst; nothing converted is false and leaves dst as it was.
template <class From, class To, class T>
unsigned char convert_into(uint32_t (*conv)(const From*, uint32_t, To**), const From* p, unsigned n,
                           T& dst) {
    To* out = nullptr;
    uint32_t units = conv(p, n, &out);
    if (!units || !out) return 0;
    adopt(dst, out, units);
    return 1;
}

// Joins a and b (each given as pointer and length) with an optional slash policy.
template <class C, class T>
unsigned char join(const C* a, uint32_t na, const C* b, uint32_t nb, bool path, T& dst) {
    bool aSlash = na && a[na - 1] == C('/');
    bool bSlash = nb && b[0] == C('/');
    uint32_t skip = 0, insert = 0;
    if (path) {
        // "a/" and "/b" drop one slash, "a" and "b" gain one, both giving "a/b" with total 3. If
        // just one side has a slash, the parts are simply copied.
        if (aSlash && bSlash) skip = 1;
        if (!aSlash && !bSlash) insert = 1;
    }
    uint64_t total = uint64_t(na) + insert + nb - skip;
    // The 64-bit total is bounded in units of C, which keeps the byte size of the block,
    // terminator included, within 2^31.
    if (total >= 0x7FFFFFFFu / sizeof(C)) return 0;
    // Reached just for plain joining of two empty texts; in path mode two empty parts give "/".
    if (total == 0) {
        dst.empty();
        return 1;
    }
    auto* p = static_cast<C*>(std::malloc((static_cast<size_t>(total) + 1) * sizeof(C)));
    if (!p) return 0;
    C* w = p;
    if (na) std::memcpy(w, a, na * sizeof(C));
    w += na;
    if (insert) *w++ = C('/');
    // When b is a lone "/" that has been skipped, nothing is left to copy.
    if (nb > skip) std::memcpy(w, b + skip, (nb - skip) * sizeof(C));
    p[total] = 0;
    dst.empty();
    dst.data = p;
    dst.len = static_cast<uint32_t>(total);
    return 1;
}

// Loads the bytes from the highest index down, so byte 0 ends up least significant, then peels off
// digits by repeated division. If byte 0 is 50 and the rest are 0, 50 % 48 gives '2', 50 / 48
// gives '1', and 21 zeros follow. out gets no terminator.
bool encodehash_raw(const unsigned char* bytes, char out[kHashChars]) {
    u128 v = 0;
    for (int i = kHashBytes - 1; i >= 0; --i) v = (v << 8) | bytes[i];
    for (unsigned i = 0; i < kHashChars; ++i) {
        out[i] = kDigits48[static_cast<unsigned>(v % 48)];
        v /= 48;
    }
    return true;
}

// Digit i has weight 48^i. Values of 2^128 or more do not fit in 16 bytes and are refused.
template <class C>
bool decodehash_raw(const C* text, unsigned char out[kHashBytes]) {
    u128 v = 0;
    const u128 max = ~u128(0);
    for (int i = kHashChars - 1; i >= 0; --i) {
        int d = digit48(static_cast<unsigned>(text[i]));
        if (d < 0) return false;
        // The test is v * 48 + d > max, rearranged so that it cannot wrap itself. For the text
        // "21" followed by zeros, v becomes 1 and then 1 * 48 + 2 = 50.
        if (v > (max - static_cast<unsigned>(d)) / 48) return false;
        v = v * 48 + static_cast<unsigned>(d);
    }
    for (unsigned i = 0; i < kHashBytes; ++i) {
        out[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
    return true;
}

const char kHexUpper[] = "0123456789ABCDEF";

// A malloc'd, zero-terminated copy of n units of s (n = 0xFFFFFFFF: up to the terminator) and
// its length in len; null with len 0 for no text, `limit` units or more, or no memory.
template <class C>
C* copy_text(const C* s, unsigned n, size_t limit, uint32_t& len) {
    len = 0;
    size_t units = 0;
    if (s) {
        if (n == 0xFFFFFFFFu) {
            while (s[units]) ++units;
        } else {
            units = n;
        }
    }
    // An empty text is reported like a failure, so callers that must tell the two apart have to
    // check the length first.
    if (!units || units >= limit) return nullptr;
    auto* copy = static_cast<C*>(std::malloc((units + 1) * sizeof(C)));
    if (!copy) return nullptr;
    std::memcpy(copy, s, units * sizeof(C));
    copy[units] = 0;
    len = static_cast<uint32_t>(units);
    return copy;
}

template <class T>
unsigned char revise_backslash(T& s) {
    // Testing s.data on each pass lets a null text succeed with nothing done.
    for (uint32_t i = 0; s.data && i < s.len; ++i) {
        if (s.data[i] == '\\') s.data[i] = '/';
    }
    return 1;
}

}  // namespace

// Null data counts as length 0, whatever len says, and so succeeds without touching dst.
unsigned char bi_encode16(const tag_bi_buf& src, tag_bi_stru16& dst) {
    return bi_encode16(src.data, src.data ? src.len : 0, dst);
}

unsigned char bi_encode16(const void* p, unsigned n, tag_bi_stru16& dst) {
    if (n == 0) return 1;
    // The bound keeps n * 2 within 32 bits for the length given to adopt.
    if (!p || n >= 0x3FFFFFF0u / 2) return 0;
    auto* out = static_cast<char16_t*>(std::malloc((size_t(n) * 2 + 1) * sizeof(char16_t)));
    if (!out) return 0;
    const auto* b = static_cast<const unsigned char*>(p);
    for (unsigned i = 0; i < n; ++i) {
        // The byte 0xAF gives 'A' from its high half and 'F' from its low half.
        out[2 * i] = static_cast<char16_t>(kHexUpper[b[i] >> 4]);
        out[2 * i + 1] = static_cast<char16_t>(kHexUpper[b[i] & 0xF]);
    }
    out[size_t(n) * 2] = 0;
    adopt(dst, out, n * 2);
    return 1;
}

unsigned char bi_decode16(const tag_bi_str& src, tag_bi_buf& dst) {
    // The length must fit the int parameter of the other overload; a larger one would turn
    // negative.
    if (!src.data || src.len > 0x7FFFFFFFu) return 0;
    return bi_decode16(src.data, static_cast<int>(src.len), dst);
}

unsigned char bi_decode16(const char* p, int n, tag_bi_buf& dst) {
    if (!p || n <= 0 || (n & 1)) return 0;
    size_t bytes = size_t(n) / 2;
    // The two extra bytes become zeros after the data and are not counted in len.
    auto* out = static_cast<unsigned char*>(std::malloc(bytes + 2));
    if (!out) return 0;
    for (size_t i = 0; i < bytes; ++i) {
        int hi = hexval(static_cast<unsigned char>(p[2 * i]));
        int lo = hexval(static_cast<unsigned char>(p[2 * i + 1]));
        // A bad digit drops the partial result, so dst still holds its old bytes. For a good pair
        // such as "1f", hi is 1 and lo is 15, giving 0x1F.
        if (hi < 0 || lo < 0) {
            std::free(out);
            return 0;
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    out[bytes] = out[bytes + 1] = 0;
    dst.empty();
    dst.data = out;
    dst.len = static_cast<uint32_t>(bytes);
    return 1;
}

unsigned char bi_encodehash(const tag_bi_buf& src, tag_bi_str& dst) {
    if (!src.data || src.len != kHashBytes) return 0;
    auto* out = static_cast<char*>(std::malloc(kHashChars + 1));
    if (!out) return 0;
    encodehash_raw(src.data, out);
    out[kHashChars] = 0;
    adopt(dst, out, kHashChars);
    return 1;
}

unsigned char bi_decodehash(const tag_bi_stru16& src, tag_bi_buf& dst) {
    if (!src.data || src.len != kHashChars) return 0;
    unsigned char bytes[kHashBytes];
    // Decoding goes to a stack array and then to tmp, so bad text or a failed copy is noticed
    // before dst is replaced.
    if (!decodehash_raw(src.data, bytes)) return 0;
    tag_bi_buf tmp(bytes, kHashBytes);
    if (!tmp.data) return 0;
    return bi_detach_buf(dst, tmp);
}

unsigned char bi_hashname2guidname(const tag_bi_stru16& src, tag_bi_str& dst) {
    // This merely keeps the stem from being empty. bi_decodehash then insists on 23 characters, so
    // a name that converts has exactly 27 units.
    if (!src.data || src.len < 5) return 0;
    const uint32_t stem = src.len - 4;
    tag_bi_stru16 hash(src.data, stem);
    tag_bi_buf bytes;
    if (!bi_decodehash(hash, bytes)) return 0;
    tag_bi_stru16 hex;
    if (!bi_encode16(bytes, hex)) return 0;
    // The suffix may be any text: converted as UTF-16 to UTF-8.
    tag_bi_stru16 suffix(src.data + stem, 4);
    // A suffix outside ASCII takes more than 4 bytes in UTF-8, so the result can be longer than 36
    // bytes.
    tag_bi_str hex8(hex), suffix8(suffix);
    if (!hex8.data || !suffix8.data) return 0;
    return bi_combine_str(hex8, suffix8, dst);
}

// Strips braces and dashes, splits the rest into 32 hex digits and a suffix, and re-encodes the
// digits. For a 42-byte name "{8-4-4-4-12}.dat", where the numbers are digit counts, 36 characters
// are kept and the result has 23 + 4 = 27.
unsigned char bi_guidname2hashname(const tag_bi_str& src, tag_bi_str& dst) {
    const uint32_t n = src.data ? src.len : 0;
    auto copy_unchanged = [&]() -> unsigned char {
        // The text is already in place when source and destination are one object.
        if (&src == &dst) return 1;
        if (n == 0) {
            dst.empty();
            return 1;
        }
        tag_bi_str tmp(src);
        if (!tmp.data) return 0;
        return bi_detach_str(dst, tmp);
    };
    // The longest accepted name has 43 bytes, which is what bounds the writes to kept below.
    if (n != 36 && n != 37 && n != 41 && n != 42 && n != 43) return copy_unchanged();
    char kept[43];
    uint32_t k = 0;
    bool zeroDropped = false;
    for (uint32_t i = 0; i < n; ++i) {
        char c = src.data[i];
        if (c == '{' || c == '}' || c == '-') continue;
        // Drops one '0' directly after the 32 digits. k stays at 32, so zeroDropped is what lets a
        // second '0' through as part of the suffix. A 37-byte name of digits, '0' and ".dat" ends
        // with k = 36.
        if (k == 32 && c == '0' && !zeroDropped) {
            zeroDropped = true;
            continue;
        }
        kept[k++] = c;
    }
    // The suffix must have 4 or 5 characters left. A 36-byte name whose suffix starts with '0'
    // loses it, ends with k = 35 and is copied unchanged.
    if (k != 36 && k != 37) return copy_unchanged();
    tag_bi_buf bytes;
    if (!bi_decode16(kept, 32, bytes)) return copy_unchanged();
    // Room for the hash text, the longest suffix of 5 and the terminator.
    char out[kHashChars + 5 + 1];
    encodehash_raw(bytes.data, out);
    std::memcpy(out + kHashChars, kept + 32, k - 32);
    out[kHashChars + k - 32] = 0;
    tag_bi_str tmp;
    if (!bi_put_str(tmp, out, kHashChars + k - 32)) return 0;
    return bi_detach_str(dst, tmp);
}

unsigned char bi_combine_str(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& dst) {
    return join<char>(a.data, a.data ? a.len : 0, b.data, b.data ? b.len : 0, false, dst);
}

unsigned char bi_combine_str(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& dst) {
    return join<char16_t>(a.data, a.data ? a.len : 0, b.data, b.data ? b.len : 0, false, dst);
}

unsigned char bi_combine_path(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& dst) {
    return join<char>(a.data, a.data ? a.len : 0, b.data, b.data ? b.len : 0, true, dst);
}

unsigned char bi_combine_path(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& dst) {
    return join<char16_t>(a.data, a.data ? a.len : 0, b.data, b.data ? b.len : 0, true, dst);
}

unsigned char bi_revise_backslash(tag_bi_str& s) { return revise_backslash(s); }

unsigned char bi_revise_backslash(tag_bi_stru16& s) { return revise_backslash(s); }

unsigned char bi_gbk2utf16(const char* p, unsigned n, tag_bi_stru16& dst) {
    return convert_into<char, char16_t>(vzgbk2utf16, p, n, dst);
}

unsigned char bi_utf82utf16(const char* p, unsigned n, tag_bi_stru16& dst) {
    return convert_into<char, char16_t>(vzutf82utf16, p, n, dst);
}

unsigned char bi_utf162gbk(const char16_t* p, unsigned n, tag_bi_str& dst) {
    return convert_into<char16_t, char>(vzutf162gbk, p, n, dst);
}

unsigned char bi_utf162utf8(const char16_t* p, unsigned n, tag_bi_str& dst) {
    return convert_into<char16_t, char>(vzutf162utf8, p, n, dst);
}

unsigned char bi_int642str(long long v, tag_bi_str& dst) {
    // The longest value, -9223372036854775808, has 20 characters, so 24 bytes hold it with its
    // terminator.
    char text[24];
    int n = std::snprintf(text, sizeof text, "%lld", v);
    return n > 0 ? bi_put_str(dst, text, static_cast<unsigned>(n)) : 0;
}

unsigned char bi_uint642str(unsigned long long v, tag_bi_str& dst) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "%llu", v);
    return n > 0 ? bi_put_str(dst, text, static_cast<unsigned>(n)) : 0;
}

unsigned char bi_str2uint64(const char* s, unsigned long long& out) {
    out = 0;
    uint64_t v = 0;
    bool ok = vz_str2uint64(s, &v);
    // out receives v on failure too, so callers must go by the return value.
    out = v;
    return ok ? 1 : 0;
}

// ---- bi_str_utf8 ----

bi_str_utf8::bi_str_utf8() : m_pData(nullptr), m_nLen(0) {}

// Delegating first sets m_pData to null, which matters because assign frees the old pointer. The
// other constructors of both string classes rely on the same order.
bi_str_utf8::bi_str_utf8(const char* s, unsigned n) : bi_str_utf8() { assign(s, n); }

bi_str_utf8::bi_str_utf8(const bi_str_utf8& other) : bi_str_utf8() {
    assign(other.m_pData, other.m_nLen);
}

bi_str_utf8::bi_str_utf8(const bi_str_utf16& other) : bi_str_utf8() { *this = other; }

bi_str_utf8::~bi_str_utf8() { std::free(m_pData); }

bi_str_utf8& bi_str_utf8::operator=(const bi_str_utf8& other) {
    if (this != &other) assign(other.m_pData, other.m_nLen);
    return *this;
}

bi_str_utf8& bi_str_utf8::operator=(const char* s) { return assign(s); }

bi_str_utf8& bi_str_utf8::operator=(const bi_str_utf16& other) {
    char* out = nullptr;
    // An empty source skips the converter and leaves this string empty, as a failed conversion
    // does.
    uint32_t n = other.length() ? vzutf162utf8(other.c_str(), other.length(), &out) : 0;
    std::free(m_pData);
    m_pData = n ? out : nullptr;
    m_nLen = n ? n : 0;
    if (!n) std::free(out);
    return *this;
}

// The copy is made before the old text is freed, so s may point into this string. Empty input, a
// length at the limit or a failed allocation all leave the string empty, with no error returned.
bi_str_utf8& bi_str_utf8::assign(const char* s, unsigned n) {
    uint32_t len = 0;
    char* copy = copy_text(s, n, 0x7FFFFFFFu, len);
    std::free(m_pData);
    m_pData = copy;
    m_nLen = len;
    return *this;
}

bi_str_utf16 bi_str_utf8::toutf16() const { return bi_str_utf16(*this); }

// ---- bi_str_utf16 ----

bi_str_utf16::bi_str_utf16() : m_pData(nullptr), m_nLen(0) {}

bi_str_utf16::bi_str_utf16(const char16_t* s, unsigned n) : bi_str_utf16() { assign(s, n); }

bi_str_utf16::bi_str_utf16(const bi_str_utf16& other) : bi_str_utf16() {
    assign(other.m_pData, other.m_nLen);
}

bi_str_utf16::bi_str_utf16(const bi_str_utf8& other) : bi_str_utf16() { *this = other; }

bi_str_utf16::~bi_str_utf16() { std::free(m_pData); }

bi_str_utf16& bi_str_utf16::operator=(const bi_str_utf16& other) {
    if (this != &other) assign(other.m_pData, other.m_nLen);
    return *this;
}

bi_str_utf16& bi_str_utf16::operator=(const char16_t* s) { return assign(s); }

bi_str_utf16& bi_str_utf16::operator=(const bi_str_utf8& other) {
    // The explicit length selects the UTF-8 overload of assign and spares it a strlen.
    return assign(other.c_str(), other.length());
}

bi_str_utf16& bi_str_utf16::assign(const char16_t* s, unsigned n) {
    uint32_t len = 0;
    // The limit is half that of the UTF-8 class, so both keep their blocks within 2^31 bytes.
    char16_t* copy = copy_text(s, n, 0x3FFFFFFFu, len);
    std::free(m_pData);
    m_pData = copy;
    m_nLen = len;
    return *this;
}

bi_str_utf16& bi_str_utf16::assign(const char* utf8, unsigned n) {
    // The length is held in size_t so that a strlen result too large for 32 bits is refused below
    // and not cut short.
    size_t len = !utf8 ? 0 : n == 0xFFFFFFFFu ? std::strlen(utf8) : n;
    char16_t* out = nullptr;
    uint32_t units =
        (len && len < 0x7FFFFFFFu) ? vzutf82utf16(utf8, static_cast<uint32_t>(len), &out) : 0;
    std::free(m_pData);
    m_pData = units ? out : nullptr;
    m_nLen = units;
    if (!units) std::free(out);
    return *this;
}

std::string bi_str_utf16::toutf8() const {
    if (!m_nLen) return std::string();
    char* out = nullptr;
    uint32_t n = vzutf162utf8(m_pData, m_nLen, &out);
    // std::string may not be built from a null pointer, hence the "". It copies the text, so the
    // converter's block is freed afterwards.
    std::string s(out ? out : "", n);
    std::free(out);
    return s;
}
