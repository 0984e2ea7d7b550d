// SHA-256 for the tool's copy checks (`vzkit demo` compares every copy with the original).
// The library itself carries no SHA-256: MD5 there is a corruption check for peers, while
// the tool wants a digest whose "match" nobody can doubt.
//
//   vzcli::Sha256 h;
//   h.Update(data, n);            // as often as needed
//   std::string hex = h.HexDigest();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vzcli {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t length);
    // Ends the message and writes the 32-byte digest; the object then starts over.
    void Final(unsigned char digest[32]);
    // Final() as 64 lower-case hex digits.
    std::string HexDigest();

private:
    void Reset();
    void Block(const unsigned char* p);

    uint32_t state_[8];
    unsigned char buffer_[64];
    size_t buffered_ = 0;
    uint64_t total_ = 0;  // message length in bytes
};

// The digest of a whole file as hex; false (with errno's text in error) when it cannot be read.
bool Sha256File(const std::string& path, std::string& hex, std::string& error);

// Checks the implementation against the published test vectors (the empty message, "abc",
// the two-block message and a million 'a'); false means no digest of this build is to be trusted.
bool Sha256SelfTest();

}  // namespace vzcli
