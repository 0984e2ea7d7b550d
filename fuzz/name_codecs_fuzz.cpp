// Text codecs of the packing helpers: hexadecimal text, the 23-character base-48 hash text,
// hash names <-> guid names, path joining, decimal text and the character-set conversions into
// the value types. Byte 0: bit 0 reads the text as UTF-16 units (little-endian pairs) instead
// of one unit per byte for the UTF-16 inputs; the remaining bits choose where the text is split
// for the joining functions. The rest is the text.
// Properties: encoders and decoders are inverses with the documented lengths and alphabets;
// a hash name converted to a guid name converts back; a guid name is either copied unchanged
// or becomes a hash text and its suffix; joining adds or drops at most one '/' (both widths);
// accepted decimal text is digits that fit and prints back as the same number; the
// value-type conversions agree with the base conversions.
// fuzz-modules: pack
// fuzz-max-len: 512
// fuzz-parser: pack/bi_strhelp.cpp
#include <cstring>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "pack/bi_strhelp.h"

namespace {

const char kHashDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char16_t upper16(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

std::string narrow(const tag_bi_stru16& s) {
    std::string out;
    for (uint32_t i = 0; i < s.len; ++i) out.push_back(char(s.data[i]));
    return out;
}
std::string as_string(const tag_bi_buf& b) {
    return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : "";
}

void check_hex(const std::string& text) {
    tag_bi_buf bytes;
    const bool ok = bi_decode16(text.data(), int(text.size()), bytes);
    const tag_bi_str as_str(text.c_str());
    tag_bi_buf bytes2;
    if (as_str.len == text.size()) FUZZ_CHECK(bool(bi_decode16(as_str, bytes2)) == ok);
    bool all_hex = !text.empty() && text.size() % 2 == 0;
    for (char c : text) all_hex &= is_hex(c);
    FUZZ_CHECK(ok == all_hex);
    if (ok) {
        FUZZ_CHECK(bytes.len == text.size() / 2);
        tag_bi_stru16 hex;
        FUZZ_CHECK(bi_encode16(bytes, hex));
        FUZZ_CHECK(hex.len == text.size());
        for (size_t i = 0; i < text.size(); ++i) FUZZ_CHECK(char(hex.data[i]) == upper(text[i]));
    }

    // The text's bytes themselves, encoded and decoded back.
    tag_bi_stru16 hex;
    FUZZ_CHECK(bi_encode16(text.data(), unsigned(text.size()), hex));
    FUZZ_CHECK(hex.len == 2 * text.size());
    if (!text.empty()) {
        const std::string h = narrow(hex);
        for (char c : h) FUZZ_CHECK(is_hex(c) && upper(c) == c);
        tag_bi_buf back;
        FUZZ_CHECK(bi_decode16(h.data(), int(h.size()), back) && as_string(back) == text);
    }
}

void check_hash(const std::string& text, const tag_bi_stru16& units) {
    if (text.size() >= 16) {
        tag_bi_buf digest(reinterpret_cast<const unsigned char*>(text.data()), 16);
        tag_bi_str h;
        FUZZ_CHECK(bi_encodehash(digest, h));
        FUZZ_CHECK(h.len == 23);
        for (uint32_t i = 0; i < h.len; ++i) FUZZ_CHECK(std::strchr(kHashDigits, h.data[i]));
        std::u16string wide(h.data, h.data + h.len);
        tag_bi_buf back;
        FUZZ_CHECK(bi_decodehash(tag_bi_stru16(wide.data(), unsigned(wide.size())), back));
        FUZZ_CHECK(back == digest);
    }
    tag_bi_buf bytes;
    if (bi_decodehash(units, bytes)) {
        FUZZ_CHECK(units.len == 23 && bytes.len == 16);
        tag_bi_str h;
        FUZZ_CHECK(bi_encodehash(bytes, h) && h.len == 23);
        for (uint32_t i = 0; i < 23; ++i) FUZZ_CHECK(char16_t(h.data[i]) == upper16(units.data[i]));
    }
}

// A suffix that passes through the guid-name rules unchanged.
bool plain_suffix(const char16_t* s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        if (s[i] == 0 || s[i] >= 0x80 || s[i] == u'{' || s[i] == u'}' || s[i] == u'-') return false;
    }
    return n > 0 && s[0] != u'0';
}

void check_names(const std::string& text, const tag_bi_stru16& units) {
    tag_bi_str guid;
    if (bi_hashname2guidname(units, guid)) {
        FUZZ_CHECK(units.len == 27);
        FUZZ_CHECK(guid.len >= 36);
        for (uint32_t i = 0; i < 32; ++i)
            FUZZ_CHECK(is_hex(guid.data[i]) && upper(guid.data[i]) == guid.data[i]);
        if (plain_suffix(units.data + 23, 4)) {
            FUZZ_CHECK(guid.len == 36);
            tag_bi_str hash;
            FUZZ_CHECK(bi_guidname2hashname(guid, hash) && hash.len == 27);
            for (uint32_t i = 0; i < 27; ++i) {
                FUZZ_CHECK(char16_t(hash.data[i]) ==
                           (i < 23 ? upper16(units.data[i]) : units.data[i]));
            }
        }
    }

    const tag_bi_str src(text.c_str());  // up to the first zero byte
    tag_bi_str dst;
    FUZZ_CHECK(bi_guidname2hashname(src, dst));
    if (!(dst == src)) {
        FUZZ_CHECK(src.len == 36 || src.len == 37 || (src.len >= 41 && src.len <= 43));
        FUZZ_CHECK(dst.len == 27 || dst.len == 28);
        for (uint32_t i = 0; i < 23; ++i) FUZZ_CHECK(std::strchr(kHashDigits, dst.data[i]));
        std::u16string wide(dst.data, dst.data + dst.len);
        for (auto& c : wide) c = char16_t(static_cast<unsigned char>(c));
        tag_bi_str guid2;
        if (dst.len == 27 && plain_suffix(wide.data() + 23, 4)) {
            // Back to a guid name (without braces and hyphens), then to the same hash name.
            FUZZ_CHECK(bi_hashname2guidname(tag_bi_stru16(wide.data(), 27), guid2));
            tag_bi_str hash2;
            FUZZ_CHECK(bi_guidname2hashname(guid2, hash2) && hash2 == dst);
        }
    }
}

template <class Str, class Ch>
void check_join(const Str& a, const Str& b, Ch slash) {
    Str joined;
    if (bi_combine_path(a, b, joined)) {
        const int64_t sum = int64_t(a.len) + b.len;
        FUZZ_CHECK(int64_t(joined.len) >= sum - 1 && int64_t(joined.len) <= sum + 1);
        // The join has one '/' where the parts meet.
        if (a.len && b.len && a.data[a.len - 1] != slash && b.data[0] != slash) {
            FUZZ_CHECK(joined.len == sum + 1 && joined.data[a.len] == slash);
        }
    }
    Str both;
    if (bi_combine_str(a, b, both)) {
        FUZZ_CHECK(both.len == a.len + b.len);
        if (a.len) FUZZ_CHECK(std::memcmp(both.data, a.data, a.len * sizeof(Ch)) == 0);
        if (b.len) FUZZ_CHECK(std::memcmp(both.data + a.len, b.data, b.len * sizeof(Ch)) == 0);
    }
    Str r(a);
    if (bi_revise_backslash(r)) {
        FUZZ_CHECK(r.len == a.len);
        for (uint32_t i = 0; i < r.len; ++i) {
            FUZZ_CHECK(r.data[i] != Ch('\\') &&
                       (a.data[i] == Ch('\\') ? r.data[i] == slash : r.data[i] == a.data[i]));
        }
    }
}

void check_paths(const std::string& text, const tag_bi_stru16& units, size_t split) {
    if (split > text.size()) split = text.size();
    const std::string as = text.substr(0, split), bs = text.substr(split);
    check_join(tag_bi_str(as.c_str()), tag_bi_str(bs.c_str()), '/');
    const size_t usplit = split < units.len ? split : units.len;
    check_join(tag_bi_stru16(units.data, unsigned(usplit)),
               tag_bi_stru16(units.data + usplit, units.len - unsigned(usplit)), u'/');
}

void check_numbers(const std::string& text) {
    const std::string s(text.c_str());  // up to the first zero
    unsigned long long v = 1;
    const bool ok = bi_str2uint64(s.c_str(), v);
    if (!ok) return;
    // Accepted decimal text (blanks and a '+' aside) holds a number that fits 64 bits; any
    // accepted number prints back as decimal text that reads as the same number.
    if (s.find_first_of("xX") == std::string::npos) {
        uint64_t expect = 0;
        for (char c : s) {
            FUZZ_CHECK((c >= '0' && c <= '9') || c == ' ' || c == '+');
            if (c < '0' || c > '9') continue;
            FUZZ_CHECK(expect <= (UINT64_MAX - uint64_t(c - '0')) / 10);
            expect = expect * 10 + uint64_t(c - '0');
        }
        FUZZ_CHECK(expect == v);
    }
    tag_bi_str printed;
    FUZZ_CHECK(bi_uint642str(v, printed));
    unsigned long long back = 0;
    FUZZ_CHECK(bi_str2uint64(printed.data, back) && back == v);
    tag_bi_str signed_text;
    FUZZ_CHECK(bi_int642str(static_cast<long long>(v), signed_text) && signed_text.len > 0);
}

void check_charsets(const std::string& text, const tag_bi_stru16& units) {
    tag_bi_stru16 u;
    vz::strutf16 base;
    if (bi_utf82utf16(text.data(), unsigned(text.size()), u)) {
        FUZZ_CHECK(vzutf82utf16(text.data(), uint32_t(text.size()), base) && base.size() == u.len);
        FUZZ_CHECK(std::memcmp(base.c_str(), u.data, 2 * size_t(u.len)) == 0);
        const bi_str_utf16 small(u.data, u.len);
        const bi_str_utf8 narrow8(small);
        FUZZ_CHECK(small.toutf8() == std::string(narrow8.c_str(), narrow8.length()));
    } else {
        FUZZ_CHECK(text.empty());
    }
    tag_bi_stru16 g;
    FUZZ_CHECK(bool(bi_gbk2utf16(text.data(), unsigned(text.size()), g)) == !text.empty());
    tag_bi_str s8, sg;
    FUZZ_CHECK(bool(bi_utf162utf8(units.data, units.len, s8)) == (units.len > 0));
    FUZZ_CHECK(bool(bi_utf162gbk(units.data, units.len, sg)) == (units.len > 0));
    FUZZ_CHECK(s8.len <= 3 * units.len && sg.len <= 2 * units.len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const std::string text = in.rest();

    std::u16string wide;
    if (choice & 1) {
        for (size_t i = 0; i + 1 < text.size(); i += 2) {
            wide.push_back(char16_t(uint8_t(text[i]) | (uint8_t(text[i + 1]) << 8)));
        }
    } else {
        for (char c : text) wide.push_back(char16_t(static_cast<unsigned char>(c)));
    }
    const tag_bi_stru16 units(wide.data(), unsigned(wide.size()));

    check_hex(text);
    check_hash(text, units);
    check_names(text, units);
    check_paths(text, units, choice >> 1);
    check_numbers(text);
    check_charsets(text, units);
    return 0;
}
