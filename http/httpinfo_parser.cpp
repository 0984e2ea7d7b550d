// CHttpInfoParser (see httpinfo_parser.h). Every search works on an explicit (pointer,
// length) span of the received text, so nothing is read past what arrived, whatever a peer
// sends (embedded zeros included).
#include "http/httpinfo_parser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/numtext.h"

namespace {

struct Span {
    const char* p;
    size_t n;
};

inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// First index >= start of pattern in text (ASCII case ignored when asked), or -1.
long long FindN(Span text, const char* pattern, size_t plen, size_t start, bool ignorecase) {
    if (plen == 0 || start > text.n || plen > text.n - start) return -1;
    const size_t last = text.n - plen;
    // A first byte that case folding leaves alone (the '\n' of header patterns, CR, '-') lets
    // memchr jump between candidates.
    const char first = pattern[0];
    const bool jump = !ignorecase || (FoldAscii(first) == first && !(first >= 'A' && first <= 'Z'));
    for (size_t i = start; i <= last; ++i) {
        if (jump) {
            const void* hit = memchr(text.p + i, first, last - i + 1);
            if (!hit) return -1;
            i = static_cast<size_t>(static_cast<const char*>(hit) - text.p);
        }
        size_t k = 0;
        if (ignorecase) {
            while (k < plen && FoldAscii(text.p[i + k]) == FoldAscii(pattern[k])) ++k;
        } else {
            while (k < plen && text.p[i + k] == pattern[k]) ++k;
        }
        if (k == plen) return static_cast<long long>(i);
    }
    return -1;
}

long long Find(Span text, const char* pattern, size_t start = 0, bool ignorecase = false) {
    return FindN(text, pattern, strlen(pattern), start, ignorecase);
}

inline bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Span Trim(Span s) {
    while (s.n > 0 && IsTrimmed(s.p[0])) {
        ++s.p;
        --s.n;
    }
    while (s.n > 0 && IsTrimmed(s.p[s.n - 1])) --s.n;
    return s;
}

// The head part of text: up to and including the CR LF that ends the last header line, when
// the blank line is there; the whole text otherwise.
Span HeadOf(Span text) {
    long long end = Find(text, "\r\n\r\n");
    if (end >= 0) text.n = static_cast<size_t>(end) + 2;
    return text;
}

// Header lookup over head (already confined). The value span points into head.
bool LookupValue(Span head, const char* name, Span& value) {
    if (!name || !name[0]) return false;
    const size_t nlen = strlen(name);
    // "\n" + name + ":" and "\n" + name + " :" without building the patterns on the heap for
    // ordinary names.
    char small[128];
    std::string big;
    char* pat = small;
    if (nlen + 3 > sizeof(small)) {
        big.resize(nlen + 3);
        pat = &big[0];
    }
    pat[0] = '\n';
    memcpy(pat + 1, name, nlen);
    pat[nlen + 1] = ':';
    long long at = FindN(head, pat, nlen + 2, 0, true);
    size_t vstart = 0;
    if (at >= 0) {
        vstart = static_cast<size_t>(at) + nlen + 2;
    } else {
        pat[nlen + 1] = ' ';
        pat[nlen + 2] = ':';
        at = FindN(head, pat, nlen + 3, 0, true);
        if (at < 0) return false;
        vstart = static_cast<size_t>(at) + nlen + 3;
    }
    long long vend = FindN(head, "\n", 1, vstart, false);
    if (vend < 0) vend = FindN(head, ";", 1, vstart, false);
    if (vend < 0) return false;
    value = Trim(Span{head.p + vstart, static_cast<size_t>(vend) - vstart});
    return true;
}

bool ParseDecimal(Span s, uint64_t& out) {
    // Digits only (blanks around them are allowed); no sign, no "0x", must fit 64 bits.
    return vz_strn2uint64_dec(s.p, s.n, &out);
}

Span SpanOf(const vz::strutf8& s) { return Span{s.c_str(), s.size()}; }

void AssignSpan(vz::strutf8& out, Span s) {
    if (s.n == 0) {
        out.clear();
    } else {
        out.assign(s.p, static_cast<uint32_t>(s.n));
    }
}

}  // namespace

unsigned char CHttpInfoParser::QueryInfo(const vz::strutf8& head, const char* name,
                                         vz::strutf8& value) {
    Span v;
    if (!LookupValue(HeadOf(SpanOf(head)), name, v)) return 0;
    AssignSpan(value, v);
    return 1;
}

unsigned char CHttpInfoParser::QueryInfo(const vz::strutf8& head, const char* name,
                                         uint32_t& value) {
    value = 0;
    Span v;
    if (!LookupValue(HeadOf(SpanOf(head)), name, v)) return 0;
    uint64_t n = 0;
    if (!ParseDecimal(v, n) || n > 0xFFFFFFFFu) return 0;
    value = static_cast<uint32_t>(n);
    return 1;
}

unsigned char CHttpInfoParser::GetRange(const vz::strutf8& head, uint64_t& start) {
    Span v;
    if (!LookupValue(HeadOf(SpanOf(head)), "Range", v)) return 0;
    long long at = Find(v, "bytes=", 0, true);
    if (at < 0) return 0;
    size_t from = static_cast<size_t>(at) + 6;
    long long dash = FindN(v, "-", 1, from, false);
    if (dash < 0) return 0;
    uint64_t n = 0;
    if (!ParseDecimal(Span{v.p + from, static_cast<size_t>(dash) - from}, n)) return 0;
    start = n;
    return 1;
}

unsigned char CHttpInfoParser::GetDispositionFileName(const vz::strutf8& head, vz::strutf8& name) {
    Span v;
    if (!LookupValue(HeadOf(SpanOf(head)), "Content-Disposition", v)) return 0;
    long long at = Find(v, "filename=\"", 0, true);
    if (at < 0) return 0;
    size_t from = static_cast<size_t>(at) + 10;
    long long quote = FindN(v, "\"", 1, from, false);
    if (quote < 0) return 0;
    Span raw{v.p + from, static_cast<size_t>(quote) - from};
    // The name is joined to a folder by the receiver: keep only the last component, so
    // "../../x" or "C:\dir\x" cannot reach outside that folder.
    size_t begin = 0;
    for (size_t i = raw.n; i > 0; --i) {
        if (raw.p[i - 1] == '/' || raw.p[i - 1] == '\\') {
            begin = i;
            break;
        }
    }
    Span pure{raw.p + begin, raw.n - begin};
    // A zero byte would cut the name at the system call; such a name is refused whole.
    if (pure.n == 0 || memchr(pure.p, 0, pure.n) != nullptr) return 0;
    if ((pure.n == 1 && pure.p[0] == '.') || (pure.n == 2 && pure.p[0] == '.' && pure.p[1] == '.'))
        return 0;
    AssignSpan(name, pure);
    return 1;
}

unsigned char CHttpInfoParser::GetPureFileName(const vz::strutf16& path, vz::strutf16& name) {
    if (path.empty()) return 0;
    const char16_t* p = path.c_str();
    uint32_t n = path.size();
    uint32_t begin = 0;
    for (uint32_t i = n; i > 0; --i) {
        if (p[i - 1] == u'/' || p[i - 1] == u'\\') {
            begin = i;
            break;
        }
    }
    if (begin >= n) {
        name.clear();
    } else {
        name.assign(p + begin, n - begin);
    }
    return 1;
}

unsigned char CHttpInfoParser::GetHttpHeadInfo(const char* data, uint32_t length,
                                               uint32_t& headOffset, uint32_t& headLength,
                                               uint64_t& contentLength, vz::strutf8& boundary) {
    return ParseHttpHead(data, length, headOffset, headLength, contentLength, boundary) ==
                   kHeadComplete
               ? 1
               : 0;
}

CHttpInfoParser::HeadStatus CHttpInfoParser::ParseHttpHead(const char* data, uint32_t length,
                                                           uint32_t& headOffset,
                                                           uint32_t& headLength,
                                                           uint64_t& contentLength,
                                                           vz::strutf8& boundary) {
    if (!data || length == 0) return kHeadIncomplete;
    const Span text{data, length};
    long long blank = Find(text, "\r\n\r\n");
    if (blank < 0) return kHeadIncomplete;
    const size_t headEnd = static_cast<size_t>(blank) + 4;
    // Every lookup stays inside the head: body bytes must never steer the framing.
    const Span head{data, static_cast<size_t>(blank) + 2};

    uint64_t clen = 0;
    Span v;
    if (LookupValue(head, "Content-Length", v) && !ParseDecimal(v, clen)) return kHeadInvalid;

    // Only the Content-Type header decides about a multipart body (a path or another header
    // that merely contains the words does not).
    Span ctype{nullptr, 0};
    bool multipart = LookupValue(head, "Content-Type", ctype) &&
                     Find(ctype, "multipart/form-data", 0, true) >= 0;
    if (!multipart) {
        headOffset = 0;
        headLength = static_cast<uint32_t>(headEnd);
        contentLength = clen;
        boundary.clear();
        return kHeadComplete;
    }

    long long at = Find(ctype, "boundary=", 0, true);
    size_t from = 0;
    if (at >= 0) {
        from = static_cast<size_t>(at) + 9;
    } else {
        at = Find(ctype, "boundary =", 0, true);
        if (at < 0) return kHeadInvalid;
        from = static_cast<size_t>(at) + 10;
    }
    // The parameter ends at ';' or the end of the line; a quoted value loses its quotes.
    Span b{ctype.p + from, ctype.n - from};
    long long semi = FindN(b, ";", 1, 0, false);
    if (semi >= 0) b.n = static_cast<size_t>(semi);
    b = Trim(b);
    if (b.n >= 2 && b.p[0] == '"' && b.p[b.n - 1] == '"') {
        ++b.p;
        b.n -= 2;
    }
    if (b.n == 0) return kHeadInvalid;

    // The first delimiter line "--boundary" CR LF, searched in the body, then the blank line
    // that ends the first part's own head.
    std::string delim;
    delim.reserve(b.n + 4);
    delim.append("--").append(b.p, b.n).append("\r\n");
    long long dpos = FindN(text, delim.data(), delim.size(), headEnd, false);
    if (dpos < 0) return kHeadIncomplete;
    const size_t partHeadFrom = static_cast<size_t>(dpos) + delim.size() - 2;
    long long pend = FindN(text, "\r\n\r\n", 4, partHeadFrom, false);
    if (pend < 0) return kHeadIncomplete;
    const size_t partEnd = static_cast<size_t>(pend) + 4;

    const uint64_t consumed = partEnd - headEnd;
    if (clen < consumed) return kHeadInvalid;  // the part head cannot lie outside the body
    if (headOffset > partEnd) return kHeadInvalid;
    headLength = static_cast<uint32_t>(partEnd - headOffset);
    contentLength = clen - consumed;
    AssignSpan(boundary, b);
    return kHeadComplete;
}

vz::strutf8 CHttpInfoParser::MakeSvrResHead(uint32_t status, const vz::strutf8& extraHeaders,
                                            uint64_t total, unsigned char keepAlive,
                                            unsigned char gzip, int64_t rangeStart) {
    vz::strutf8 head;
    char line[160];
    const bool ok = status == 200 || status == 206;
    snprintf(line, sizeof(line), "HTTP/1.1 %u %s \r\nServer: WJ/1.0.0 (Norvale) \r\n", status,
             ok ? "OK" : "Error");
    head.append(line);
    if (gzip) head.append("Content-Encoding: gzip\r\n");
    // A start at or past the total (or a negative one) has no range to describe: no
    // Content-Range, and nothing to send.
    uint64_t start = static_cast<uint64_t>(rangeStart);
    uint64_t length = rangeStart < 0 || start >= total ? 0 : total - start;
    if (rangeStart != 0 && length != 0) {
        snprintf(line, sizeof(line), "Content-Range: bytes %" PRId64 "-%" PRIu64 "/%" PRIu64 "\r\n",
                 rangeStart, total - 1, total);
        head.append(line);
    }
    snprintf(line, sizeof(line), "Content-Length: %" PRIu64 "\r\n", length);
    head.append(line);
    if (!extraHeaders.empty()) head.append(extraHeaders);
    head.append(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    return head;
}

vz::strutf8 CHttpInfoParser::MakeSvrResHead(uint32_t status, uint64_t total,
                                            unsigned char keepAlive, unsigned char gzip,
                                            int64_t rangeStart) {
    return MakeSvrResHead(status, vz::strutf8(), total, keepAlive, gzip, rangeStart);
}
