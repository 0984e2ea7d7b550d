// Redaction of secret header values and URL user information for log lines.
#include "http/detail/head_redact.h"

#include <cstring>

namespace vz::detail {

namespace {
// Whole names that carry secrets without saying so.
const char* const kSecretNames[] = {"cookie", "set-cookie"};
// Parts of names that say they carry a credential.
const char* const kSecretParts[] = {"auth", "token", "key", "secret", "session", "password"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller guarantees n readable bytes at text. Only text is folded, so lowerWord must already
// be in lower case.
bool SameAt(const char* text, const char* lowerWord, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (LowerAscii(text[i]) != lowerWord[i]) return false;
    return true;
}

// Ends the authority of a URL: the path, query or fragment, or the end of the URL in text.
bool EndsAuthority(char c) {
    // Quotes, brackets, commas and semicolons count as ends because the URL may stand in the
    // middle of other text.
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '"' || c == '\'' || c == '<' || c == '>' || c == ']' || c == '[' || c == ',' ||
           c == ';' || c == '\0';
}
}  // namespace

// The two cookie names must match whole, while the credential words match anywhere in the name:
// "X-Api-Key" is secret through "key". This errs towards hiding, so "X-Author" is secret too,
// through "auth".
bool IsSecretHeaderName(const char* name, size_t length) {
    for (const char* secret : kSecretNames) {
        size_t n = std::strlen(secret);
        if (n == length && SameAt(name, secret, n)) return true;
    }
    for (const char* part : kSecretParts) {
        size_t n = std::strlen(part);
        // The bound keeps each comparison inside the name and skips words longer than it.
        for (size_t at = 0; at + n <= length; ++at)
            if (SameAt(name + at, part, n)) return true;
    }
    return false;
}

std::string RedactedValue(size_t length) {
    return "<redacted, " + std::to_string(length) + " bytes>";
}

std::string RedactUrlUserInfo(const std::string& text) {
    std::string out;
    // Everything before this index is already in out or has been replaced.
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        const size_t start = pos + 3;
        size_t end = start;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        // The last '@' of the authority ends the user information.
        size_t at = std::string::npos;
        // Taking the last '@' keeps a password that itself contains '@' from being cut short and
        // partly shown.
        for (size_t i = start; i < end; ++i)
            if (text[i] == '@') at = i;
        if (at != std::string::npos) {
            size_t colon = text.find(':', start);
            size_t keep = colon != std::string::npos && colon < at ? colon + 1 : start;
            out.append(text, copied, keep - copied);
            out += "***";
            // The '@' itself is not skipped; it goes out with the next piece.
            copied = at;
        }
        pos = end > start ? end : start;
    }
    // An '@' found after "://" is at index 3 or later, so 0 means nothing was replaced.
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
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
        if (contentEnd > pos && data[contentEnd - 1] == '\r') --contentEnd;
        const char* colon =
            static_cast<const char*>(std::memchr(data + pos, ':', contentEnd - pos));
        bool redacted = false;
        if (colon) {
            size_t nameEnd = static_cast<size_t>(colon - data);
            size_t nameStart = pos;
            while (nameStart < nameEnd && IsBlank(data[nameStart])) ++nameStart;
            // Blanks around the name are left out of the comparison, so "Cookie : a" is still
            // recognised.
            size_t trimmedEnd = nameEnd;
            while (trimmedEnd > nameStart && IsBlank(data[trimmedEnd - 1])) --trimmedEnd;
            if (IsSecretHeaderName(data + nameStart, trimmedEnd - nameStart)) {
                size_t vs = nameEnd + 1, ve = contentEnd;
                while (vs < ve && IsBlank(data[vs])) ++vs;
                while (ve > vs && IsBlank(data[ve - 1])) --ve;
                // The name is copied as written, and one space replaces the blanks after the
                // colon: "Cookie:  a=b" becomes "Cookie: <redacted, 3 bytes>".
                out.append(data + pos, nameEnd + 1 - pos);
                out += ' ';
                out += RedactedValue(ve - vs);
                // Puts back the '\r' that contentEnd left out, if there was one.
                out.append(data + contentEnd, lineEnd - contentEnd);
                redacted = true;
            }
        }
        // Other lines, the request line among them, can still hold a URL with user information.
        if (!redacted) out += RedactUrlUserInfo(std::string(data + pos, lineEnd - pos));
        // A last line without '\n' does not gain one.
        if (lf < length) out += '\n';
        pos = lf + 1;
    }
    return out;
}

vz::strutf8 RedactHttpHead(const vz::strutf8& head) {
    std::string r = RedactHttpHead(head.c_str(), head.length());
    return vz::strutf8(r.c_str(), static_cast<uint32_t>(r.size()));
}

}  // namespace vz::detail
