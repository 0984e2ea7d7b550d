// MD5 as published in RFC 1321. Words are read and written little-endian byte by byte, so the
// code does not depend on the host's byte order or alignment.
#include "crypto/md5.h"

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined. The steps below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const unsigned char* p) {
    // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would
    // overflow int. Bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Expands to two statements, so it must not be the body of an unbraced if. Only a changes; b is
// added after the rotation.
#define VZ_MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t);    \
    (a) = rotl((a), (s)) + (b)

// Picks bits: where x is 1 the result is y, where x is 0 it is z. This form needs no NOT.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice steered by z: x where z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    // Works on copies, because the old state is still needed for the addition at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The variables shift roles by one each step and are back in place after four. This round
    // takes the words in order, 0 to 15.
    VZ_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    VZ_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    VZ_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    VZ_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    VZ_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    VZ_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    VZ_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    VZ_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    VZ_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    VZ_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    VZ_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    VZ_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    VZ_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    VZ_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    VZ_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    VZ_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // Step i, from 0, takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
    VZ_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    VZ_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    VZ_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    VZ_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    VZ_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    VZ_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    VZ_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    VZ_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    VZ_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    VZ_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    VZ_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    VZ_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    VZ_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    VZ_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    VZ_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    VZ_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the word is (3i + 5) mod 16: 5, 8, 11, 14 and so on.
    VZ_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    VZ_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    VZ_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    VZ_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    VZ_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    VZ_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    VZ_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    VZ_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    VZ_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    VZ_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    VZ_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    VZ_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    VZ_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    VZ_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    VZ_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    VZ_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Here the word is 7i mod 16: 0, 7, 14, 5 and so on.
    VZ_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    VZ_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    VZ_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    VZ_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    VZ_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    VZ_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    VZ_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    VZ_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    VZ_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    VZ_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    VZ_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    VZ_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    VZ_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    VZ_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    VZ_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    VZ_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding the old state, modulo 2^32, chains the blocks and keeps a block's steps from simply
    // being run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VZ_MD5_STEP

}  // namespace

extern "C" {

void VZ_MD5_Init(VZ_MD5_CTX* ctx) {
    if (!ctx) return;
    // A zero count also marks the buffer as empty, since Update derives its fill level from count.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
}

void VZ_MD5_Update(VZ_MD5_CTX* ctx, const void* data, size_t len) {
    if (!ctx || len == 0 || !data) return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    uint64_t bits = (uint64_t(ctx->count[1]) << 32) | ctx->count[0];
    // The bytes waiting in the buffer, taken before len is added. After 70 bytes the count is 560
    // bits, and 70 & 63 = 6 are waiting.
    const size_t have = static_cast<size_t>((bits >> 3) & 63);
    bits += uint64_t(len) << 3;  // the length is kept modulo 2^64 bits, as MD5 defines
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t pos = 0;
    if (have != 0) {
        const size_t need = 64 - have;
        // Still short of a block, so the bytes are only stored. With 6 waiting, 58 more are
        // needed.
        if (len < need) {
            std::memcpy(ctx->buffer + have, in, len);
            return;
        }
        std::memcpy(ctx->buffer + have, in, need);
        transform(ctx->state, ctx->buffer);
        pos = need;
    }
    // Whole blocks are hashed straight from the input, without passing through the buffer.
    for (; len - pos >= 64; pos += 64) transform(ctx->state, in + pos);
    // The buffer is empty or used up by now, so the remainder of at most 63 bytes starts at its
    // front.
    if (pos < len) std::memcpy(ctx->buffer, in + pos, len - pos);
}

void VZ_MD5_Final(unsigned char* digest, VZ_MD5_CTX* ctx) {
    if (!digest || !ctx) return;
    unsigned char lenBytes[8];
    // The length is saved before padding, because the Update calls below add to count as well.
    store_le32(lenBytes, ctx->count[0]);
    store_le32(lenBytes + 4, ctx->count[1]);
    static const unsigned char kPadding[64] = {0x80};
    const size_t have = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 waiting it adds 53;
    // with 60 there is no room, so it adds 60 and runs into another block. The result is 1 to 64,
    // so the 0x80 marker is always written and kPadding is long enough.
    const size_t padLen = have < 56 ? 56 - have : 120 - have;
    VZ_MD5_Update(ctx, kPadding, padLen);
    // These 8 bytes complete the block, so the last transform has run before the state is read.
    VZ_MD5_Update(ctx, lenBytes, 8);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
    // Leaves an all-zero state, which is not MD5's starting state: call Init again before reusing
    // the context.
    std::memset(ctx, 0, sizeof(*ctx));
}

// Null data adds nothing, whatever len says, so the digest is then that of empty input.
void VZ_Md5HashBuffer(unsigned char* digest, const void* data, size_t len) {
    VZ_MD5_CTX ctx;
    VZ_MD5_Init(&ctx);
    VZ_MD5_Update(&ctx, data, len);
    VZ_MD5_Final(digest, &ctx);
}

void VZMD5_Init(VZMD5_CTX* ctx) {
    if (!ctx) return;
    VZ_MD5_CTX work;
    VZ_MD5_Init(&work);
    // The context is moved by memcpy in both directions, so VZMD5_CTX must be at least as large as
    // VZ_MD5_CTX. The two types must keep matching sizes if either changes.
    std::memcpy(ctx, &work, sizeof(work));
}

void VZMD5_Update(VZMD5_CTX* ctx, const void* data, size_t len) {
    if (!ctx) return;
    VZ_MD5_CTX work;
    // Works on a local copy, so the caller's context is never accessed through the other type.
    std::memcpy(&work, ctx, sizeof(work));
    VZ_MD5_Update(&work, data, len);
    std::memcpy(ctx, &work, sizeof(work));
}

void VZMD5_Final(unsigned char* digest, VZMD5_CTX* ctx) {
    if (!digest || !ctx) return;
    VZ_MD5_CTX work;
    std::memcpy(&work, ctx, sizeof(work));
    VZ_MD5_Final(digest, &work);
    // Final has zeroed work, so this copy clears the caller's context too.
    std::memcpy(ctx, &work, sizeof(work));
}

}  // extern "C"
