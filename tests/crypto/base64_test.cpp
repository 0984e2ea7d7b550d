// Base64: RFC 4648 vectors, the 76-character line rules and both flags, a decoder that skips
// everything outside the alphabet and never writes past its bound, and random inputs against
// OpenSSL when the test is built with it.
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#ifdef VZKIT_TEST_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<unsigned char>;

std::string encode(const Bytes& in, uint32_t flags = 0) {
    // Eight extra '#' after the exact length act as a guard zone: a write past the end changes
    // them and fails the check below. For empty input data() may be null, which the encoder
    // accepts with length 0.
    std::string out(Base64EncodeLen(in.size(), flags) + 8, '#');
    uint32_t n = 0;
    EXPECT_TRUE(Base64Encode(in.data(), static_cast<uint32_t>(in.size()), out.data(), &n, flags));
    EXPECT_EQ(n, Base64EncodeLen(in.size(), flags)) << "the sizing helper is exact";
    EXPECT_EQ(out.substr(n), std::string(8, '#')) << "nothing written past the length";
    out.resize(n);
    return out;
}

Bytes decode(const std::string& in) {
    const size_t bound = Base64DecodeMaxLen(in.size());
    // The guard zone starts at the bound, not at the decoded length, so bytes written between the
    // two are tolerated.
    Bytes out(bound + 8, 0xEE);
    uint32_t n = 0;
    EXPECT_TRUE(Base64Decode(in.data(), static_cast<uint32_t>(in.size()), out.data(), &n));
    EXPECT_LE(n, bound);
    EXPECT_EQ(Bytes(out.begin() + bound, out.end()), Bytes(8, 0xEE)) << "wrote past the bound";
    out.resize(n);
    return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n) {
    Bytes b(n);
    // 7 is odd, so the values 3, 10, 17 and so on run through all 256 bytes before they repeat.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char *plain, *padded, *unpadded;
    } cases[] = {{"", "", ""},
                 {"f", "Zg==", "Zg"},
                 {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"},
                 {"foob", "Zm9vYg==", "Zm9vYg"},
                 {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                 {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode(bytes(c.plain)), c.padded);
        EXPECT_EQ(encode(bytes(c.plain), VZ_BASE64_NOPAD), c.unpadded);
        EXPECT_EQ(decode(c.padded), bytes(c.plain));
        EXPECT_EQ(decode(c.unpadded), bytes(c.plain));
    }
}

TEST(Base64, LineRules) {
    // 57 bytes are 19 groups of 3, and 19 * 4 = 76 characters: exactly one line.
    const std::string line57 = encode(pattern(57), VZ_BASE64_NOCRLF);
    ASSERT_EQ(line57.size(), 76u);
    const struct {
        size_t n;
        uint32_t flags;
        size_t size;
        size_t crlfAt;  // position of the first CR LF, or npos
        bool endsWithCrlf;
    } cases[] = {
        {57, 0, 78, 76, true},    // one full line, CR LF after it
        {58, 0, 82, 76, false},   // full line, CR LF, final group "xx=="
        {60, 0, 82, 76, false},   // full line, CR LF, one more group, no CR LF at the end
        {114, 0, 156, 76, true},  // two full lines, both followed by CR LF
        {56, 0, 76, std::string::npos, false},  // 18 groups + "xxx=": no line is full
        {57, VZ_BASE64_NOCRLF, 76, std::string::npos, false},
        {58, VZ_BASE64_NOCRLF | VZ_BASE64_NOPAD, 78, std::string::npos, false},
        {58, VZ_BASE64_NOPAD, 80, 76, false},
    };
    // Sizes are the groups plus the line breaks: 58 bytes give 76 + 2 + 4 = 82, or 80 without
    // padding. 56 bytes also reach 76 characters, but their last group is partial and earns no CR
    // LF.
    for (const auto& c : cases) {
        const Bytes in = pattern(c.n);
        const std::string out = encode(in, c.flags);
        EXPECT_EQ(out.size(), c.size) << c.n << "/" << c.flags;
        EXPECT_EQ(out.find("\r\n"), c.crlfAt) << c.n << "/" << c.flags;
        // The size test comes first, since size() - 2 would wrap for a shorter string.
        EXPECT_EQ(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0, c.endsWithCrlf)
            << c.n << "/" << c.flags;
        // 72 characters hold the first 54 input bytes, which every case has and pattern makes
        // alike.
        EXPECT_EQ(out.compare(0, 72, line57, 0, 72), 0) << "the first 18 groups never move";
        EXPECT_EQ(decode(out), in) << c.n << "/" << c.flags;
    }
    // Offset 78 is past the first line's 76 characters and its CR LF; the 58th byte leaves two
    // symbols and "==".
    EXPECT_EQ(encode(pattern(58)).substr(78), encode(pattern(58)).substr(78, 2) + "==");
}

TEST(Base64, SizingHelperMatchesForEveryLengthAndFlag) {
    for (uint32_t flags = 0; flags < 4; ++flags) {
        // Lengths up to 200 pass three line ends, at 57, 114 and 171 bytes. The size comparison
        // itself happens inside encode.
        for (size_t n = 0; n <= 200; ++n) {
            const Bytes in = pattern(n);
            ASSERT_EQ(decode(encode(in, flags)), in) << n << "/" << flags;
        }
    }
}

TEST(Base64, DecoderSkipsLineBreaksAndJunk) {
    std::mt19937 rng(4648);
    Bytes in(1000);
    for (auto& b : in) b = static_cast<unsigned char>(rng());
    const std::string lined = encode(in);
    const std::string flat = encode(in, VZ_BASE64_NOCRLF);
    // 1000 bytes fill 17 lines, so the two forms differ and the decoder really meets line breaks.
    ASSERT_NE(lined, flat);
    EXPECT_EQ(decode(lined), in);
    EXPECT_EQ(decode(flat), in);

    std::string junk;
    // None of these characters is in the Base64 alphabet; one that was would change the decoded
    // bytes.
    const std::string noise = " \t\n\r=-.!\x01\x7f\x80\xff";
    for (char ch : flat) {
        junk += ch;
        if (rng() % 3 == 0) junk += noise[rng() % noise.size()];
    }
    EXPECT_EQ(decode(junk), in);

    // The symbols run on across the '=': ZgZm8 is 30 bits, three bytes, and its second byte is
    // 0x06, not the 'f' that a restart after "==" would give.
    EXPECT_EQ(decode("Zg==Zm8="), decode("ZgZm8")) << "'=' in the middle is skipped as well";
    // The first four symbols make 24 bits; 'Y' adds 6 more, too few for a byte.
    EXPECT_EQ(decode("Zm9vY"), bytes("foo")) << "a lone final character makes no byte";
    EXPECT_EQ(decode("====\r\n"), Bytes());
}

// The decoder takes runs of alphabet characters several groups at a time and anything else
// one character at a time; where a run ends (a stray character at any offset, any text
// length) must not change the bytes, and the output bound holds at every length.
TEST(Base64, DecoderGivesTheSameBytesWhereverARunEnds) {
    const Bytes in = pattern(60);
    const std::string flat = encode(in, VZ_BASE64_NOCRLF | VZ_BASE64_NOPAD);  // 80 characters
    for (size_t len = 0; len <= flat.size(); ++len) {
        const Bytes want(in.begin(), in.begin() + len * 3 / 4);
        ASSERT_EQ(decode(flat.substr(0, len)), want) << "first " << len << " characters";
    }
    for (size_t at = 0; at <= flat.size(); ++at) {
        for (const char stray : {'\n', '=', '\xff'}) {
            std::string text = flat;
            text.insert(at, 1, stray);
            ASSERT_EQ(decode(text), in) << "stray " << int(stray) << " at " << at;
            text.insert(at < 13 ? 0 : at - 13, 1, stray);  // a second one a few groups before
            ASSERT_EQ(decode(text), in) << "two strays, the second at " << at;
        }
    }
}

TEST(Base64, DecoderStaysInsideItsBoundsOnRandomText) {
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::string text(rng() % 64, '\0');
        for (auto& ch : text) ch = static_cast<char>(rng());
        decode(text);  // the helper checks the guard bytes
    }
}

TEST(Base64, NullPointersAreRefused) {
    char out[8];
    unsigned char bin[8];
    uint32_t n = 0;
    EXPECT_FALSE(Base64Encode(nullptr, 1, out, &n, 0));
    EXPECT_FALSE(Base64Encode(bin, 1, nullptr, &n, 0));
    EXPECT_FALSE(Base64Encode(bin, 1, out, nullptr, 0));
    // Null input is accepted with length 0, and the output length is still written.
    EXPECT_TRUE(Base64Encode(nullptr, 0, out, &n, 0));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(Base64Decode(nullptr, 4, bin, &n));
    EXPECT_FALSE(Base64Decode("Zm9v", 4, nullptr, &n));
    EXPECT_FALSE(Base64Decode("Zm9v", 4, bin, nullptr));
}

#ifdef VZKIT_TEST_HAVE_OPENSSL
TEST(Base64, MatchesOpenSslOnRandomInputs) {
    std::mt19937 rng(77);
    for (int i = 0; i < 300; ++i) {
        Bytes in(rng() % 3000);
        for (auto& b : in) b = static_cast<unsigned char>(rng());
        // The extra character is for the NUL that EVP_EncodeBlock appends; resizing to the
        // returned length cuts it off again.
        std::string theirs(4 * ((in.size() + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), in.data(),
                                        static_cast<int>(in.size()));
        theirs.resize(static_cast<size_t>(len));
        // EVP_EncodeBlock writes one unbroken line, so the CR LF rule has to be off for the texts
        // to match.
        ASSERT_EQ(encode(in, VZ_BASE64_NOCRLF), theirs);
        ASSERT_EQ(decode(theirs), in);
    }
}
#endif

}  // namespace
