// The packet cipher's decryptors and the frame cipher. Byte 0 chooses the mode and the output
// capacity, bytes 1-16 are the key, the rest is the ciphertext. Properties: a decryptor never
// writes past the capacity it was given (the buffer is sized exactly), succeeds only for a
// length that is a multiple of 8 and at least 16 with a plaintext of length - 10 - p, leaves
// the length untouched and no unverified plaintext behind on failure, and what it accepts
// re-encrypts and decrypts to the same bytes; encryption of the ciphertext bytes round-trips;
// the frame and block ciphers are inverses.
// fuzz-modules: crypto
// fuzz-max-len: 4096
// fuzz-parser: crypto/tea.cpp crypto/frame_cipher.cpp
#include <cstring>
#include <string>
#include <vector>

#include "crypto/frame_cipher.h"
#include "crypto/tea.h"
#include "fuzz/fuzz_support.h"

namespace {

using Cipher = bool (*)(const unsigned char*, uint32_t, const unsigned char*, unsigned char*,
                        uint32_t*);

constexpr unsigned char kPoison = 0xA5;

// Decrypts into a buffer of exactly `capacity` bytes filled with kPoison.
bool decrypt(Cipher dec, const std::string& c, const unsigned char* key, uint32_t capacity,
             std::vector<unsigned char>& plain) {
    std::vector<unsigned char> out(capacity, kPoison);
    uint32_t len = capacity;
    const auto* in = reinterpret_cast<const unsigned char*>(c.data());
    static const unsigned char none = 0;
    const bool ok =
        dec(c.empty() ? &none : in, uint32_t(c.size()), key, capacity ? out.data() : nullptr, &len);
    if (!ok) {
        FUZZ_CHECK(len == capacity);
        for (unsigned char b : out) FUZZ_CHECK(b == kPoison || b == 0);
        return false;
    }
    FUZZ_CHECK(c.size() % 8 == 0 && c.size() >= 16);
    FUZZ_CHECK(len <= capacity && len + 10 <= c.size() && len + 17 >= c.size());
    plain.assign(out.begin(), out.begin() + len);
    return true;
}

void round_trip(Cipher enc, Cipher dec, const unsigned char* key,
                const std::vector<unsigned char>& plain) {
    const uint32_t n = uint32_t(plain.size());
    const uint32_t clen = zk_symmetry_encrypt2_len(n);
    FUZZ_CHECK(clen % 8 == 0 && clen >= n + 10 && clen <= n + 17);
    std::vector<unsigned char> c(clen);
    uint32_t got = 0;
    static const unsigned char none = 0;
    FUZZ_CHECK(enc(n ? plain.data() : &none, n, key, c.data(), &got));
    FUZZ_CHECK(got == clen);
    std::vector<unsigned char> back;
    FUZZ_CHECK(decrypt(dec, std::string(c.begin(), c.end()), key, n, back));
    FUZZ_CHECK(back == plain);
}

void check_frames(const std::string& bytes, const unsigned char* key16) {
    uint16_t k[4];
    std::memcpy(k, key16, sizeof k);
    for (size_t off = 0; off + 4 <= bytes.size() && off < 64; off += 4) {
        uint16_t v[2], w[2];
        std::memcpy(v, bytes.data() + off, 4);
        std::memcpy(w, v, 4);
        _4bytesEncryptAFrame(w, k);
        _4bytesDecryptAFrame(w, k);
        FUZZ_CHECK(std::memcmp(v, w, 4) == 0);
        _4bytesDecryptAFrame(w, k);
        _4bytesEncryptAFrame(w, k);
        FUZZ_CHECK(std::memcmp(v, w, 4) == 0);
    }
    if (bytes.size() >= 8) {
        unsigned char blk[8], x[8];
        std::memcpy(blk, bytes.data(), 8);
        TeaEncryptECB(blk, key16, x);
        TeaDecryptECB(x, key16, x);
        FUZZ_CHECK(std::memcmp(blk, x, 8) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    unsigned char key[VZ_TEA_KEY_LEN];
    in.fill(key, sizeof key);
    const std::string c = in.rest();

    const bool twice = (choice & 1) != 0;
    const Cipher enc = twice ? zk_symmetry_encrypt2 : zk_symmetry_encrypt;
    const Cipher dec = twice ? zk_symmetry_decrypt2 : zk_symmetry_decrypt;
    // Capacity: the whole ciphertext length, or a small one that may be too short.
    const uint32_t capacity = (choice & 2) ? uint32_t(choice >> 2) : uint32_t(c.size());

    std::vector<unsigned char> plain;
    const bool ok = decrypt(dec, c, key, capacity, plain);
    if (ok) round_trip(enc, dec, key, plain);
    if (twice) {
        // The prefixed name is the same function.
        std::vector<unsigned char> other;
        FUZZ_CHECK(decrypt(vz_zk_symmetry_decrypt2, c, key, capacity, other) == ok);
        FUZZ_CHECK(!ok || other == plain);
    }
    round_trip(enc, dec, key, std::vector<unsigned char>(c.begin(), c.end()));
    check_frames(c, key);
    return 0;
}
