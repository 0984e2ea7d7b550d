// The packet cipher: the TEA block cipher with 16 iterations of its loop, and the two padded
// chaining modes the client's protocols use for packet bodies.
//
// Keys are 16 bytes, read as four big-endian 32-bit words; blocks are 8 bytes, read and written
// as two big-endian 32-bit words. These layouts are what peers and stored data expect: do not
// change a byte.
//
// Padded message, before encryption (both modes):
//   head byte (low 3 bits: padding length p, high 5 bits random) | p random bytes |
//   2 random salt bytes | plaintext (n bytes) | 7 zero bytes
// with n + 10 + p a multiple of 8. The random bytes come from the process-wide vz_rand
// generator; they are salt, not secrets.
//
// zk_symmetry_encrypt:  Q[i] = E(P[i] ^ Q[i-1])                      Q[-1] = 0
// zk_symmetry_encrypt2: X[i] = P[i] ^ Q[i-1]; Q[i] = E(X[i]) ^ X[i-1]  Q[-1] = X[-1] = 0
//
// The zero tail is the only integrity check, and it is no authentication. In the double
// chaining a changed byte anywhere garbles every later block, so the tail check catches it;
// in the plain chaining damage stays within two blocks, so only damage to the last block is
// caught.
//
// Thread rule: every function is reentrant (the padding generator is shared without a lock;
// a race only changes random bytes).
#pragma once
#include <cstdint>

#include "exports/vzkit_export.h"

// Size of a key and of a block, in bytes.
#define VZ_TEA_KEY_LEN 16
#define VZ_TEA_BLOCK_LEN 8

extern "C" {

// Encrypts one 8-byte block under a 16-byte key. in and out may be the same buffer.
VZ_API void TeaEncryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out);
// Decrypts one 8-byte block under a 16-byte key. in and out may be the same buffer.
VZ_API void TeaDecryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out);

// Length of the ciphertext of an n-byte plaintext (both modes): n + 10 + p. Returns 0 when
// that would not fit in 32 bits (n > 0xFFFFFFEE); the encryptors refuse such an n.
VZ_API uint32_t zk_symmetry_encrypt2_len(uint32_t n);

// Pads and encrypts in[0..inLen) into out, which must hold zk_symmetry_encrypt2_len(inLen)
// bytes; *outLen receives the ciphertext length. Returns false (writing nothing, *outLen = 0)
// for a null pointer or an inLen too large to pad. in and out must not overlap.
VZ_API bool zk_symmetry_encrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                                unsigned char* out, uint32_t* outLen);
// Decrypts what zk_symmetry_encrypt produced. *outLen is the capacity of out on entry and the
// plaintext length on success. Fails when inLen is not a multiple of 8 or below 16, when the
// plaintext would not fit the capacity, or when the zero tail is damaged; on failure *outLen
// is left as it was and out holds no plaintext. out may be null when the capacity is 0. in and
// out must not overlap.
VZ_API bool zk_symmetry_decrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                                unsigned char* out, uint32_t* outLen);

// The double-chaining mode; arguments and results as for the plain mode above.
VZ_API bool zk_symmetry_encrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                                 unsigned char* out, uint32_t* outLen);
VZ_API bool zk_symmetry_decrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                                 unsigned char* out, uint32_t* outLen);

// Forwards to the three functions above, under the library's prefix.
VZ_API uint32_t vz_zk_symmetry_encrypt2_len(uint32_t n);
VZ_API bool vz_zk_symmetry_encrypt2(const unsigned char* in, uint32_t inLen,
                                    const unsigned char* key, unsigned char* out, uint32_t* outLen);
VZ_API bool vz_zk_symmetry_decrypt2(const unsigned char* in, uint32_t inLen,
                                    const unsigned char* key, unsigned char* out, uint32_t* outLen);

}  // extern "C"
