// Implementation classes of bundles, arrays and the memory serializer (internal).
//
// An item is one heap block: a 16-byte head (key, type, len) followed by the value bytes;
// text keeps a terminating zero after its len bytes. Codes 1, 13 and 14 store the object
// pointer itself as the value and hold one reference to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pack/bi_bundler.h"

namespace vz::detail {

struct bi_item {
    char key[8];
    uint32_t type;
    uint32_t len;

    unsigned char* value() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* value() const { return reinterpret_cast<const unsigned char*>(this + 1); }
    // The object held by codes 1, 13 and 14 (null for other codes).
    bi_object* object() const;
};
static_assert(sizeof(bi_item) == 16, "item head is 16 bytes");

// The item pointers of a container, in order. Up to bi_item_list::kInline of them live inside
// the container object itself, so that a small record costs no separate allocation for its
// list; beyond that they move to a heap block that grows by doubling.
class bi_item_list {
public:
    static constexpr size_t kInline = 8;

    bi_item_list() = default;
    bi_item_list(const bi_item_list&) = delete;
    bi_item_list& operator=(const bi_item_list&) = delete;
    ~bi_item_list() {
        if (m_data != m_inline) std::free(m_data);
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bi_item* operator[](size_t i) const { return m_data[i]; }
    bi_item*& operator[](size_t i) { return m_data[i]; }
    bi_item* const* begin() const { return m_data; }
    bi_item* const* end() const { return m_data + m_size; }
    bi_item** begin() { return m_data; }
    bi_item** end() { return m_data + m_size; }

    // Room for n items; throws std::bad_alloc like the standard containers.
    void reserve(size_t n) {
        if (n <= m_capacity) return;
        auto* p = static_cast<bi_item**>(std::malloc(n * sizeof(bi_item*)));
        if (!p) throw std::bad_alloc();
        if (m_size) std::memcpy(p, m_data, m_size * sizeof(bi_item*));
        if (m_data != m_inline) std::free(m_data);
        m_data = p;
        m_capacity = n;
    }
    void push_back(bi_item* it) {
        if (m_size == m_capacity) reserve(m_capacity * 2);
        m_data[m_size++] = it;
    }
    void insert(bi_item** pos, bi_item* it) {
        size_t i = size_t(pos - m_data);
        if (m_size == m_capacity) reserve(m_capacity * 2);
        std::memmove(m_data + i + 1, m_data + i, (m_size - i) * sizeof(bi_item*));
        m_data[i] = it;
        ++m_size;
    }
    void erase(bi_item** pos) {
        size_t i = size_t(pos - m_data);
        std::memmove(m_data + i, m_data + i + 1, (m_size - i - 1) * sizeof(bi_item*));
        --m_size;
    }
    void clear() { m_size = 0; }
    void swap(bi_item_list& o) {
        if (this == &o) return;
        bi_item_list& a = *this;
        // Heap blocks change hands; inline contents are copied across.
        bool aHeap = a.m_data != a.m_inline, bHeap = o.m_data != o.m_inline;
        bi_item* tmp[kInline];
        size_t aSize = a.m_size, bSize = o.m_size, aCap = a.m_capacity, bCap = o.m_capacity;
        bi_item** aData = a.m_data;
        bi_item** bData = o.m_data;
        if (!aHeap) std::memcpy(tmp, a.m_inline, aSize * sizeof(bi_item*));
        if (bHeap) {
            a.m_data = bData;
        } else {
            std::memcpy(a.m_inline, o.m_inline, bSize * sizeof(bi_item*));
            a.m_data = a.m_inline;
        }
        if (aHeap) {
            o.m_data = aData;
        } else {
            std::memcpy(o.m_inline, tmp, aSize * sizeof(bi_item*));
            o.m_data = o.m_inline;
        }
        a.m_size = bSize;
        a.m_capacity = bCap;
        o.m_size = aSize;
        o.m_capacity = aCap;
    }

private:
    bi_item* m_inline[kInline];
    bi_item** m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = kInline;
};

bool bi_is_object_type(uint32_t type);
// Size a fixed-size code stores (0 for text and bytes, pointer size for objects).
uint32_t bi_fixed_size(uint32_t type);
// A new item holding a copy of n value bytes (a terminator added for text); for object
// codes, p points to the pointer and the caller has already taken the reference. Null when
// memory runs out.
bi_item* bi_item_make(const char key[8], uint32_t type, const void* p, uint32_t n);
// Releases a held object and frees the block.
void bi_item_free(bi_item* item);
void bi_items_free(bi_item_list& items);

// One block holding the items a container read from memory, so that reading costs one
// allocation instead of one per item. It lives as long as the container's item set: an item
// in it that is replaced or removed only releases what it held, and the block goes when the
// whole set is cleared, replaced or destroyed.
struct bi_arena {
    unsigned char* base = nullptr;
    size_t size = 0;
    bool owned = true;  // false: the block is part of the container object itself
    bool owns(const bi_item* it) const {
        auto a = reinterpret_cast<uintptr_t>(base), p = reinterpret_cast<uintptr_t>(it);
        return base && p >= a && p < a + size;
    }
};
// As above, but an item inside the arena keeps its bytes.
void bi_item_free(bi_item* item, const bi_arena& arena);
// Frees every item and then the arena.
void bi_items_free(bi_item_list& items, bi_arena& arena);
// Copies a name into a zero-padded 8-byte key; false for null or longer than 8 bytes.
inline bool bi_make_key(const char* name, char key[8]) {
    if (!name) return false;
    unsigned n = 0;
    for (; n < bi_max_key && name[n]; ++n) key[n] = name[n];
    if (n == bi_max_key && name[n]) return false;
    for (unsigned i = n; i < 8; ++i) key[i] = 0;
    return true;
}
// The same key as one 64-bit word, for comparing keys in a single step.
inline bool bi_make_key64(const char* name, uint64_t& key) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Built in a register: byte i of the key is bits 8i..8i+7 of the word.
    if (!name) return false;
    uint64_t k = 0;
    unsigned n = 0;
    for (; n < bi_max_key && name[n]; ++n)
        k |= uint64_t(static_cast<unsigned char>(name[n])) << (8 * n);
    if (n == bi_max_key && name[n]) return false;
    key = k;
    return true;
#else
    char k[8];
    if (!bi_make_key(name, k)) return false;
    std::memcpy(&key, k, 8);
    return true;
#endif
}
inline uint64_t bi_key64(const bi_item* it) {
    uint64_t k;
    std::memcpy(&k, it->key, 8);
    return k;
}

// Serialized forms. `depth` is the nesting level of the container being written or read
// (1 for the outermost); beyond bi_max_nesting the operation fails.
bool bi_write_bundle(const bi_item_list& items, bi_serialize* s, int depth);
bool bi_write_array(const bi_item_list& items, bi_serialize* s, int depth);
// On failure nothing is kept (objects created are released) and the position is restored.
bool bi_read_bundle(bi_serialize* s, int depth, bi_item_list& out);
bool bi_read_array(bi_serialize* s, int depth, bi_item_list& out);
// Measures, allocates exactly, writes (shared by bundle and array).
bool bi_serialize_to_memory(bool bundle, const bi_item_list& items, unsigned char** out,
                            unsigned* len);
// Reads a bundle or an array at `depth`; on success its items take the place of `items` (the
// old ones are freed), on failure `items` stays as it was.
bool bi_read_replacing(bool bundle, bi_serialize* s, int depth, bi_item_list& items,
                       bi_arena& arena);
// The same over p[0, len) as the outermost container; a null p fails.
bool bi_deserialize_replacing(bool bundle, const unsigned char* p, unsigned len,
                              bi_item_list& items, bi_arena& arena);

// Answers querytype for a container: true (and one more reference in *out) when name is one
// of the container's names.
template <size_t N>
bool bi_query_self(bi_object* self, const char* const (&names)[N], const char* name,
                   bi_object** out) {
    if (!name || !out) return false;
    for (const char* n : names) {
        if (std::strcmp(name, n) == 0) {
            self->AddRef();
            *out = self;
            return true;
        }
    }
    return false;
}

// Value access on an item a container found (null: absent or of another type). All are
// false for a null item or a null out.
// Copies a fixed-size value of exactly n bytes.
inline bool bi_item_copy_fixed(const bi_item* it, void* out, uint32_t n) {
    if (!it || it->len != n || !out) return false;
    std::memcpy(out, it->value(), n);
    return true;
}

// The held object with one more reference (a null object is passed on as null).
inline bool bi_item_get_obj(const bi_item* it, bi_object** out) {
    if (!it || !out) return false;
    *out = it->object();
    if (*out) (*out)->AddRef();
    return true;
}

// Text or bytes in place, with their length.
template <class C>
bool bi_item_get_data(const bi_item* it, const C** out, unsigned* len) {
    if (!it || !out) return false;
    *out = reinterpret_cast<const C*>(it->value());
    if (len) *len = it->len;
    return true;
}

// A nested bundle or array with one more reference.
template <class T>
bool bi_item_get_nested(const bi_item* it, T** out) {
    if (!it || !out) return false;
    std::memcpy(out, it->value(), sizeof *out);
    (*out)->AddRef();
    return true;
}

// Containers live in malloc blocks: one read from memory may carry its items' arena in the
// same block, right behind the object.
struct bi_malloc_placed {
    static void* operator new(size_t n) {
        if (void* p = std::malloc(n)) return p;
        throw std::bad_alloc();
    }
    static void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n); }
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void* p) noexcept { std::free(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
    static void operator delete(void*, void*) noexcept {}
};

}  // namespace vz::detail

class bi_bundler_impl : public bi_bundler, public vz::detail::bi_malloc_placed {
public:
    bi_bundler_impl();
    ~bi_bundler_impl() override;
    bi_bundler_impl(const bi_bundler_impl&) = delete;
    bi_bundler_impl& operator=(const bi_bundler_impl&) = delete;

    bool querytype(const char* name, bi_object** out) override;

    int count() const override;
    bool get_item(int index, char key[9], unsigned* type, unsigned* len) const override;
    bool get_obj(const char* name, bi_object** out) const override;
    bool get_char(const char* name, char* out) const override;
    bool get_uchar(const char* name, unsigned char* out) const override;
    bool get_bool(const char* name, bool* out) const override;
    bool get_short(const char* name, int16_t* out) const override;
    bool get_ushort(const char* name, uint16_t* out) const override;
    bool get_int(const char* name, int32_t* out) const override;
    bool get_uint(const char* name, uint32_t* out) const override;
    bool get_int64(const char* name, int64_t* out) const override;
    bool get_uint64(const char* name, uint64_t* out) const override;
    bool get_str(const char* name, const char** out, unsigned* len) const override;
    bool get_bytes(const char* name, const unsigned char** out, unsigned* len) const override;
    bool get_bundler(const char* name, bi_bundler** out) const override;
    bool get_array(const char* name, bi_array** out) const override;
    bool serialize_to(bi_serialize* s) const override;
    bool serialize(unsigned char** out, unsigned* len) const override;

    bool put_obj(const char* name, bi_object* v) override;
    bool put_char(const char* name, char v) override;
    bool put_uchar(const char* name, unsigned char v) override;
    bool put_bool(const char* name, bool v) override;
    bool put_short(const char* name, int16_t v) override;
    bool put_ushort(const char* name, uint16_t v) override;
    bool put_int(const char* name, int32_t v) override;
    bool put_uint(const char* name, uint32_t v) override;
    bool put_int64(const char* name, int64_t v) override;
    bool put_uint64(const char* name, uint64_t v) override;
    bool put_str(const char* name, const char* v, unsigned n) override;
    bool put_bytes(const char* name, const unsigned char* v, unsigned n) override;
    bool put_buf(const char* name, const tag_bi_buf& v) override;
    bool put_bundler(const char* name, bi_bundler* v) override;
    bool put_array(const char* name, bi_array* v) override;

    bool remove_obj(const char* name) override;
    bool remove_char(const char* name) override;
    bool remove_uchar(const char* name) override;
    bool remove_bool(const char* name) override;
    bool remove_short(const char* name) override;
    bool remove_ushort(const char* name) override;
    bool remove_int(const char* name) override;
    bool remove_uint(const char* name) override;
    bool remove_int64(const char* name) override;
    bool remove_uint64(const char* name) override;
    bool remove_str(const char* name) override;
    bool remove_bytes(const char* name) override;
    bool remove_bundler(const char* name) override;
    bool remove_array(const char* name) override;
    void clear() override;

    bool deserialize_from(bi_serialize* s) override;
    bool deserialize(const unsigned char* p, unsigned len) override;

    // Depth-aware forms used for nesting.
    bool write_at_depth(bi_serialize* s, int depth) const;
    bool read_at_depth(bi_serialize* s, int depth);

    // The items themselves, for the in-memory writer and reader.
    vz::detail::bi_item_list& items() { return m_items; }
    const vz::detail::bi_item_list& items() const { return m_items; }
    vz::detail::bi_arena& arena() { return m_arena; }

private:
    const vz::detail::bi_item* find(const char* name, uint32_t type) const;
    bool get_fixed(const char* name, uint32_t type, void* out, uint32_t n) const;
    bool put_value(const char* name, uint32_t type, const void* p, uint32_t n, bi_object* ref);
    bool remove_type(const char* name, uint32_t type);

    vz::detail::bi_item_list m_items;
    vz::detail::bi_arena m_arena;
};

class bi_array_impl : public bi_array, public vz::detail::bi_malloc_placed {
public:
    bi_array_impl();
    ~bi_array_impl() override;
    bi_array_impl(const bi_array_impl&) = delete;
    bi_array_impl& operator=(const bi_array_impl&) = delete;

    bool querytype(const char* name, bi_object** out) override;

    int count() const override;
    bool get_item(int index, unsigned* type, unsigned* len) const override;
    bool get_obj(int index, bi_object** out) const override;
    bool get_char(int index, char* out) const override;
    bool get_uchar(int index, unsigned char* out) const override;
    bool get_bool(int index, bool* out) const override;
    bool get_short(int index, int16_t* out) const override;
    bool get_ushort(int index, uint16_t* out) const override;
    bool get_int(int index, int32_t* out) const override;
    bool get_uint(int index, uint32_t* out) const override;
    bool get_int64(int index, int64_t* out) const override;
    bool get_uint64(int index, uint64_t* out) const override;
    bool get_str(int index, const char** out, unsigned* len) const override;
    bool get_bytes(int index, const unsigned char** out, unsigned* len) const override;
    bool get_bundler(int index, bi_bundler** out) const override;
    bool get_array(int index, bi_array** out) const override;
    bool serialize_to(bi_serialize* s) const override;
    bool serialize(unsigned char** out, unsigned* len) const override;

    bool insert_obj(int index, bi_object* v) override;
    bool insert_char(int index, char v) override;
    bool insert_uchar(int index, unsigned char v) override;
    bool insert_bool(int index, bool v) override;
    bool insert_short(int index, int16_t v) override;
    bool insert_ushort(int index, uint16_t v) override;
    bool insert_int(int index, int32_t v) override;
    bool insert_uint(int index, uint32_t v) override;
    bool insert_int64(int index, int64_t v) override;
    bool insert_uint64(int index, uint64_t v) override;
    bool insert_str(int index, const char* v, unsigned n) override;
    bool insert_bytes(int index, const unsigned char* v, unsigned n) override;
    bool insert_buf(int index, tag_bi_buf& v) override;
    bool insert_bundler(int index, bi_bundler* v) override;
    bool insert_array(int index, bi_array* v) override;

    bool set_obj(int index, bi_object* v) override;
    bool set_char(int index, char v) override;
    bool set_uchar(int index, unsigned char v) override;
    bool set_bool(int index, bool v) override;
    bool set_short(int index, int16_t v) override;
    bool set_ushort(int index, uint16_t v) override;
    bool set_int(int index, int32_t v) override;
    bool set_uint(int index, uint32_t v) override;
    bool set_int64(int index, int64_t v) override;
    bool set_uint64(int index, uint64_t v) override;
    bool set_str(int index, const char* v, unsigned n) override;
    bool set_bytes(int index, const unsigned char* v, unsigned n) override;
    bool set_bundler(int index, bi_bundler* v) override;
    bool set_array(int index, bi_array* v) override;

    bool remove_obj(int index) override;
    bool remove_char(int index) override;
    bool remove_uchar(int index) override;
    bool remove_bool(int index) override;
    bool remove_short(int index) override;
    bool remove_ushort(int index) override;
    bool remove_int(int index) override;
    bool remove_uint(int index) override;
    bool remove_int64(int index) override;
    bool remove_uint64(int index) override;
    bool remove_str(int index) override;
    bool remove_bytes(int index) override;
    bool remove_bundler(int index) override;
    bool remove_array(int index) override;
    void clear() override;

    bool deserialize_from(bi_serialize* s) override;
    bool deserialize(const unsigned char* p, unsigned len) override;

    bool write_at_depth(bi_serialize* s, int depth) const;
    bool read_at_depth(bi_serialize* s, int depth);

    // The items themselves, for the in-memory writer and reader.
    vz::detail::bi_item_list& items() { return m_items; }
    const vz::detail::bi_item_list& items() const { return m_items; }
    vz::detail::bi_arena& arena() { return m_arena; }

private:
    const vz::detail::bi_item* at(int index, uint32_t type) const;
    bool get_fixed(int index, uint32_t type, void* out, uint32_t n) const;
    // mode 0 insert, 1 set.
    bool store(int index, bool set, uint32_t type, const void* p, uint32_t n, bi_object* ref);
    bool remove_type(int index, uint32_t type);

    vz::detail::bi_item_list m_items;
    vz::detail::bi_arena m_arena;
};

// Memory serializer: writes into a caller buffer (or only measures with a null buffer), or
// reads from a caller buffer.
class bi_serialize_impl : public bi_serialize {
public:
    // Writer over buf[0, capacity); a null buf measures.
    bi_serialize_impl(unsigned char* buf, unsigned capacity);
    // Reader over p[0, len).
    bi_serialize_impl(const unsigned char* p, unsigned len);
    ~bi_serialize_impl() override;

    bool querytype(const char* name, bi_object** out) override;
    bool write(const void* p, unsigned n) override;
    bool read(void* p, unsigned n) override;
    unsigned getpos() const override { return m_nPos; }
    bool setpos(unsigned pos) override;
    unsigned getleft() const override { return m_nPos <= m_nLimit ? m_nLimit - m_nPos : 0; }
    bool setlimit(unsigned end, unsigned* previous) override;

private:
    unsigned char* m_pBuf;
    const unsigned char* m_pRead;
    uint32_t m_nCapacity;  // writer: room in m_pBuf
    uint32_t m_nSize;      // bytes of data (writer: the high-water mark)
    uint32_t m_nPos;
    uint32_t m_nLimit;  // reads stop here
    bool m_bReader;
};
