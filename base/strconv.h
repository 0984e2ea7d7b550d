// Character-set conversions between GBK (code page 936), UTF-8 and UTF-16, and a bounded
// string copy. Each conversion has an object form (the result replaces the contents of a
// vz::strutf8 / vz::strutf16) and a buffer form (the result goes into a new malloc'd,
// zero-terminated buffer that the caller frees with free()). Lengths are element counts of
// the source (bytes or char16_t units), not zero-terminated lengths; embedded zeros are
// converted like any other element.
//
// Conversions never fail on content:
//   - UTF-8 input: every invalid sequence (overlong forms such as C0 80, encoded surrogates,
//     stray continuation bytes, truncated sequences, bytes F5-FF) becomes U+FFFD, one per
//     maximal invalid subsequence.
//   - UTF-16 to UTF-8 is this library's encoder: unit 0 becomes the two bytes C0 80 (so
//     embedded zeros survive as non-zero bytes), a high surrogate followed by a low surrogate
//     becomes one four-byte sequence, any other unit (unpaired surrogates included) one to
//     three bytes. Note that the decoder above turns C0 80 and encoded unpaired surrogates
//     into U+FFFD, so those two cases do not round-trip.
//   - GBK input: a byte below 0x80 is its own unit; a valid double byte is its character; any
//     other byte (a lead with an invalid trail, 0xFF, a lead in the last position) becomes
//     one '?' and conversion continues with the next byte.
//   - UTF-16 to GBK: a character without a GBK form (a surrogate pair counts as one) becomes
//     one '?'.
// Results are refused (false / 0, output empty) for a null or zero-length source or when the
// result would pass the value limits of base/strutf8.h (kStrMaxBytes / kStrMaxUnits).
//
// Thread rule: any thread.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

namespace vz {
struct strutf8;
struct strutf16;
}  // namespace vz

// GBK bytes to UTF-16. Object form: 1 on success (out holds the result); 0 for a null source,
// a zero length or a refused allocation (out is emptied). Buffer form: the number of units
// written into *out (zero-terminated), or 0 with *out set to null.
VZ_API unsigned char vzgbk2utf16(const char* src, uint32_t len, vz::strutf16& out);
VZ_API uint32_t vzgbk2utf16(const char* src, uint32_t len, char16_t** out);

// UTF-8 bytes to UTF-16; same results as vzgbk2utf16.
VZ_API unsigned char vzutf82utf16(const char* src, uint32_t len, vz::strutf16& out);
VZ_API uint32_t vzutf82utf16(const char* src, uint32_t len, char16_t** out);

// UTF-16 units to UTF-8. Object form: 1 on success; 0 for a null source, a zero length or a
// refused allocation (out is emptied). Buffer form: the number of bytes written into *out
// (zero-terminated), or 0 with *out set to null.
VZ_API unsigned char vzutf162utf8(const char16_t* src, uint32_t len, vz::strutf8& out);
VZ_API uint32_t vzutf162utf8(const char16_t* src, uint32_t len, char** out);

// UTF-16 units to GBK bytes; same results as vzutf162utf8.
VZ_API unsigned char vzutf162gbk(const char16_t* src, uint32_t len, vz::strutf8& out);
VZ_API uint32_t vzutf162gbk(const char16_t* src, uint32_t len, char** out);

// Result of vz_strscpy when the source does not fit.
#define VZ_STRSCPY_TRUNCATED (-2001)

// Copies src into dst, a buffer of size bytes, terminator included. Returns the copied length
// (without the terminator) when src fits; when it does not, dst holds the first size - 1
// bytes and a terminator, and -2001 is returned. Returns 0 when size is 0 (dst untouched);
// a null src copies as the empty string; a null dst (with size > 0) returns -1.
extern "C" VZ_API int vz_strscpy(char* dst, const char* src, uint32_t size);
