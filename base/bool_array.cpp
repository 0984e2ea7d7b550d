// Packed bit array. Whole bytes are handled through the two 256-entry tables; ranges that
// start or end inside a byte are masked, and the bits past size() are kept 0 so that counting
// and searching never see them.
#include "base/bool_array.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/syslog.h"

namespace {

// Stores bits in one heap block and keeps three operations working on it: counting, searching and
// merging. Storage comes from create, which the sizing, bitmap and copy constructors go through;
// moves and assignments hand blocks over with swap, and the destructor frees the block. Code that
// fills or inverts whole bytes ends with clear_tail, because count() adds up complete bytes.
// Transfers at arbitrary bit offsets (merge, copy_to_bitmap) go through read_bits, one output byte
// at a time, after their ranges are checked. Failures are logged here with the line number that
// the caller passes in.
void report(int line, const char* what) {
    vzsyslog(VZ_LOG_ERROR, vz::logtag::bool_array, line, "%s", what);
}

constexpr const char kBadPosition[] = "invalid bool_array position";
constexpr const char kBadSize[] = "invalid bool_array size";
constexpr const char kBadAlloc[] = "bad allocation";
constexpr const char kBadRange[] = "invalid bool_array range";
constexpr const char kOverflow[] = "destination overflown";

// n (1..8) bits starting at bit pos, LSB first. Reads the next byte only when the bits
// continue into it, which the callers' range checks guarantee exists.
unsigned read_bits(const unsigned char* bytes, size_t pos, unsigned n) {
    // Example: pos 13, n 5 gives byte 1 and offset 5. The shift leaves three bits (13 to 15) at
    // the bottom, and the next byte shifted left by 3 supplies bits 16 and 17; the mask 0x1F then
    // drops the rest.
    size_t byte = pos / 8;
    unsigned off = static_cast<unsigned>(pos % 8);
    unsigned v = static_cast<unsigned>(bytes[byte]) >> off;
    if (off + n > 8) v |= static_cast<unsigned>(bytes[byte + 1]) << (8 - off);
    return v & ((1u << n) - 1u);
}

}  // namespace

const unsigned char bool_array::_S_bit_count[256] = {
    0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
    3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8,
};

// The entry for index 0 is not a bit position; find_until tests for zero before it looks here.
const unsigned char bool_array::_S_bit_ordinal[256] = {
    8, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};

// The result of create is dropped, so after a failure the object is simply empty and size() is 0.
bool_array::bool_array(size_type n) { create(n); }

// A null pointer or a failed create leaves an empty array; callers can tell by comparing size()
// with n.
bool_array::bool_array(const void* bits, size_type n) {
    if (bits == nullptr) {
        report(__LINE__, kBadRange);
        return;
    }
    if (create(n)) {
        memcpy(m_bytes, bits, get_num_bytes_from_bits(n));
        // The source's last byte may carry bits beyond n, and count() would include them if they
        // stayed.
        clear_tail();
    }
}

bool_array::bool_array(const bool_array& other) {
    // Copying an empty array skips create, which would otherwise log an invalid size for a
    // legitimate case. The source's tail bits are already 0, so the byte copy needs no further
    // masking.
    if (other.m_size != 0 && create(other.m_size))
        memcpy(m_bytes, other.m_bytes, get_num_bytes_from_bits(other.m_size));
}

// The members start as null and 0, so the swap leaves other empty and still usable.
bool_array::bool_array(bool_array&& other) noexcept { swap(other); }

bool_array& bool_array::operator=(const bool_array& other) {
    if (this != &other) {
        bool_array copy(other);
        // An empty copy of a non-empty source means the allocation failed; the swap is then
        // skipped and this array keeps its content. After a swap, the old block is freed when copy
        // goes out of scope.
        if (other.m_size == 0 || copy.m_size != 0) swap(copy);
    }
    return *this;
}

bool_array& bool_array::operator=(bool_array&& other) noexcept {
    if (this != &other) {
        // Moving through a temporary leaves other empty instead of giving it this array's old
        // block, which is freed at the end of this scope.
        bool_array dropped(std::move(other));
        swap(dropped);
    }
    return *this;
}

bool_array::~bool_array() { free(m_bytes); }

bool bool_array::create(size_type n) {
    if (n == 0) {
        report(__LINE__, kBadSize);
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(calloc(get_num_bytes_from_bits(n), 1));
    if (bytes == nullptr) {
        report(__LINE__, kBadAlloc);
        return false;
    }
    // The old block is released only once the new one exists, which is what keeps the array
    // unchanged on failure.
    free(m_bytes);
    m_bytes = bytes;
    m_size = n;
    return true;
}

void bool_array::initialize(bool value) {
    if (m_size == 0) return;
    memset(m_bytes, value ? 0xFF : 0x00, get_num_bytes_from_bits(m_size));
    // Filling with 0xFF also sets the unused bits of the last byte, so they are cleared again.
    clear_tail();
}

void bool_array::clear_tail() {
    // With 13 bits the mask is (1 << 5) - 1 = 0x1F, applied to byte 1. When the size is a multiple
    // of 8 there is no partial byte, and index m_size / 8 would lie one past the block.
    if (m_size % 8 != 0)
        m_bytes[m_size / 8] &= static_cast<unsigned char>((1u << (m_size % 8)) - 1u);
}

bool bool_array::at(size_type pos) const {
    if (pos >= m_size) {
        report(__LINE__, kBadPosition);
        return false;
    }
    return (m_bytes[pos / 8] & (1u << (pos % 8))) != 0;
}

bool bool_array::set(size_type pos) {
    if (pos >= m_size) {
        report(__LINE__, kBadPosition);
        return false;
    }
    m_bytes[pos / 8] |= static_cast<unsigned char>(1u << (pos % 8));
    return true;
}

bool bool_array::reset(size_type pos) {
    if (pos >= m_size) {
        report(__LINE__, kBadPosition);
        return false;
    }
    m_bytes[pos / 8] &= static_cast<unsigned char>(~(1u << (pos % 8)));
    return true;
}

bool_array::size_type bool_array::count() const {
    size_type total = 0;
    for (size_type i = 0, n = get_num_bytes_from_bits(m_size); i < n; ++i)
        total += _S_bit_count[m_bytes[i]];
    return total;
}

// A begin equal to end is valid, even at size(), and gives 0 without a log line; a rejected range
// also returns 0.
bool_array::size_type bool_array::count(size_type begin, size_type end) const {
    if (begin > end || end > m_size) {
        report(__LINE__, kBadRange);
        return 0;
    }
    size_type total = 0;
    while (begin < end) {
        size_type byte = begin / 8;
        unsigned off = static_cast<unsigned>(begin % 8);
        // Each pass handles the part of the range inside one byte. For [5, 18) the passes take 3
        // bits under mask 0xE0, 8 under 0xFF and 2 under 0x03; after the first pass begin is
        // byte-aligned.
        size_type take = 8 - off;
        if (take > end - begin) take = end - begin;
        unsigned mask = ((1u << take) - 1u) << off;
        total += _S_bit_count[m_bytes[byte] & mask];
        begin += take;
    }
    return total;
}

bool_array::size_type bool_array::find(bool value, size_type from) const {
    return find_until(value, from, m_size);
}

bool_array::size_type bool_array::find(bool value, size_type from, size_type count) const {
    // Starting at or past the end counts as not found, not as an error, and it keeps the
    // subtraction below from wrapping.
    if (from >= m_size) return npos;
    // The remaining length is compared instead of computing from + count, which could overflow.
    // With 20 bits, from 15 and count npos, end becomes 20.
    size_type end = count > m_size - from ? m_size : from + count;
    return find_until(value, from, end);
}

bool_array::size_type bool_array::find_until(bool value, size_type from, size_type end) const {
    if (end > m_size) {
        report(__LINE__, kBadRange);
        return npos;
    }
    while (from < end) {
        size_type byte = from / 8;
        unsigned off = static_cast<unsigned>(from % 8);
        // Searching for 0 inverts the byte, so both cases become a search for the lowest set bit.
        unsigned bits = value ? m_bytes[byte] : static_cast<unsigned char>(~m_bytes[byte]);
        // Positions below from are masked off. With from 11 and byte 1 equal to 0x25, the mask
        // 0xF8 leaves 0x20, whose ordinal 5 gives position 13.
        bits &= (0xFFu << off) & 0xFFu;
        if (bits != 0) {
            size_type pos = byte * 8 + _S_bit_ordinal[bits];
            // The hit may lie past end, and inverted tail bits look like matches. With 10 bits all
            // 1, a search for 0 finds position 10 in byte 1 and must return npos.
            return pos < end ? pos : npos;
        }
        from = (byte + 1) * 8;
    }
    return npos;
}

void bool_array::flip() {
    for (size_type i = 0, n = get_num_bytes_from_bits(m_size); i < n; ++i)
        m_bytes[i] = static_cast<unsigned char>(~m_bytes[i]);
    // Inverting turned the unused 0 bits of the last byte into 1.
    if (m_size != 0) clear_tail();
}

void bool_array::swap(bool_array& other) noexcept {
    std::swap(m_bytes, other.m_bytes);
    std::swap(m_size, other.m_size);
}

bool bool_array::merge_and(const bool_array& other, size_type dest_begin, size_type src_begin,
                           size_type count) {
    return merge(other, dest_begin, src_begin, count, true);
}

bool bool_array::merge_or(const bool_array& other, size_type dest_begin, size_type src_begin,
                          size_type count) {
    return merge(other, dest_begin, src_begin, count, false);
}

bool bool_array::merge(const bool_array& other, size_type dest_begin, size_type src_begin,
                       size_type count, bool is_and) {
    if (src_begin > other.m_size) {
        report(__LINE__, kBadRange);
        return false;
    }
    // npos is resolved before the range check, which would reject it as a huge count.
    if (count == npos) count = other.m_size - src_begin;
    if (count > other.m_size - src_begin) {
        report(__LINE__, kBadRange);
        return false;
    }
    // Testing dest_begin first keeps the subtraction from wrapping, and no sum of position and
    // count is formed that could overflow. All checks come before the first write, so a refused
    // merge changes nothing.
    if (dest_begin > m_size || count > m_size - dest_begin) {
        report(__LINE__, kOverflow);
        return false;
    }
    if (count == 0) return true;
    // Merging a range of this array into itself reads from a snapshot.
    bool_array snapshot;
    const bool_array* src = &other;
    if (&other == this) {
        // Without the copy, bytes already merged could be read again as source when the ranges
        // overlap. If the assignment fails, snapshot stays empty, which the next test detects,
        // since count > 0 means other has bits.
        snapshot = other;
        if (snapshot.m_size == 0) return false;  // allocation failed, already reported
        src = &snapshot;
    }
    while (count > 0) {
        unsigned off = static_cast<unsigned>(dest_begin % 8);
        // Steps follow the destination's byte boundaries, and read_bits absorbs the source's
        // different alignment. For dest_begin 6, src_begin 3 and count 10, the steps write 2 bits
        // to byte 0 and then 8 bits to byte 1.
        unsigned take = 8 - off;
        if (take > count) take = static_cast<unsigned>(count);
        unsigned bits = read_bits(src->m_bytes, src_begin, take) << off;
        unsigned char& d = m_bytes[dest_begin / 8];
        if (is_and) {
            unsigned mask = ((1u << take) - 1u) << off;
            // Setting the bits outside the run to 1 in the operand makes the AND leave them alone.
            // With mask 0xC0 and source bits 0x40, the operand is 0x7F in the low byte, so just
            // bit 7 is cleared.
            d = static_cast<unsigned char>(d & (~mask | bits));
        } else {
            // No mask is needed: bits is 0 outside the run, and OR with 0 changes nothing.
            d = static_cast<unsigned char>(d | bits);
        }
        dest_begin += take;
        src_begin += take;
        count -= take;
    }
    return true;
}

bool bool_array::copy_to_bitmap(void* dest, size_type begin, size_type count) const {
    if (dest == nullptr) {
        report(__LINE__, kOverflow);
        return false;
    }
    if (begin > m_size) {
        report(__LINE__, kBadRange);
        return false;
    }
    if (count == npos) count = m_size - begin;
    if (count > m_size - begin) {
        report(__LINE__, kBadRange);
        return false;
    }
    auto* out = static_cast<unsigned char*>(dest);
    for (size_type j = 0, n = get_num_bytes_from_bits(count); j < n; ++j) {
        size_type left = count - 8 * j;
        // The last byte may be partial, and reading just the remaining bits leaves its upper part
        // 0. For begin 3 and count 10, the first output byte holds bits 3 to 10 and the second
        // holds bits 11 and 12.
        unsigned take = left < 8 ? static_cast<unsigned>(left) : 8u;
        out[j] = static_cast<unsigned char>(read_bits(m_bytes, begin + 8 * j, take));
    }
    return true;
}
