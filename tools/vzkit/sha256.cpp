// SHA-256 as the standard describes it (FIPS 180-4): 64-byte blocks, eight 32-bit words of
// state, big-endian words and length.
#include "tools/vzkit/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vzcli {

namespace {

// strerror may format into one buffer every thread shares; the GNU strerror_r does not.
std::string ErrnoText(int code) {
    char buf[96];
    // The GNU strerror_r may return a pointer to its own constant text and leave buf untouched, so
    // the result must be taken from the return value. It is copied into the returned string before
    // buf goes out of scope.
    return strerror_r(code, buf, sizeof buf);
}

// One word per round, indexed by the round number in Block. A changed or reordered entry alters
// the digests, which Sha256SelfTest is there to notice.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1..31, since a 32-bit shift by 32 is undefined; the callers here use 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The high half of a byte comes first and leading zeros are kept, so 0x0a gives "0a" and n bytes
// give exactly 2n digits.
std::string ToHex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
    return s;
}

}  // namespace

Sha256::Sha256() { Reset(); }

// Runs from the constructor and at the end of Final. The bytes in buffer_ can stay, because
// buffered_ = 0 makes Update overwrite them.
void Sha256::Reset() {
    static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, kInit, sizeof state_);
    buffered_ = 0;
    total_ = 0;
}

// Folds exactly 64 bytes at p into state_. p may be buffer_ or point straight into the caller's
// data, so the words are built byte by byte, which needs no alignment and gives the same result on
// any byte order.
void Sha256::Block(const unsigned char* p) {
    uint32_t w[64];
    // The casts come before the shifts because a byte would otherwise promote to signed int, where
    // 0x80 << 24 does not fit. Bytes 61 62 63 80 become 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | static_cast<uint32_t>(p[4 * i + 3]);
    // Each further word depends on words up to 16 places back, so they are filled in ascending
    // order. The sums are meant to wrap at 32 bits.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        // t1 and t2 must both be computed from the old variables before the shift below. That
        // shift runs from h up to a, so each variable takes its neighbour's value before the
        // neighbour is overwritten.
        const uint32_t t1 =
            h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 =
            (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous state, instead of replacing it, chains this block to the ones before
    // it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// On return state_ covers every full block so far and buffered_ is below 64. With 10 bytes
// buffered, a call with 70 uses 54 to complete the block and keeps the last 16.
void Sha256::Update(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    total_ += length;
    if (buffered_) {
        const size_t take = std::min(length, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        // The input ran out before the block was full. Going on would set buffered_ to the
        // remaining length, 0, and lose the bytes just stored.
        if (buffered_ < sizeof buffer_) return;
        Block(buffer_);
        buffered_ = 0;
    }
    // Full blocks are hashed in place, without a copy through buffer_.
    for (; length >= 64; p += 64, length -= 64) Block(p);
    std::memcpy(buffer_, p, length);
    buffered_ = length;
}

void Sha256::Final(unsigned char digest[32]) {
    // Taken before the padding goes through Update, which adds to total_ as well.
    const uint64_t bits = total_ * 8;
    // Padding: 0x80, zeros up to 56 mod 64, then the bit length big-endian.
    unsigned char pad[72] = {0x80};
    // The length needs 8 bytes after the padding, so from 56 buffered bytes on a second block is
    // used. With 3 buffered, 53 + 8 fills one block; with 60, 60 + 8 fills two. The longest case,
    // 56 buffered, needs 64 + 8 = 72 bytes, the size of pad.
    const size_t padLen = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(pad, padLen + 8);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<unsigned char>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(state_[i]);
    }
    Reset();
}

// This ends the message: a second call without an Update between gives the digest of the empty
// message.
std::string Sha256::HexDigest() {
    unsigned char d[32];
    Final(d);
    return ToHex(d, sizeof d);
}

// Reads in 1 MiB pieces, so memory use does not grow with the file. hex is written only on success
// and error only on failure.
bool Sha256File(const std::string& path, std::string& hex, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + ErrnoText(errno);
        return false;
    }
    Sha256 h;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is made before close, which may change errno.
            error = path + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        h.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    hex = h.HexDigest();
    return true;
}

bool Sha256SelfTest() {
    // Vectors from the standard's examples (FIPS 180-2 appendix B, NIST CAVS short messages).
    struct Vector {
        const char* text;
        size_t repeat;
        const char* hex;
    };
    // The 56-byte message is the shortest length whose padding spills into a second block.
    static const Vector kVectors[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : kVectors) {
        Sha256 h;
        const size_t n = std::strlen(v.text);
        // Feed in uneven pieces so that the buffering across Update calls is exercised too.
        if (v.repeat > 1) {
            // 997 is no multiple of 64, so the pieces begin at shifting places in the buffer. 1003
            // chunks cover 999991 repeats and the loop after them adds the last 9.
            std::string chunk;
            for (size_t i = 0; i < 997; ++i) chunk += v.text;
            size_t left = v.repeat;
            while (left >= 997) {
                h.Update(chunk.data(), chunk.size());
                left -= 997;
            }
            for (; left; --left) h.Update(v.text, n);
        } else {
            h.Update(v.text, n / 2);
            h.Update(v.text + n / 2, n - n / 2);
        }
        if (h.HexDigest() != v.hex) return false;
    }
    return true;
}

}  // namespace vzcli
