// The indexed array: items in order; every access names an index in 0..count-1 (an insert
// may also name count, which appends).
#include <cstring>

#include "pack/bi_bundler_impl.h"

using vz::detail::bi_item;

namespace {
// Keeps an ordered list of typed items in m_items, a vector of item pointers that the array owns.
// Typed getters go through at(), which checks index and exact type, and then hand the item to a
// helper that copies the value or exposes its data. The insert and set methods end in store(), and
// the typed removals in remove_type(), so range, type and ownership rules sit in those two places.
// Serializing and deserializing pass the whole vector to shared helpers, and m_arena goes along
// wherever items are freed or replaced.
const char kNoKey[8] = {0};
}

bi_array_impl::bi_array_impl() = default;

bi_array_impl::~bi_array_impl() { vz::detail::bi_items_free(m_items, m_arena); }

// The names this object answers to when queried; a further interface of the class needs its name
// in this table.
bool bi_array_impl::querytype(const char* name, bi_object** out) {
    static const char* const names[] = {"bi_object", "bi_array_read", "bi_array", "bi_array_impl"};
    return vz::detail::bi_query_self(this, names, name, out);
}

int bi_array_impl::count() const { return static_cast<int>(m_items.size()); }

// Either output may be null when the caller wants just the other. Reading the type first tells a
// caller which typed getter will accept the item.
bool bi_array_impl::get_item(int index, unsigned* type, unsigned* len) const {
    if (index < 0 || size_t(index) >= m_items.size()) return false;
    const bi_item* it = m_items[size_t(index)];
    if (type) *type = it->type;
    if (len) *len = it->len;
    return true;
}

// The gate for typed access: a bad index and a type mismatch both give null, so callers cannot
// tell the two apart. The type must match exactly, with no widening: an item stored as
// bi_type_int16 is not found when bi_type_int32 is asked for.
const bi_item* bi_array_impl::at(int index, uint32_t type) const {
    if (index < 0 || size_t(index) >= m_items.size()) return nullptr;
    const bi_item* it = m_items[size_t(index)];
    return it->type == type ? it : nullptr;
}

// The result of at() is passed on unchecked, so the helper has to accept a null item. n must equal
// the size that store() was given for this type.
bool bi_array_impl::get_fixed(int index, uint32_t type, void* out, uint32_t n) const {
    return vz::detail::bi_item_copy_fixed(at(index, type), out, n);
}

bool bi_array_impl::get_obj(int index, bi_object** out) const {
    return vz::detail::bi_item_get_obj(at(index, bi_type_object), out);
}

bool bi_array_impl::get_char(int i, char* out) const { return get_fixed(i, bi_type_int8, out, 1); }
bool bi_array_impl::get_uchar(int i, unsigned char* out) const {
    return get_fixed(i, bi_type_uint8, out, 1);
}
bool bi_array_impl::get_bool(int i, bool* out) const {
    // Read into a byte and then normalized, because copying a byte other than 0 or 1 straight into
    // a bool would be undefined behavior. out is tested here since the helper sees just the
    // address of b.
    unsigned char b = 0;
    if (!out || !get_fixed(i, bi_type_bool, &b, 1)) return false;
    *out = b != 0;
    return true;
}
bool bi_array_impl::get_short(int i, int16_t* out) const {
    return get_fixed(i, bi_type_int16, out, 2);
}
bool bi_array_impl::get_ushort(int i, uint16_t* out) const {
    return get_fixed(i, bi_type_uint16, out, 2);
}
bool bi_array_impl::get_int(int i, int32_t* out) const {
    return get_fixed(i, bi_type_int32, out, 4);
}
bool bi_array_impl::get_uint(int i, uint32_t* out) const {
    return get_fixed(i, bi_type_uint32, out, 4);
}
bool bi_array_impl::get_int64(int i, int64_t* out) const {
    return get_fixed(i, bi_type_int64, out, 8);
}
bool bi_array_impl::get_uint64(int i, uint64_t* out) const {
    return get_fixed(i, bi_type_uint64, out, 8);
}

bool bi_array_impl::get_str(int index, const char** out, unsigned* len) const {
    return vz::detail::bi_item_get_data(at(index, bi_type_str), out, len);
}

bool bi_array_impl::get_bytes(int index, const unsigned char** out, unsigned* len) const {
    return vz::detail::bi_item_get_data(at(index, bi_type_bytes), out, len);
}

bool bi_array_impl::get_bundler(int index, bi_bundler** out) const {
    return vz::detail::bi_item_get_nested(at(index, bi_type_bundler), out);
}

bool bi_array_impl::get_array(int index, bi_array** out) const {
    return vz::detail::bi_item_get_nested(at(index, bi_type_array), out);
}

// Nested containers are written through this entry with their own depth; serialize_to starts the
// outermost array at 1.
bool bi_array_impl::write_at_depth(bi_serialize* s, int depth) const {
    return vz::detail::bi_write_array(m_items, s, depth);
}

bool bi_array_impl::serialize_to(bi_serialize* s) const { return write_at_depth(s, 1); }

bool bi_array_impl::serialize(unsigned char** out, unsigned* len) const {
    return vz::detail::bi_serialize_to_memory(false, m_items, out, len);
}

// Shared end of the insert and set methods. With 3 items, an insert accepts index 0 to 3, where 3
// appends, while a set accepts 0 to 2. p is often the address of a caller's local variable, so the
// item must hold a copy of the n bytes. ref is the object whose pointer is being stored, or null
// for plain data.
bool bi_array_impl::store(int index, bool set, uint32_t type, const void* p, uint32_t n,
                          bi_object* ref) {
    if (index < 0) return false;
    size_t i = size_t(index);
    if (set ? i >= m_items.size() : i > m_items.size()) return false;
    // A set keeps the type of the item; to change it, remove the item and insert a new one.
    if (set && m_items[i]->type != type) return false;
    // The new item is made before anything changes, so a failure leaves the array as it was and
    // takes no reference.
    bi_item* item = vz::detail::bi_item_make(kNoKey, type, p, n);
    if (!item) return false;
    // The reference is taken before the old item is freed, so storing the same object again cannot
    // lose it in between.
    if (ref) ref->AddRef();
    if (set) {
        vz::detail::bi_item_free(m_items[i], m_arena);
        m_items[i] = item;
    } else {
        // Items from i onward move up by one, so indexes that a caller noted earlier shift.
        m_items.insert(m_items.begin() + i, item);
    }
    return true;
}

// Generates an insert and a set method per scalar type, differing just in the set flag. The size
// of T must agree with the byte count in the matching getter: int16_t stores 2 bytes and get_short
// asks for 2.
#define VZ_BI_ARRAY_SCALAR(suffix, T, code)                  \
    bool bi_array_impl::insert_##suffix(int i, T v) {        \
        return store(i, false, code, &v, sizeof v, nullptr); \
    }                                                        \
    bool bi_array_impl::set_##suffix(int i, T v) {           \
        return store(i, true, code, &v, sizeof v, nullptr);  \
    }

VZ_BI_ARRAY_SCALAR(char, char, bi_type_int8)
VZ_BI_ARRAY_SCALAR(uchar, unsigned char, bi_type_uint8)
VZ_BI_ARRAY_SCALAR(short, int16_t, bi_type_int16)
VZ_BI_ARRAY_SCALAR(ushort, uint16_t, bi_type_uint16)
VZ_BI_ARRAY_SCALAR(int, int32_t, bi_type_int32)
VZ_BI_ARRAY_SCALAR(uint, uint32_t, bi_type_uint32)
VZ_BI_ARRAY_SCALAR(int64, int64_t, bi_type_int64)
VZ_BI_ARRAY_SCALAR(uint64, uint64_t, bi_type_uint64)
#undef VZ_BI_ARRAY_SCALAR

bool bi_array_impl::insert_bool(int i, bool v) {
    // Stored as one byte holding 0 or 1, whatever size the compiler gives bool, to match the one
    // byte that get_bool reads.
    unsigned char b = v ? 1 : 0;
    return store(i, false, bi_type_bool, &b, 1, nullptr);
}
bool bi_array_impl::set_bool(int i, bool v) {
    unsigned char b = v ? 1 : 0;
    return store(i, true, bi_type_bool, &b, 1, nullptr);
}

// A null object is accepted: the item then holds a null pointer and store() takes no reference.
// Bundlers and arrays refuse null instead.
bool bi_array_impl::insert_obj(int i, bi_object* v) {
    return store(i, false, bi_type_object, &v, sizeof v, v);
}
bool bi_array_impl::set_obj(int i, bi_object* v) {
    return store(i, true, bi_type_object, &v, sizeof v, v);
}

bool bi_array_impl::insert_str(int i, const char* v, unsigned n) {
    if (!v) return false;
    // 0xFFFFFFFF means the text is zero-terminated and gets measured. The length stays in size_t
    // until the limit is checked, so a huge strlen result cannot be cut down to a small 32-bit
    // value. Zero is a valid length.
    size_t len = n == 0xFFFFFFFFu ? std::strlen(v) : n;
    if (len > 0x7FFFFFF0u) return false;
    return store(i, false, bi_type_str, v, static_cast<uint32_t>(len), nullptr);
}
bool bi_array_impl::set_str(int i, const char* v, unsigned n) {
    if (!v) return false;
    size_t len = n == 0xFFFFFFFFu ? std::strlen(v) : n;
    if (len > 0x7FFFFFF0u) return false;
    return store(i, true, bi_type_str, v, static_cast<uint32_t>(len), nullptr);
}

bool bi_array_impl::insert_bytes(int i, const unsigned char* v, unsigned n) {
    // Null is accepted just together with a length of 0, which asks for an empty item.
    if ((!v && n) || n > 0x7FFFFFF0u) return false;
    return store(i, false, bi_type_bytes, v, n, nullptr);
}
bool bi_array_impl::set_bytes(int i, const unsigned char* v, unsigned n) {
    if ((!v && n) || n > 0x7FFFFFF0u) return false;
    return store(i, true, bi_type_bytes, v, n, nullptr);
}
bool bi_array_impl::insert_buf(int i, tag_bi_buf& v) {
    // A buf without data counts as empty even if its len is not 0; otherwise insert_bytes would
    // refuse it.
    return insert_bytes(i, v.data, v.data ? v.len : 0);
}

bool bi_array_impl::insert_bundler(int i, bi_bundler* v) {
    if (!v) return false;
    return store(i, false, bi_type_bundler, &v, sizeof v, v);
}
bool bi_array_impl::set_bundler(int i, bi_bundler* v) {
    if (!v) return false;
    return store(i, true, bi_type_bundler, &v, sizeof v, v);
}
bool bi_array_impl::insert_array(int i, bi_array* v) {
    // An array inside itself would never be freed and never finish serializing.
    if (!v || v == this) return false;
    return store(i, false, bi_type_array, &v, sizeof v, v);
}
bool bi_array_impl::set_array(int i, bi_array* v) {
    if (!v || v == this) return false;
    return store(i, true, bi_type_array, &v, sizeof v, v);
}

// at() checks both index and type, so a removal with the wrong type changes nothing. Later items
// move down by one.
bool bi_array_impl::remove_type(int index, uint32_t type) {
    if (!at(index, type)) return false;
    bi_item* old = m_items[size_t(index)];
    // Taken out of the vector before it is freed, so code that runs during the free does not find
    // a dangling pointer in the array.
    m_items.erase(m_items.begin() + size_t(index));
    vz::detail::bi_item_free(old, m_arena);
    return true;
}

bool bi_array_impl::remove_obj(int i) { return remove_type(i, bi_type_object); }
bool bi_array_impl::remove_char(int i) { return remove_type(i, bi_type_int8); }
bool bi_array_impl::remove_uchar(int i) { return remove_type(i, bi_type_uint8); }
bool bi_array_impl::remove_bool(int i) { return remove_type(i, bi_type_bool); }
bool bi_array_impl::remove_short(int i) { return remove_type(i, bi_type_int16); }
bool bi_array_impl::remove_ushort(int i) { return remove_type(i, bi_type_uint16); }
bool bi_array_impl::remove_int(int i) { return remove_type(i, bi_type_int32); }
bool bi_array_impl::remove_uint(int i) { return remove_type(i, bi_type_uint32); }
bool bi_array_impl::remove_int64(int i) { return remove_type(i, bi_type_int64); }
bool bi_array_impl::remove_uint64(int i) { return remove_type(i, bi_type_uint64); }
bool bi_array_impl::remove_str(int i) { return remove_type(i, bi_type_str); }
bool bi_array_impl::remove_bytes(int i) { return remove_type(i, bi_type_bytes); }
bool bi_array_impl::remove_bundler(int i) { return remove_type(i, bi_type_bundler); }
bool bi_array_impl::remove_array(int i) { return remove_type(i, bi_type_array); }

// The array can be filled again afterwards. This relies on the helper emptying the vector, as
// nothing here does it.
void bi_array_impl::clear() { vz::detail::bi_items_free(m_items, m_arena); }

// Counterpart of write_at_depth: the outermost call starts at depth 1, and the helper gets m_items
// and m_arena because the present content is to be replaced.
bool bi_array_impl::read_at_depth(bi_serialize* s, int depth) {
    return vz::detail::bi_read_replacing(false, s, depth, m_items, m_arena);
}

bool bi_array_impl::deserialize_from(bi_serialize* s) { return read_at_depth(s, 1); }

bool bi_array_impl::deserialize(const unsigned char* p, unsigned len) {
    return vz::detail::bi_deserialize_replacing(false, p, len, m_items, m_arena);
}
