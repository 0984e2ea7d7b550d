// MD5 message digest (RFC 1321), as plain functions over a caller-owned context.
//
// Two families work on the same context layout: VZ_MD5_* update the context in place;
// VZMD5_* work on a copy of it and copy the result back, so a caller's context is never seen
// half-updated.
//
// MD5 is broken for collision resistance: use it for checksums and the protocols that name it,
// never to protect against a forger.
//
// Thread rule: reentrant; a context belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "exports/vzkit_export.h"

#define VZ_MD5_DIGEST_LEN 16

// state: the four chaining words; count: message length in bits, low word first; buffer: the
// block being filled; reserved: set to 0 by Init and otherwise unused.
typedef struct tagVZ_MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
    uint32_t reserved;
} VZ_MD5_CTX;
typedef VZ_MD5_CTX VZMD5_CTX;

extern "C" {

// Starts a digest.
VZ_API void VZ_MD5_Init(VZ_MD5_CTX* ctx);
// Adds len bytes (data may be null when len is 0).
VZ_API void VZ_MD5_Update(VZ_MD5_CTX* ctx, const void* data, size_t len);
// Finishes with the standard padding and length and writes 16 bytes to digest. The context is
// wiped afterwards; Init it again to start another digest.
VZ_API void VZ_MD5_Final(unsigned char* digest, VZ_MD5_CTX* ctx);

// Digest of one buffer.
VZ_API void VZ_Md5HashBuffer(unsigned char* digest, const void* data, size_t len);

// The same three operations, each done on a copy of *ctx that is copied back afterwards.
VZ_API void VZMD5_Init(VZMD5_CTX* ctx);
VZ_API void VZMD5_Update(VZMD5_CTX* ctx, const void* data, size_t len);
VZ_API void VZMD5_Final(unsigned char* digest, VZMD5_CTX* ctx);

}  // extern "C"
