// MD5: the RFC 1321 test suite through every entry point, the context layout callers see, and
// random inputs against OpenSSL when the test is built with it.
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef VZKIT_TEST_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Feeds known messages and seeded random data to a one-shot hash and two incremental
// Init/Update/Final families, then compares digests as lowercase hex strings so that a mismatch is
// readable. The same context type is also opened up: its state words, bit count and buffered bytes
// are read between calls. Each context must pass through Init before Update, and Final ends its
// message, so the tests make a new context for each way of splitting the input.
std::string to_hex(const unsigned char* d) {
    std::string s;
    // Room for two digits and the terminator. %02x keeps a leading zero, so 0x0c gives "0c" and 16
    // bytes give 32 characters.
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

// RFC 1321, appendix A.5.
const struct {
    const char* text;
    const char* digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteThroughEveryEntryPoint) {
    for (const auto& v : kRfc1321) {
        const size_t n = std::strlen(v.text);
        unsigned char d[16];
        VZ_Md5HashBuffer(d, v.text, n);
        EXPECT_EQ(to_hex(d), v.digest) << v.text;

        // Split at every offset, both families.
        for (size_t cut = 0; cut <= n; ++cut) {
            VZ_MD5_CTX a;
            VZ_MD5_Init(&a);
            // The cut runs from 0 to n inclusive, so the first or second Update is sometimes
            // empty. The 80-byte message exceeds MD5's 64-byte block, so cuts fall on both sides
            // of the block edge.
            VZ_MD5_Update(&a, v.text, cut);
            VZ_MD5_Update(&a, v.text + cut, n - cut);
            VZ_MD5_Final(d, &a);
            ASSERT_EQ(to_hex(d), v.digest) << v.text << " cut " << cut;

            VZMD5_CTX b;
            VZMD5_Init(&b);
            VZMD5_Update(&b, v.text, cut);
            VZMD5_Update(&b, v.text + cut, n - cut);
            VZMD5_Final(d, &b);
            ASSERT_EQ(to_hex(d), v.digest) << v.text << " cut " << cut;
        }
        // One byte at a time.
        VZ_MD5_CTX c;
        VZ_MD5_Init(&c);
        for (size_t i = 0; i < n; ++i) VZ_MD5_Update(&c, v.text + i, 1);
        VZ_MD5_Final(d, &c);
        EXPECT_EQ(to_hex(d), v.digest) << v.text;
    }
}

TEST(Md5, ContextLayout) {
    VZ_MD5_CTX ctx;
    // Fills the context with a nonzero byte first, so a field that Init leaves untouched cannot
    // pass the zero checks below.
    std::memset(&ctx, 0xEE, sizeof(ctx));
    VZ_MD5_Init(&ctx);
    EXPECT_EQ(ctx.state[0], 0x67452301u);
    EXPECT_EQ(ctx.state[1], 0xefcdab89u);
    EXPECT_EQ(ctx.state[2], 0x98badcfeu);
    EXPECT_EQ(ctx.state[3], 0x10325476u);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 0u);
    EXPECT_EQ(ctx.reserved, 0u);
    VZ_MD5_Update(&ctx, "abc", 3);
    EXPECT_EQ(ctx.count[0], 24u) << "the length is counted in bits";
    // Three bytes are less than a 64-byte block, so they wait unhashed at the start of the buffer.
    EXPECT_EQ(std::memcmp(ctx.buffer, "abc", 3), 0);

    // The bit count carries from the low word into the high word.
    ctx.count[0] = 0xFFFFFFF8u;
    ctx.count[1] = 0;
    // One byte adds 8 bits: 0xFFFFFFF8 + 8 wraps the low word to 0 and moves 1 into the high word.
    VZ_MD5_Update(&ctx, "x", 1);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, NullArgumentsAreIgnored) {
    VZ_MD5_CTX ctx;
    VZ_MD5_Init(&ctx);
    VZ_MD5_Update(&ctx, nullptr, 0);
    VZ_MD5_Update(nullptr, "a", 1);
    VZ_MD5_Init(nullptr);
    VZ_MD5_Final(nullptr, &ctx);
    unsigned char d[16];
    // A null pointer with length 0 counts as the empty message, hence the digest of "" below.
    VZ_Md5HashBuffer(d, nullptr, 0);
    EXPECT_EQ(to_hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

#ifdef VZKIT_TEST_HAVE_OPENSSL
TEST(Md5, MatchesOpenSslOnRandomInputs) {
    // The fixed seed makes a failing input reproducible. Sizes run from 0 to 4999, so empty input
    // can occur too.
    std::mt19937 rng(1321);
    for (int i = 0; i < 300; ++i) {
        std::vector<unsigned char> data(rng() % 5000);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        unsigned char ours[16], theirs[16];
        unsigned int len = 0;
        VZ_Md5HashBuffer(ours, data.data(), data.size());
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), theirs, &len, EVP_md5(), nullptr), 1);
        ASSERT_EQ(to_hex(ours), to_hex(theirs)) << "size " << data.size();
    }
}
#endif

}  // namespace
