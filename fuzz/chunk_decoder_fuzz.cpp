// The chunked-body decoder fed in pieces. Byte 0: bits 0-2 how many split bytes follow (the
// lengths of the pieces, cycled, each 1 + byte), bit 3 a callback that refuses the data once
// as much as byte 1 of the split table (a count) has been passed on; the rest is the body.
// Properties: the result, the error, the decoded bytes, the bytes consumed and the trailer are
// the same whether the body comes at once, in the chosen pieces or a byte at a time; consumed
// never passes what was given and falls short only at the body's end or an error; a decoded
// body is exactly the data the size lines declare (nothing past a declared size) and its
// length is the one the decoder reports; a refusing callback ends in kErrWriteFailed.
// fuzz-modules: http
// fuzz-max-len: 4096
// fuzz-parser: http/chunk_decoder.cpp
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/detail/chunk_decoder.h"

namespace {

using vz::detail::CHttpChunkDecoder;

struct Run {
    CHttpChunkDecoder::Result result = CHttpChunkDecoder::kNeedMore;
    CHttpChunkDecoder::Error error = CHttpChunkDecoder::kErrNone;
    std::string out;
    size_t consumed = 0;
    std::string trailer;
    uint64_t decoded = 0;
};

// Feeds body in pieces of the given lengths (cycled; empty: all at once).
Run feed(const std::string& body, const std::vector<size_t>& pieces, size_t refuseAfter) {
    CHttpChunkDecoder d;
    Run r;
    const auto fn = [&](const unsigned char* p, size_t n) {
        FUZZ_CHECK(n > 0);
        // The refusing callback takes nothing that would bring the output past its limit.
        if (refuseAfter != SIZE_MAX && r.out.size() + n > refuseAfter) return false;
        r.out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    const auto* base = reinterpret_cast<const unsigned char*>(body.data());
    size_t pos = 0, i = 0;
    while (pos < body.size()) {
        size_t n = pieces.empty() ? body.size() - pos : pieces[i++ % pieces.size()];
        if (n > body.size() - pos) n = body.size() - pos;
        // A heap copy of exactly the piece, so that a read past it is caught.
        std::vector<unsigned char> piece(base + pos, base + pos + n);
        size_t used = 12345;
        r.result = d.Feed(piece.data(), n, fn, used);
        FUZZ_CHECK(used <= n);
        r.consumed += used;
        pos += n;
        if (r.result != CHttpChunkDecoder::kNeedMore) break;
        FUZZ_CHECK(used == n);
    }
    r.error = d.GetError();
    FUZZ_CHECK((r.result == CHttpChunkDecoder::kError) == (r.error != CHttpChunkDecoder::kErrNone));
    FUZZ_CHECK(d.IsDone() == (r.result == CHttpChunkDecoder::kDone));
    FUZZ_CHECK(d.GetDigitCount() <= CHttpChunkDecoder::kMaxSizeDigits);
    r.trailer = d.GetTrailer();
    FUZZ_CHECK(r.trailer.size() <= CHttpChunkDecoder::kMaxTrailer);
    r.decoded = d.GetDecodedLength();
    return r;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The data that the size lines of an accepted body declare, read independently.
std::string declared_data(const std::string& body) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        uint64_t size = 0;
        size_t digits = 0;
        while (pos < body.size() && hex(body[pos]) >= 0) {
            size = size * 16 + uint64_t(hex(body[pos++]));
            ++digits;
        }
        FUZZ_CHECK(digits >= 1 && digits <= 16);
        const size_t lf = body.find('\n', pos);
        FUZZ_CHECK(lf != std::string::npos);
        pos = lf + 1;
        if (size == 0) return out;
        FUZZ_CHECK(size <= body.size() - pos);
        out.append(body, pos, size_t(size));
        pos += size_t(size);
        if (body[pos] == '\r') ++pos;
        FUZZ_CHECK(pos < body.size() && body[pos] == '\n');
        ++pos;
    }
}

bool same(const Run& a, const Run& b) {
    return a.result == b.result && a.error == b.error && a.out == b.out &&
           a.consumed == b.consumed && a.trailer == b.trailer && a.decoded == b.decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    std::vector<size_t> pieces;
    for (unsigned i = 0; i < (head & 7u); ++i) pieces.push_back(size_t(in.byte()) + 1);
    const std::string body = in.rest();

    const Run whole = feed(body, {}, SIZE_MAX);
    if (whole.result == CHttpChunkDecoder::kNeedMore) FUZZ_CHECK(whole.consumed == body.size());
    if (whole.result == CHttpChunkDecoder::kDone) {
        FUZZ_CHECK(whole.out == declared_data(body.substr(0, whole.consumed)));
    }
    if (whole.result != CHttpChunkDecoder::kError) FUZZ_CHECK(whole.decoded == whole.out.size());

    if (!pieces.empty()) FUZZ_CHECK(same(whole, feed(body, pieces, SIZE_MAX)));
    FUZZ_CHECK(same(whole, feed(body, {1}, SIZE_MAX)));

    if (head & 8) {
        const size_t limit = pieces.empty() ? 0 : pieces[0] - 1;
        const Run refused = feed(body, pieces, limit);
        FUZZ_CHECK(refused.out.size() <= whole.out.size());
        FUZZ_CHECK(whole.out.compare(0, refused.out.size(), refused.out) == 0);
        if (whole.out.size() > limit) {
            FUZZ_CHECK(refused.result == CHttpChunkDecoder::kError &&
                       refused.error == CHttpChunkDecoder::kErrWriteFailed);
        }
    }
    return 0;
}
