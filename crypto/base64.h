// Base64 text encoding (RFC 4648, standard alphabet "A-Za-z0-9+/").
//
// Encoding writes lines of 76 characters (19 complete 3-byte groups), each full line followed
// by CR LF, and pads a final 1- or 2-byte group with "=". Flags change that:
//   VZ_BASE64_NOPAD   (1): no "=" after the final group;
//   VZ_BASE64_NOCRLF  (2): no line breaks at all.
// A last line shorter than 76 characters of complete groups gets no CR LF, and the final
// partial group follows the last line directly (after its CR LF when that line was full).
//
// Decoding skips every character outside the alphabet (line breaks, "=", blanks, anything
// else); each 4 alphabet characters give 3 bytes, a final 2 or 3 give 1 or 2 bytes, and bits
// that do not make a whole byte are dropped. It never reads past inLen and never writes more
// than Base64DecodeMaxLen(inLen) bytes.
//
// Neither function writes a terminating zero. Size the output with the *Len helpers.
//
// Thread rule: reentrant.
#pragma once
#include <cstdint>

#include "exports/vzkit_export.h"

#define VZ_BASE64_NOPAD 1u
#define VZ_BASE64_NOCRLF 2u

extern "C" {

// Encodes in[0..inLen) into out; *outLen receives the number of characters written. out must
// hold Base64EncodeLen(inLen, flags) characters. False only for a null pointer (in may be null
// when inLen is 0).
VZ_API bool Base64Encode(const unsigned char* in, uint32_t inLen, char* out, uint32_t* outLen,
                         uint32_t flags);
// Decodes in[0..inLen) into out; *outLen receives the number of bytes written. out must hold
// Base64DecodeMaxLen(inLen) bytes. False only for a null pointer.
VZ_API bool Base64Decode(const char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen);

// Exact number of characters Base64Encode writes for inLen bytes under flags (64-bit, so it
// cannot wrap).
VZ_API uint64_t Base64EncodeLen(uint64_t inLen, uint32_t flags);
// Largest number of bytes Base64Decode can write for inLen characters: floor(3 * inLen / 4).
VZ_API uint64_t Base64DecodeMaxLen(uint64_t inLen);

}  // extern "C"
