// Redaction of secret header values for log lines.
#include "http/head_redact.h"

#include <cstring>

namespace vz::detail {

namespace {
// Copies a head line by line and swaps the value of a matching header for a note of its length, so
// a log shows that the header was there but not what it held. The text before the first colon, cut
// of blanks, decides the match. The table must stay lower case, because the comparison folds only
// the incoming name.
const char* const kSecretNames[] = {"authorization", "proxy-authorization", "cookie",
                                    "set-cookie"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool IsSecretHeaderName(const char* name, size_t length) {
    for (const char* secret : kSecretNames) {
        size_t n = std::strlen(secret);
        if (n != length) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == secret[i];
        }
        if (same) return true;
    }
    return false;
}

std::string RedactedValue(size_t length) {
    return "<redacted, " + std::to_string(length) + " bytes>";
}

std::string RedactHttpHead(const char* data, size_t length) {
    std::string out;
    if (!data) return out;
    out.reserve(length);
    size_t pos = 0;
    while (pos < length) {
        size_t lf = pos;
        while (lf < length && data[lf] != '\n') ++lf;
        size_t lineEnd = lf;  // excludes '\n'
        size_t contentEnd = lineEnd;
        // The CR is kept out of the value, so it isn't counted, and it is appended again after the
        // replacement.
        if (contentEnd > pos && data[contentEnd - 1] == '\r') --contentEnd;
        const char* colon =
            static_cast<const char*>(std::memchr(data + pos, ':', contentEnd - pos));
        bool redacted = false;
        if (colon) {
            size_t nameEnd = static_cast<size_t>(colon - data);
            size_t nameStart = pos;
            while (nameStart < nameEnd && IsBlank(data[nameStart])) ++nameStart;
            // For "Cookie : a=b" the colon is at 7 and trimmedEnd drops to 6, so "Cookie" matches;
            // the output is "Cookie : <redacted, 3 bytes>".
            size_t trimmedEnd = nameEnd;
            while (trimmedEnd > nameStart && IsBlank(data[trimmedEnd - 1])) --trimmedEnd;
            if (IsSecretHeaderName(data + nameStart, trimmedEnd - nameStart)) {
                size_t vs = nameEnd + 1, ve = contentEnd;
                while (vs < ve && IsBlank(data[vs])) ++vs;
                while (ve > vs && IsBlank(data[ve - 1])) --ve;
                out.append(data + pos, nameEnd + 1 - pos);
                out += ' ';
                out += RedactedValue(ve - vs);
                out.append(data + contentEnd, lineEnd - contentEnd);
                redacted = true;
            }
        }
        if (!redacted) out.append(data + pos, lineEnd - pos);
        if (lf < length) out += '\n';
        // Without a final LF, lf equals length, so pos ends one past it and the loop stops with no
        // LF added.
        pos = lf + 1;
    }
    return out;
}

vz::strutf8 RedactHttpHead(const vz::strutf8& head) {
    std::string r = RedactHttpHead(head.c_str(), head.length());
    return vz::strutf8(r.c_str(), static_cast<uint32_t>(r.size()));
}

}  // namespace vz::detail
