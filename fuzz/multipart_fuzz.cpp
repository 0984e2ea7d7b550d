// The server's multipart body parser fed in pieces. Byte 0: bits 0-5 the boundary length - 1,
// bit 6 a callback that refuses the data at its second call, bit 7 an empty boundary (which
// must be refused); then the boundary, one byte with the number of split bytes (low 3 bits),
// the split bytes (piece lengths, cycled, each 1 + byte), and the body.
// Properties: the data passed on, the state, the part-delimiter flag and the bytes consumed are
// the same whether the body comes at once, in the chosen pieces or a byte at a time (each piece
// a heap block of its own size, so a read outside it is caught); the data is exactly the body
// up to the first "\r\n--BOUNDARY" followed by "\r\n" or "--"; before such a delimiter every
// byte is passed on or held back, and at most a delimiter and two bytes are held; the end comes
// right after a closing delimiter; a refusing callback stops the parser.
// fuzz-modules: http
// fuzz-max-len: 4096
// fuzz-parser: http/multipart_parser.cpp
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/detail/multipart_parser.h"

namespace {

using vz::detail::MultipartBodyParser;

struct Run {
    std::string out;
    size_t consumed = 0;
    MultipartBodyParser::State state = MultipartBodyParser::kFirstPart;
    bool sawPart = false;
    bool failed = false;
    size_t held = 0;
    int calls = 0;
    bool refuse = false;
};

bool on_data(void* ctx, const unsigned char* p, size_t n) {
    auto* r = static_cast<Run*>(ctx);
    FUZZ_CHECK(n > 0);
    if (r->refuse && ++r->calls >= 2) return false;
    r->out.append(reinterpret_cast<const char*>(p), n);
    return true;
}

Run feed(const std::string& boundary, const std::string& body, const std::vector<size_t>& pieces,
         bool refuse) {
    MultipartBodyParser mp;
    FUZZ_CHECK(mp.Reset(boundary.data(), boundary.size()));
    Run r;
    r.refuse = refuse;
    const auto* base = reinterpret_cast<const unsigned char*>(body.data());
    size_t pos = 0, i = 0;
    while (pos < body.size() && !mp.IsDone() && !mp.Failed()) {
        size_t n = pieces.empty() ? body.size() - pos : pieces[i++ % pieces.size()];
        if (n > body.size() - pos) n = body.size() - pos;
        std::vector<unsigned char> piece(base + pos, base + pos + n);
        const size_t used = mp.Feed(piece.data(), n, on_data, &r);
        FUZZ_CHECK(used <= n);
        if (!mp.IsDone() && !mp.Failed()) FUZZ_CHECK(used == n);
        r.consumed += used;
        pos += n;
    }
    r.state = mp.GetState();
    r.sawPart = mp.SawPartDelimiter();
    r.failed = mp.Failed();
    r.held = mp.Held();
    FUZZ_CHECK(r.held <= boundary.size() + 4 + 2);
    return r;
}

bool same(const Run& a, const Run& b) {
    return a.out == b.out && a.consumed == b.consumed && a.state == b.state &&
           a.sawPart == b.sawPart && a.held == b.held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    if (head & 0x80) {
        MultipartBodyParser mp;
        FUZZ_CHECK(!mp.Reset("", 0) && !mp.Reset(nullptr, 4));
        return 0;
    }
    const std::string boundary = in.take((head & 63u) + 1);
    if (boundary.empty()) return 0;
    std::vector<size_t> pieces;
    const unsigned count = in.byte() & 7u;
    for (unsigned i = 0; i < count; ++i) pieces.push_back(size_t(in.byte()) + 1);
    const std::string body = in.rest();

    const Run whole = feed(boundary, body, {}, false);
    if (!pieces.empty()) FUZZ_CHECK(same(whole, feed(boundary, body, pieces, false)));
    FUZZ_CHECK(same(whole, feed(boundary, body, {1}, false)));

    // The data ends at the first delimiter that is followed by CR LF or "--".
    const std::string delim = "\r\n--" + boundary;
    size_t first = std::string::npos;
    bool closing = false;
    for (size_t p = body.find(delim); p != std::string::npos; p = body.find(delim, p + 1)) {
        const std::string after = body.substr(p + delim.size(), 2);
        if (after == "\r\n" || after == "--") {
            first = p;
            closing = after == "--";
            break;
        }
    }
    if (first == std::string::npos) {
        FUZZ_CHECK(whole.state == MultipartBodyParser::kFirstPart && !whole.sawPart);
        FUZZ_CHECK(whole.consumed == body.size());
        FUZZ_CHECK(whole.out.size() + whole.held == body.size());
        FUZZ_CHECK(body.compare(0, whole.out.size(), whole.out) == 0);
    } else {
        FUZZ_CHECK(whole.out == body.substr(0, first));
        FUZZ_CHECK(whole.state != MultipartBodyParser::kFirstPart);
        FUZZ_CHECK(whole.sawPart == !closing);
        if (closing) {
            FUZZ_CHECK(whole.state == MultipartBodyParser::kDone);
            FUZZ_CHECK(whole.consumed == first + delim.size() + 2);
        }
    }
    if (whole.state == MultipartBodyParser::kDone) {
        FUZZ_CHECK(whole.consumed >= delim.size() + 2);
        FUZZ_CHECK(
            body.compare(whole.consumed - delim.size() - 2, delim.size() + 2, delim + "--") == 0);
    } else {
        FUZZ_CHECK(whole.consumed == body.size());
    }

    if (head & 0x40) {
        const Run refused = feed(boundary, body, pieces, true);
        FUZZ_CHECK(refused.out.size() <= whole.out.size());
        FUZZ_CHECK(whole.out.compare(0, refused.out.size(), refused.out) == 0);
        if (refused.calls >= 2) FUZZ_CHECK(refused.failed);
    }
    return 0;
}
