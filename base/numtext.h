// Strict conversions between numbers and decimal or hexadecimal text.
//
// The vz_str2* family: the result is set to 0 first; null or empty text gives false. Leading
// blanks (space only) are skipped, then an optional sign ('+' only for the unsigned forms),
// then "0x"/"0X" selects hexadecimal digits, otherwise decimal digits are read. Overflow makes
// the result false (the digits are still consumed). Trailing blanks are skipped; the result is
// true only when no overflow happened and the end of the text was reached; otherwise the value
// read so far stays in the output. Note the lenient corners: blanks only, a lone sign and a
// bare "0x" give 0 and true, and the most negative value (INT_MIN, INT64_MIN) is refused as
// an overflow. Protocol numbers (HTTP Content-Length, ranges, status codes) must use the
// decimal-only parsers vz_str2uint64_dec / vz_strn2uint64_dec instead.
//
// Thread rule: every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exports/vzkit_export.h"

extern "C" {

VZ_API bool vz_str2int(const char* text, int32_t* value);
VZ_API bool vz_str2uint32(const char* text, uint32_t* value);
VZ_API bool vz_str2int64(const char* text, int64_t* value);
VZ_API bool vz_str2uint64(const char* text, uint64_t* value);

// Decimal digits only, at least one, optionally surrounded by spaces or tabs; no sign, no
// prefix, no other character; a value above UINT64_MAX fails. On failure *value is 0.
VZ_API bool vz_str2uint64_dec(const char* text, uint64_t* value);
// The same for the length bytes at text (need not be terminated).
VZ_API bool vz_strn2uint64_dec(const char* text, size_t length, uint64_t* value);

// The C library's conversions (strtoll / strtoull) with end pointer and base.
VZ_API long long vz_strtoll(const char* text, char** end, int base);
VZ_API unsigned long long vz_strtoull(const char* text, char** end, int base);

// Format value in decimal ("-42" for negative values) into a new 21-byte malloc'ed buffer,
// store it in *text (free it with free) and its length without terminator in *length.
// False when an out pointer is null.
VZ_API bool vz_int642str(int64_t value, char** text, uint32_t* length);
VZ_API bool vz_uint642str(uint64_t value, char** text, uint32_t* length);

// True when every character is '0'..'9'; empty text gives true, null gives false.
VZ_API bool vz_isalldigit(const char* text);

// Number of UTF-16 units before the terminator; 0 for null.
VZ_API size_t vz_strlen(const char16_t* text);

}  // extern "C"

// Overloads for callers that hold the C types (long long is not int64_t on LP64).
inline bool vz_str2int64(const char* text, long long* value) {
    int64_t v = 0;
    bool ok = vz_str2int64(text, &v);
    if (value) *value = v;
    return ok && value;
}
inline bool vz_str2uint64(const char* text, unsigned long long* value) {
    uint64_t v = 0;
    bool ok = vz_str2uint64(text, &v);
    if (value) *value = v;
    return ok && value;
}
