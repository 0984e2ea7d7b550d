// Base64 encoding with 76-character CR LF lines, and a decoder that skips everything outside
// the alphabet (see base64.h).
#include "crypto/base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kGroupsPerLine = 19;  // 76 characters

// Value of each character, or 0xFF for characters the decoder skips.
struct DecodeTable {
    unsigned char v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 0xFF;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

// For each of the four places in a group, the three output bytes that place's character
// contributes, laid out in memory order in a 32-bit word, with the fourth byte holding a flag
// for characters outside the alphabet. OR-ing the four words of a group gives its three bytes,
// ready to store with one 4-byte write, and a non-zero flag byte when any character was bad.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr uint32_t kBadFlag = kLittleEndian ? 0x80000000u : 0x00000080u;

constexpr uint32_t memory_order_word(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return kLittleEndian ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)
                         : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}

struct GroupWordTable {
    uint32_t v[4][256];
    constexpr GroupWordTable() : v() {
        for (int pos = 0; pos < 4; ++pos) {
            for (int c = 0; c < 256; ++c) {
                const unsigned char d = kDecode.v[c];
                const uint32_t bits = d == 0xFF ? 0 : uint32_t(d) << (18 - 6 * pos);
                v[pos][c] = d == 0xFF
                                ? kBadFlag
                                : memory_order_word(bits >> 16, (bits >> 8) & 0xFF, bits & 0xFF, 0);
            }
        }
    }
};
constexpr GroupWordTable kGroupWords;

// The three bytes of four characters plus the flag byte.
inline uint32_t group_word(const char* p) {
    return kGroupWords.v[0][static_cast<unsigned char>(p[0])] |
           kGroupWords.v[1][static_cast<unsigned char>(p[1])] |
           kGroupWords.v[2][static_cast<unsigned char>(p[2])] |
           kGroupWords.v[3][static_cast<unsigned char>(p[3])];
}

// The two characters of each 12-bit value, so a 3-byte group takes two lookups.
struct PairTable {
    char c[4096][2];
    constexpr PairTable() : c() {
        for (int i = 0; i < 4096; ++i) {
            c[i][0] = kAlphabet[i >> 6];
            c[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

inline char* encode_group(const unsigned char* p, char* o) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    const char* hi = kPairs.c[v >> 12];
    const char* lo = kPairs.c[v & 0xFFF];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
    return o + 4;
}

}  // namespace

extern "C" {

uint64_t Base64EncodeLen(uint64_t inLen, uint32_t flags) {
    const uint64_t groups = inLen / 3, rest = inLen % 3;
    uint64_t n = groups * 4;
    if (!(flags & VZ_BASE64_NOCRLF)) n += (groups / kGroupsPerLine) * 2;
    if (rest != 0) n += (flags & VZ_BASE64_NOPAD) ? rest + 1 : 4;
    return n;
}

uint64_t Base64DecodeMaxLen(uint64_t inLen) { return inLen / 4 * 3 + (inLen % 4) * 3 / 4; }

bool Base64Encode(const unsigned char* in, uint32_t inLen, char* out, uint32_t* outLen,
                  uint32_t flags) {
    if (!out || !outLen || (!in && inLen != 0)) return false;
    const bool lineBreaks = !(flags & VZ_BASE64_NOCRLF);
    uint32_t groups = inLen / 3;
    char* o = out;
    const unsigned char* p = in;
    // Whole lines first, each followed by CR LF; then the groups of a last, shorter line.
    if (lineBreaks) {
        for (; groups >= kGroupsPerLine; groups -= kGroupsPerLine) {
            for (uint32_t g = 0; g < kGroupsPerLine; ++g, p += 3) o = encode_group(p, o);
            *o++ = '\r';
            *o++ = '\n';
        }
    }
    for (uint32_t g = 0; g < groups; ++g, p += 3) o = encode_group(p, o);
    const uint32_t rest = inLen % 3;
    if (rest != 0) {
        const uint32_t v = (uint32_t(p[0]) << 16) | (rest == 2 ? uint32_t(p[1]) << 8 : 0);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
        if (!(flags & VZ_BASE64_NOPAD)) {
            *o++ = '=';
            if (rest == 1) *o++ = '=';
        }
    }
    *outLen = static_cast<uint32_t>(o - out);
    return true;
}

bool Base64Decode(const char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen) {
    if (!out || !outLen || (!in && inLen != 0)) return false;
    unsigned char* o = out;
    uint32_t acc = 0;
    int have = 0;
    uint32_t i = 0;
    while (i < inLen) {
        // Fast path at a group boundary: runs of alphabet characters, 8 to 6 bytes per step.
        // A group's 4-byte store writes one byte beyond its three; that byte is inside the
        // output as long as another group's worth of input follows (the output holds 3 bytes
        // per 4 input characters), and the next store overwrites it.
        if (have == 0) {
            while (inLen - i >= 12) {
                const uint32_t a = group_word(in + i), b = group_word(in + i + 4);
                if ((a | b) & kBadFlag) break;
                std::memcpy(o, &a, 4);
                std::memcpy(o + 3, &b, 4);
                o += 6;
                i += 8;
            }
            while (inLen - i >= 4) {
                const uint32_t w = group_word(in + i);
                if (w & kBadFlag) break;
                if (inLen - i >= 8) {
                    std::memcpy(o, &w, 4);
                } else {
                    std::memcpy(o, &w, 3);
                }
                o += 3;
                i += 4;
            }
            if (i >= inLen) break;
        }
        // One character at a time across anything outside the alphabet.
        const unsigned char v = kDecode.v[static_cast<unsigned char>(in[i++])];
        if (v == 0xFF) continue;
        acc = (acc << 6) | v;
        if (++have == 4) {
            o[0] = static_cast<unsigned char>(acc >> 16);
            o[1] = static_cast<unsigned char>(acc >> 8);
            o[2] = static_cast<unsigned char>(acc);
            o += 3;
            acc = 0;
            have = 0;
        }
    }
    // A final 2 or 3 characters carry 12 or 18 bits: 1 or 2 whole bytes; a single one none.
    if (have == 2) {
        *o++ = static_cast<unsigned char>(acc >> 4);
    } else if (have == 3) {
        *o++ = static_cast<unsigned char>(acc >> 10);
        *o++ = static_cast<unsigned char>(acc >> 2);
    }
    *outLen = static_cast<uint32_t>(o - out);
    return true;
}

}  // extern "C"
