// Code-page stand-ins: the library's UTF-8 decoder and table-driven GBK conversion. The GBK
// tables are filled once from glibc iconv; after that conversion is a table lookup per
// character, which keeps the invalid-byte rule ('?', then the next byte) in one place and is
// much faster than calling iconv piecewise.
#include "platform/codepage.h"

#include <iconv.h>

#include <cstring>
#include <mutex>

namespace vz::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr uint64_t kHighBits8 = 0x8080808080808080ULL;

// ---- UTF-8 ----------------------------------------------------------------------------------

// Widens the ASCII run that starts at s[i] into d[o...] and moves i and o past it. ASCII runs
// are common in mixed text: eight bytes at a time, then the rest.
template <bool kWrite>
void copy_ascii_run(const unsigned char* s, size_t len, size_t& i, char16_t* d,
                    size_t& o) noexcept {
    while (i + 8 <= len) {
        uint64_t x;
        std::memcpy(&x, s + i, 8);
        if (x & kHighBits8) break;
        if (kWrite) {
            for (int k = 0; k < 8; ++k) d[o + k] = s[i + k];
        }
        i += 8;
        o += 8;
    }
    while (i < len && s[i] < 0x80) {
        if (kWrite) d[o] = s[i];
        ++o;
        ++i;
    }
}

template <bool kWrite>
size_t decode_utf8(const unsigned char* s, size_t len, char16_t* d) noexcept {
    size_t i = 0;
    size_t o = 0;
    while (i < len) {
        unsigned c = s[i];
        if (c < 0x80) {
            copy_ascii_run<kWrite>(s, len, i, d, o);
            continue;
        }
        // The common three-byte form (U+1000-U+CFFF, U+E000-U+FFFF) without range checks.
        if (c >= 0xE1 && c != 0xED && c <= 0xEF && i + 2 < len && (s[i + 1] & 0xC0) == 0x80 &&
            (s[i + 2] & 0xC0) == 0x80) {
            if (kWrite) {
                d[o] = static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) |
                                             (s[i + 2] & 0x3F));
            }
            ++o;
            i += 3;
            continue;
        }
        unsigned need;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;  // overlong below U+0800
            else if (c == 0xED)
                hi = 0x9F;  // encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;  // overlong below U+10000
            else if (c == 0xF4)
                hi = 0x8F;  // above U+10FFFF
        } else {
            // Stray continuation byte, C0/C1 (always overlong) or F5-FF.
            if (kWrite) d[o] = kReplacement;
            ++o;
            ++i;
            continue;
        }
        size_t j = i + 1;
        unsigned k = 0;
        for (; k < need && j < len; ++k, ++j) {
            unsigned b = s[j];
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        i = j;
        if (k < need) {
            // The lead and the continuation bytes valid so far form one invalid subsequence.
            if (kWrite) d[o] = kReplacement;
            ++o;
            continue;
        }
        if (cp >= 0x10000) {
            if (kWrite) {
                cp -= 0x10000;
                d[o] = static_cast<char16_t>(0xD800 + (cp >> 10));
                d[o + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            }
            o += 2;
        } else {
            if (kWrite) d[o] = static_cast<char16_t>(cp);
            ++o;
        }
    }
    return o;
}

// ---- GBK ------------------------------------------------------------------------------------

constexpr unsigned kLeadFirst = 0x81;
constexpr unsigned kLeadCount = 0xFE - 0x81 + 1;  // 126
constexpr unsigned kTrailFirst = 0x40;
constexpr unsigned kTrailCount = 0xFE - 0x40 + 1;  // 191 (0x7F never valid)

struct GbkTables {
    bool ready = false;
    char16_t single80 = 0;                        // the one single byte above 0x7F
    char16_t dec[kLeadCount * kTrailCount] = {};  // 0: no character
    uint16_t enc[65536] = {};                     // GBK code (or 0x80); 0: none
};

GbkTables g_gbk;
std::once_flag g_gbk_once;

inline bool valid_trail(unsigned t) { return t >= 0x40 && t <= 0xFE && t != 0x7F; }

// Converts one GBK character (1 or 2 bytes) with iconv; 0 when it is not a BMP character.
char16_t iconv_one(iconv_t cd, const unsigned char* in, size_t n) {
    char ibuf[2];
    std::memcpy(ibuf, in, n);
    unsigned char obuf[8];
    char* ip = ibuf;
    char* op = reinterpret_cast<char*>(obuf);
    size_t il = n;
    size_t ol = sizeof obuf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (r == static_cast<size_t>(-1) || il != 0 || sizeof obuf - ol != 2) return 0;
    return static_cast<char16_t>(obuf[0] | (obuf[1] << 8));
}

// The code page's user-defined areas, which iconv leaves out: mapped in code order onto the
// private use area starting at U+E000.
char16_t user_defined(unsigned lead, unsigned trail) {
    if (lead >= 0xAA && lead <= 0xAF && trail >= 0xA1 && trail <= 0xFE)
        return static_cast<char16_t>(0xE000 + (lead - 0xAA) * 94 + (trail - 0xA1));
    if (lead >= 0xF8 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE)
        return static_cast<char16_t>(0xE234 + (lead - 0xF8) * 94 + (trail - 0xA1));
    if (lead >= 0xA1 && lead <= 0xA7 && trail >= 0x40 && trail <= 0xA0 && trail != 0x7F) {
        unsigned idx = trail < 0x7F ? trail - 0x40 : trail - 0x41;
        return static_cast<char16_t>(0xE4C6 + (lead - 0xA1) * 96 + idx);
    }
    return 0;
}

void build_gbk() {
    iconv_t cd = iconv_open("UTF-16LE", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-16LE", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    GbkTables& t = g_gbk;
    const unsigned char b80 = 0x80;
    t.single80 = iconv_one(cd, &b80, 1);
    if (t.single80 == 0) t.single80 = 0x20AC;
    t.enc[t.single80] = 0x80;
    for (unsigned lead = kLeadFirst; lead <= 0xFE; ++lead) {
        for (unsigned trail = kTrailFirst; trail <= 0xFE; ++trail) {
            if (!valid_trail(trail)) continue;
            const unsigned char in[2] = {static_cast<unsigned char>(lead),
                                         static_cast<unsigned char>(trail)};
            char16_t u = iconv_one(cd, in, 2);
            if (u == 0) u = user_defined(lead, trail);
            if (u < 0x80) continue;  // never let a double byte decode to ASCII
            t.dec[(lead - kLeadFirst) * kTrailCount + (trail - kTrailFirst)] = u;
            if (t.enc[u] == 0) t.enc[u] = static_cast<uint16_t>((lead << 8) | trail);
        }
    }
    iconv_close(cd);
    t.ready = true;
}

const GbkTables* gbk_tables() noexcept {
    std::call_once(g_gbk_once, build_gbk);
    return g_gbk.ready ? &g_gbk : nullptr;
}

}  // namespace

size_t cp_utf8_to_utf16(const char* src, size_t len, char16_t* dst) noexcept {
    if (!src || len == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    return dst ? decode_utf8<true>(s, len, dst) : decode_utf8<false>(s, len, nullptr);
}

bool cp_gbk_available() noexcept { return gbk_tables() != nullptr; }

namespace {

template <bool kWrite>
size_t gbk_decode(const GbkTables* t, const unsigned char* s, size_t len, char16_t* d) noexcept {
    size_t i = 0;
    size_t o = 0;
    while (i < len) {
        unsigned c = s[i];
        if (c < 0x80) {
            copy_ascii_run<kWrite>(s, len, i, d, o);
            continue;
        }
        char16_t u;
        if (c == 0x80) {
            u = t->single80;
            ++i;
        } else if (c == 0xFF || i + 1 >= len || !valid_trail(s[i + 1])) {
            // Not the start of a character (or a lead cut off by the end of the input): one
            // '?', and the following byte is looked at on its own.
            u = u'?';
            ++i;
        } else {
            u = t->dec[(c - kLeadFirst) * kTrailCount + (s[i + 1] - kTrailFirst)];
            if (u == 0) u = u'?';
            i += 2;
        }
        if (kWrite) d[o] = u;
        ++o;
    }
    return o;
}

template <bool kWrite>
size_t gbk_encode(const GbkTables* t, const char16_t* s, size_t len, unsigned char* d) noexcept {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned u = s[i];
        if (u < 0x80) {
            if (kWrite) d[o] = static_cast<unsigned char>(u);
            ++o;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
            ++i;  // a supplementary character has no GBK form: one '?' for the pair
        unsigned code = (u >= 0xD800 && u <= 0xDFFF) ? 0 : t->enc[u];
        if (code >= 0x100) {
            if (kWrite) {
                d[o] = static_cast<unsigned char>(code >> 8);
                d[o + 1] = static_cast<unsigned char>(code & 0xFF);
            }
            o += 2;
        } else {
            if (kWrite) d[o] = code ? static_cast<unsigned char>(code) : '?';
            ++o;
        }
    }
    return o;
}

}  // namespace

size_t cp_gbk_to_utf16(const unsigned char* s, size_t len, char16_t* d) noexcept {
    const GbkTables* t = gbk_tables();
    if (!t || !s) return 0;
    return d ? gbk_decode<true>(t, s, len, d) : gbk_decode<false>(t, s, len, nullptr);
}

size_t cp_utf16_to_gbk(const char16_t* s, size_t len, char* dst) noexcept {
    const GbkTables* t = gbk_tables();
    if (!t || !s) return 0;
    auto* d = reinterpret_cast<unsigned char*>(dst);
    return d ? gbk_encode<true>(t, s, len, d) : gbk_encode<false>(t, s, len, nullptr);
}

}  // namespace vz::platform
