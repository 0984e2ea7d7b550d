// Packet cipher: TEA blocks, both padded chaining modes, the frame cipher and the stored
// number text.
//
// Known answers were computed with an independent Python model of the algorithms (written
// from the algorithm's definition: TEA round, padded layout, both chainings, the generator
// state * 214013 + 2531011 with bits 16..23 as each random byte). The model was checked
// against the published 32-iteration TEA vector (key 0, block 0 -> 41ea3a0a 94baa940) before
// its 16-iteration outputs were taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "base/vzrand.h"
#include "crypto/frame_cipher.h"
#include "crypto/store_uin.h"
#include "crypto/tea.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits per byte. The loop needs a full pair, so an odd last digit is dropped and
// an empty string gives an empty vector; std::stoi throws if a pair does not start with a hex
// digit.
Bytes hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kKey = hex("00112233445566778899aabbccddeeff");

using EncryptFn = bool (*)(const unsigned char*, uint32_t, const unsigned char*, unsigned char*,
                           uint32_t*);
// Pairs an encryptor with its matching decryptor, so each PaddedCipher test can run the same steps
// over every variant; the name only labels failure messages.
struct Mode {
    const char* name;
    EncryptFn encrypt;
    EncryptFn decrypt;
};
// The last two rows must produce identical ciphertext for the same padding: the known-answer test
// checks both against one expected string.
const Mode kModes[] = {{"plain", zk_symmetry_encrypt, zk_symmetry_decrypt},
                       {"double", zk_symmetry_encrypt2, zk_symmetry_decrypt2},
                       {"vz_double", vz_zk_symmetry_encrypt2, vz_zk_symmetry_decrypt2}};

Bytes encrypt(const Mode& m, const Bytes& plain, const Bytes& key = kKey) {
    // One length function sizes the buffer for all modes, because the chaining changes the bytes
    // but not the padded layout. The check of n below confirms that the mode in use agrees.
    Bytes out(zk_symmetry_encrypt2_len(static_cast<uint32_t>(plain.size())));
    uint32_t n = 0;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns Bytes.
    EXPECT_TRUE(
        m.encrypt(plain.data(), static_cast<uint32_t>(plain.size()), key.data(), out.data(), &n));
    EXPECT_EQ(n, out.size());
    return out;
}

// Decrypts into a buffer of the given capacity (filled with 0xAA first); false on failure.
bool decrypt(const Mode& m, const Bytes& cipher, Bytes& plain, uint32_t capacity,
             const Bytes& key = kKey) {
    // The fill value lets a caller see afterwards whether a refused decrypt wrote anything. On
    // failure the vector keeps its full capacity, because the resize is reached only on success.
    plain.assign(capacity, 0xAA);
    // In and out parameter: the room in the buffer on entry, the plaintext length on success.
    uint32_t n = capacity;
    if (!m.decrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), key.data(), plain.data(),
                   &n)) {
        EXPECT_EQ(n, capacity) << "a failed decrypt must leave the length alone";
        return false;
    }
    plain.resize(n);
    return true;
}

TEST(TeaEcb, KnownAnswers) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"00000000000000000000000000000000", "0000000000000000", "a889f798182d8083"},
        {"000102030405060708090a0b0c0d0e0f", "0123456789abcdef", "9b38757c61d7741b"},
        {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "b06c79416d10fe9f"},
        {"767a6b69742d746573742d6b65792121", "3862797465732121", "b6e8c6614997c06c"},
    };
    for (const Case& c : cases) {
        const Bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        Bytes out(8);
        TeaEncryptECB(plain.data(), key.data(), out.data());
        EXPECT_EQ(out, cipher) << c.key;
        TeaDecryptECB(cipher.data(), key.data(), out.data());
        EXPECT_EQ(out, plain) << c.key;
        // In place.
        out = plain;
        TeaEncryptECB(out.data(), key.data(), out.data());
        TeaDecryptECB(out.data(), key.data(), out.data());
        EXPECT_EQ(out, plain) << c.key;
    }
}

// The length is n plus 10 fixed bytes, rounded up to a multiple of 8: 6 + 10 = 16 stays 16, while
// 7 + 10 = 17 becomes 24. At the top of the range 0xFFFFFFEE + 10 = 0xFFFFFFF8 is already a
// multiple of 8, and one more would round up past 32 bits. Zero stands for "refused", as no real
// message is shorter than 16.
TEST(PaddedCipher, CiphertextLength) {
    struct Case {
        uint32_t n, len;
    } cases[] = {{0, 16},
                 {6, 16},
                 {7, 24},
                 {14, 24},
                 {15, 32},
                 {1000, 1016},
                 {0xFFFFFFEEu, 0xFFFFFFF8u},  // largest n that still fits
                 {0xFFFFFFEFu, 0},            // n + 17 would wrap: refused
                 {0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(zk_symmetry_encrypt2_len(c.n), c.len) << c.n;
        EXPECT_EQ(vz_zk_symmetry_encrypt2_len(c.n), c.len) << c.n;
    }
    // An encryption whose length would wrap is refused before any byte is read or written.
    unsigned char in[1] = {0}, out[16];
    std::memset(out, 0x5A, sizeof(out));
    uint32_t n = 123;
    for (const Mode& m : kModes) {
        // The input array holds a single byte while the stated length is almost 4 GiB, so the
        // refusal has to come from the length alone, before the data is looked at.
        EXPECT_FALSE(m.encrypt(in, 0xFFFFFFF0u, kKey.data(), out, &n)) << m.name;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out[0], 0x5A);
    }
}

// For each plaintext the first 8 bytes agree in both modes, as there is no earlier block to chain
// from; the difference starts with the second block.
TEST(PaddedCipher, KnownAnswersWithSeededPadding) {
    struct Case {
        const char* plain;
        const char* plainMode;
        const char* doubleMode;
    } cases[] = {
        {"", "0c8064e4e9a49c3d0aabab7433f81f68", "0c8064e4e9a49c3dac776819f7954a4d"},
        {"abcdef", "5ff20aa77c643f72e274aca6d63af96e", "5ff20aa77c643f7242a86fc7b4599d0b"},
        {"abcdefg", "40690c6fc0ae5dfceefdcd7ec38dd25ddf558c225c855f79",
         "40690c6fc0ae5dfc49210e1307e087784775cb612387c04d"},
        {"The quick brown fox!", "f022fda6185bf3cc774ddc2c6b690124a5b16485bb62bf944310fa4542b77147",
         "f022fda6185bf3ccd5911f41af3d6941684be69b261a474239f3378961949292"},
    };
    for (const Case& c : cases) {
        const Bytes plain = bytes(c.plain);
        for (const Mode& m : kModes) {
            const Bytes expected =
                hex(m.encrypt == zk_symmetry_encrypt ? c.plainMode : c.doubleMode);
            // Reseeded for every mode, not once per case: each encryption draws padding from the
            // generator and moves its state on, so the next mode would otherwise get other padding
            // and miss its expected bytes.
            vz::detail::rand_seed(12345);
            EXPECT_EQ(encrypt(m, plain), expected) << m.name << " [" << c.plain << "]";
            Bytes back;
            // Decrypts the expected bytes, not the fresh output, so decryption is tested even when
            // encryption went wrong.
            ASSERT_TRUE(decrypt(m, expected, back, 64)) << m.name << " [" << c.plain << "]";
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(PaddedCipher, RoundTripEveryLengthUpTo64) {
    std::mt19937 rng(7);
    for (const Mode& m : kModes) {
        for (uint32_t n = 0; n <= 64; ++n) {
            Bytes key(16), plain(n);
            // The generator yields 32 bits and the assignment keeps the low 8.
            for (auto& b : key) b = rng();
            for (auto& b : plain) b = rng();
            const Bytes cipher = encrypt(m, plain, key);
            ASSERT_EQ(cipher.size() % 8, 0u);
            // The outer % 8 matters when n + 10 is already a multiple of 8: for n = 6 the inner
            // term is 8 - 0 = 8, which must count as 0 to give 16. For n = 7 it is 8 - 1 = 7,
            // giving 24.
            ASSERT_EQ(cipher.size(), n + 10 + (8 - (n + 10) % 8) % 8);
            Bytes back;
            // Exactly the plaintext's length is enough capacity.
            ASSERT_TRUE(decrypt(m, cipher, back, n, key)) << m.name << " n=" << n;
            EXPECT_EQ(back, plain) << m.name << " n=" << n;
            // One byte less is not.
            if (n > 0) {
                // Skipped for n = 0, where n - 1 would wrap to 0xFFFFFFFF and become the requested
                // capacity.
                EXPECT_FALSE(decrypt(m, cipher, back, n - 1, key)) << m.name << n;
            }
            // Another key does not decrypt it.
            Bytes other = key;
            other[3] ^= 0x10;
            // A capacity of 128 is ample for 64 bytes, so lack of room cannot be the cause of the
            // failure.
            EXPECT_FALSE(decrypt(m, cipher, back, 128, other)) << m.name << " n=" << n;
        }
    }
}

TEST(PaddedCipher, SamePlaintextEncryptsDifferently) {
    const Bytes plain = bytes("hello, peer");
    for (const Mode& m : kModes) {
        // No reseeding between the two calls, on purpose: the second continues from the generator
        // state left by the first and so gets different padding. With the same seed before each,
        // the results would be equal.
        const Bytes a = encrypt(m, plain), b = encrypt(m, plain);
        EXPECT_NE(a, b) << m.name;
        Bytes back;
        ASSERT_TRUE(decrypt(m, a, back, 64));
        EXPECT_EQ(back, plain);
        ASSERT_TRUE(decrypt(m, b, back, 64));
        EXPECT_EQ(back, plain);
    }
}

TEST(PaddedCipher, MalformedLengthsFailWithoutTouchingOutput) {
    for (const Mode& m : kModes) {
        // A valid ciphertext is at least 16 bytes and a multiple of 8. 0 and 8 break only the
        // first rule, 17 and 23 only the second, and the others both.
        for (uint32_t len : {0u, 1u, 7u, 8u, 9u, 15u, 17u, 23u}) {
            Bytes cipher(len, 0x11), out;
            EXPECT_FALSE(decrypt(m, cipher, out, 64)) << m.name << " len=" << len;
            EXPECT_EQ(out, Bytes(64, 0xAA)) << m.name << " len=" << len;
        }
        // Null pointers are refused.
        unsigned char buf[16] = {0};
        // Capacity for the decrypt calls, but a pure output for the encrypt calls. The last call
        // succeeds and writes 16 bytes, exactly what buf holds.
        uint32_t n = 16;
        EXPECT_FALSE(m.decrypt(nullptr, 16, kKey.data(), buf, &n));
        EXPECT_FALSE(m.decrypt(buf, 16, nullptr, buf, &n));
        EXPECT_FALSE(m.decrypt(buf, 16, kKey.data(), nullptr, &n)) << "null out, capacity 16";
        EXPECT_FALSE(m.decrypt(buf, 16, kKey.data(), buf, nullptr));
        EXPECT_FALSE(m.encrypt(nullptr, 4, kKey.data(), buf, &n));
        EXPECT_TRUE(m.encrypt(nullptr, 0, kKey.data(), buf, &n)) << "empty input needs no data";
    }
}

// A head byte announcing 7 padding bytes in a 16-byte message leaves -1 bytes of plaintext.
TEST(PaddedCipher, PaddingLongerThanMessageFails) {
    // The sum is 16 bytes, less the 10 fixed ones, less 7 of padding, which is -1. Taken as an
    // unsigned length that would be enormous, so it has to be rejected.
    for (const Mode& m : kModes) {
        // Build a 16-byte ciphertext whose first plaintext block starts with p = 7: in both
        // modes the first block is E(P[0]).
        unsigned char head[8] = {0x07, 1, 2, 3, 4, 5, 6, 7};
        Bytes cipher(16, 0);
        TeaEncryptECB(head, kKey.data(), cipher.data());
        Bytes out;
        EXPECT_FALSE(decrypt(m, cipher, out, 64)) << m.name;
    }
}

// 32 + 10 = 42 rounds up to 48, so the plain mode is tested on bytes 40 to 47 and the double modes
// on all 48.
TEST(PaddedCipher, DamagedCiphertextFailsTheTailCheck) {
    const Bytes plain = bytes("0123456789abcdefghijklmnopqrstuv");  // 32 bytes, 48 of cipher
    for (const Mode& m : kModes) {
        const Bytes cipher = encrypt(m, plain);
        const bool doubleChain = m.encrypt != zk_symmetry_encrypt;
        // The plain chaining confines damage to two blocks, so only the last block's bytes
        // reach the tail; the double chaining carries damage anywhere through to the end.
        const size_t first = doubleChain ? 0 : cipher.size() - 8;
        for (size_t i = first; i < cipher.size(); ++i) {
            Bytes bad = cipher, out;
            bad[i] ^= 0x01;
            EXPECT_FALSE(decrypt(m, bad, out, 64)) << m.name << " byte " << i;
            // The failed decrypt left out at its full 64 bytes, so the search covers the whole
            // buffer. It looks for the 24 bytes of plaintext that follow the first 8.
            EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin() + 8, plain.end()),
                      out.end())
                << "no plaintext is left behind after a failed check";
        }
    }
}

TEST(FrameCipher, KnownAnswers) {
    struct Case {
        uint16_t key[4];
        uint16_t plain[2];
        uint16_t cipher[2];
    } cases[] = {
        {{1, 2, 3, 4}, {0x1234, 0x5678}, {0xccbf, 0x42dd}},
        {{0, 0, 0, 0}, {0, 0}, {0x984e, 0x401e}},
    };
    for (const Case& c : cases) {
        // A copy, because the frame cipher works in place and the case's own words are needed for
        // the comparison after decryption.
        uint16_t v[2] = {c.plain[0], c.plain[1]};
        _4bytesEncryptAFrame(v, c.key);
        EXPECT_EQ(v[0], c.cipher[0]);
        EXPECT_EQ(v[1], c.cipher[1]);
        _4bytesDecryptAFrame(v, c.key);
        EXPECT_EQ(v[0], c.plain[0]);
        EXPECT_EQ(v[1], c.plain[1]);
    }
}

TEST(FrameCipher, DecryptInvertsEncryptForRandomKeys) {
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; ++i) {
        uint16_t key[4], v[2], orig[2];
        for (auto& k : key) k = static_cast<uint16_t>(rng());
        for (int j = 0; j < 2; ++j) orig[j] = v[j] = static_cast<uint16_t>(rng());
        _4bytesEncryptAFrame(v, key);
        _4bytesDecryptAFrame(v, key);
        // ASSERT stops at the first mismatch, where EXPECT could report up to 20000 times.
        ASSERT_EQ(v[0], orig[0]);
        ASSERT_EQ(v[1], orig[1]);
    }
}

// Reverses the stored text: unescape, 6-bit symbols back to bytes.
Bytes decode_stored(const std::string& text) {
    // A symbol's position is its 6-bit value: 'i' is 34, '*' is 62 and '_' is 63. As 'i'
    // introduces an escape, the value 34 itself has to be escaped too.
    static const std::string kSymbols =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*_";
    std::vector<unsigned> vals;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 'i') {
            // Steps over the escape letter so that the loop does not read it as a symbol. at()
            // throws if the text ends right after an 'i'.
            const char e = text.at(++i);
            vals.push_back(e == 'a' ? 34 : e == 'b' ? 62 : 63);
        } else {
            vals.push_back(static_cast<unsigned>(kSymbols.find(text[i])));
        }
    }
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned v : vals) {
        // Bits already delivered stay in acc and drift out at the top, which is harmless as the
        // cast below keeps only 8 bits. "IP" is 8 and 15: acc = 8 * 64 + 15 = 527 with 12 bits, so
        // the byte is 527 >> 4 = 32 and 4 bits wait for the next symbol.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    // Fewer than 8 remaining bits are dropped: 22 symbols carry 132 bits, which is 16 bytes and 4
    // bits of filling.
    return out;
}

// The number's 4 bytes encrypt to 16, which take 22 symbols; each escape adds one character, so
// the second and third texts, with two escapes each, have 24.
TEST(StoredUin, KnownAnswersWithSeededPadding) {
    struct Case {
        uint32_t seed;
        const char* text;
    } cases[] = {
        {2, "IPO6vbuGCQAf2syM9y2hmA"},     // no escape
        {3, "jibmtlPtRVsy8c2c5hibW8tg"},   // value 62 as "ib"
        {10, "5Ny2VXxV8vicMRWianuSjYXw"},  // value 63 as "ic", 34 as "ia"
    };
    const char* key = reinterpret_cast<const char*>(kKey.data());
    for (const Case& c : cases) {
        // Starts with text in it, so the exact comparison also shows that the call replaces the
        // contents and does not append.
        vz::stream out("previous contents");
        vz::detail::rand_seed(c.seed);
        EXPECT_EQ(store_encrypt_uin_new(key, 123456789u, out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), c.text);
    }
}

TEST(StoredUin, TextIsEscapedAndDecryptsBack) {
    const char* key = reinterpret_cast<const char*>(kKey.data());
    std::mt19937 rng(5);
    for (int i = 0; i < 500; ++i) {
        const uint32_t uin = rng();
        vz::stream out;
        ASSERT_EQ(store_encrypt_uin_new(key, uin, out), 0);
        const std::string text(reinterpret_cast<const char*>(out.data()), out.size());
        // The minimum, reached when nothing is escaped: 128 bits at 6 per symbol round up to 22.
        ASSERT_GE(text.size(), 22u);
        EXPECT_EQ(text.find_first_of("*_"), std::string::npos) << text;
        // Moves on by 2 to pass both the 'i' and its letter. The ASSERT below must come first, as
        // it guards the read of text[p + 1].
        for (size_t p = text.find('i'); p != std::string::npos; p = text.find('i', p + 2)) {
            ASSERT_LT(p + 1, text.size()) << text;
            EXPECT_NE(std::string("abc").find(text[p + 1]), std::string::npos) << text;
        }
        const Bytes cipher = decode_stored(text);
        ASSERT_EQ(cipher.size(), 16u) << text;
        unsigned char plain[16];
        uint32_t n = sizeof(plain);
        ASSERT_TRUE(zk_symmetry_decrypt2(cipher.data(), 16, kKey.data(), plain, &n));
        ASSERT_EQ(n, 4u);
        // The number is stored low byte first: 123456789 is 0x075BCD15, so its bytes are 15 CD 5B
        // 07. The top byte is widened to uint32_t before the shift, since a value of 0x80 or more
        // shifted by 24 does not fit a signed int.
        EXPECT_EQ(plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t(plain[3]) << 24, uin);
    }
    vz::stream out;
    // The 22 here is a status, not the text length: success returns 0, and a null key is reported
    // through the return value.
    EXPECT_EQ(store_encrypt_uin_new(nullptr, 1, out), 22);
}

}  // namespace
