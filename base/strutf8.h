// Owned text and byte values: vz::strutf8 (UTF-8 or any 8-bit text), vz::strutf16 (UTF-16
// text in char16_t units) and vz::stream (raw bytes). They are the library's currency for text
// and bytes across its interfaces; the conversions between GBK, UTF-8 and UTF-16 that their
// constructors use are declared in base/strconv.h (included below).
//
// Storage, the same for all three types:
//   - a heap buffer from malloc/realloc, released with free (stream::detach/attach hand such
//     buffers across, so the standard heap is part of the contract);
//   - capacity: elements the buffer holds, not counting the terminator (0 without a buffer);
//   - size: elements in use;
//   - whenever the buffer exists, the element at index size is 0, so a stream reads as a
//     zero-terminated string (tos8()) and a strutf16 as a zero-terminated UTF-16 string.
//   An empty value has no buffer after clear(), resize(0) or assigning an empty/null source.
//   Elements are never validated: a strutf8 may hold GBK or embedded zeros.
//
// Growth rule (shared by the three types). A size change asks for r = new size + 1 elements.
// The rounded capacity is twice the highest set bit of r (r = 8 or 9 gives 16, r = 17 gives 32).
//   - assign(p, n) / resize(n): shrink to rounded(n + 1) when n + 1 < capacity / 2; grow to
//     rounded(n + 1) when n >= capacity; otherwise keep the buffer.
//   - appends never shrink: they grow to rounded(new size + 1) when new size >= capacity.
// Powers of two with a hysteresis of one half keep repeated appends and reassignments from
// reallocating each time.
//
// Limits: a value holds at most vz::kStrMaxBytes bytes (strutf8, stream) or vz::kStrMaxUnits
// units (strutf16). All size arithmetic is done in 64 bits. A change that would pass the limit
// (or an allocation the heap refuses) is refused as an allocation failure: the value is left
// exactly as it was, and the operation reports it where it has a result (resize returns the
// unchanged size, reserve returns 0, conversions return false/0).
//
// Ordering caveat for sorted-container keys: strutf8's < and compare() use zero-terminated
// order (they stop at the first zero byte) while == compares the size and every byte, so two
// values that differ only after an embedded zero are the same key in a std::map although they
// are not ==. equals/startswith/endswith are false for empty operands: equals("") is false even
// on an empty value, where == "" is true.
//
// Thread rule: values are not shared; one thread at a time may use a given value.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "exports/vzkit_export.h"

namespace vz {

struct strutf8;
struct strutf16;
struct stream;
namespace detail {
struct str_access;  // the storage helpers shared by the three types (base/strbuf_impl.h)
}

// Largest size of a strutf8 or stream in bytes, and of a strutf16 in units (2^30 - 1 and
// 2^29 - 1: the rounded capacity then stays at most 2^31 bytes).
inline constexpr uint32_t kStrMaxBytes = (1u << 30) - 1;
inline constexpr uint32_t kStrMaxUnits = (1u << 29) - 1;

// "Up to the end" length for substr.
inline constexpr uint32_t kStrNpos = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------------
// UTF-8 (or any 8-bit) text.
struct VZ_API strutf8 {
    strutf8() noexcept : m_nCapacity(0), m_nSize(0), m_pData(nullptr) {}
    // Bytes up to the zero; with n > 0, exactly n bytes (embedded zeros kept).
    strutf8(const char* p, uint32_t n = 0);
    // UTF-16 to UTF-8 (see vzutf162utf8); n = 0 means up to the zero unit.
    strutf8(const char16_t* p, uint32_t n = 0);
    strutf8(const strutf16& s);
    strutf8(const strutf8& other);
    strutf8(strutf8&& other) noexcept;
    virtual ~strutf8();

    strutf8& operator=(const char* p);
    strutf8& operator=(const strutf8& other);
    strutf8& operator=(strutf8&& other) noexcept;
    strutf8& operator=(const strutf16& s);  // converted to UTF-8
    // Up to the zero. A null pointer empties the value.
    strutf8& assign(const char* p);
    // Exactly n bytes; a null pointer or n == 0 empties the value and frees the buffer.
    strutf8& assign(const char* p, uint32_t n);
    strutf8& assign(const strutf8& other);

    strutf8& append(char c);
    strutf8& append(const char* p);
    strutf8& append(const char* p, uint32_t n);
    strutf8& append(const strutf8& other);
    // other[pos, pos + n); nothing happens when that range is not inside other.
    strutf8& append(const strutf8& other, uint32_t pos, uint32_t n);
    strutf8& operator+=(const char* p) { return append(p); }
    strutf8& operator+=(const strutf8& other) { return append(other); }
    strutf8 operator+(const char* p) const;
    strutf8 operator+(const strutf8& other) const;

    // Sets the size (growth rule above; added bytes are zero). resize(0) frees the buffer.
    // Returns the size afterwards (the old size when the change was refused).
    uint32_t resize(uint32_t n);
    // Grows so that n bytes fit when n > capacity. Returns the capacity afterwards, 0 when the
    // growth was refused.
    uint32_t reserve(uint32_t n);

    // No bounds check.
    char& at(uint32_t i) const { return m_pData[i]; }
    char& operator[](uint32_t i) const { return m_pData[i]; }
    // Never null: "" without a buffer.
    const char* c_str() const noexcept { return m_pData ? m_pData : ""; }
    // The raw buffer; null without one.
    char* data() const noexcept { return m_pData; }
    operator char*() const noexcept { return m_pData; }
    uint32_t length() const noexcept { return m_nSize; }
    uint32_t size() const noexcept { return m_nSize; }
    uint32_t capacity() const noexcept { return m_nCapacity; }
    bool empty() const noexcept { return m_nSize == 0; }

    // printf-style formatting into this value (C99 vsnprintf rules). The output is built in a
    // separate buffer, so the arguments may point into this value. The first trial buffer holds
    // max(size, 1024) bytes and doubles until the text fits; output of 524288 bytes or more,
    // an empty output or a formatting error leaves an empty value.
    strutf8& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    strutf8& vformat(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

    // Knuth-Morris-Pratt search for the first match at or after start. ignorecase folds only
    // ASCII letters. Returns the index or -1 (null or empty pattern, start >= size, pattern
    // longer than size - start, no match).
    int32_t find(const char* pattern, uint32_t start = 0, bool ignorecase = false) const;
    // Backward search: the first candidate is size - len(pattern) - skip, moving towards 0.
    // Returns the index or -1 (null or empty pattern, negative first candidate, no match).
    int32_t reversefind(const char* pattern, uint32_t skip = 0, bool ignorecase = false) const;

    // Zero-terminated order on unsigned bytes; returns -1, 0 or 1. A side without a buffer
    // (or a null argument) sorts before any side with one.
    int compare(const char* other) const;
    // Compares this[pos, pos + len) with other in zero-terminated order; -1, 0 or 1. Returns -1
    // when the range is not inside this value; a null other sorts first.
    int compare(uint32_t pos, uint32_t len, const char* other) const;
    int compare(uint32_t pos, uint32_t len, const strutf8& other) const {
        return compare(pos, len, other.m_pData ? other.m_pData : "");
    }
    bool operator<(const strutf8& o) const { return compare(o.m_pData) < 0; }
    bool operator>(const strutf8& o) const { return compare(o.m_pData) > 0; }
    bool operator<=(const strutf8& o) const { return compare(o.m_pData) <= 0; }
    bool operator>=(const strutf8& o) const { return compare(o.m_pData) >= 0; }
    bool operator<(const char* o) const { return compare(o) < 0; }
    bool operator>(const char* o) const { return compare(o) > 0; }
    bool operator<=(const char* o) const { return compare(o) <= 0; }
    bool operator>=(const char* o) const { return compare(o) >= 0; }
    // Size and every byte. A null pointer equals an empty value.
    bool operator==(const strutf8& o) const;
    bool operator==(const char* o) const;
    bool operator!=(const strutf8& o) const { return !(*this == o); }
    bool operator!=(const char* o) const { return !(*this == o); }
    // Like == but 0 when either side is null or empty.
    unsigned char equals(const char* o) const;
    unsigned char equals(const strutf8& o) const { return equals(o.m_pData); }
    unsigned char startswith(const char* prefix) const;
    unsigned char endswith(const char* suffix) const;

    // this[pos, pos + len); len == kStrNpos means up to the end. Empty when the range is not
    // inside this value.
    strutf8 substr(uint32_t pos, uint32_t len = kStrNpos) const;
    // Replaces this[pos, pos + count) by the zero-terminated src (empty src deletes the range).
    // Nothing happens when the range is not inside this value or src is null.
    strutf8& replace(uint32_t pos, uint32_t count, const char* src);

    // ASCII letters only. Bytes of multi-byte sequences are skipped: a lead 0xF0-0xF7 with
    // three more bytes, any other lead with the high bit set with one more byte (two when bit
    // 0x20 is set), so GBK double bytes and UTF-8 sequences are left alone.
    strutf8& tolower();
    strutf8& toupper();
    // Removes space, CR, LF and TAB from the end and/or the start. An emptied value has no
    // buffer.
    strutf8& trim(bool end = true, bool start = true);
    strutf8& trimleft() { return trim(false, true); }
    strutf8& trimright() { return trim(true, false); }
    strutf8& clear() noexcept;

protected:
    friend struct detail::str_access;

    uint32_t m_nCapacity;
    uint32_t m_nSize;
    char* m_pData;
};

VZ_API strutf8 operator+(const char* a, const strutf8& b);

// ---------------------------------------------------------------------------------------------
// UTF-16 text in char16_t units (host order).
struct VZ_API strutf16 {
    strutf16() noexcept : m_nCapacity(0), m_nSize(0), m_pData(nullptr) {}
    // UTF-8 to UTF-16 (see vzutf82utf16); n = 0 means up to the zero byte.
    strutf16(const char* utf8, uint32_t n = 0);
    // n units; n = 0 means up to the zero unit.
    strutf16(const char16_t* p, uint32_t n = 0);
    strutf16(const strutf8& s);  // UTF-8 to UTF-16
    strutf16(const strutf16& other);
    strutf16(strutf16&& other) noexcept;
    virtual ~strutf16();

    strutf16& operator=(const char* utf8);   // converted
    strutf16& operator=(const strutf8& s);   // converted
    strutf16& operator=(const char16_t* p);  // up to the zero unit
    strutf16& operator=(const strutf16& other);
    strutf16& operator=(strutf16&& other) noexcept;
    // Exactly n units; a null pointer or n == 0 empties the value and frees the buffer.
    strutf16& assign(const char16_t* p, uint32_t n);
    strutf16& append(const char16_t* p, uint32_t n);

    // Sets the size in units (growth rule; added units are zero); resize(0) frees the buffer.
    // Returns the size afterwards (the old size when refused).
    uint32_t resize(uint32_t n);

    // No bounds check.
    char16_t& at(uint32_t i) const { return m_pData[i]; }
    char16_t& operator[](uint32_t i) const { return m_pData[i]; }
    // The raw buffer; null without one.
    const char16_t* c_str() const noexcept { return m_pData; }
    char16_t* data() const noexcept { return m_pData; }
    operator char16_t*() const noexcept { return m_pData; }
    uint32_t length() const noexcept { return m_nSize; }
    uint32_t size() const noexcept { return m_nSize; }
    uint32_t capacity() const noexcept { return m_nCapacity; }
    bool empty() const noexcept { return m_nSize == 0; }

    // Exact forward search from start; -1 for a null or empty pattern, when start + its length
    // passes the size, or when nothing matches.
    int32_t find(const char16_t* pattern, uint32_t start = 0) const;

    // Size, then 2 * size bytes.
    bool operator==(const strutf16& o) const;
    bool operator!=(const strutf16& o) const { return !(*this == o); }
    // Bytes of the common number of units as unsigned bytes; on a tie the shorter sorts
    // first; a value without a buffer sorts first.
    bool operator<(const strutf16& o) const;

    // Units 'A'-'Z' / 'a'-'z' only.
    strutf16& tolower();
    strutf16& toupper();
    // Removes U+0020 only. An emptied value has no buffer.
    strutf16& trim(bool end = true, bool start = true);
    strutf16& trimleft() { return trim(false, true); }
    strutf16& trimright() { return trim(true, false); }
    strutf16& clear() noexcept;

protected:
    friend struct detail::str_access;

    uint32_t m_nCapacity;
    uint32_t m_nSize;
    char16_t* m_pData;
};

// ---------------------------------------------------------------------------------------------
// Raw bytes, always followed by a zero byte when a buffer exists.
struct VZ_API stream {
    stream() noexcept : m_nCapacity(0), m_nSize(0), m_pData(nullptr) {}
    stream(const unsigned char* p, uint32_t n);
    // n bytes; n = 0 means up to the zero.
    stream(const char* p, uint32_t n = 0);
    // n units stored as 2 bytes a unit (host order); n = 0 means up to the zero unit.
    stream(const char16_t* p, uint32_t n = 0);
    stream(const stream& other);
    stream(stream&& other) noexcept;
    virtual ~stream();

    stream& operator=(const char* p);  // bytes without the zero
    stream& operator=(const strutf8& s);
    stream& operator=(const strutf16& s);  // its 2 * size bytes
    stream& operator=(const stream& other);
    stream& operator=(stream&& other) noexcept;
    // Exactly n bytes; a null pointer or n == 0 empties the value and frees the buffer.
    stream& assign(const void* p, uint32_t n);
    stream& append(const void* p, uint32_t n);
    stream& operator+=(const stream& other);

    // Sets the size (growth rule; added bytes are zero); resize(0) frees the buffer.
    // Returns the size afterwards (the old size when refused).
    uint32_t resize(uint32_t n);

    // No bounds check.
    unsigned char& at(uint32_t i) const { return m_pData[i]; }
    unsigned char& operator[](uint32_t i) const { return m_pData[i]; }
    operator unsigned char*() const noexcept { return m_pData; }
    unsigned char* data() const noexcept { return m_pData; }
    // The bytes as a zero-terminated string; null without a buffer.
    char* tos8() const noexcept { return reinterpret_cast<char*>(m_pData); }
    uint32_t size() const noexcept { return m_nSize; }
    uint32_t length() const noexcept { return m_nSize; }
    uint32_t capacity() const noexcept { return m_nCapacity; }
    bool empty() const noexcept { return m_nSize == 0; }

    // Returns the buffer (null when empty) and leaves the stream empty; free it with free().
    unsigned char* detach() noexcept;
    // Frees the old buffer and adopts p, a malloc'd block of at least n bytes: it is
    // reallocated to n + 1 bytes so the terminator fits; size and capacity become n.
    // A null p or n == 0 leaves an empty stream (p is freed). If the heap refuses the
    // reallocation the stream keeps its old contents and p is freed.
    stream& attach(unsigned char* p, uint32_t n);

    // Replaces this[pos, pos + count) by n bytes of src (n == 0 deletes the range). Nothing
    // happens when the range is not inside this stream.
    stream& replace(uint32_t pos, uint32_t count, const void* src, uint32_t n);

    // Bit i is bit (7 - i % 8) of byte i / 8: bit 0 is the most significant bit of byte 0.
    bool bits(uint32_t i) const noexcept;
    // Grows the stream to i / 8 + 1 bytes (zero-filled) first when bit i lies beyond it.
    stream& bitset(uint32_t i, bool on);
    // Grows to other's size when shorter, then ORs other's bytes in.
    stream& bitsmerge(const stream& other);
    // ANDs byte-wise over the shorter length; later bytes are left.
    stream& bitsand(const stream& other);

    // Size, then the bytes.
    bool operator==(const stream& o) const;
    bool operator!=(const stream& o) const { return !(*this == o); }
    // Bytes of the common length as unsigned bytes; on a tie the shorter sorts first; a value
    // without a buffer sorts first.
    bool operator<(const stream& o) const;

    stream& clear() noexcept;

protected:
    friend struct detail::str_access;
    uint32_t m_nCapacity;
    uint32_t m_nSize;
    unsigned char* m_pData;
};

}  // namespace vz

#include "base/strconv.h"
