// TEA with 16 iterations and the two padded chaining modes (see tea.h for the layouts).
#include "crypto/tea.h"

#include <algorithm>
#include <cstring>

#include "base/vzrand.h"

namespace vz::detail {
namespace {

// Implements the block cipher on pairs of 32-bit words and builds two padded chaining modes on top
// of it. One template per direction serves both modes, with doubleChain selecting the extra
// masking at compile time. Encryption gathers head byte, padding, salt, plaintext and tail in an
// 8-byte block that is flushed whenever it fills. Decryption reads the padding length from the
// first block, derives the plaintext range from it, then walks all blocks and accepts the result
// only if the tail is zero. The exported functions just check or forward their arguments.
constexpr uint32_t kTeaDelta = 0x9E3779B9u;
constexpr int kTeaRounds = 16;
// Head byte + salt + zero tail: the bytes every padded message carries besides the padding.
constexpr uint32_t kFixedOverhead = 10;
constexpr uint32_t kMaxOverhead = kFixedOverhead + 7;
constexpr uint32_t kSaltLen = 2;
constexpr uint32_t kTailLen = 7;

inline uint32_t load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Reads 16 bytes without a null check, so each caller tests the key before constructing one.
struct TeaKey {
    uint32_t k0, k1, k2, k3;
    explicit TeaKey(const unsigned char* key)
        : k0(load_be32(key)),
          k1(load_be32(key + 4)),
          k2(load_be32(key + 8)),
          k3(load_be32(key + 12)) {}
};

// The order matters: z is updated from the new y, and sum is advanced before its first use.
// Additions wrap modulo 2^32, which decryption relies on to reverse them.
inline void encrypt_words(const TeaKey& k, uint32_t& y, uint32_t& z) {
    uint32_t sum = 0;
    for (int i = 0; i < kTeaRounds; ++i) {
        sum += kTeaDelta;
        y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
}

// Both words are loaded before anything is stored, which is what lets in and out be the same
// buffer.
inline void encrypt_block(const TeaKey& k, const unsigned char* in, unsigned char* out) {
    uint32_t y = load_be32(in), z = load_be32(in + 4);
    encrypt_words(k, y, z);
    store_be32(out, y);
    store_be32(out + 4, z);
}

// Runs the encryption steps backwards: z is restored before y, and sum starts at its final
// encryption value and is reduced after use.
inline void decrypt_block(const TeaKey& k, const unsigned char* in, unsigned char* out) {
    uint32_t y = load_be32(in), z = load_be32(in + 4);
    uint32_t sum = kTeaDelta * static_cast<uint32_t>(kTeaRounds);  // 0xE3779B90
    for (int i = 0; i < kTeaRounds; ++i) {
        z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
        y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        sum -= kTeaDelta;
    }
    store_be32(out, y);
    store_be32(out + 4, z);
}

inline void xor8(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
    for (int i = 0; i < 8; ++i) dst[i] = a[i] ^ b[i];
}

inline unsigned char random_byte() { return static_cast<unsigned char>(vz_rand() & 0xFF); }

// The outer remainder turns a full 8 into 0: n = 6 gives 16 bytes and no padding, while n = 4
// gives 14 and needs 2.
inline uint32_t padding_len(uint32_t n) { return (8 - (n + kFixedOverhead) % 8) % 8; }

// Feeds the padded message block by block through the chaining of either mode.
template <bool doubleChain>
bool padded_encrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                    unsigned char* out, uint32_t* outLen) {
    // Cleared before the checks, so a refused call with a valid outLen reports length 0.
    if (outLen) *outLen = 0;
    if (!key || !out || !outLen || (!in && inLen != 0)) return false;
    // Keeps the padded length, and therefore written, within 32 bits whatever padding is chosen.
    if (inLen > UINT32_MAX - kMaxOverhead) return false;

    const TeaKey k(key);
    const uint32_t pad = padding_len(inLen);
    unsigned char block[8];
    uint32_t cipherY = 0, cipherZ = 0;  // Q[i-1]
    uint32_t inputY = 0, inputZ = 0;    // X[i-1], second mode only
    uint32_t fill = 0, written = 0;

    // The chaining state stays in words so each output block is stored once.
    auto flush = [&]() {
        // xy and xz are kept apart from y and z because the second mode masks the next block's
        // output with this block's value from before encryption. The old inputY and inputZ must be
        // applied before they are replaced.
        const uint32_t xy = load_be32(block) ^ cipherY, xz = load_be32(block + 4) ^ cipherZ;
        uint32_t y = xy, z = xz;
        encrypt_words(k, y, z);
        if constexpr (doubleChain) {
            y ^= inputY;
            z ^= inputZ;
            inputY = xy;
            inputZ = xz;
        }
        store_be32(out + written, y);
        store_be32(out + written + 4, z);
        cipherY = y;
        cipherZ = z;
        written += 8;
        fill = 0;
    };
    auto put = [&](unsigned char b) {
        block[fill++] = b;
        if (fill == 8) flush();
    };

    // The low three bits carry the padding length, which decryption needs to find where the
    // plaintext starts.
    put(static_cast<unsigned char>((random_byte() & 0xF8) | pad));
    for (uint32_t i = 0; i < pad + kSaltLen; ++i) put(random_byte());
    // The head byte, padding and salt take 3 + pad bytes (at most 10); the plaintext then
    // fills the open block and the following ones a chunk at a time.
    for (uint32_t pos = 0; pos < inLen;) {
        // flush resets fill to 0, so fill is below 8 here and each chunk is at least one byte. For
        // 4 plaintext bytes, 5 bytes are already in the block: the first chunk takes 3 and
        // flushes, the second takes 1.
        const uint32_t chunk = std::min<uint32_t>(8 - fill, inLen - pos);
        std::memcpy(block + fill, in + pos, chunk);
        fill += chunk;
        pos += chunk;
        if (fill == 8) flush();
    }
    // The padding was chosen so that the last of these zeros completes a block. The final flush
    // therefore happens inside put and nothing is left over.
    for (uint32_t i = 0; i < kTailLen; ++i) put(0);
    *outLen = written;
    return true;
}

template <bool doubleChain>
bool padded_decrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                    unsigned char* out, uint32_t* outLen) {
    if (!in || !key || !outLen || (!out && *outLen != 0)) return false;
    // 16 is the shortest padded message: even an empty plaintext needs 10 bytes, rounded up to
    // whole blocks.
    if (inLen % 8 != 0 || inLen < 16) return false;

    const TeaKey k(key);
    unsigned char first[8];
    decrypt_block(k, in, first);  // P[0] = X[0] in both modes (Q[-1] = X[-1] = 0)
    const uint32_t pad = first[0] & 7;
    // Prevents the subtraction below from wrapping: a 16-byte input whose head byte claims 7 bytes
    // of padding would need 17.
    if (inLen < pad + kFixedOverhead) return false;
    const uint32_t plainLen = inLen - pad - kFixedOverhead;
    if (plainLen > *outLen) return false;

    // Walk the padded message: bytes [skip, skip + plainLen) are plaintext, the last 7 are the
    // tail. Only plaintext bytes are written to out.
    const uint32_t skip = 1 + pad + kSaltLen;
    const unsigned char zero[8] = {0};
    // Points into the input instead of copying it, so writing plaintext over in would corrupt the
    // chaining of the next block.
    const unsigned char* prevCipher = zero;  // Q[i-1]
    unsigned char prevInput[8] = {0};        // X[i-1]
    unsigned char x[8], plain[8];
    unsigned char tailBits = 0;

    // Block 0 is decrypted a second time here, so that the loop treats every block alike.
    for (uint32_t off = 0; off < inLen; off += 8) {
        const unsigned char* q = in + off;
        if constexpr (doubleChain) {
            unsigned char masked[8];
            // Removes the previous block's mask to recover the raw cipher output. x is then this
            // block's chained input, saved in prevInput only after the old value has been used.
            xor8(masked, q, prevInput);
            decrypt_block(k, masked, x);
            xor8(plain, x, prevCipher);
            std::memcpy(prevInput, x, 8);
        } else {
            decrypt_block(k, q, x);
            xor8(plain, x, prevCipher);
        }
        prevCipher = q;
        // This block covers message bytes [off, off + 8): copy its share of the plaintext and
        // collect its share of the tail.
        const uint32_t plainEnd = skip + plainLen;
        // Clips the block to the plaintext range. For 16 bytes with padding 2, skip is 5 and
        // plainEnd is 9: block 0 copies 3 bytes to out[0], block 1 copies 1 byte to out[3], and
        // the remaining 7 bytes are tail.
        const uint32_t from = std::max(off, skip), to = std::min(off + 8, plainEnd);
        if (from < to) std::memcpy(out + (from - skip), plain + (from - off), to - from);
        for (uint32_t at = std::max(off, plainEnd); at < off + 8; ++at) tailBits |= plain[at - off];
    }
    if (tailBits != 0) {
        // Damaged: leave no unverified plaintext behind.
        if (plainLen != 0) std::memset(out, 0, plainLen);
        return false;
    }
    *outLen = plainLen;
    return true;
}

}  // namespace
}  // namespace vz::detail

extern "C" {

void TeaEncryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out) {
    if (!in || !key || !out) return;
    vz::detail::encrypt_block(vz::detail::TeaKey(key), in, out);
}

void TeaDecryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out) {
    if (!in || !key || !out) return;
    vz::detail::decrypt_block(vz::detail::TeaKey(key), in, out);
}

// 0 is unambiguous as a refusal, since the smallest real result is 16, for n = 0.
uint32_t zk_symmetry_encrypt2_len(uint32_t n) {
    if (n > UINT32_MAX - vz::detail::kMaxOverhead) return 0;
    return n + vz::detail::kFixedOverhead + vz::detail::padding_len(n);
}

bool zk_symmetry_encrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                         unsigned char* out, uint32_t* outLen) {
    return vz::detail::padded_encrypt<false>(in, inLen, key, out, outLen);
}

bool zk_symmetry_decrypt(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                         unsigned char* out, uint32_t* outLen) {
    return vz::detail::padded_decrypt<false>(in, inLen, key, out, outLen);
}

// Shares all checks and padding with the plain mode; only the template argument differs, so text
// from one mode must be decrypted with its own counterpart.
bool zk_symmetry_encrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                          unsigned char* out, uint32_t* outLen) {
    return vz::detail::padded_encrypt<true>(in, inLen, key, out, outLen);
}

bool zk_symmetry_decrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                          unsigned char* out, uint32_t* outLen) {
    return vz::detail::padded_decrypt<true>(in, inLen, key, out, outLen);
}

uint32_t vz_zk_symmetry_encrypt2_len(uint32_t n) { return zk_symmetry_encrypt2_len(n); }

bool vz_zk_symmetry_encrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                             unsigned char* out, uint32_t* outLen) {
    return zk_symmetry_encrypt2(in, inLen, key, out, outLen);
}

// outLen is passed straight through, so it must hold the capacity of out on entry here too.
bool vz_zk_symmetry_decrypt2(const unsigned char* in, uint32_t inLen, const unsigned char* key,
                             unsigned char* out, uint32_t* outLen) {
    return zk_symmetry_decrypt2(in, inLen, key, out, outLen);
}

}  // extern "C"
