// Stand-ins for the platform's code-page converters (UTF-8 and GBK/code page 936) used by the
// conversion functions of base/strconv.h. Internal to the library.
//
// UTF-8: the library's own decoder. It never fails: every invalid sequence becomes U+FFFD,
// one per maximal invalid subsequence (a lead byte with the continuation bytes that were
// still valid for it, or a single stray byte). Overlong forms (C0 80 included), encoded
// surrogates (ED A0..BF xx), code points above U+10FFFF and bytes C0, C1, F5-FF are invalid.
//
// GBK: a table built once per process from glibc iconv ("CP936", else "GBK"), completed with
// the three user-defined areas of the code page (AAA1-AFFE, F8A1-FEFE, A140-A7A0 mapped in
// order to U+E000-U+E765) and the single byte 0x80 (U+20AC). A byte that does not start a
// valid character becomes '?', and conversion continues with the next byte, so conversion
// never stops early. When iconv offers neither code page the table is unavailable and the
// callers use their own fallback.
//
// Thread rule: every function is safe from any thread (the tables are built under
// std::call_once and read-only afterwards).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::platform {

// Decodes len bytes of UTF-8 into dst, which has room for len units (a UTF-8 input never
// yields more units than bytes). Returns the number of units written. dst may be null to
// only count the units.
size_t cp_utf8_to_utf16(const char* src, size_t len, char16_t* dst) noexcept;

// True when the GBK tables could be built (iconv knows CP936 or GBK).
bool cp_gbk_available() noexcept;

// Decodes len GBK bytes into dst (room for len units: never more units than bytes).
// Returns the number of units written; 0 when the tables are unavailable. dst may be null
// to only count the units.
size_t cp_gbk_to_utf16(const unsigned char* src, size_t len, char16_t* dst) noexcept;

// Encodes len UTF-16 units as GBK into dst (room for 2 * len bytes). A character without a
// GBK form, an unpaired surrogate or a surrogate pair becomes one '?'. Returns the number of
// bytes written; 0 when the tables are unavailable. dst may be null to only count them.
size_t cp_utf16_to_gbk(const char16_t* src, size_t len, char* dst) noexcept;

}  // namespace vz::platform
