// HTTP head utilities: splitting a request as it arrives (ParseHttpHead / GetHttpHeadInfo),
// header lookup in text and number form, Range, the Content-Disposition file name, the pure
// file name of a path, and the response-head builder. Byte 0 chooses the header name looked
// up, the response status and whether a non-zero head offset is passed; the rest is the text.
// Properties: the two split functions agree; a complete head is complete with the same results
// when only its own bytes are given and incomplete one byte earlier; looked-up values are
// trimmed and lie within the text; numbers are the decimal value of the text; a file name
// taken from a head is a single path component; a built response head parses back.
// fuzz-modules: http
// fuzz-max-len: 8192
// fuzz-parser: http/httpinfo_parser.cpp
#include <cstring>
#include <string>

#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "http/httpinfo_parser.h"

namespace {

const char* const kNames[8] = {"Content-Length", "Range",        "Content-Disposition",
                               "Content-Type",   "Host",         "Connection",
                               "Location",       "X-Unused-Name"};
const uint32_t kStatus[4] = {200, 206, 404, 500};

bool trimmed_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Split {
    CHttpInfoParser::HeadStatus status;
    uint32_t offset, length;
    uint64_t content;
    std::string boundary;
};

Split split(const char* p, uint32_t n, uint32_t offset) {
    Split s{};
    s.offset = offset;
    vz::strutf8 b;
    s.status = CHttpInfoParser::ParseHttpHead(p, n, s.offset, s.length, s.content, b);
    s.boundary.assign(b.c_str(), b.size());

    // The boolean form gives the same answer and the same results.
    uint32_t off2 = offset, len2 = 0;
    uint64_t content2 = 0;
    vz::strutf8 b2;
    const unsigned char ok = CHttpInfoParser::GetHttpHeadInfo(p, n, off2, len2, content2, b2);
    FUZZ_CHECK(ok == (s.status == CHttpInfoParser::kHeadComplete));
    if (ok) {
        FUZZ_CHECK(off2 == s.offset && len2 == s.length && content2 == s.content);
        FUZZ_CHECK(std::string(b2.c_str(), b2.size()) == s.boundary);
    }
    return s;
}

void check_split(const std::string& text, uint32_t offset) {
    const auto n = uint32_t(text.size());
    const Split s = split(text.data(), n, offset);
    if (s.status != CHttpInfoParser::kHeadComplete) return;
    const uint64_t end = uint64_t(s.offset) + s.length;
    FUZZ_CHECK(s.length >= 4 && end <= n);
    FUZZ_CHECK(text.compare(size_t(end) - 4, 4, "\r\n\r\n") == 0);
    if (!s.boundary.empty()) {
        FUZZ_CHECK(text.find("--" + s.boundary + "\r\n") < end);
    } else {
        FUZZ_CHECK(s.offset == 0 && text.find("\r\n\r\n") + 4 == s.length);
    }
    // Only the head's own bytes decide.
    const Split t = split(text.data(), uint32_t(end), offset);
    FUZZ_CHECK(t.status == CHttpInfoParser::kHeadComplete && t.length == s.length &&
               t.offset == s.offset && t.content == s.content && t.boundary == s.boundary);
    const Split u = split(text.data(), uint32_t(end) - 1, offset);
    FUZZ_CHECK(u.status == CHttpInfoParser::kHeadIncomplete);
}

void check_lookups(const vz::strutf8& head, const char* name) {
    vz::strutf8 value;
    const unsigned char found = CHttpInfoParser::QueryInfo(head, name, value);
    if (found) {
        FUZZ_CHECK(value.size() <= head.size());
        if (!value.empty()) {
            FUZZ_CHECK(!trimmed_char(value[0]) && !trimmed_char(value[value.size() - 1]));
        }
    }
    uint32_t number = 1;
    const unsigned char numeric = CHttpInfoParser::QueryInfo(head, name, number);
    if (!numeric) {
        FUZZ_CHECK(number == 0);
    } else {
        FUZZ_CHECK(found && !value.empty());
        uint64_t expect = 0;
        for (uint32_t i = 0; i < value.size(); ++i) {
            FUZZ_CHECK(value[i] >= '0' && value[i] <= '9');
            expect = expect * 10 + uint64_t(value[i] - '0');
            FUZZ_CHECK(expect <= 0xFFFFFFFFu);
        }
        FUZZ_CHECK(expect == number);
    }
    FUZZ_CHECK(!CHttpInfoParser::QueryInfo(head, "", value));

    uint64_t start = 0;
    if (CHttpInfoParser::GetRange(head, start)) {
        vz::strutf8 range;
        FUZZ_CHECK(CHttpInfoParser::QueryInfo(head, "Range", range));
    }

    vz::strutf8 file;
    if (CHttpInfoParser::GetDispositionFileName(head, file)) {
        const std::string f(file.c_str(), file.size());
        FUZZ_CHECK(!f.empty() && f != "." && f != "..");
        FUZZ_CHECK(f.find_first_of(std::string("/\\\0", 3)) == std::string::npos);
        FUZZ_CHECK(f.size() <= head.size());
    }

    const vz::strutf16 path(head);
    vz::strutf16 pure;
    const unsigned char r = CHttpInfoParser::GetPureFileName(path, pure);
    FUZZ_CHECK(r == (path.empty() ? 0 : 1));
    if (r) {
        FUZZ_CHECK(pure.size() <= path.size());
        for (uint32_t i = 0; i < pure.size(); ++i) {
            FUZZ_CHECK(pure[i] != u'/' && pure[i] != u'\\');
            FUZZ_CHECK(pure[i] == path[path.size() - pure.size() + i]);
        }
    }
}

void check_builder(uint32_t status, uint64_t total, int64_t rangeStart, uint8_t flags) {
    const vz::strutf8 head =
        CHttpInfoParser::MakeSvrResHead(status, total, flags & 1, flags & 2, rangeStart);
    uint32_t off = 0, len = 0;
    uint64_t content = 0;
    vz::strutf8 b;
    FUZZ_CHECK(CHttpInfoParser::ParseHttpHead(head.c_str(), head.size(), off, len, content, b) ==
               CHttpInfoParser::kHeadComplete);
    FUZZ_CHECK(len == head.size() && b.empty());
    const uint64_t expect =
        rangeStart < 0 || uint64_t(rangeStart) >= total ? 0 : total - uint64_t(rangeStart);
    FUZZ_CHECK(content == expect);
    vz::strutf8 cr;
    FUZZ_CHECK(CHttpInfoParser::QueryInfo(head, "Content-Range", cr) ==
               (rangeStart != 0 && expect != 0 ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const std::string text = in.rest();

    const uint32_t offset = (choice & 0x80) ? uint32_t(choice & 0x3F) : 0;
    check_split(text, offset);

    const vz::strutf8 head(text.data(), uint32_t(text.size()));
    check_lookups(head, kNames[choice & 7]);
    if (choice & 8) check_lookups(head, kNames[(choice >> 4) & 7]);

    // Numbers for the builder from the text's last 17 bytes.
    fuzz::Input tail(
        reinterpret_cast<const uint8_t*>(text.data()) + (text.size() > 17 ? text.size() - 17 : 0),
        text.size() > 17 ? 17 : text.size());
    const uint64_t total = tail.u64();
    const int64_t rangeStart = int64_t(tail.u64());
    check_builder(kStatus[(choice >> 3) & 3], total, rangeStart, tail.byte());
    return 0;
}
