// Stored form of a user number: the number enciphered with the double-chaining packet cipher
// and written as text in a file- and URL-safe alphabet.
//
// Text alphabet: "A-Za-z0-9" then "*" and "_" for values 62 and 63, read 6 bits at a time,
// high bits first, as in Base64, with no padding character. The letter "i" (value 34) is an
// escape: value 34 is written "ia", 62 "ib" and 63 "ic", so "*" and "_" never appear and
// every "i" is followed by "a", "b" or "c". The 16 cipher bytes give 22 symbols before
// escapes. The cipher's random padding makes each call's text different.
//
// Thread rule: reentrant.
#pragma once
#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"

// Enciphers the 4 bytes of uin (little-endian, the host order of the stored data) under the
// 16-byte key with zk_symmetry_encrypt2 and replaces out's contents with the text (no
// terminator counted in its size). Returns 0, or 22 (EINVAL) for a null key.
VZ_API int store_encrypt_uin_new(const char* key, uint32_t uin, vz::stream& out);
