// The keyed bundle: items in insertion order, linear lookup by 8-byte key.
#include <cstring>

#include "pack/bi_bundler_impl.h"

using vz::detail::bi_item;

// Stores typed values under short keys and turns the whole set into bytes and back. The typed puts
// funnel into put_value, which builds a fresh item and swaps it in or appends it, while the typed
// gets go through find and then a helper that copies, points at or adds a reference to the value.
// All of them share m_items, the ordered list, and m_arena, which may own the memory of items that
// were read in, so freeing an item needs both. Type codes must match exactly, with no conversion
// between number types.
bi_bundler_impl::bi_bundler_impl() = default;

bi_bundler_impl::~bi_bundler_impl() { vz::detail::bi_items_free(m_items, m_arena); }

bool bi_bundler_impl::querytype(const char* name, bi_object** out) {
    static const char* const names[] = {"bi_object", "bi_bundler_read", "bi_bundler",
                                        "bi_bundler_impl"};
    // The array goes by reference so the template deduces its length, 4 here; adding a name needs
    // no other change. The match is case-sensitive.
    return vz::detail::bi_query_self(this, names, name, out);
}

int bi_bundler_impl::count() const { return static_cast<int>(m_items.size()); }

// Each out pointer may be null when the caller does not need that part. For held objects the
// length is that of the stored pointer, not of the object's content.
bool bi_bundler_impl::get_item(int index, char key[9], unsigned* type, unsigned* len) const {
    if (index < 0 || size_t(index) >= m_items.size()) return false;
    const bi_item* it = m_items[size_t(index)];
    if (key) {
        std::memcpy(key, it->key, 8);
        // A key of the full 8 bytes has no zero of its own, hence the ninth byte.
        key[8] = 0;
    }
    if (type) *type = it->type;
    if (len) *len = it->len;
    return true;
}

// Null means a bad name, an absent key or a key held under another type; callers cannot tell these
// apart. The result points into the bundle and gains no reference.
const bi_item* bi_bundler_impl::find(const char* name, uint32_t type) const {
    uint64_t key;
    // The name is packed into one word so each step of the scan is a single integer compare. On a
    // little-endian machine "id" (0x69, 0x64) becomes 0x6469, the same word bi_key64 loads from
    // the stored key.
    if (!vz::detail::bi_make_key64(name, key)) return nullptr;
    for (const bi_item* it : m_items) {
        // The scan stops at the first equal key even if the type differs, because a put never adds
        // a second item under an existing key.
        if (vz::detail::bi_key64(it) == key) return it->type == type ? it : nullptr;
    }
    return nullptr;
}

// A missing item arrives as null and the helper turns it into false, leaving out untouched.
bool bi_bundler_impl::get_fixed(const char* name, uint32_t type, void* out, uint32_t n) const {
    return vz::detail::bi_item_copy_fixed(find(name, type), out, n);
}

bool bi_bundler_impl::get_obj(const char* name, bi_object** out) const {
    return vz::detail::bi_item_get_obj(find(name, bi_type_object), out);
}

bool bi_bundler_impl::get_char(const char* name, char* out) const {
    return get_fixed(name, bi_type_int8, out, 1);
}
bool bi_bundler_impl::get_uchar(const char* name, unsigned char* out) const {
    return get_fixed(name, bi_type_uint8, out, 1);
}
bool bi_bundler_impl::get_bool(const char* name, bool* out) const {
    // Goes through a byte because a bool object may only hold 0 or 1; copying some other stored
    // byte straight into it would be undefined. A stored 2 reads as true.
    unsigned char b = 0;
    if (!out || !get_fixed(name, bi_type_bool, &b, 1)) return false;
    *out = b != 0;
    return true;
}
bool bi_bundler_impl::get_short(const char* name, int16_t* out) const {
    return get_fixed(name, bi_type_int16, out, 2);
}
bool bi_bundler_impl::get_ushort(const char* name, uint16_t* out) const {
    return get_fixed(name, bi_type_uint16, out, 2);
}
bool bi_bundler_impl::get_int(const char* name, int32_t* out) const {
    return get_fixed(name, bi_type_int32, out, 4);
}
bool bi_bundler_impl::get_uint(const char* name, uint32_t* out) const {
    return get_fixed(name, bi_type_uint32, out, 4);
}
bool bi_bundler_impl::get_int64(const char* name, int64_t* out) const {
    return get_fixed(name, bi_type_int64, out, 8);
}
bool bi_bundler_impl::get_uint64(const char* name, uint64_t* out) const {
    return get_fixed(name, bi_type_uint64, out, 8);
}

bool bi_bundler_impl::get_str(const char* name, const char** out, unsigned* len) const {
    return vz::detail::bi_item_get_data(find(name, bi_type_str), out, len);
}

bool bi_bundler_impl::get_bytes(const char* name, const unsigned char** out, unsigned* len) const {
    return vz::detail::bi_item_get_data(find(name, bi_type_bytes), out, len);
}

bool bi_bundler_impl::get_bundler(const char* name, bi_bundler** out) const {
    return vz::detail::bi_item_get_nested(find(name, bi_type_bundler), out);
}

bool bi_bundler_impl::get_array(const char* name, bi_array** out) const {
    return vz::detail::bi_item_get_nested(find(name, bi_type_array), out);
}

bool bi_bundler_impl::write_at_depth(bi_serialize* s, int depth) const {
    return vz::detail::bi_write_bundle(m_items, s, depth);
}

// Starts at level 1, the outermost container; nested ones are written at deeper levels, up to
// bi_max_nesting.
bool bi_bundler_impl::serialize_to(bi_serialize* s) const { return write_at_depth(s, 1); }

bool bi_bundler_impl::serialize(unsigned char** out, unsigned* len) const {
    return vz::detail::bi_serialize_to_memory(true, m_items, out, len);
}

// Adds or replaces one item. p points to n value bytes; for held objects it points to the pointer,
// and ref is that same object so it can be counted. Every refusal comes before the list or a
// reference count is changed.
bool bi_bundler_impl::put_value(const char* name, uint32_t type, const void* p, uint32_t n,
                                bi_object* ref) {
    char key[8];
    if (!vz::detail::bi_make_key(name, key)) return false;
    // One past the last item stands for "key not found" and selects the append below.
    size_t slot = m_items.size();
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (std::memcmp(m_items[i]->key, key, 8) == 0) {
            // A key keeps its type for as long as it exists; to change it, remove the item first.
            if (m_items[i]->type != type) return false;
            slot = i;
            break;
        }
    }
    // The value is copied before the old item is freed, so v may point into the text or bytes
    // being replaced, for example a pointer obtained from get_str.
    bi_item* item = vz::detail::bi_item_make(key, type, p, n);
    if (!item) return false;
    // Taken only once the item exists, so running out of memory leaves the object's count as it
    // was.
    if (ref) ref->AddRef();
    if (slot < m_items.size()) {
        // The old item goes after the new reference was taken: putting the same object
        // again must not drop it to zero in between.
        vz::detail::bi_item_free(m_items[slot], m_arena);
        // Reusing the slot keeps the item's place in the enumeration and serialized order.
        m_items[slot] = item;
    } else {
        m_items.push_back(item);
    }
    return true;
}

bool bi_bundler_impl::put_obj(const char* name, bi_object* v) {
    // A null object is accepted: the item stores a null pointer and get_obj then succeeds with
    // null.
    return put_value(name, bi_type_object, &v, sizeof v, v);
}
bool bi_bundler_impl::put_char(const char* name, char v) {
    return put_value(name, bi_type_int8, &v, 1, nullptr);
}
bool bi_bundler_impl::put_uchar(const char* name, unsigned char v) {
    return put_value(name, bi_type_uint8, &v, 1, nullptr);
}
bool bi_bundler_impl::put_bool(const char* name, bool v) {
    unsigned char b = v ? 1 : 0;
    return put_value(name, bi_type_bool, &b, 1, nullptr);
}
bool bi_bundler_impl::put_short(const char* name, int16_t v) {
    return put_value(name, bi_type_int16, &v, 2, nullptr);
}
bool bi_bundler_impl::put_ushort(const char* name, uint16_t v) {
    return put_value(name, bi_type_uint16, &v, 2, nullptr);
}
bool bi_bundler_impl::put_int(const char* name, int32_t v) {
    return put_value(name, bi_type_int32, &v, 4, nullptr);
}
bool bi_bundler_impl::put_uint(const char* name, uint32_t v) {
    return put_value(name, bi_type_uint32, &v, 4, nullptr);
}
bool bi_bundler_impl::put_int64(const char* name, int64_t v) {
    return put_value(name, bi_type_int64, &v, 8, nullptr);
}
bool bi_bundler_impl::put_uint64(const char* name, uint64_t v) {
    return put_value(name, bi_type_uint64, &v, 8, nullptr);
}

bool bi_bundler_impl::put_str(const char* name, const char* v, unsigned n) {
    if (!v) return false;
    // With an explicit n, exactly n bytes are stored, embedded zeros included; a length of 0
    // stores an empty text rather than removing the key.
    size_t len = n == 0xFFFFFFFFu ? std::strlen(v) : n;
    // Checked while still a size_t, so a very long text is refused instead of being cut by the
    // 32-bit cast below.
    if (len > 0x7FFFFFF0u) return false;
    return put_value(name, bi_type_str, v, static_cast<uint32_t>(len), nullptr);
}

bool bi_bundler_impl::put_bytes(const char* name, const unsigned char* v, unsigned n) {
    // Null is accepted only with n = 0, which stores an empty value.
    if (!v && n) return false;
    if (n > 0x7FFFFFF0u) return false;
    return put_value(name, bi_type_bytes, v, n, nullptr);
}

bool bi_bundler_impl::put_buf(const char* name, const tag_bi_buf& v) {
    // An empty buffer still creates or replaces the item, with length 0.
    return put_bytes(name, v.data, v.data ? v.len : 0);
}

bool bi_bundler_impl::put_bundler(const char* name, bi_bundler* v) {
    // A bundle inside itself would never be freed and never finish serializing.
    if (!v || v == this) return false;
    return put_value(name, bi_type_bundler, &v, sizeof v, v);
}

bool bi_bundler_impl::put_array(const char* name, bi_array* v) {
    if (!v) return false;
    return put_value(name, bi_type_array, &v, sizeof v, v);
}

// True only when an item was removed; a bad name, an absent key and a different type all give
// false.
bool bi_bundler_impl::remove_type(const char* name, uint32_t type) {
    char key[8];
    if (!vz::detail::bi_make_key(name, key)) return false;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (std::memcmp(m_items[i]->key, key, 8) == 0) {
            if (m_items[i]->type != type) return false;
            bi_item* old = m_items[i];
            // Unlinked before it is freed, so the list holds no dangling pointer while a held
            // object is released. Later items move down, which shifts their get_item indexes.
            m_items.erase(m_items.begin() + i);
            // An item inside the arena only releases what it held; its bytes stay until the whole
            // set goes.
            vz::detail::bi_item_free(old, m_arena);
            return true;
        }
    }
    return false;
}

bool bi_bundler_impl::remove_obj(const char* n) { return remove_type(n, bi_type_object); }
bool bi_bundler_impl::remove_char(const char* n) { return remove_type(n, bi_type_int8); }
bool bi_bundler_impl::remove_uchar(const char* n) { return remove_type(n, bi_type_uint8); }
bool bi_bundler_impl::remove_bool(const char* n) { return remove_type(n, bi_type_bool); }
bool bi_bundler_impl::remove_short(const char* n) { return remove_type(n, bi_type_int16); }
bool bi_bundler_impl::remove_ushort(const char* n) { return remove_type(n, bi_type_uint16); }
bool bi_bundler_impl::remove_int(const char* n) { return remove_type(n, bi_type_int32); }
bool bi_bundler_impl::remove_uint(const char* n) { return remove_type(n, bi_type_uint32); }
bool bi_bundler_impl::remove_int64(const char* n) { return remove_type(n, bi_type_int64); }
bool bi_bundler_impl::remove_uint64(const char* n) { return remove_type(n, bi_type_uint64); }
bool bi_bundler_impl::remove_str(const char* n) { return remove_type(n, bi_type_str); }
bool bi_bundler_impl::remove_bytes(const char* n) { return remove_type(n, bi_type_bytes); }
bool bi_bundler_impl::remove_bundler(const char* n) { return remove_type(n, bi_type_bundler); }
bool bi_bundler_impl::remove_array(const char* n) { return remove_type(n, bi_type_array); }

// Frees the arena as well, so pointers from get_str and get_bytes become invalid.
void bi_bundler_impl::clear() { vz::detail::bi_items_free(m_items, m_arena); }

// The depth is passed in so that a bundle nested in another container continues its level count
// instead of restarting at 1.
bool bi_bundler_impl::read_at_depth(bi_serialize* s, int depth) {
    return vz::detail::bi_read_replacing(true, s, depth, m_items, m_arena);
}

bool bi_bundler_impl::deserialize_from(bi_serialize* s) { return read_at_depth(s, 1); }

bool bi_bundler_impl::deserialize(const unsigned char* p, unsigned len) {
    return vz::detail::bi_deserialize_replacing(true, p, len, m_items, m_arena);
}
