// vz::stream: owned bytes (always zero-terminated when a buffer exists) and its bit helpers.
#include "base/strbuf_impl.h"

namespace vz {

using detail::str_access;

namespace {

inline const unsigned char* bytes_of(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

stream::stream(const unsigned char* p, uint32_t n) : stream() { str_access::assign(*this, p, n); }

// A zero n with a non-null p means zero-terminated text to be measured here, whereas assign()
// takes 0 literally and empties the stream.
stream::stream(const char* p, uint32_t n) : stream() {
    if (p && n == 0) n = static_cast<uint32_t>(std::strlen(p));
    str_access::assign(*this, bytes_of(p), n);
}

stream::stream(const char16_t* p, uint32_t n) : stream() {
    if (p && n == 0) {
        while (p[n]) ++n;
    }
    // n counts units but the stream stores bytes, so 3 units become 6. The 64-bit product lets a
    // huge n reach the limit check instead of wrapping to a small size.
    str_access::assign(*this, bytes_of(p), uint64_t(n) * 2);
}

stream::stream(const stream& other) : stream() {
    str_access::assign(*this, other.m_pData, other.m_nSize);
}

stream::stream(stream&& other) noexcept : stream() { str_access::move_from(*this, other); }

stream::~stream() { std::free(m_pData); }

stream& stream::operator=(const char* p) {
    str_access::assign(*this, bytes_of(p), p ? std::strlen(p) : 0);
    return *this;
}

stream& stream::operator=(const strutf8& s) {
    str_access::assign(*this, bytes_of(s.data()), s.size());
    return *this;
}

stream& stream::operator=(const strutf16& s) {
    str_access::assign(*this, bytes_of(s.c_str()), uint64_t(s.size()) * 2);
    return *this;
}

stream& stream::operator=(const stream& other) {
    if (this != &other) str_access::assign(*this, other.m_pData, other.m_nSize);
    return *this;
}

stream& stream::operator=(stream&& other) noexcept {
    // swap_in frees our buffer before taking the other's, so a self-move would leave m_pData
    // pointing at freed memory.
    if (this != &other) str_access::swap_in(*this, other);
    return *this;
}

stream& stream::assign(const void* p, uint32_t n) {
    str_access::assign(*this, bytes_of(p), n);
    return *this;
}

stream& stream::append(const void* p, uint32_t n) {
    str_access::append(*this, bytes_of(p), n);
    return *this;
}

stream& stream::operator+=(const stream& other) {
    // Appending a stream to itself works, because the shared append notes the source's offset
    // before growing and rebuilds the pointer afterwards.
    str_access::append(*this, other.m_pData, other.m_nSize);
    return *this;
}

uint32_t stream::resize(uint32_t n) {
    str_access::resize(*this, n);
    return m_nSize;
}

// The caller must release the block with free(). The size is reset too, so read it first.
unsigned char* stream::detach() noexcept {
    unsigned char* p = m_pData;
    m_pData = nullptr;
    m_nCapacity = 0;
    m_nSize = 0;
    return p;
}

// Takes ownership of p, which must come from malloc: it is reallocated here, and freed when n is 0
// or the reallocation fails. In the latter case the old contents stay.
stream& stream::attach(unsigned char* p, uint32_t n) {
    if (p == m_pData && p) return *this;  // already ours
    if (!p || n == 0) {
        std::free(p);
        return clear();
    }
    // One more byte for the terminator: a caller's block of exactly n bytes has no room.
    auto* q = static_cast<unsigned char*>(std::realloc(p, size_t(n) + 1));
    if (!q) {
        detail::str_log_refused("attach", uint64_t(n) + 1);
        std::free(p);
        return *this;
    }
    std::free(m_pData);
    q[n] = 0;
    m_pData = q;
    m_nSize = n;
    m_nCapacity = n;
    return *this;
}

// A null src only deletes. On "abcdef", pos 1, count 3 and the single byte "X" give size 6 - 3 + 1
// = 4: "ef" moves to offset 2, leaving "aXef". A range outside the contents changes nothing.
stream& stream::replace(uint32_t pos, uint32_t count, const void* src, uint32_t n) {
    str_access::replace(*this, pos, count, bytes_of(src), src ? n : 0);
    return *this;
}

bool stream::bits(uint32_t i) const noexcept {
    if (i / 8 >= m_nSize) return false;
    // Bits count from the top of each byte: i = 10 is byte 1, shifted right by 7 - 2 = 5.
    return (m_pData[i / 8] >> (7 - i % 8)) & 1;
}

stream& stream::bitset(uint32_t i, bool on) {
    // Clearing a bit past the end grows the stream too; the added bytes are zero.
    if (i / 8 >= m_nSize && !str_access::resize(*this, uint64_t(i / 8) + 1)) return *this;
    const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if (on) {
        m_pData[i / 8] |= mask;
    } else {
        m_pData[i / 8] &= static_cast<unsigned char>(~mask);
    }
    return *this;
}

stream& stream::bitsmerge(const stream& other) {
    const uint32_t n = other.m_nSize;
    if (n == 0) return *this;
    // Growth zero-fills, so the OR below simply copies the other's bytes into the new part.
    if (m_nSize < n && !str_access::resize(*this, n)) return *this;
    // Only the other's bytes take part: a longer own tail is left as it is.
    for (uint32_t i = 0; i < n; ++i) m_pData[i] |= other.m_pData[i];
    return *this;
}

stream& stream::bitsand(const stream& other) {
    // Bytes past the shorter length keep their bits, and the size does not change.
    const uint32_t n = m_nSize < other.m_nSize ? m_nSize : other.m_nSize;
    for (uint32_t i = 0; i < n; ++i) m_pData[i] &= other.m_pData[i];
    return *this;
}

bool stream::operator==(const stream& o) const {
    return m_nSize == o.m_nSize && (m_nSize == 0 || std::memcmp(m_pData, o.m_pData, m_nSize) == 0);
}

bool stream::operator<(const stream& o) const {
    // No buffer sorts before any buffer, and memcmp never gets a null pointer.
    if (!m_pData || !o.m_pData) return !m_pData && o.m_pData;
    const uint32_t common = m_nSize < o.m_nSize ? m_nSize : o.m_nSize;
    const int r = std::memcmp(m_pData, o.m_pData, common);
    if (r != 0) return r < 0;
    return m_nSize < o.m_nSize;
}

stream& stream::clear() noexcept {
    str_access::free_buffer(*this);
    return *this;
}

}  // namespace vz
