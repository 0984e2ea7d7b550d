// The embedded server's reading of a request head, as the channel does it: ParseHttpHead for
// the framing and the multipart boundary, CheckRequestHead for the request line and header
// lines, GetRange for the resume offset, the multipart parser's set-up with the boundary, and
// the redacted copy of the head for the log. Byte 0 chooses a cut of the text for a second
// check; the rest is the text as received.
// Properties: an accepted head has a token method and a target without blanks or control
// bytes, and starts with "METHOD TARGET HTTP/1.x"; the check depends only on the bytes up to
// the head's end (a longer text gives the same answer, a cut one never crashes); every answer
// has a text; a boundary the framing yields is accepted by the multipart parser; a Range start
// comes from a Range header; the redacted head keeps every line without a secret header as it
// was and shows no secret value. Lone-LF heads: the head end is found with either line end and,
// rewritten with CR LF, is found again at the rewritten end without lone LFs; every prefix of
// an accepted head may still begin a request head; an absolute-form target becomes a path; a
// Range value read against a size yields first <= last < size.
// fuzz-modules: http
// fuzz-max-len: 8192
// fuzz-parser: http/server_channel_head.cpp http/head_redact.cpp http/byte_range.cpp
#include <cstring>
#include <string>

#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "http/byte_range_impl.h"
#include "http/detail/head_redact.h"
#include "http/detail/multipart_parser.h"
#include "http/detail/server_channel.h"
#include "http/httpinfo_parser.h"

namespace {

using namespace vz::detail;

bool token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string str(const vz::strutf8& s) { return std::string(s.c_str() ? s.c_str() : "", s.size()); }

RequestHeadCheck check(const std::string& text, uint32_t len, std::string& method,
                       std::string& target) {
    vz::strutf8 m("x"), t("y");
    const RequestHeadCheck r = CheckRequestHead(text.data(), len, m, t);
    const char* why = RequestHeadCheckText(r);
    FUZZ_CHECK(why != nullptr && std::strcmp(why, "?") != 0);
    method = str(m);
    target = str(t);
    if (r != kRequestHeadOk) return r;
    FUZZ_CHECK(!method.empty() && !target.empty());
    for (unsigned char c : method) FUZZ_CHECK(token_char(c));
    for (unsigned char c : target) FUZZ_CHECK(c > 0x20 && c != 0x7F);
    const std::string line = method + " " + target + " HTTP/1.";
    FUZZ_CHECK(text.compare(0, line.size(), line) == 0);
    return r;
}

void check_redaction(const std::string& head) {
    const std::string out = RedactHttpHead(head.data(), head.size());
    const vz::strutf8 viaLog = RedactHeadForLog(head.data(), uint32_t(head.size()));
    FUZZ_CHECK(str(viaLog) == out);
    // Line by line (the redaction keeps the line ends): lines without a secret name stay, but for
    // the user information of URLs in them.
    size_t a = 0, b = 0;
    while (a < head.size() && b < out.size()) {
        const size_t ea = head.find('\n', a), eb = out.find('\n', b);
        const std::string la = head.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        const std::string lb = out.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        // A secret line: the text before its first colon, blanks trimmed, names a secret (a
        // name with blanks inside counts as a name: redacting more never shows a secret).
        const size_t colon = la.find(':');
        bool secret = false;
        if (colon != std::string::npos) {
            size_t s0 = 0, e0 = colon;
            while (s0 < e0 && (la[s0] == ' ' || la[s0] == '\t')) ++s0;
            while (e0 > s0 && (la[e0 - 1] == ' ' || la[e0 - 1] == '\t')) --e0;
            secret = IsSecretHeaderName(la.data() + s0, e0 - s0);
        }
        if (!secret) {
            FUZZ_CHECK(RedactUrlUserInfo(la) == lb);
        } else {
            FUZZ_CHECK(lb.find("<redacted, ") != std::string::npos);
        }
        if (ea == std::string::npos || eb == std::string::npos) {
            FUZZ_CHECK(ea == std::string::npos && eb == std::string::npos);
            break;
        }
        a = ea + 1;
        b = eb + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t cut = in.byte();
    const std::string text = in.rest();
    const auto n = uint32_t(text.size());

    std::string method, target;
    const RequestHeadCheck whole = check(text, n, method, target);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        FUZZ_CHECK(whole == kRequestLineBad);
    } else {
        // Only the head's own bytes count.
        std::string m2, t2;
        std::string own = text.substr(0, end + 4);
        FUZZ_CHECK(check(own, uint32_t(own.size()), m2, t2) == whole);
        FUZZ_CHECK(m2 == method && t2 == target);
    }
    std::string m3, t3;
    check(text, n > cut ? n - cut : 0, m3, t3);
    vz::strutf8 m5, t5;
    FUZZ_CHECK(CheckRequestHead(nullptr, n, m5, t5) == kRequestLineBad && m5.empty());

    // The channel's path: framing, then the checks on exactly the head.
    uint32_t offset = 0, headLen = 0;
    uint64_t contentLen = 0;
    vz::strutf8 boundary;
    const CHttpInfoParser::HeadStatus st =
        CHttpInfoParser::ParseHttpHead(text.data(), n, offset, headLen, contentLen, boundary);
    if (st == CHttpInfoParser::kHeadComplete && headLen <= n) {
        std::string m4, t4;
        const RequestHeadCheck r = check(text, headLen, m4, t4);
        if (r == kRequestHeadOk) {
            const vz::strutf8 head(text.data(), headLen);
            uint64_t start = 0;
            if (CHttpInfoParser::GetRange(head, start)) {
                vz::strutf8 range;
                FUZZ_CHECK(CHttpInfoParser::QueryInfo(head, "Range", range));
            }
            if (!boundary.empty()) {
                MultipartBodyParser mp;
                FUZZ_CHECK(mp.Reset(boundary.c_str(), boundary.size()));
                FUZZ_CHECK(text.find("--" + str(boundary)) < headLen);
            }
        }
    }
    check_redaction(text.substr(0, end == std::string::npos ? text.size() : end + 4));

    bool bare = false;
    const uint32_t rawEnd = FindHeadEnd(text.data(), n, bare);
    FUZZ_CHECK(rawEnd <= n);
    if (rawEnd != 0) {
        const std::string crlf = WithCrLf(text.data(), rawEnd);
        bool bareAgain = true;
        FUZZ_CHECK(FindHeadEnd(crlf.data(), uint32_t(crlf.size()), bareAgain) == crlf.size());
        FUZZ_CHECK(!bareAgain);
        FUZZ_CHECK(bare || crlf.size() == rawEnd);
    }
    if (whole == kRequestHeadOk) {
        for (uint32_t k : {uint32_t(0), uint32_t(cut), n / 2, n}) {
            if (k <= end + 4) FUZZ_CHECK(RequestHeadCanBeValid(text.data(), k));
        }
        const vz::strutf8 origin = OriginFormTarget(vz::strutf8(target.c_str()));
        const bool absolute =
            target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0;
        if (absolute) FUZZ_CHECK(origin.size() > 0 && origin[0] == '/');
        if (!absolute && target.find("://") == std::string::npos) FUZZ_CHECK(str(origin) == target);
    }
    const uint64_t fileSize = uint64_t(cut) * 37;
    uint64_t first = 0, last = 0;
    if (ParseByteRange(vz::strutf8(text.data(), n), fileSize, first, last) == kRangePartial)
        FUZZ_CHECK(first <= last && last < fileSize);
    return 0;
}
