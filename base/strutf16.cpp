// vz::strutf16: owned UTF-16 text on the shared storage of base/strbuf_impl.h.
#include "base/strbuf_impl.h"

namespace vz {

using detail::str_access;

namespace {

uint32_t unit_length(const char16_t* p) {
    uint32_t n = 0;
    if (p) {
        while (p[n]) ++n;
    }
    return n;
}

}  // namespace

// n counts UTF-8 bytes, not units, and 0 means measure up to the terminator. If the conversion is
// refused, the object ends up empty.
strutf16::strutf16(const char* utf8, uint32_t n) : strutf16() {
    if (utf8 && n == 0) n = static_cast<uint32_t>(std::strlen(utf8));
    vzutf82utf16(utf8, n, *this);
}

strutf16::strutf16(const char16_t* p, uint32_t n) : strutf16() {
    if (n == 0) n = unit_length(p);
    str_access::assign(*this, p, n);
}

strutf16::strutf16(const strutf8& s) : strutf16() { vzutf82utf16(s.data(), s.size(), *this); }

strutf16::strutf16(const strutf16& other) : strutf16() {
    str_access::assign(*this, other.m_pData, other.m_nSize);
}

// move_from overwrites the members without freeing them, which is right only because a new object
// owns no buffer yet.
strutf16::strutf16(strutf16&& other) noexcept : strutf16() { str_access::move_from(*this, other); }

strutf16::~strutf16() { std::free(m_pData); }

strutf16& strutf16::operator=(const char* utf8) {
    // A null or empty source has length 0, which the converter answers by clearing this object. A
    // refused conversion clears it as well, unlike assign(), which keeps the old text when the
    // size is refused.
    vzutf82utf16(utf8, utf8 ? static_cast<uint32_t>(std::strlen(utf8)) : 0, *this);
    return *this;
}

strutf16& strutf16::operator=(const strutf8& s) {
    vzutf82utf16(s.data(), s.size(), *this);
    return *this;
}

strutf16& strutf16::operator=(const char16_t* p) {
    str_access::assign(*this, p, unit_length(p));
    return *this;
}

strutf16& strutf16::operator=(const strutf16& other) {
    if (this != &other) str_access::assign(*this, other.m_pData, other.m_nSize);
    return *this;
}

strutf16& strutf16::operator=(strutf16&& other) noexcept {
    if (this != &other) str_access::swap_in(*this, other);
    return *this;
}

strutf16& strutf16::assign(const char16_t* p, uint32_t n) {
    str_access::assign(*this, p, n);
    return *this;
}

// n is taken literally: 0 appends nothing, with no search for a terminator as in the constructor.
strutf16& strutf16::append(const char16_t* p, uint32_t n) {
    str_access::append(*this, p, n);
    return *this;
}

uint32_t strutf16::resize(uint32_t n) {
    // A refused change is visible to the caller only as a returned size that differs from n.
    str_access::resize(*this, n);
    return m_nSize;
}

int32_t strutf16::find(const char16_t* pattern, uint32_t start) const {
    const uint64_t m = unit_length(pattern);
    // The sum is taken in 64 bits so that a large start cannot wrap past the check. An empty text
    // also leaves here, before m_pData is used.
    if (m == 0 || uint64_t(start) + m > m_nSize) return -1;
    for (uint64_t pos = start; pos + m <= m_nSize; ++pos) {
        // The comparison is in bytes but pos steps by whole units, so a match cannot begin in the
        // middle of a unit. In "abcabc", "ca" from start 1 is found at 2, counted from the
        // beginning of the text.
        if (std::memcmp(m_pData + pos, pattern, static_cast<size_t>(m * 2)) == 0)
            return static_cast<int32_t>(pos);
    }
    return -1;
}

bool strutf16::operator==(const strutf16& o) const {
    return m_nSize == o.m_nSize &&
           (m_nSize == 0 || std::memcmp(m_pData, o.m_pData, size_t(m_nSize) * 2) == 0);
}

bool strutf16::operator<(const strutf16& o) const {
    if (!m_pData || !o.m_pData) return !m_pData && o.m_pData;
    const uint32_t common = m_nSize < o.m_nSize ? m_nSize : o.m_nSize;
    const int r = std::memcmp(m_pData, o.m_pData, size_t(common) * 2);
    if (r != 0) return r < 0;
    return m_nSize < o.m_nSize;
}

strutf16& strutf16::tolower() {
    for (uint32_t i = 0; i < m_nSize; ++i) {
        // Only A to Z change ('A' 65 becomes 97); other letters stay, and so does the length.
        if (m_pData[i] >= u'A' && m_pData[i] <= u'Z') m_pData[i] = char16_t(m_pData[i] + 32);
    }
    return *this;
}

strutf16& strutf16::toupper() {
    for (uint32_t i = 0; i < m_nSize; ++i) {
        if (m_pData[i] >= u'a' && m_pData[i] <= u'z') m_pData[i] = char16_t(m_pData[i] - 32);
    }
    return *this;
}

strutf16& strutf16::trim(bool end, bool start) {
    if (!m_pData) return *this;
    uint32_t b = 0;
    uint32_t e = m_nSize;
    if (end) {
        while (e > b && m_pData[e - 1] == u' ') --e;
    }
    if (start) {
        while (b < e && m_pData[b] == u' ') ++b;
    }
    // Text made up only of spaces releases its buffer instead of keeping an empty one.
    if (b == e) return clear();
    // Source and target may overlap, hence memmove. For "  ab " with both ends trimmed, b = 2 and
    // e = 4, so two units move to the front and set_size writes the new terminator.
    if (b) std::memmove(m_pData, m_pData + b, size_t(e - b) * 2);
    str_access::set_size(*this, e - b);
    return *this;
}

strutf16& strutf16::clear() noexcept {
    str_access::free_buffer(*this);
    return *this;
}

}  // namespace vz
