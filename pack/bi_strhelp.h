// Text helpers over the plain value types: hexadecimal text of bytes, the 23-character
// base-48 text of a 16-byte digest, conversion between file names built on such a digest
// (hash names) and names built on its hexadecimal form (guid names), path and text joining,
// and character-set conversions into the value types.
//
// Every function returns 1/0, replaces the destination only on success, and allocates with
// malloc. Thread rule: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "exports/vzkit_export.h"
#include "pack/bi_buf.h"

// Two upper-case hex digits per byte, high nibble first. n = 0 succeeds and leaves dst as it
// was; a null p with n > 0 fails.
VZ_API unsigned char bi_encode16(const tag_bi_buf& src, tag_bi_stru16& dst);
VZ_API unsigned char bi_encode16(const void* p, unsigned n, tag_bi_stru16& dst);
// n positive and even; digit pairs of either case; any other character fails.
VZ_API unsigned char bi_decode16(const tag_bi_str& src, tag_bi_buf& dst);
VZ_API unsigned char bi_decode16(const char* p, int n, tag_bi_buf& dst);

// Exactly 16 bytes, read as a 128-bit number (byte 0 least significant), written in base 48,
// least significant digit first, as exactly 23 characters.
VZ_API unsigned char bi_encodehash(const tag_bi_buf& src, tag_bi_str& dst);
// Exactly 23 characters of the alphabet (lower-case letters count as upper case); a value of
// 2^128 or more is refused.
VZ_API unsigned char bi_decodehash(const tag_bi_stru16& src, tag_bi_buf& dst);

// 23-character hash text + 4-character suffix -> 32 hex digits + the suffix.
VZ_API unsigned char bi_hashname2guidname(const tag_bi_stru16& src, tag_bi_str& dst);
// Guid names of 36, 37, 41, 42 or 43 bytes become hash text + suffix; any other name (or one
// that does not decode) is copied unchanged.
VZ_API unsigned char bi_guidname2hashname(const tag_bi_str& src, tag_bi_str& dst);

// dst = a followed by b.
VZ_API unsigned char bi_combine_str(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& dst);
VZ_API unsigned char bi_combine_str(const tag_bi_stru16& a, const tag_bi_stru16& b,
                                    tag_bi_stru16& dst);
// Joins with exactly one '/'. Note: an empty first part gives a root path ("" + "b" = "/b").
VZ_API unsigned char bi_combine_path(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& dst);
VZ_API unsigned char bi_combine_path(const tag_bi_stru16& a, const tag_bi_stru16& b,
                                     tag_bi_stru16& dst);
// Every backslash becomes a forward slash, in place.
VZ_API unsigned char bi_revise_backslash(tag_bi_str& s);
VZ_API unsigned char bi_revise_backslash(tag_bi_stru16& s);

// Character-set conversions; GBK is code page 936.
VZ_API unsigned char bi_gbk2utf16(const char* p, unsigned n, tag_bi_stru16& dst);
VZ_API unsigned char bi_utf82utf16(const char* p, unsigned n, tag_bi_stru16& dst);
VZ_API unsigned char bi_utf162gbk(const char16_t* p, unsigned n, tag_bi_str& dst);
VZ_API unsigned char bi_utf162utf8(const char16_t* p, unsigned n, tag_bi_str& dst);

// Decimal text ("%lld" / "%llu").
VZ_API unsigned char bi_int642str(long long v, tag_bi_str& dst);
VZ_API unsigned char bi_uint642str(unsigned long long v, tag_bi_str& dst);
// Strict text to number; out is 0 before the conversion.
VZ_API unsigned char bi_str2uint64(const char* s, unsigned long long& out);

class bi_str_utf16;

// Small owned UTF-8 string (malloc'd, zero-terminated; c_str() is "" when empty).
class VZ_API bi_str_utf8 {
public:
    bi_str_utf8();
    bi_str_utf8(const char* s, unsigned n = 0xFFFFFFFFu);
    bi_str_utf8(const bi_str_utf8& other);
    explicit bi_str_utf8(const bi_str_utf16& other);
    ~bi_str_utf8();
    bi_str_utf8& operator=(const bi_str_utf8& other);
    bi_str_utf8& operator=(const char* s);
    bi_str_utf8& operator=(const bi_str_utf16& other);

    // n = 0xFFFFFFFF: up to the terminating zero.
    bi_str_utf8& assign(const char* s, unsigned n = 0xFFFFFFFFu);
    const char* c_str() const { return m_pData ? m_pData : ""; }
    unsigned length() const { return m_nLen; }
    bi_str_utf16 toutf16() const;

private:
    char* m_pData;
    uint32_t m_nLen;
};

// Small owned UTF-16 string.
class VZ_API bi_str_utf16 {
public:
    bi_str_utf16();
    bi_str_utf16(const char16_t* s, unsigned n = 0xFFFFFFFFu);
    bi_str_utf16(const bi_str_utf16& other);
    explicit bi_str_utf16(const bi_str_utf8& other);
    ~bi_str_utf16();
    bi_str_utf16& operator=(const bi_str_utf16& other);
    bi_str_utf16& operator=(const char16_t* s);
    bi_str_utf16& operator=(const bi_str_utf8& other);

    bi_str_utf16& assign(const char16_t* s, unsigned n = 0xFFFFFFFFu);
    // From UTF-8.
    bi_str_utf16& assign(const char* utf8, unsigned n = 0xFFFFFFFFu);
    const char16_t* c_str() const { return m_pData ? m_pData : u""; }
    unsigned length() const { return m_nLen; }
    std::string toutf8() const;

private:
    char16_t* m_pData;
    uint32_t m_nLen;
};
