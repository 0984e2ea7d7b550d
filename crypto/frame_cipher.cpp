// The 16-bit frame cipher (see frame_cipher.h). Every step is taken modulo 2^16.
#include "crypto/frame_cipher.h"

namespace {

constexpr uint16_t kDelta = VZ_FRAME_CIPHER_DELTA;
constexpr int kRounds = 32;

// Mixes one half with the running sum and two key words. The operands are unsigned, so the right
// shift fills with zeros, and carries past bit 15 are cut off. Both directions must use it
// unchanged.
inline uint16_t mix(uint16_t v, uint16_t sum, uint16_t ka, uint16_t kb) {
    return static_cast<uint16_t>(static_cast<uint16_t>((v << 4) + ka) ^
                                 static_cast<uint16_t>(v + sum) ^
                                 static_cast<uint16_t>((v >> 5) + kb));
}

}  // namespace

extern "C" {

void _4bytesEncryptAFrame(uint16_t* v, const uint16_t* k) {
    if (!v || !k) return;
    uint16_t y = v[0], z = v[1], sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        sum = static_cast<uint16_t>(sum + kDelta);
        y = static_cast<uint16_t>(y + mix(z, sum, k[0], k[1]));
        // Uses the y just updated, so the two lines cannot be swapped or run in parallel.
        z = static_cast<uint16_t>(z + mix(y, sum, k[2], k[3]));
    }
    v[0] = y;
    v[1] = z;
}

void _4bytesDecryptAFrame(uint16_t* v, const uint16_t* k) {
    if (!v || !k) return;
    uint16_t y = v[0], z = v[1];
    // Decryption starts from the sum encryption ended with: 0x9E37 * 32 = 0x13C6E0, which is
    // 0xC6E0 in 16 bits.
    uint16_t sum = static_cast<uint16_t>(kDelta * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        // Undoes the rounds backwards: z was changed last, with the y still held here, so it is
        // restored first and then serves to restore y.
        z = static_cast<uint16_t>(z - mix(y, sum, k[2], k[3]));
        y = static_cast<uint16_t>(y - mix(z, sum, k[0], k[1]));
        sum = static_cast<uint16_t>(sum - kDelta);
    }
    v[0] = y;
    v[1] = z;
}

}  // extern "C"
