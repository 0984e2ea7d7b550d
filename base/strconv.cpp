// Conversions between GBK, UTF-8 and UTF-16, and vz_strscpy. UTF-16 to UTF-8 is this
// library's own encoder; the UTF-8 decoder and the GBK tables are the platform stand-ins of
// platform/codepage.h.
#include "base/strconv.h"

#include "base/base_log_impl.h"
#include "base/strbuf_impl.h"
#include "base/syslog.h"
#include "platform/codepage.h"

using vz::detail::str_access;

namespace {

inline bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---- UTF-16 to UTF-8 --------------------------------------------------------------------------

uint64_t utf8_length(const char16_t* s, size_t n) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const char16_t u = s[i];
        if (u < 0x80) {
            bytes += u == 0 ? 2 : 1;  // U+0000 is written as C0 80
        } else if (u < 0x800) {
            bytes += 2;
        } else if (is_high(u) && i + 1 < n && is_low(s[i + 1])) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Returns the number of bytes written (at most 3 per unit).
size_t utf8_write(const char16_t* s, size_t n, unsigned char* d) {
    unsigned char* const start = d;
    size_t i = 0;
    while (i < n) {
        const uint32_t u = s[i];
        if (u >= 0x800 && (u < 0xD800 || u > 0xDFFF)) {
            // The common case of Chinese text first.
            d[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
            d[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            d[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            d += 3;
            ++i;
        } else if (u < 0x80 && u != 0) {
            // Runs of ASCII (no zero unit) four units at a time.
            while (i + 4 <= n) {
                uint64_t x;
                std::memcpy(&x, s + i, 8);
                const bool ascii = (x & 0xFF80FF80FF80FF80ULL) == 0;
                const bool zero = ((x - 0x0001000100010001ULL) & ~x & 0x8000800080008000ULL) != 0;
                if (!ascii || zero) break;
                d[0] = static_cast<unsigned char>(s[i]);
                d[1] = static_cast<unsigned char>(s[i + 1]);
                d[2] = static_cast<unsigned char>(s[i + 2]);
                d[3] = static_cast<unsigned char>(s[i + 3]);
                d += 4;
                i += 4;
            }
            while (i < n && s[i] < 0x80 && s[i] != 0) *d++ = static_cast<unsigned char>(s[i++]);
        } else if (u == 0) {
            *d++ = 0xC0;  // keeps embedded zeros as non-zero bytes
            *d++ = 0x80;
            ++i;
        } else if (u < 0x800) {
            *d++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *d++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            ++i;
        } else if (is_high(static_cast<char16_t>(u)) && i + 1 < n && is_low(s[i + 1])) {
            const uint32_t cp = (u << 10) + s[i + 1] - 0x35FDC00;
            *d++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
            *d++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            i += 2;
        } else {
            // Unpaired surrogate: three bytes like any other unit.
            *d++ = static_cast<unsigned char>(0xE0 | (u >> 12));
            *d++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            *d++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            ++i;
        }
    }
    return static_cast<size_t>(d - start);
}

// ---- GBK without the code page tables -------------------------------------------------------

// ASCII stays; every byte at or above 0x80 is taken with the byte after it (when there is
// one) as one double-byte character and becomes '?'.
template <bool kWrite>
size_t gbk_fallback_decode(const unsigned char* s, size_t n, char16_t* d) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++o) {
        const unsigned char c = s[i];
        if (kWrite) d[o] = c < 0x80 ? c : u'?';
        i += (c >= 0x80 && i + 1 < n) ? 2 : 1;
    }
    return o;
}

size_t gbk_fallback_encode(const char16_t* s, size_t n, char* d) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return n;
}

// ---- shared result handling -----------------------------------------------------------------

// An empty source is an ordinary empty result; a null one with a length is a caller's fault.
bool bad_source(const void* src, uint32_t len, const char* fn) {
    if (src || len == 0) return len == 0;
    BASE_LOG(WARNING, "string", "%s: null source with length[%u]", fn, len);
    return true;
}

uint32_t null_out() {
    BASE_LOG(WARNING, "string", "conversion: null output pointer");
    return 0;
}

// Units (or bytes) a conversion yields, computed exactly when the cheap bound passes the
// limit. Returns false when even the exact count passes it.
template <class Count>
bool output_room(uint64_t bound, uint64_t limit, Count exact, uint64_t* room) {
    if (bound > limit) {
        bound = exact();
        if (bound > limit) return false;
    }
    *room = bound;
    return true;
}

template <class V, class Convert>
unsigned char to_object(uint64_t room, V& out, Convert convert) {
    if (!str_access::prepare(out, room)) {
        out.clear();
        return 0;
    }
    const uint64_t n = convert(out.data());
    str_access::finish(out, n);
    return n ? 1 : 0;
}

template <class T, class Convert>
uint32_t to_buffer(uint64_t room, T** out, Convert convert) {
    T* p = static_cast<T*>(std::malloc(static_cast<size_t>((room + 1) * sizeof(T))));
    if (!p) {
        vz::detail::str_log_refused("conversion", room + 1);
        return 0;
    }
    const uint64_t n = convert(p);
    if (n == 0) {
        std::free(p);
        return 0;
    }
    p[n] = 0;
    if (n < room) {
        // Give back what the bound over-estimated.
        if (T* q = static_cast<T*>(std::realloc(p, static_cast<size_t>((n + 1) * sizeof(T)))))
            p = q;
    }
    *out = p;
    return static_cast<uint32_t>(n);
}

size_t gbk_decode(const char* src, size_t len, char16_t* d) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    if (vz::platform::cp_gbk_available()) return vz::platform::cp_gbk_to_utf16(s, len, d);
    return d ? gbk_fallback_decode<true>(s, len, d) : gbk_fallback_decode<false>(s, len, nullptr);
}

size_t gbk_encode(const char16_t* src, size_t len, char* d) {
    if (vz::platform::cp_gbk_available()) return vz::platform::cp_utf16_to_gbk(src, len, d);
    return d ? gbk_fallback_encode(src, len, d) : len;
}

}  // namespace

// ---- GBK to UTF-16 --------------------------------------------------------------------------

unsigned char vzgbk2utf16(const char* src, uint32_t len, vz::strutf16& out) {
    uint64_t room;
    if (bad_source(src, len, "vzgbk2utf16") ||
        !output_room(
            len, vz::kStrMaxUnits, [&] { return gbk_decode(src, len, nullptr); }, &room)) {
        out.clear();
        return 0;
    }
    return to_object(room, out, [&](char16_t* d) { return gbk_decode(src, len, d); });
}

uint32_t vzgbk2utf16(const char* src, uint32_t len, char16_t** out) {
    if (!out) return null_out();
    *out = nullptr;
    uint64_t room;
    if (bad_source(src, len, "vzgbk2utf16") ||
        !output_room(
            len, vz::kStrMaxUnits, [&] { return gbk_decode(src, len, nullptr); }, &room))
        return 0;
    return to_buffer(room, out, [&](char16_t* d) { return gbk_decode(src, len, d); });
}

// ---- UTF-8 to UTF-16 ------------------------------------------------------------------------

unsigned char vzutf82utf16(const char* src, uint32_t len, vz::strutf16& out) {
    using vz::platform::cp_utf8_to_utf16;
    uint64_t room;
    if (bad_source(src, len, "vzutf82utf16") ||
        !output_room(
            len, vz::kStrMaxUnits, [&] { return cp_utf8_to_utf16(src, len, nullptr); }, &room)) {
        out.clear();
        return 0;
    }
    return to_object(room, out, [&](char16_t* d) { return cp_utf8_to_utf16(src, len, d); });
}

uint32_t vzutf82utf16(const char* src, uint32_t len, char16_t** out) {
    using vz::platform::cp_utf8_to_utf16;
    if (!out) return null_out();
    *out = nullptr;
    uint64_t room;
    if (bad_source(src, len, "vzutf82utf16") ||
        !output_room(
            len, vz::kStrMaxUnits, [&] { return cp_utf8_to_utf16(src, len, nullptr); }, &room))
        return 0;
    return to_buffer(room, out, [&](char16_t* d) { return cp_utf8_to_utf16(src, len, d); });
}

// ---- UTF-16 to UTF-8 ------------------------------------------------------------------------

// One pass into a buffer sized for three bytes a unit (given back afterwards); the exact
// length is measured first only when that bound passes the value limit.
unsigned char vzutf162utf8(const char16_t* src, uint32_t len, vz::strutf8& out) {
    uint64_t room;
    if (bad_source(src, len, "vzutf162utf8") ||
        !output_room(
            uint64_t(len) * 3, vz::kStrMaxBytes, [&] { return utf8_length(src, len); }, &room)) {
        out.clear();
        return 0;
    }
    return to_object(room, out, [&](char* d) {
        return utf8_write(src, len, reinterpret_cast<unsigned char*>(d));
    });
}

uint32_t vzutf162utf8(const char16_t* src, uint32_t len, char** out) {
    if (!out) return null_out();
    *out = nullptr;
    uint64_t room;
    if (bad_source(src, len, "vzutf162utf8") ||
        !output_room(
            uint64_t(len) * 3, vz::kStrMaxBytes, [&] { return utf8_length(src, len); }, &room))
        return 0;
    return to_buffer(room, out, [&](char* d) {
        return utf8_write(src, len, reinterpret_cast<unsigned char*>(d));
    });
}

// ---- UTF-16 to GBK --------------------------------------------------------------------------

unsigned char vzutf162gbk(const char16_t* src, uint32_t len, vz::strutf8& out) {
    uint64_t room;
    if (bad_source(src, len, "vzutf162gbk") ||
        !output_room(
            uint64_t(len) * 2, vz::kStrMaxBytes, [&] { return gbk_encode(src, len, nullptr); },
            &room)) {
        out.clear();
        return 0;
    }
    return to_object(room, out, [&](char* d) { return gbk_encode(src, len, d); });
}

uint32_t vzutf162gbk(const char16_t* src, uint32_t len, char** out) {
    if (!out) return null_out();
    *out = nullptr;
    uint64_t room;
    if (bad_source(src, len, "vzutf162gbk") ||
        !output_room(
            uint64_t(len) * 2, vz::kStrMaxBytes, [&] { return gbk_encode(src, len, nullptr); },
            &room))
        return 0;
    return to_buffer(room, out, [&](char* d) { return gbk_encode(src, len, d); });
}

// ---- bounded copy ---------------------------------------------------------------------------

extern "C" int vz_strscpy(char* dst, const char* src, uint32_t size) {
    if (size == 0) return 0;
    if (!dst) return -1;
    if (!src) src = "";
    const size_t n = strnlen(src, size);
    if (n < size) {
        std::memcpy(dst, src, n + 1);
        return static_cast<int>(n);
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = 0;
    return VZ_STRSCPY_TRUNCATED;
}
