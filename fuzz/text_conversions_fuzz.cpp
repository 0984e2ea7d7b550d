// The four text conversions (GBK <-> UTF-16 <-> UTF-8) and the bounded copy. Byte 0 chooses
// the copy's buffer size; the rest is read as UTF-8 bytes, as GBK bytes, and as UTF-16 units
// (little-endian pairs).
// Properties: the object and buffer forms agree and the buffer is zero-terminated; outputs stay
// within their bounds (one UTF-16 unit per input byte, three UTF-8 bytes per unit, two GBK
// bytes per unit); decoded text re-encodes and decodes to itself (UTF-16 without zero units
// survives UTF-8, decoded GBK survives GBK); the copy never writes past its size.
// fuzz-modules: base
// fuzz-max-len: 4096
// fuzz-parser: base/strconv.cpp platform/codepage.cpp
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"

namespace {

using U16 = std::u16string;

U16 units_of(const vz::strutf16& s) { return s.empty() ? U16() : U16(s.c_str(), s.size()); }
std::string bytes_of(const vz::strutf8& s) { return std::string(s.c_str(), s.size()); }

// Both forms of a conversion to UTF-16.
U16 to16(unsigned char (*obj)(const char*, uint32_t, vz::strutf16&),
         uint32_t (*buf)(const char*, uint32_t, char16_t**), const std::string& in) {
    vz::strutf16 s;
    const unsigned char ok = obj(in.data(), uint32_t(in.size()), s);
    char16_t* b = reinterpret_cast<char16_t*>(1);
    const uint32_t n = buf(in.data(), uint32_t(in.size()), &b);
    if (in.empty()) {
        FUZZ_CHECK(!ok && n == 0 && b == nullptr);
        return U16();
    }
    FUZZ_CHECK(n == s.size());
    FUZZ_CHECK(ok == (n != 0));
    FUZZ_CHECK(n == 0 ? b == nullptr : (b != nullptr && b[n] == 0));
    U16 out = units_of(s);
    if (n) FUZZ_CHECK(std::memcmp(b, out.data(), 2 * n) == 0);
    std::free(b);
    FUZZ_CHECK(out.size() <= in.size());
    return out;
}

// Both forms of a conversion from UTF-16; max: output bytes per unit.
std::string from16(unsigned char (*obj)(const char16_t*, uint32_t, vz::strutf8&),
                   uint32_t (*buf)(const char16_t*, uint32_t, char**), const U16& in, size_t max) {
    vz::strutf8 s;
    const unsigned char ok = obj(in.data(), uint32_t(in.size()), s);
    char* b = reinterpret_cast<char*>(1);
    const uint32_t n = buf(in.data(), uint32_t(in.size()), &b);
    if (in.empty()) {
        FUZZ_CHECK(!ok && n == 0 && b == nullptr);
        return std::string();
    }
    FUZZ_CHECK(n == s.size());
    FUZZ_CHECK(ok == (n != 0));
    FUZZ_CHECK(n == 0 ? b == nullptr : (b != nullptr && b[n] == 0));
    std::string out = bytes_of(s);
    if (n) FUZZ_CHECK(std::memcmp(b, out.data(), n) == 0);
    std::free(b);
    FUZZ_CHECK(out.size() <= max * in.size());
    return out;
}

bool has_zero(const U16& u) { return u.find(char16_t(0)) != U16::npos; }

bool well_formed(const U16& u) {
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
            if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void check_utf8(const std::string& bytes) {
    const U16 u = to16(vzutf82utf16, vzutf82utf16, bytes);
    if (bytes.empty()) return;
    FUZZ_CHECK(!u.empty() && well_formed(u));  // invalid input becomes U+FFFD, never nothing
    const std::string again = from16(vzutf162utf8, vzutf162utf8, u, 3);
    if (!has_zero(u)) FUZZ_CHECK(to16(vzutf82utf16, vzutf82utf16, again) == u);
}

void check_utf16(const U16& u) {
    const std::string s = from16(vzutf162utf8, vzutf162utf8, u, 3);
    if (u.empty()) return;
    FUZZ_CHECK(!s.empty());
    // Zero units are written as C0 80, so the text holds no zero byte.
    FUZZ_CHECK(s.find('\0') == std::string::npos);
    if (!has_zero(u) && well_formed(u)) FUZZ_CHECK(to16(vzutf82utf16, vzutf82utf16, s) == u);
    const std::string g = from16(vzutf162gbk, vzutf162gbk, u, 2);
    FUZZ_CHECK(!g.empty());
}

void check_gbk(const std::string& bytes) {
    const U16 u = to16(vzgbk2utf16, vzgbk2utf16, bytes);
    if (bytes.empty()) return;
    FUZZ_CHECK(!u.empty());
    const std::string g = from16(vzutf162gbk, vzutf162gbk, u, 2);
    FUZZ_CHECK(to16(vzgbk2utf16, vzgbk2utf16, g) == u);
}

void check_strscpy(const std::string& bytes, uint32_t size) {
    const std::string src(bytes.c_str());  // up to the first zero
    std::vector<char> dst(size ? size : 1, 'x');
    const int r = vz_strscpy(dst.data(), src.c_str(), size);
    if (size == 0) {
        FUZZ_CHECK(r == 0 && dst[0] == 'x');
    } else if (src.size() < size) {
        FUZZ_CHECK(r == int(src.size()) && std::strcmp(dst.data(), src.c_str()) == 0);
    } else {
        FUZZ_CHECK(r == VZ_STRSCPY_TRUNCATED);
        FUZZ_CHECK(std::strlen(dst.data()) == size - 1 &&
                   src.compare(0, size - 1, dst.data()) == 0);
    }
}

// Null sources and outputs are refused with an empty result, never dereferenced.
void check_null_arguments(uint32_t len) {
    vz::strutf16 u(u"x");
    vz::strutf8 s("x");
    FUZZ_CHECK(!vzutf82utf16(nullptr, len, u) && u.empty());
    FUZZ_CHECK(!vzgbk2utf16(nullptr, len, u) && u.empty());
    FUZZ_CHECK(!vzutf162utf8(nullptr, len, s) && s.empty());
    s = "x";
    FUZZ_CHECK(!vzutf162gbk(nullptr, len, s) && s.empty());
    char16_t* w = reinterpret_cast<char16_t*>(1);
    char* n = reinterpret_cast<char*>(1);
    FUZZ_CHECK(vzutf82utf16(nullptr, len, &w) == 0 && w == nullptr);
    FUZZ_CHECK(vzutf162gbk(nullptr, len, &n) == 0 && n == nullptr);
    FUZZ_CHECK(vzutf82utf16("abc", 3, static_cast<char16_t**>(nullptr)) == 0);
    FUZZ_CHECK(vzutf162utf8(u"abc", 3, static_cast<char**>(nullptr)) == 0);
    char dst[4] = {'x', 'x', 'x', 'x'};
    FUZZ_CHECK(vz_strscpy(nullptr, "abc", 4) == -1);
    FUZZ_CHECK(vz_strscpy(dst, nullptr, sizeof dst) == 0 && dst[0] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const std::string bytes = in.rest();

    U16 units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    }

    check_utf8(bytes);
    check_utf16(units);
    check_gbk(bytes);
    check_strscpy(bytes, choice);
    if (choice == 0xFF) check_null_arguments(uint32_t(bytes.size()));
    return 0;
}
