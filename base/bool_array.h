// bool_array: a packed array of bits with counting and searching. Bit i lives in byte i / 8
// under mask 1 << (i % 8) (least significant bit first), the order of the bitmaps that peers
// exchange, so copy_to_bitmap and the bitmap constructor need no reordering.
//
// Bad arguments never touch memory: the call returns false (or npos / 0), logs one line at
// level 1 with the tag "bool_array" ("invalid bool_array position", "invalid bool_array size",
// "bad allocation", "invalid bool_array range", "destination overflown") and leaves the array
// as it was. Bits past size() in the last byte are kept 0.
//
// Thread rule: none of its own; guard a shared array with a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exports/vzkit_export.h"

class VZ_API bool_array {
public:
    using size_type = size_t;
    static constexpr size_type npos = static_cast<size_type>(-1);

    // Element proxy of operator[]: reads at(i), assignment sets or resets bit i.
    class reference {
    public:
        reference& operator=(bool value) {
            if (value)
                m_array->set(m_pos);
            else
                m_array->reset(m_pos);
            return *this;
        }
        // Assigns the referred bit's value, which is right for self-assignment too.
        // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
        reference& operator=(const reference& other) { return *this = static_cast<bool>(other); }
        operator bool() const { return m_array->at(m_pos); }

    private:
        friend class bool_array;
        reference(bool_array* array, size_type pos) : m_array(array), m_pos(pos) {}
        bool_array* m_array;
        size_type m_pos;
    };

    bool_array() noexcept = default;
    // n bits, all 0 (callers should still initialize before relying on the content).
    explicit bool_array(size_type n);
    // n bits copied from a bitmap of get_num_bytes_from_bits(n) bytes in the same bit order.
    bool_array(const void* bits, size_type n);
    bool_array(const bool_array& other);
    bool_array(bool_array&& other) noexcept;
    bool_array& operator=(const bool_array& other);
    bool_array& operator=(bool_array&& other) noexcept;
    ~bool_array();

    // (Re)allocates for n bits, all 0; the old content is dropped. False for n == 0 or when
    // memory is short (the array is then unchanged).
    bool create(size_type n);
    // Sets every bit to value.
    void initialize(bool value);

    reference operator[](size_type pos) { return reference(this, pos); }
    bool operator[](size_type pos) const { return at(pos); }
    // Bit pos; false (and a log line) when pos >= size().
    bool at(size_type pos) const;
    bool set(size_type pos);
    bool reset(size_type pos);
    size_type size() const { return m_size; }
    // The packed bytes (get_num_bytes_from_bits(size()) of them), or null when empty.
    const unsigned char* data() const { return m_bytes; }

    // Number of set bits in the whole array / in [begin, end).
    size_type count() const;
    size_type count(size_type begin, size_type end) const;

    // First position >= from holding value, or npos. The three-argument form looks at most
    // at count bits; find_until stops before end.
    size_type find(bool value, size_type from = 0) const;
    size_type find(bool value, size_type from, size_type count) const;
    size_type find_until(bool value, size_type from, size_type end) const;

    void flip();
    void swap(bool_array& other) noexcept;

    // ANDs / ORs count bits of other, from src_begin, into this array from dest_begin. count
    // npos means up to the end of other. False when the source range leaves other ("invalid
    // bool_array range") or the destination is too small ("destination overflown").
    bool merge_and(const bool_array& other, size_type dest_begin = 0, size_type src_begin = 0,
                   size_type count = npos);
    bool merge_or(const bool_array& other, size_type dest_begin = 0, size_type src_begin = 0,
                  size_type count = npos);

    // Writes count bits from begin into dest (get_num_bytes_from_bits(count) bytes, same bit
    // order, unused high bits of the last byte 0). count npos means up to the end.
    bool copy_to_bitmap(void* dest, size_type begin = 0, size_type count = npos) const;

    static size_type get_num_bytes_from_bits(size_type n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

    // Per byte value: number of set bits, and position of the lowest set bit (8 for 0).
    static const unsigned char _S_bit_count[256];
    static const unsigned char _S_bit_ordinal[256];

private:
    bool merge(const bool_array& other, size_type dest_begin, size_type src_begin, size_type count,
               bool is_and);
    void clear_tail();

    unsigned char* m_bytes = nullptr;
    size_type m_size = 0;
};
