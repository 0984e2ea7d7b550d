// The 16-bit frame cipher: a TEA-shaped cipher for 4-byte frames, two 16-bit words under a key
// of four 16-bit words, 32 iterations in 16-bit arithmetic.
//
// The round constant is VZ_FRAME_CIPHER_DELTA (0x9E37, the top half of TEA's 0x9E3779B9). It is
// a round constant, not a secret; frames enciphered with another constant do not decipher.
//
// Thread rule: reentrant.
#pragma once
#include <cstdint>

#include "exports/vzkit_export.h"

#define VZ_FRAME_CIPHER_DELTA 0x9E37u

extern "C" {

// Encrypts the frame v[0], v[1] in place under the key k[0..3] (native 16-bit words).
VZ_API void _4bytesEncryptAFrame(uint16_t* v, const uint16_t* k);
// Decrypts the frame v[0], v[1] in place; the inverse of _4bytesEncryptAFrame.
VZ_API void _4bytesDecryptAFrame(uint16_t* v, const uint16_t* k);

}  // extern "C"
