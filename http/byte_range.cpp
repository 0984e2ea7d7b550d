// Byte ranges of file answers (see byte_range_impl.h).
#include <strings.h>

#include <cstring>
#include <string>

#include "base/numtext.h"
#include "http/byte_range_impl.h"

namespace vz::detail {

namespace {

std::string Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// Checks every character before converting, so signs, inner blanks and an empty string fail here;
// the conversion's own result then decides.
bool Decimal(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return vz_strn2uint64_dec(s.c_str(), s.size(), &out);
}

}  // namespace

ByteRangeResult ParseByteRange(const vz::strutf8& value, uint64_t size, uint64_t& first,
                               uint64_t& last) {
    const std::string text = Trimmed(std::string(value.c_str(), value.size()));
    // The size test comes first so that size - 1 below can't wrap around on an empty file.
    if (size == 0 || text.size() < 6 || strncasecmp(text.c_str(), "bytes=", 6) != 0)
        return kRangeWhole;
    const std::string set = text.substr(6);
    if (set.find(',') != std::string::npos) return kRangeWhole;
    const std::string range = Trimmed(set);
    // Splits at the first dash. In "1-2-3" the rest, "2-3", fails Decimal, so the whole file is
    // sent.
    const size_t dash = range.find('-');
    if (dash == std::string::npos) return kRangeWhole;
    const std::string a = range.substr(0, dash);
    const std::string b = range.substr(dash + 1);
    uint64_t start = 0, end = 0;
    if (a.empty()) {
        // "-N": the last N bytes.
        if (!Decimal(b, end)) return kRangeWhole;
        if (end == 0) return kRangeUnsatisfiable;
        // With size 1000, "-200" gives 800..999; "-5000" asks for more than there is and gives
        // 0..999.
        first = end >= size ? 0 : size - end;
        last = size - 1;
        return kRangePartial;
    }
    if (!Decimal(a, start)) return kRangeWhole;
    if (b.empty()) {
        end = size - 1;
    } else {
        if (!Decimal(b, end) || end < start) return kRangeWhole;
    }
    // Checked after the syntax: for a 5-byte file "9-2" is ignored, while "9-12" is unsatisfiable.
    if (start >= size) return kRangeUnsatisfiable;
    first = start;
    // With size 100, "90-200" gives 90..99.
    last = end < size ? end : size - 1;
    return kRangePartial;
}

}  // namespace vz::detail
