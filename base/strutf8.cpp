// vz::strutf8: owned 8-bit text on the shared storage of base/strbuf_impl.h.
#include "base/strutf8.h"

#include <cstdio>

#include "base/base_log_impl.h"
#include "base/strbuf_impl.h"
#include "base/syslog.h"

namespace vz {

using detail::str_access;

namespace detail {

// Only logs. The callers shown here (to_buffer, reserve, vformat) do the refusing themselves, and
// the count they pass includes the terminator only where they add it.
void str_log_refused(const char* what, uint64_t elements) noexcept {
    BASE_LOG(ERROR, "string", "allocation refused %s[%llu]", what,
             static_cast<unsigned long long>(elements));
}

}  // namespace detail

namespace {

// The first trial buffer of vformat and the largest output it accepts.
constexpr uint64_t kFormatFirstTrial = 1024;
// Tested against the trial length after each doubling. From a first trial of 1024 the last one is
// 524288, which holds at most 524287 bytes of text plus the terminator.
constexpr uint64_t kFormatLimit = 524288;
// KMP failure tables up to this pattern length live on the stack.
constexpr size_t kFindStackTable = 50;

// Takes an unsigned byte so that values from 0x80 up compare above 'z' and pass unchanged.
// Example: 'a' (97) gives 65, 'A'.
inline unsigned char fold_upper(unsigned char c, bool ignorecase) {
    return (ignorecase && c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

inline bool is_trim_blank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Bytes that follow a lead byte with the high bit set when the case walk skips a sequence.
inline unsigned sequence_tail(unsigned char lead) {
    // Has to be tested first: 0xF0-0xF7 also have bit 0x20 set and would otherwise give 2.
    // Examples for the line below: 0xE4 gives 2, 0xC3 gives 1.
    if (lead >= 0xF0 && lead <= 0xF7) return 3;  // four-byte UTF-8
    return (lead & 0x20) ? 2 : 1;                // three-byte UTF-8 or a double byte
}

}  // namespace

// Delegating to the default constructor gives str_access a valid empty value to work on. An
// explicit n of 0 cannot mean "no bytes" for a non-null p, because it triggers the strlen.
strutf8::strutf8(const char* p, uint32_t n) : strutf8() {
    if (p && n == 0) n = static_cast<uint32_t>(std::strlen(p));
    str_access::assign(*this, p, n);
}

strutf8::strutf8(const char16_t* p, uint32_t n) : strutf8() {
    if (p && n == 0) {
        while (p[n]) ++n;
    }
    // A null p with n = 0 reaches the converter as an empty source, which leaves this value empty.
    // So does a refused conversion, and the ignored result is then the only difference.
    vzutf162utf8(p, n, *this);
}

strutf8::strutf8(const strutf16& s) : strutf8() { vzutf162utf8(s.c_str(), s.size(), *this); }

strutf8::strutf8(const strutf8& other) : strutf8() {
    str_access::assign(*this, other.m_pData, other.m_nSize);
}

strutf8::strutf8(strutf8&& other) noexcept : strutf8() { str_access::move_from(*this, other); }

strutf8::~strutf8() { std::free(m_pData); }

strutf8& strutf8::operator=(const char* p) { return assign(p); }

// Copies by size rather than up to a zero, so embedded zeros survive. Self-assignment is skipped
// because source and destination would be the same buffer.
strutf8& strutf8::operator=(const strutf8& other) {
    if (this != &other) str_access::assign(*this, other.m_pData, other.m_nSize);
    return *this;
}

strutf8& strutf8::operator=(strutf8&& other) noexcept {
    if (this != &other) str_access::swap_in(*this, other);
    return *this;
}

// A refused conversion clears its output, so the old text is gone afterwards, not kept.
strutf8& strutf8::operator=(const strutf16& s) {
    vzutf162utf8(s.c_str(), s.size(), *this);
    return *this;
}

strutf8& strutf8::assign(const char* p) {
    str_access::assign(*this, p, p ? std::strlen(p) : 0);
    return *this;
}

strutf8& strutf8::assign(const char* p, uint32_t n) {
    str_access::assign(*this, p, n);
    return *this;
}

strutf8& strutf8::assign(const strutf8& other) { return *this = other; }

strutf8& strutf8::append(char c) {
    str_access::append(*this, &c, 1);
    return *this;
}

strutf8& strutf8::append(const char* p) {
    // A null p appends nothing; the test is needed because strlen must not see null.
    if (p) str_access::append(*this, p, std::strlen(p));
    return *this;
}

strutf8& strutf8::append(const char* p, uint32_t n) {
    str_access::append(*this, p, n);
    return *this;
}

strutf8& strutf8::append(const strutf8& other) {
    str_access::append(*this, other.m_pData, other.m_nSize);
    return *this;
}

strutf8& strutf8::append(const strutf8& other, uint32_t pos, uint32_t n) {
    // Written as a subtraction because pos + n can wrap in 32 bits. With size 10, pos 8 and n
    // 0xFFFFFFFF the sum would be 7 and look valid, while n > 10 - 8 rejects it. The pos test
    // comes first so the subtraction cannot wrap either.
    if (pos > other.m_nSize || n > other.m_nSize - pos) return *this;
    if (n) str_access::append(*this, other.m_pData + pos, n);
    return *this;
}

strutf8 strutf8::operator+(const char* p) const {
    strutf8 r(*this);
    r.append(p);
    return r;
}

strutf8 strutf8::operator+(const strutf8& other) const {
    strutf8 r(*this);
    r.append(other);
    return r;
}

strutf8 operator+(const char* a, const strutf8& b) {
    strutf8 r(a);
    r.append(b);
    return r;
}

uint32_t strutf8::resize(uint32_t n) {
    str_access::resize(*this, n);
    // Read back from the value, so a refused change shows up as the old size.
    return m_nSize;
}

// Never shrinks. A return of 0 means refusal only when n > 0: reserve(0) on a value without a
// buffer returns its capacity, also 0.
uint32_t strutf8::reserve(uint32_t n) {
    if (n > m_nCapacity) {
        if (n > kStrMaxBytes) {
            detail::str_log_refused("reserve", n);
            return 0;
        }
        bool had_buffer = m_pData != nullptr;
        // One element more than n is requested before rounding: reserve(100) asks for 101, which
        // rounds to 128.
        if (!str_access::set_capacity(*this, detail::str_round_capacity(uint64_t(n) + 1))) return 0;
        // A buffer created here has no content yet, so the size is set to 0 to establish the zero
        // at index size. An existing buffer already has its terminator.
        if (!had_buffer) str_access::set_size(*this, 0);
    }
    return m_nCapacity;
}

strutf8& strutf8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
    return *this;
}

strutf8& strutf8::vformat(const char* fmt, va_list args) {
    if (!fmt) {
        clear();
        return *this;
    }
    // The text is built in a buffer of its own, so arguments that point into this value stay
    // valid while it is formatted; the finished buffer then replaces ours.
    uint64_t n = m_nSize > kFormatFirstTrial ? m_nSize : kFormatFirstTrial;
    char* buf = nullptr;
    for (;;) {
        uint64_t cap = detail::str_round_capacity(n + 1);
        // With buf still null the first pass acts as malloc. The extra byte beyond cap is the
        // terminator's place. The result goes into a separate variable because a failed realloc
        // leaves buf allocated, to be freed below.
        char* grown = static_cast<char*>(std::realloc(buf, static_cast<size_t>(cap + 1)));
        if (!grown) {
            detail::str_log_refused("format", cap + 1);
            break;
        }
        buf = grown;
        va_list ap;
        // vsnprintf consumes its argument list, and a truncated trial needs the arguments again,
        // so each pass works on a copy.
        va_copy(ap, args);
        int r = std::vsnprintf(buf, static_cast<size_t>(n), fmt, ap);
        va_end(ap);
        if (r <= 0) break;  // empty output or a formatting error
        // vsnprintf reports the full length without the terminator, so r == n is already a
        // truncation.
        if (static_cast<uint64_t>(r) < n) {
            // The old buffer may be freed only now, since the arguments may have pointed into it
            // until the last vsnprintf. The members are then set to describe the new buffer before
            // fit and set_size work on it.
            std::free(m_pData);
            m_pData = buf;
            m_nCapacity = static_cast<uint32_t>(cap);
            m_nSize = static_cast<uint32_t>(r);
            str_access::fit(*this, static_cast<uint64_t>(r));
            str_access::set_size(*this, static_cast<uint64_t>(r));
            return *this;
        }
        // Truncated: the trial length doubles until the reported length fits.
        do {
            // Skips trials already known to be too short: with n = 1024 and r = 5000 it goes
            // through 2048 and 4096 to 8192, and formats only once more.
            n *= 2;
        } while (n <= static_cast<uint64_t>(r));
        if (n > kFormatLimit) break;
    }
    // Every failure ends here: refused allocation, empty or failed output, limit passed. The
    // previous text is dropped too. buf may still be null, which free accepts.
    std::free(buf);
    clear();
    return *this;
}

int32_t strutf8::find(const char* pattern, uint32_t start, bool ignorecase) const {
    // start >= m_nSize also covers a value without a buffer, so m_pData is not read as null below,
    // and m_nSize - start cannot wrap.
    if (!pattern || !*pattern || start >= m_nSize) return -1;
    const size_t m = std::strlen(pattern);
    if (m > m_nSize - start) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const auto* t = reinterpret_cast<const unsigned char*>(m_pData);

    uint32_t local[kFindStackTable];
    uint32_t* fail = local;
    if (m > kFindStackTable) {
        fail = static_cast<uint32_t*>(std::malloc(m * sizeof(uint32_t)));
        // A refused table allocation is indistinguishable from "no match" for the caller.
        if (!fail) return -1;
    }
    fail[0] = 0;
    // fail[i] becomes the length of the longest proper prefix of the pattern that also ends at i;
    // "abab" gives 0, 0, 1, 2. The bytes are folded exactly as in the search, otherwise the
    // fallbacks would not fit the comparisons.
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && fold_upper(p[i], ignorecase) != fold_upper(p[k], ignorecase))
            k = fail[k - 1];
        if (fold_upper(p[i], ignorecase) == fold_upper(p[k], ignorecase)) ++k;
        fail[i] = static_cast<uint32_t>(k);
    }
    int32_t found = -1;
    // k counts the pattern bytes matched so far, and i never moves back. Searching "abab" in
    // "abaabab": at i = 3, k falls from 3 to 1 to 0 and then becomes 1; at i = 6 it reaches 4,
    // giving index 6 + 1 - 4 = 3.
    for (size_t i = start, k = 0; i < m_nSize; ++i) {
        const unsigned char c = fold_upper(t[i], ignorecase);
        // fail[0..m-1] is filled above and k < m here (the analyzer does not see it).
        while (k > 0 && c != fold_upper(p[k], ignorecase))
            k = fail[k - 1];  // NOLINT(clang-analyzer-core.uninitialized.Assign)
        if (c == fold_upper(p[k], ignorecase)) ++k;
        if (k == m) {
            found = static_cast<int32_t>(i + 1 - m);
            break;
        }
    }
    if (fail != local) std::free(fail);
    return found;
}

int32_t strutf8::reversefind(const char* pattern, uint32_t skip, bool ignorecase) const {
    if (!pattern || !*pattern) return -1;
    const int64_t m = static_cast<int64_t>(std::strlen(pattern));
    // Signed 64-bit, so a pattern or skip larger than the value gives a negative number instead of
    // wrapping. Size 10, length 3 and skip 2 start at 5. An empty value also ends at the test
    // below, before its buffer is read.
    const int64_t first = static_cast<int64_t>(m_nSize) - m - static_cast<int64_t>(skip);
    if (first < 0) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const auto* t = reinterpret_cast<const unsigned char*>(m_pData);
    for (int64_t pos = first; pos >= 0; --pos) {
        int64_t k = 0;
        while (k < m && fold_upper(t[pos + k], ignorecase) == fold_upper(p[k], ignorecase)) ++k;
        if (k == m) return static_cast<int32_t>(pos);
    }
    return -1;
}

int strutf8::compare(const char* other) const {
    // A missing buffer is not the same as "" here: an empty value without a buffer compares as -1
    // against "", although == calls them equal.
    if (!m_pData || !other) {
        if (!m_pData && !other) return 0;
        return m_pData ? 1 : -1;
    }
    int r = std::strcmp(m_pData, other);
    return (r > 0) - (r < 0);
}

int strutf8::compare(uint32_t pos, uint32_t len, const char* other) const {
    if (pos > m_nSize || len > m_nSize - pos) return -1;
    if (!other) return 1;
    // Without a buffer the range check has left only pos 0 and len 0, so "" stands in for the null
    // pointer.
    const auto* a = reinterpret_cast<const unsigned char*>(m_pData ? m_pData + pos : "");
    const auto* b = reinterpret_cast<const unsigned char*>(other);
    for (uint32_t i = 0;; ++i) {
        // Beyond len this side reads as zero, so the range behaves like a terminated string. The
        // range "ab" against "abc" meets 0 and 'c' at index 2 and returns -1. The loop ends at the
        // first zero on either side at the latest.
        const unsigned ca = i < len ? a[i] : 0;
        const unsigned cb = b[i];
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

bool strutf8::operator==(const strutf8& o) const {
    // The size test in front keeps memcmp away from the null pointers of two empty values.
    return m_nSize == o.m_nSize && (m_nSize == 0 || std::memcmp(m_pData, o.m_pData, m_nSize) == 0);
}

bool strutf8::operator==(const char* o) const {
    if (!o) return m_nSize == 0;
    const size_t n = std::strlen(o);
    return n == m_nSize && (n == 0 || std::memcmp(m_pData, o, n) == 0);
}

unsigned char strutf8::equals(const char* o) const {
    if (!o || !*o || m_nSize == 0) return 0;
    return *this == o ? 1 : 0;
}

unsigned char strutf8::startswith(const char* prefix) const {
    if (!prefix || !*prefix || m_nSize == 0) return 0;
    const size_t n = std::strlen(prefix);
    return (n <= m_nSize && std::memcmp(m_pData, prefix, n) == 0) ? 1 : 0;
}

unsigned char strutf8::endswith(const char* suffix) const {
    if (!suffix || !*suffix || m_nSize == 0) return 0;
    const size_t n = std::strlen(suffix);
    // The length test must precede the pointer arithmetic, which would otherwise point before the
    // buffer.
    return (n <= m_nSize && std::memcmp(m_pData + m_nSize - n, suffix, n) == 0) ? 1 : 0;
}

strutf8 strutf8::substr(uint32_t pos, uint32_t len) const {
    strutf8 r;
    if (pos > m_nSize) return r;
    // Handled before the range test, which would reject kStrNpos as too long. A pos equal to the
    // size is allowed and yields an empty result.
    if (len == kStrNpos) {
        len = m_nSize - pos;
    } else if (len > m_nSize - pos) {
        return r;
    }
    if (len) r.assign(m_pData + pos, len);
    return r;
}

strutf8& strutf8::replace(uint32_t pos, uint32_t count, const char* src) {
    if (src) str_access::replace(*this, pos, count, src, std::strlen(src));
    return *this;
}

strutf8& strutf8::tolower() {
    auto* d = reinterpret_cast<unsigned char*>(m_pData);
    for (uint32_t i = 0; i < m_nSize;) {
        const unsigned char c = d[i++];
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') d[i - 1] = static_cast<unsigned char>(c + 32);
            continue;
        }
        // Trail bytes can have ASCII letter values: in the pair C4 41 the 41 is not a letter 'A'
        // and must stay. The skip stops at the end of the value or at a zero byte, so a cut-off
        // sequence is not overrun.
        for (unsigned k = sequence_tail(c); k && i < m_nSize && d[i]; --k) ++i;
    }
    return *this;
}

// Same walk as tolower. For E4 B8 AD 61 the lead skips two bytes and only the 61 becomes 41.
// Without a buffer the size is 0 and d is not touched.
strutf8& strutf8::toupper() {
    auto* d = reinterpret_cast<unsigned char*>(m_pData);
    for (uint32_t i = 0; i < m_nSize;) {
        const unsigned char c = d[i++];
        if (c < 0x80) {
            if (c >= 'a' && c <= 'z') d[i - 1] = static_cast<unsigned char>(c - 32);
            continue;
        }
        for (unsigned k = sequence_tail(c); k && i < m_nSize && d[i]; --k) ++i;
    }
    return *this;
}

strutf8& strutf8::trim(bool end, bool start) {
    if (!m_pData) return *this;
    uint32_t b = 0;
    uint32_t e = m_nSize;
    if (end) {
        while (e > b && is_trim_blank(m_pData[e - 1])) --e;
    }
    if (start) {
        while (b < e && is_trim_blank(m_pData[b])) ++b;
    }
    // Reached with b == e for an all-blank value, and also for one that holds a buffer but no
    // text, as after reserve.
    if (b == e) return clear();
    // The ranges may overlap, hence memmove. For two blanks, "ab" and one blank, b = 2 and e = 4:
    // two bytes move to the front and the size becomes 2.
    if (b) std::memmove(m_pData, m_pData + b, e - b);
    str_access::set_size(*this, e - b);
    return *this;
}

// Pointers taken earlier from data() or c_str() into the buffer are invalid after this.
strutf8& strutf8::clear() noexcept {
    str_access::free_buffer(*this);
    return *this;
}

}  // namespace vz
