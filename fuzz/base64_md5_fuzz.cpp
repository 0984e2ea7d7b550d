// Base64 and MD5. Byte 0 holds the encoder flags and the MD5 chunking choice, the rest is the
// payload. Properties: the encoder writes exactly Base64EncodeLen characters and its output
// decodes to the payload under every flag; decoding arbitrary text stays within
// Base64DecodeMaxLen (the output buffer is sized exactly, so an overrun is a sanitizer
// report), gives what a plain one-character-at-a-time decoder gives, and is stable under
// re-encoding; both MD5 families give the one-shot digest
// whatever the chunking.
// fuzz-modules: crypto
// fuzz-max-len: 4096
// fuzz-parser: crypto/base64.cpp crypto/md5.cpp
#include <cstring>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/md5.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<unsigned char> decode(const char* text, uint32_t n) {
    std::vector<unsigned char> out(static_cast<size_t>(Base64DecodeMaxLen(n)));
    uint32_t len = 0xFFFFFFFFu;
    unsigned char sink = 0;
    FUZZ_CHECK(Base64Decode(text ? text : "", n, out.empty() ? &sink : out.data(), &len));
    FUZZ_CHECK(len <= Base64DecodeMaxLen(n));
    out.resize(len);
    return out;
}

// The decoder's rule written out plainly: alphabet characters only, 6 bits each, whole bytes
// (a group of 4 characters is 3 bytes, so the plain bit stream drops the same bits).
std::vector<unsigned char> decode_plainly(const char* text, uint32_t n) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t v = alphabet.find(text[i]);
        if (v == std::string::npos) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return out;
}

std::string encode(const unsigned char* p, uint32_t n, uint32_t flags) {
    const uint64_t want = Base64EncodeLen(n, flags);
    std::vector<char> out(static_cast<size_t>(want));
    char sink = 0;
    uint32_t len = 0xFFFFFFFFu;
    static const unsigned char none = 0;
    FUZZ_CHECK(Base64Encode(n ? p : &none, n, out.empty() ? &sink : out.data(), &len, flags));
    FUZZ_CHECK(len == want);
    return std::string(out.begin(), out.end());
}

void check_base64(const std::string& payload, uint32_t flags) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const uint32_t n = uint32_t(payload.size());

    const std::string text = encode(p, n, flags);
    if ((flags & VZ_BASE64_NOCRLF) != 0) {
        FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
    } else {
        // Lines of at most 76 characters.
        size_t line = 0;
        for (char c : text) {
            line = (c == '\n' || c == '\r') ? 0 : line + 1;
            FUZZ_CHECK(line <= 76);
        }
    }
    if ((flags & VZ_BASE64_NOPAD) != 0) FUZZ_CHECK(text.find('=') == std::string::npos);
    const auto back = decode(text.data(), uint32_t(text.size()));
    FUZZ_CHECK(back.size() == n && (n == 0 || std::memcmp(back.data(), p, n) == 0));

    // The payload read as Base64 text: any bytes are accepted, and what comes out re-encodes
    // to text that decodes to the same bytes.
    const auto bytes = decode(payload.data(), n);
    FUZZ_CHECK(bytes == decode_plainly(payload.data(), n));
    const std::string again =
        encode(bytes.data(), uint32_t(bytes.size()), VZ_BASE64_NOPAD | VZ_BASE64_NOCRLF);
    const auto bytes2 = decode(again.data(), uint32_t(again.size()));
    FUZZ_CHECK(bytes2 == bytes);
}

void check_md5(const std::string& payload, uint8_t chunking) {
    unsigned char once[VZ_MD5_DIGEST_LEN], a[VZ_MD5_DIGEST_LEN], b[VZ_MD5_DIGEST_LEN];
    VZ_Md5HashBuffer(once, payload.data(), payload.size());

    VZ_MD5_CTX c1;
    VZMD5_CTX c2;
    VZ_MD5_Init(&c1);
    VZMD5_Init(&c2);
    const size_t step = size_t(chunking % 70) + 1;  // crosses the 64-byte block edge
    for (size_t off = 0; off < payload.size(); off += step) {
        const size_t k = payload.size() - off < step ? payload.size() - off : step;
        VZ_MD5_Update(&c1, payload.data() + off, k);
        VZMD5_Update(&c2, payload.data() + off, k);
        if (chunking & 0x80) {
            VZ_MD5_Update(&c1, nullptr, 0);
            VZMD5_Update(&c2, nullptr, 0);
        }
    }
    VZ_MD5_Final(a, &c1);
    VZMD5_Final(b, &c2);
    FUZZ_CHECK(std::memcmp(once, a, sizeof a) == 0);
    FUZZ_CHECK(std::memcmp(once, b, sizeof b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const std::string payload = in.rest();
    check_base64(payload, choice & 3u);
    check_md5(payload, choice >> 2);
    return 0;
}
