// Plain value types and the growable byte buffer.
#include "pack/bi_buf.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/strconv.h"

namespace {

// Holds bytes, UTF-8 text and UTF-16 text in malloc'd blocks, each block owned by one value. The
// three value types share the template helpers for copying, moving and releasing; their empty
// state is null data with len 0. Text is converted between the encodings by the strconv functions,
// whose output block is adopted rather than copied. CBIBuffer is the growable buffer: it tracks
// capacity apart from size and rounds its allocations up to allocBase. Where a source may lie
// inside the block being replaced, the bytes are copied before that block is freed.
constexpr uint64_t kMaxBlock = 0x80000000ull;  // sizes above 2^31 bytes are refused

// Copy of `bytes` bytes followed by `spare` zero bytes; null when memory runs out.
void* dup_block(const void* p, size_t bytes, size_t spare) {
    // The spare bytes act as a terminator and are not counted in any len, so text can also be read
    // as a zero-terminated string.
    void* b = std::malloc(bytes + spare);
    if (!b) return nullptr;
    std::memcpy(b, p, bytes);
    std::memset(static_cast<unsigned char*>(b) + bytes, 0, spare);
    return b;
}

// Counts 16-bit units, not characters: a surrogate pair counts as 2. p must be zero-terminated.
size_t u16_length(const char16_t* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}

// The three value types share one shape (`len` elements at a malloc'd `data`); these hold the
// ownership steps they have in common.
template <class T>
using elem_t = std::remove_pointer_t<decltype(T::data)>;

// Frees the block and leaves the value empty.
template <class T>
void release_block(T& v) {
    // The fields are reset as well, so releasing twice or destroying the value later frees
    // nothing.
    std::free(v.data);
    v.data = nullptr;
    v.len = 0;
}

// Empties dst, then hands it `block` of n elements (dst stays empty when block is null).
template <class T>
void replace_block(T& dst, elem_t<T>* block, uint32_t n) {
    // Ownership of block passes to dst. n is ignored when block is null, which lets callers pass
    // on a length they have already rejected.
    dst.empty();
    if (block) {
        dst.data = block;
        dst.len = n;
    }
}

// Hands a converter's output to dst (already empty); nothing converted leaves dst empty.
template <class T>
void adopt_converted(T& dst, elem_t<T>* out, uint32_t n) {
    if (n == 0 || !out) {
        // A converter may hand back a block even with 0 units, so it is freed here. Both this and
        // the later release use free, so converters must allocate with malloc.
        std::free(out);
        return;
    }
    dst.data = out;
    dst.len = n;
}

// dst becomes a copy of src with `spare` zero bytes after it (empty when src is or memory runs
// out).
template <class T>
void copy_value(T& dst, const T& src, size_t spare) {
    // dst is released before src is read, so the two must be different objects; the assignment
    // operators check that. Running out of memory is not reported, it just leaves dst empty.
    dst.empty();
    if (src.data && src.len) {
        dst.data = static_cast<elem_t<T>*>(
            dup_block(src.data, size_t(src.len) * sizeof(elem_t<T>), spare));
        if (dst.data) dst.len = src.len;
    }
}

// dst takes src's block; src is left empty.
template <class T>
void move_value(T& dst, T& src) noexcept {
    // Without the reset of src below, both values would free the same block. dst and src must
    // differ, or the block is freed while still in use.
    std::free(dst.data);
    dst.data = src.data;
    dst.len = src.len;
    src.data = nullptr;
    src.len = 0;
}

// dst drops its data and takes src's block; src is left empty.
template <class T>
unsigned char detach_value(T& dst, T& src) {
    // Detaching from itself must keep the data; the empty() below would drop it.
    if (&dst == &src) return 1;
    // dst is emptied first, so the swap leaves src with null and 0 rather than with the old
    // content of dst.
    dst.empty();
    std::swap(dst.data, src.data);
    std::swap(dst.len, src.len);
    return 1;
}

// Replaces a text value with the converted UTF-8 (or empties it when nothing came out).
void set_from_utf8(tag_bi_stru16& dst, const char* utf8, unsigned n) {
    dst.empty();
    if (!utf8) return;
    // 0xFFFFFFFF asks for the length to be measured up to the terminating zero.
    size_t len = (n == 0xFFFFFFFFu) ? std::strlen(utf8) : n;
    if (len == 0 || len >= kMaxBlock) return;
    char16_t* out = nullptr;
    uint32_t units = vzutf82utf16(utf8, static_cast<uint32_t>(len), &out);
    adopt_converted(dst, out, units);
}

void set_from_utf16(tag_bi_str& dst, const tag_bi_stru16& s) {
    dst.empty();
    if (!s.data || s.len == 0) return;
    char* out = nullptr;
    uint32_t bytes = vzutf162utf8(s.data, s.len, &out);
    adopt_converted(dst, out, bytes);
}

int cmp_bytes(const void* a, const void* b, size_t n) {
    // Two empty values have null data, which memcmp must not be given even for 0 bytes.
    if (n == 0) return 0;
    int r = std::memcmp(a, b, n);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

// ---- tag_bi_buf ----

tag_bi_buf::tag_bi_buf() : len(0), data(nullptr) {}

// The fields start as null and 0 because assign() frees the block already held.
tag_bi_buf::tag_bi_buf(const unsigned char* p, int n) : len(0), data(nullptr) { assign(p, n); }

tag_bi_buf::tag_bi_buf(const tag_bi_buf& other) : len(0), data(nullptr) { *this = other; }

tag_bi_buf::tag_bi_buf(tag_bi_buf&& other) noexcept : len(other.len), data(other.data) {
    other.len = 0;
    other.data = nullptr;
}

tag_bi_buf::~tag_bi_buf() { std::free(data); }

// The self check is needed because copy_value empties its target first. Two zero bytes follow the
// copied data.
tag_bi_buf& tag_bi_buf::operator=(const tag_bi_buf& other) {
    if (this != &other) copy_value(*this, other, 2);
    return *this;
}

tag_bi_buf& tag_bi_buf::operator=(tag_bi_buf&& other) noexcept {
    if (this != &other) move_value(*this, other);
    return *this;
}

bool tag_bi_buf::operator==(const tag_bi_buf& other) const { return bi_buf_cmp(*this, other) == 0; }

void tag_bi_buf::assign(const unsigned char* p, int n) {
    // Copy first: p may point into the own block.
    unsigned char* copy = nullptr;
    // A null pointer or an n of 0 or below leaves copy null, and replace_block then just empties
    // the value.
    if (p && n > 0) copy = static_cast<unsigned char*>(dup_block(p, static_cast<size_t>(n), 2));
    replace_block(*this, copy, static_cast<uint32_t>(n));
}

void tag_bi_buf::empty() { release_block(*this); }

// ---- tag_bi_str ----

tag_bi_str::tag_bi_str() : len(0), data(nullptr) {}

tag_bi_str::tag_bi_str(const char* s) : len(0), data(nullptr) { *this = s; }

tag_bi_str::tag_bi_str(const tag_bi_stru16& s) : len(0), data(nullptr) { set_from_utf16(*this, s); }

tag_bi_str::tag_bi_str(const tag_bi_str& other) : len(0), data(nullptr) { *this = other; }

tag_bi_str::tag_bi_str(tag_bi_str&& other) noexcept : len(other.len), data(other.data) {
    other.len = 0;
    other.data = nullptr;
}

tag_bi_str::~tag_bi_str() { std::free(data); }

tag_bi_str& tag_bi_str::operator=(const tag_bi_str& other) {
    if (this != &other) copy_value(*this, other, 1);
    return *this;
}

tag_bi_str& tag_bi_str::operator=(tag_bi_str&& other) noexcept {
    if (this != &other) move_value(*this, other);
    return *this;
}

// The copy is made before the old block is released, so s may point into this value's own text.
// Null, an empty string and text at or over the size limit all leave the value empty.
tag_bi_str& tag_bi_str::operator=(const char* s) {
    char* copy = nullptr;
    size_t n = s ? std::strlen(s) : 0;
    if (n > 0 && n < kMaxBlock) copy = static_cast<char*>(dup_block(s, n, 1));
    replace_block(*this, copy, static_cast<uint32_t>(n));
    return *this;
}

tag_bi_str& tag_bi_str::operator=(const tag_bi_stru16& s) {
    set_from_utf16(*this, s);
    return *this;
}

bool tag_bi_str::operator==(const tag_bi_str& other) const { return bi_str_cmp(*this, other) == 0; }

void tag_bi_str::empty() { release_block(*this); }

// ---- tag_bi_stru16 ----

tag_bi_stru16::tag_bi_stru16() : len(0), data(nullptr) {}

tag_bi_stru16::tag_bi_stru16(const char16_t* p, unsigned n) : len(0), data(nullptr) {
    if (!p) return;
    size_t units = (n == 0xFFFFFFFFu) ? u16_length(p) : n;
    // The limit is halved because each unit takes 2 bytes: 0x40000000 units would be 2^31 bytes
    // and are refused.
    if (units == 0 || units >= kMaxBlock / 2) return;
    data = static_cast<char16_t*>(dup_block(p, units * 2, 2));
    if (data) len = static_cast<uint32_t>(units);
}

tag_bi_stru16::tag_bi_stru16(const char* utf8, unsigned n) : len(0), data(nullptr) {
    set_from_utf8(*this, utf8, n);
}

tag_bi_stru16::tag_bi_stru16(const tag_bi_stru16& other) : len(0), data(nullptr) { *this = other; }

tag_bi_stru16::tag_bi_stru16(tag_bi_stru16&& other) noexcept : len(other.len), data(other.data) {
    other.len = 0;
    other.data = nullptr;
}

tag_bi_stru16::~tag_bi_stru16() { std::free(data); }

tag_bi_stru16& tag_bi_stru16::operator=(const tag_bi_stru16& other) {
    if (this != &other) copy_value(*this, other, 2);
    return *this;
}

tag_bi_stru16& tag_bi_stru16::operator=(tag_bi_stru16&& other) noexcept {
    if (this != &other) move_value(*this, other);
    return *this;
}

tag_bi_stru16& tag_bi_stru16::operator=(const char* utf8) {
    set_from_utf8(*this, utf8, 0xFFFFFFFFu);
    return *this;
}

bool tag_bi_stru16::operator==(const tag_bi_stru16& other) const {
    return bi_str_cmp(*this, other) == 0;
}

void tag_bi_stru16::empty() { release_block(*this); }

// ---- free functions ----

unsigned char bi_put_buf(tag_bi_buf& dst, CBIBuffer& src) {
    return bi_put_buf(dst, src.GetNativeBuf(), src.GetSize());
}

// Null or zero-length input empties dst and counts as success. A failure returns 0 and leaves dst
// unchanged, since the copy exists before replace_block runs; p may therefore point into dst.
unsigned char bi_put_buf(tag_bi_buf& dst, unsigned char* p, unsigned n) {
    if (!p || n == 0) {
        dst.empty();
        return 1;
    }
    if (n >= kMaxBlock) return 0;
    auto* copy = static_cast<unsigned char*>(dup_block(p, n, 2));
    if (!copy) return 0;
    replace_block(dst, copy, n);
    return 1;
}

unsigned char bi_put_buf(tag_bi_buf& dst, tag_bi_buf& src) {
    // An empty src reports success and leaves dst as it is, unlike the pointer overload, which
    // empties dst.
    if (!src.data || src.len == 0) return 1;
    if (&dst == &src) return 1;
    return bi_put_buf(dst, src.data, src.len);
}

// Stricter than assignment from a string: null or empty text returns 0 and dst keeps its old text.
// On success one zero byte follows the copy.
unsigned char bi_put_str(tag_bi_str& dst, const char* p, unsigned n) {
    if (!p) return 0;
    size_t len = (n == 0xFFFFFFFFu) ? std::strlen(p) : n;
    if (len == 0 || len >= kMaxBlock) return 0;
    auto* copy = static_cast<char*>(dup_block(p, len, 1));
    if (!copy) return 0;
    replace_block(dst, copy, static_cast<uint32_t>(len));
    return 1;
}

unsigned char bi_put_str(tag_bi_str& dst, tag_bi_str& src) {
    if (!src.data || src.len == 0) return 0;
    if (&dst == &src) return 1;
    return bi_put_str(dst, src.data, src.len);
}

unsigned char bi_put_str(tag_bi_stru16& dst, const char16_t* p, unsigned n) {
    if (!p) return 0;
    size_t units = (n == 0xFFFFFFFFu) ? u16_length(p) : n;
    if (units == 0 || units >= kMaxBlock / 2) return 0;
    auto* copy = static_cast<char16_t*>(dup_block(p, units * 2, 2));
    if (!copy) return 0;
    replace_block(dst, copy, static_cast<uint32_t>(units));
    return 1;
}

unsigned char bi_put_str(tag_bi_stru16& dst, const char* utf8, unsigned n) {
    if (!utf8) return 0;
    // Converted into a temporary first, so dst changes only when the conversion produced text. The
    // detach then moves the block over without copying, and the temporary's destructor finds
    // nothing to free.
    tag_bi_stru16 tmp(utf8, n);
    if (!tmp.data) return 0;
    return bi_detach_str(dst, tmp);
}

unsigned char bi_put_str(tag_bi_stru16& dst, tag_bi_stru16& src) {
    if (!src.data || src.len == 0) return 0;
    if (&dst == &src) return 1;
    return bi_put_str(dst, src.data, src.len);
}

// Copies src.len bytes without knowing the size of dst; the caller must have that much room.
unsigned char bi_get_buf(unsigned char* dst, tag_bi_buf& src) {
    if (!dst || !src.data || src.len == 0) return 0;
    std::memcpy(dst, src.data, src.len);
    return 1;
}

unsigned char bi_get_buf(unsigned char** out, tag_bi_buf& src) {
    if (!out || !src.data || src.len == 0) return 0;
    // A separate malloc'd block without spare zero bytes, which the caller must release with free.
    // On failure the caller's pointer is not written.
    auto* copy = static_cast<unsigned char*>(dup_block(src.data, src.len, 0));
    if (!copy) return 0;
    *out = copy;
    return 1;
}

unsigned char bi_get_buf(CBIBuffer& dst, tag_bi_buf& src) {
    if (!src.data || src.len == 0) return 0;
    return dst.CopyFrom(src.data, src.len) ? 1 : 0;
}

unsigned char bi_detach_buf(tag_bi_buf& dst, tag_bi_buf& src) { return detach_value(dst, src); }

unsigned char bi_detach_str(tag_bi_str& dst, tag_bi_str& src) { return detach_value(dst, src); }

unsigned char bi_detach_str(tag_bi_stru16& dst, tag_bi_stru16& src) {
    return detach_value(dst, src);
}

int bi_buf_cmp(const tag_bi_buf& a, const tag_bi_buf& b) {
    // Length decides before content: a 1-byte value sorts before a 2-byte one whatever they hold.
    // The result is then the difference in length, so callers should test its sign, not for -1 or
    // 1.
    if (a.len != b.len) return static_cast<int>(a.len - b.len);
    return cmp_bytes(a.data, b.data, a.len);
}

int bi_str_cmp(const tag_bi_str& a, const tag_bi_str& b) {
    if (a.len != b.len) return static_cast<int>(a.len - b.len);
    return cmp_bytes(a.data, b.data, a.len);
}

int bi_str_cmp(const tag_bi_stru16& a, const tag_bi_stru16& b) {
    if (a.len != b.len) return static_cast<int>(a.len - b.len);
    // len counts units, hence the factor 2. The bytes are compared as they lie in memory, so the
    // order is not that of the 16-bit unit values.
    return cmp_bytes(a.data, b.data, size_t(a.len) * 2);
}

// ---- CBIBuffer ----

CBIBuffer::CBIBuffer() : data(nullptr), size(0), allocBase(1), capacity(0) {}

// A new copy takes over allocBase as well, before CopyFrom, so its block is rounded the same way.
// Copy assignment keeps the target's own allocBase.
CBIBuffer::CBIBuffer(const CBIBuffer& other) : CBIBuffer() {
    allocBase = other.allocBase;
    CopyFrom(other.data, other.size);
}

CBIBuffer::CBIBuffer(CBIBuffer&& other) noexcept : CBIBuffer() { Swap(other); }

CBIBuffer::~CBIBuffer() { std::free(data); }

CBIBuffer& CBIBuffer::operator=(const CBIBuffer& other) {
    if (this != &other) CopyFrom(other.data, other.size);
    return *this;
}

CBIBuffer& CBIBuffer::operator=(CBIBuffer&& other) noexcept {
    if (this != &other) {
        // The old block is freed first, so the source ends up empty. Swap also exchanges
        // allocBase, leaving the source with this buffer's former step.
        Empty();
        Swap(other);
    }
    return *this;
}

CBIBuffer& CBIBuffer::operator=(const tag_bi_buf& tag) {
    CopyFrom(tag.data, tag.len);
    return *this;
}

CBIBuffer::operator tag_bi_buf() const {
    // The constructor takes an int, so a size of exactly 2^31, which the buffer allows, would turn
    // negative; 0 is passed instead and the result is empty.
    return tag_bi_buf(data, static_cast<int>(size > 0x7FFFFFFFu ? 0 : size));
}

bool CBIBuffer::CopyFromTXBuffer(CBIBuffer& other) {
    // CopyFrom reports false when given its own data pointer, so copying a buffer onto itself is
    // answered here as success.
    if (&other == this) return true;
    return CopyFrom(other.data, other.size);
}

// Moves to a new block, keeping the first `keep` bytes and zeroing the rest. n must not be 0, and
// keep must not exceed the old size or the new capacity. size is left for the caller to update.
// With allocBase 16, n 20 gives 16 - 19 % 16 + 19 = 32, while n 16 stays 16.
bool CBIBuffer::Grow(unsigned n, unsigned keep) {
    // Rounded up to a multiple of allocBase, in 64 bits so a size near 2^32 cannot wrap.
    uint64_t want = uint64_t(allocBase) - ((uint64_t(n) - 1) % allocBase) + (uint64_t(n) - 1);
    if (want > kMaxBlock) return false;
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(want)));
    if (!block) return false;
    if (keep) std::memcpy(block, data, keep);
    std::memset(block + keep, 0, static_cast<size_t>(want - keep));
    std::free(data);
    data = block;
    capacity = static_cast<uint32_t>(want);
    return true;
}

bool CBIBuffer::CopyFrom(const unsigned char* p, unsigned n) {
    // The start of the own block is refused; a pointer further inside it is handled below. Null or
    // zero-length input empties the buffer.
    if (p && p == data) return false;
    if (!p || n == 0) return Empty();
    if (n > capacity) {
        // A source inside the own block stays valid until Grow frees it only after the copy.
        unsigned char* old = data;
        // Detached from the object so that Grow, which frees data, leaves the old block alone. If
        // Grow fails, block and capacity are put back and size was not touched, so the content
        // survives.
        data = nullptr;
        uint32_t oldCap = capacity;
        capacity = 0;
        if (!Grow(n, 0)) {
            data = old;
            capacity = oldCap;
            return false;
        }
        std::memcpy(data, p, n);
        std::free(old);
    } else {
        // memmove, because p may overlap the target when it points into this same block.
        std::memmove(data, p, n);
    }
    size = n;
    return true;
}

// Takes ownership of a block that must come from malloc, since it is freed with free later. With a
// non-null p and n of 0 the buffer is emptied but p is not taken, so it stays with the caller.
bool CBIBuffer::Attach(unsigned char* p, unsigned n) {
    if (p && p == data) return false;
    std::free(data);
    data = nullptr;
    size = capacity = 0;
    if (!p || n == 0) return true;
    data = p;
    size = capacity = n;
    return true;
}

// The block passes to the caller, who must free it. allocBase stays for the buffer's next use.
unsigned char* CBIBuffer::Detach() {
    unsigned char* p = data;
    data = nullptr;
    size = capacity = 0;
    return p;
}

// Null is returned both for n 0, where the buffer has been emptied, and for a failed growth, where
// the old content remains. Growing past the capacity moves the block, so earlier data pointers
// become invalid.
unsigned char* CBIBuffer::Resize(unsigned n) {
    if (n == 0) {
        Empty();
        return nullptr;
    }
    if (n > capacity) {
        if (!Grow(n, size)) return nullptr;
    } else if (n > size) {
        // Shrinking leaves old bytes in the block, so growing again within the capacity has to
        // clear them.
        std::memset(data + size, 0, n - size);
    }
    size = n;
    return data;
}

unsigned char* CBIBuffer::Append(const unsigned char* p, unsigned n) {
    if (!p || n == 0) return nullptr;
    // Summed in 64 bits, so a size near 2^31 plus a large n cannot wrap around and pass the limit
    // check.
    uint64_t total = uint64_t(size) + n;
    if (total > kMaxBlock) return nullptr;
    if (total > capacity) {
        // Keep the old block alive until the bytes are copied: p may point into it.
        unsigned char* old = data;
        uint32_t oldSize = size;
        // Same rounding as in Grow: with allocBase 8, size 10 and n 5, total is 15 and want is 8 -
        // 14 % 8 + 14 = 16, leaving one zero byte at the end.
        uint64_t want = uint64_t(allocBase) - ((total - 1) % allocBase) + (total - 1);
        if (want > kMaxBlock) return nullptr;
        auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(want)));
        if (!block) return nullptr;
        if (oldSize) std::memcpy(block, old, oldSize);
        std::memcpy(block + oldSize, p, n);
        std::memset(block + total, 0, static_cast<size_t>(want - total));
        std::free(old);
        data = block;
        capacity = static_cast<uint32_t>(want);
    } else {
        // The new bytes fit behind the present ones, so the block stays in place; p may lie in it,
        // hence memmove.
        std::memmove(data + size, p, n);
    }
    size = static_cast<uint32_t>(total);
    return data;
}

int CBIBuffer::Compare(const unsigned char* p, unsigned n) const {
    if (!p) return -1;
    // Dictionary order, unlike bi_buf_cmp: the shared prefix decides first, and the shorter one
    // comes first only when the prefixes are equal.
    unsigned common = size < n ? size : n;
    int r = cmp_bytes(data, p, common);
    if (r != 0) return r;
    if (size == n) return 0;
    return size < n ? -1 : 1;
}

bool CBIBuffer::SetAllocBase(unsigned n) {
    // Zero would make the remainder in Grow and Append a division by zero. A new step applies from
    // the next allocation; the present block is not resized.
    if (n == 0) return false;
    allocBase = n;
    return true;
}

bool CBIBuffer::GetAt(unsigned i, unsigned char* out) const {
    // The bound is size, not capacity, so the zeroed reserve behind the content cannot be read.
    if (i >= size || !out) return false;
    *out = data[i];
    return true;
}

bool CBIBuffer::SetAt(unsigned i, unsigned char v) {
    if (i >= size) return false;
    data[i] = v;
    return true;
}

// The block itself is freed, so capacity does not survive for reuse; allocBase does.
bool CBIBuffer::Empty() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
    return true;
}

// All four fields change places together, because capacity and size describe the block that data
// points to. Nothing is allocated, which lets the move operations be noexcept.
void CBIBuffer::Swap(CBIBuffer& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(allocBase, other.allocBase);
    std::swap(capacity, other.capacity);
}
