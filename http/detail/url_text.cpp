/*
 * Turns URL and header text into forms that can be sent or used as a local file name, working on
 * bytes and keeping no state. For a download, ContentDispositionFileName picks the proposed name
 * out of the header through Parameter and PercentDecode, and its result can still contain slashes,
 * dots or control characters. SafeSaveName is the separate step that reduces such a name, so it
 * has to run after decoding: an escaped slash is not visible as a separator before that.
 * EncodeUrlForRequest goes the other way and escapes what a request line cannot carry.
 */
#include "http/detail/url_text.h"

#include <cstring>

namespace vz::detail {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Every Latin-1 byte from 0x80 up fits in two UTF-8 bytes: 0xE9 becomes 0xC3 (0xC0 |
            // 3) and 0xA9 (0x80 | 0x29).
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The value of parameter `key` (lower case, without '=') in a header value of
// "type; key=value; key2=\"quoted\"" form; quoted strings are unescaped.
bool Parameter(const std::string& value, const char* key, std::string& out) {
    size_t pos = value.find(';');
    const size_t keyLen = std::strlen(key);
    while (pos != std::string::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        size_t eq = value.find('=', pos);
        if (eq == std::string::npos) return false;
        std::string name = TrimBlanks(value.substr(pos, eq - pos));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        std::string text;
        size_t next;
        if (v < value.size() && value[v] == '"') {
            size_t i = v + 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                // The backslash is skipped and the next character taken literally, so an escaped
                // quote does not end the string.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i];
            }
            // The search resumes at the closing quote, so a ';' inside the quotes does not split
            // the value. Without a closing quote i is the text's length, nothing is found and the
            // loop ends.
            next = value.find(';', i);
        } else {
            next = value.find(';', v);
            text = TrimBlanks(
                value.substr(v, next == std::string::npos ? std::string::npos : next - v));
        }
        // The whole name must match, so "filename" does not pick up "filename*". The first match
        // wins.
        if (name.size() == keyLen && name == key) {
            out = text;
            return true;
        }
        pos = next;
    }
    return false;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i, unsigned& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. A stray continuation byte (0x80-0xBF) or a byte from 0xF8 up
    // gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The shift leaves just the payload bits of the lead byte: for n = 3 the mask is 0x0F, so 0xE2
    // contributes 2.
    cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed per length, which refuses overlong forms: C0 AF decodes to 0x2F,
    // below 0x80, so it does not pass as a '/'.
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool IsHiddenMark(unsigned cp) {
    return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C;
}

}  // namespace

std::string EncodeUrlForRequest(const std::string& url) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t start = 0;
    size_t slashes = url.find("//");
    if (slashes != std::string::npos) {
        // The search starts after the two slashes. With no path, query or fragment, start is the
        // URL's end and nothing is encoded; a text without "//" is encoded from its first byte.
        size_t pathAt = url.find_first_of("/?#", slashes + 2);
        start = pathAt == std::string::npos ? url.size() : pathAt;
    }
    std::string out = url.substr(0, start);
    for (size_t i = start; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c >= 0x80 || c == ' ' || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, so a "%4" at the end is copied as it is. The output is not
        // scanned again: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool ContentDispositionFileName(const std::string& value, std::string& name) {
    std::string ext;
    if (Parameter(value, "filename*", ext)) {
        // charset'language'percent-encoded-value
        size_t q1 = ext.find('\'');
        // Both quotes are needed. In UTF-8''a%20b they are at 5 and 6, and the text after the
        // second decodes to "a b".
        size_t q2 = q1 == std::string::npos ? std::string::npos : ext.find('\'', q1 + 1);
        if (q2 != std::string::npos) {
            std::string charset = ext.substr(0, q1);
            for (char& c : charset)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            std::string decoded = PercentDecode(ext.substr(q2 + 1));
            if (charset == "UTF-8") {
                name = decoded;
                return true;
            }
            if (charset == "ISO-8859-1") {
                name = Latin1ToUtf8(decoded);
                return true;
            }
        }
    }
    // Also reached when "filename*" is present but lacks its quotes or names another charset.
    return Parameter(value, "filename", name);
}

bool SafeSaveName(const std::string& proposed, std::string& name) {
    size_t cut = proposed.find_last_of("/\\");
    std::string base = cut == std::string::npos ? proposed : proposed.substr(cut + 1);
    std::string clean;
    for (size_t i = 0; i < base.size();) {
        unsigned cp = 0;
        size_t n = Utf8Length(base, i, cp);
        if (n == 0) {  // an invalid byte is dropped
            // Moving on by one byte lets the scan find the next valid sequence after a broken one.
            ++i;
            continue;
        }
        if (!(cp < 0x20 || cp == 0x7F || IsHiddenMark(cp))) clean.append(base, i, n);
        i += n;
    }
    // Trimming comes after the filtering; otherwise a dropped mark in front of a dot would leave
    // the name with a leading dot. " .a.txt " becomes "a.txt", and ".." leaves nothing and is
    // refused.
    size_t b = clean.find_first_not_of(". ");
    size_t e = clean.find_last_not_of(' ');
    if (b == std::string::npos) return false;
    name = clean.substr(b, e - b + 1);
    return !name.empty();
}

}  // namespace vz::detail
