// Items of bundles and arrays and their serialized form.
//
// Reading treats the bytes as hostile: every length is checked against the bytes left before
// anything is allocated, a count that the bytes left cannot hold fails at once, a nested
// value is read only within its declared length, and nesting is bounded.
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "pack/bi_bundler_impl.h"

namespace vz::detail {

namespace {

// Smallest serialized item: bundle key + type + len, array type + len.
constexpr uint32_t kBundleItemMin = 16;
constexpr uint32_t kArrayItemMin = 8;

bool put32(bi_serialize* s, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return s->write(b, 4);
}

bool get32(bi_serialize* s, uint32_t& v) {
    unsigned char b[4];
    if (!s->read(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// Writes a nested container: reserves its length, writes it, then fills the length in.
bool write_nested(const bi_item* item, bi_serialize* s, int depth) {
    unsigned lenPos = s->getpos();
    if (!put32(s, 0)) return false;
    unsigned start = s->getpos();
    bool ok;
    if (item->type == bi_type_bundler) {
        bi_bundler* b = nullptr;
        std::memcpy(&b, item->value(), sizeof b);
        auto* impl = dynamic_cast<bi_bundler_impl*>(b);
        ok = impl ? impl->write_at_depth(s, depth + 1) : (b != nullptr && b->serialize_to(s));
    } else {
        bi_array* a = nullptr;
        std::memcpy(&a, item->value(), sizeof a);
        auto* impl = dynamic_cast<bi_array_impl*>(a);
        ok = impl ? impl->write_at_depth(s, depth + 1) : (a != nullptr && a->serialize_to(s));
    }
    if (!ok) return false;
    unsigned end = s->getpos();
    return s->setpos(lenPos) && put32(s, end - start) && s->setpos(end);
}

bool write_value(const bi_item* item, bi_serialize* s, int depth) {
    if (item->type == bi_type_bundler || item->type == bi_type_array) {
        return write_nested(item, s, depth);
    }
    return put32(s, item->len) && (item->len == 0 || s->write(item->value(), item->len));
}

uint32_t written_count(const bi_item_list& items) {
    uint32_t n = 0;
    for (const bi_item* it : items) n += it->type != bi_type_object;
    return n;
}

// Reads one value of `type` with `len` bytes (already checked against the bytes left).
bi_item* read_value(bi_serialize* s, int depth, const char key[8], uint32_t type, uint32_t len) {
    if (type == bi_type_bundler || type == bi_type_array) {
        unsigned start = s->getpos();
        unsigned previous = 0;
        if (!s->setlimit(start + len, &previous)) return nullptr;
        bi_object* obj = nullptr;
        bool ok;
        if (type == bi_type_bundler) {
            auto* b = new (std::nothrow) bi_bundler_impl();
            ok = b && b->read_at_depth(s, depth + 1);
            obj = b;
        } else {
            auto* a = new (std::nothrow) bi_array_impl();
            ok = a && a->read_at_depth(s, depth + 1);
            obj = a;
        }
        s->setlimit(previous, &previous);
        // A nested value shorter than its declared length: the rest is skipped.
        if (ok) ok = s->setpos(start + len);
        bi_item* item = nullptr;
        if (ok) {
            if (type == bi_type_bundler) {
                bi_bundler* p = static_cast<bi_bundler_impl*>(obj);
                item = bi_item_make(key, type, &p, sizeof p);
            } else {
                bi_array* p = static_cast<bi_array_impl*>(obj);
                item = bi_item_make(key, type, &p, sizeof p);
            }
        }
        if (!item && obj) obj->Release();
        return item;
    }
    if (type < bi_type_int8 || type > bi_type_bytes)
        return nullptr;  // 0, 1 (a live pointer) and unknown codes
    bi_item* item = bi_item_make(key, type, nullptr, len);
    if (!item) return nullptr;
    if (len && !s->read(item->value(), len)) {
        bi_item_free(item);
        return nullptr;
    }
    return item;
}

bool read_items(bi_serialize* s, int depth, bool bundle, bi_item_list& out) {
    if (depth > bi_max_nesting) return false;
    unsigned pos0 = s->getpos();
    uint32_t magic = 0, count = 0;
    if (!get32(s, magic) || magic != (bundle ? bi_bundler_magic : bi_array_magic)) {
        s->setpos(pos0);
        return false;
    }
    // Every item takes at least its head: a larger count cannot be real.
    uint32_t minItem = bundle ? kBundleItemMin : kArrayItemMin;
    if (!get32(s, count) || count > s->getleft() / minItem) {
        s->setpos(pos0);
        return false;
    }
    bi_item_list items;
    items.reserve(count);
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        char key[8] = {0};
        uint32_t type = 0, len = 0;
        ok = (!bundle || s->read(key, 8)) && get32(s, type) && get32(s, len) && len <= s->getleft();
        bi_item* item = ok ? read_value(s, depth, key, type, len) : nullptr;
        ok = item != nullptr;
        if (ok) items.push_back(item);
    }
    if (!ok) {
        bi_items_free(items);
        s->setpos(pos0);
        return false;
    }
    out.swap(items);
    return true;
}

// ---- in-memory fast paths -------------------------------------------------------------------
//
// Serializing to memory and reading from memory need no byte sink: the size is computed
// straight from the items, the bytes go into one exactly-sized block, and the reader walks a
// pointer over the input. Bounds are checked once per item head and once per value. Both give
// exactly the bytes and the results of the generic paths above; a nested container of another
// implementation sends the writer back to the generic path.

inline void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The items of a nested container of our own implementation, or null.
const bi_item_list* own_items(const bi_item* it) {
    if (it->type == bi_type_bundler) {
        bi_bundler* b = nullptr;
        std::memcpy(&b, it->value(), sizeof b);
        if (!b || typeid(*b) != typeid(bi_bundler_impl)) return nullptr;
        return &static_cast<const bi_bundler_impl*>(b)->items();
    }
    bi_array* a = nullptr;
    std::memcpy(&a, it->value(), sizeof a);
    if (!a || typeid(*a) != typeid(bi_array_impl)) return nullptr;
    return &static_cast<const bi_array_impl*>(a)->items();
}

// Serialized size; false when a nested container is not ours, nesting is too deep or the
// size does not fit the 32-bit lengths.
bool fast_size(const bi_item_list& items, bool bundle, int depth, uint64_t& size) {
    if (depth > bi_max_nesting) return false;
    const uint64_t head = bundle ? 16 : 8;
    uint64_t n = 8;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        if (it->type == bi_type_bundler || it->type == bi_type_array) {
            const bi_item_list* sub = own_items(it);
            uint64_t subSize = 0;
            if (!sub || !fast_size(*sub, it->type == bi_type_bundler, depth + 1, subSize))
                return false;
            n += head + subSize;
        } else {
            n += head + it->len;
        }
        if (n > 0xFFFFFFFFu) return false;
    }
    size = n;
    return true;
}

// Writes a container measured by fast_size at p; returns the end of what it wrote.
unsigned char* fast_write(const bi_item_list& items, bool bundle, unsigned char* p) {
    store32(p, bundle ? bi_bundler_magic : bi_array_magic);
    unsigned char* countAt = p + 4;
    p += 8;
    uint32_t count = 0;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        ++count;
        if (bundle) {
            std::memcpy(p, it->key, 8);
            p += 8;
        }
        store32(p, it->type);
        unsigned char* lenAt = p + 4;
        p += 8;
        if (it->type == bi_type_bundler || it->type == bi_type_array) {
            p = fast_write(*own_items(it), it->type == bi_type_bundler, p);
            store32(lenAt, static_cast<uint32_t>(p - (lenAt + 4)));
        } else {
            store32(lenAt, it->len);
            if (it->len) std::memcpy(p, it->value(), it->len);
            p += it->len;
        }
    }
    store32(countAt, count);
    return p;
}

// Bytes an item of n value bytes takes in an arena (head, value, terminator, 8-aligned).
inline size_t arena_bytes(uint32_t n) { return (sizeof(bi_item) + size_t(n) + 1 + 7) & ~size_t(7); }

bi_item* arena_item(unsigned char*& cursor, const char key[8], uint32_t type, const void* p,
                    uint32_t n) {
    auto* item = reinterpret_cast<bi_item*>(cursor);
    cursor += arena_bytes(n);
    // cursor points into an arena that scan_heads sized for every item (never null here).
    std::memcpy(item->key, key, 8);  // NOLINT(clang-analyzer-core.NonNullParamChecker)
    item->type = type;
    item->len = n;
    if (n) std::memcpy(item->value(), p, n);
    item->value()[n] = 0;
    return item;
}

// Checks the magic, the count and every item head of a container in [p, end) (lengths
// within the bytes left, so that no count or length can drive an allocation) and gives the
// exact arena size its items need.
bool scan_heads(const unsigned char* p, const unsigned char* end, bool bundle, uint32_t& count,
                size_t& arenaSize) {
    if (size_t(end - p) < 8 || load32(p) != (bundle ? bi_bundler_magic : bi_array_magic))
        return false;
    count = load32(p + 4);
    p += 8;
    // Every item takes at least its head: a larger count cannot be real.
    const size_t head = bundle ? kBundleItemMin : kArrayItemMin;
    if (count > size_t(end - p) / head) return false;
    size_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size_t(end - p) < head) return false;
        const unsigned char* tl = bundle ? p + 8 : p;
        uint32_t type = load32(tl);
        uint32_t len = load32(tl + 4);
        p += head;
        if (len > size_t(end - p)) return false;
        bool nested = type == bi_type_bundler || type == bi_type_array;
        size += arena_bytes(nested ? uint32_t(sizeof(void*)) : len);
        p += len;
    }
    arenaSize = size;
    return true;
}

// A container of our own kind with `room` bytes right behind it for its arena.
template <class Impl>
Impl* new_with_arena(size_t room) {
    const size_t at = (sizeof(Impl) + 15) & ~size_t(15);
    void* block = std::malloc(at + room);
    if (!block) return nullptr;
    Impl* c = new (block) Impl();
    if (room) {
        c->arena().base = static_cast<unsigned char*>(block) + at;
        c->arena().size = room;
        c->arena().owned = false;  // freed with the object
    }
    return c;
}

bool fill_items(const unsigned char* q, uint32_t count, bool bundle, int depth, bi_item_list& out,
                bi_arena& arena);

// A nested container read from [q, q + len): only within its declared length (a shorter one
// leaves the rest skipped). Null on failure.
template <class Impl, class Iface>
bi_item* read_nested(const char key[8], uint32_t type, const unsigned char* q, uint32_t len,
                     int depth, unsigned char*& cursor) {
    if (depth > bi_max_nesting) return nullptr;
    uint32_t count = 0;
    size_t room = 0;
    const bool bundle = type == bi_type_bundler;
    if (!scan_heads(q, q + len, bundle, count, room)) return nullptr;
    Impl* c = new_with_arena<Impl>(room);
    if (!c) return nullptr;
    if (!fill_items(q + 8, count, bundle, depth, c->items(), c->arena())) {
        c->Release();
        return nullptr;
    }
    Iface* ptr = c;
    return arena_item(cursor, key, type, &ptr, sizeof ptr);
}

// Builds the items of a container whose heads scan_heads accepted, starting at q (past the
// magic and count), into out and the (already sized) arena. On failure nothing is kept.
bool fill_items(const unsigned char* q, uint32_t count, bool bundle, int depth, bi_item_list& out,
                bi_arena& arena) {
    const size_t head = bundle ? kBundleItemMin : kArrayItemMin;
    unsigned char* cursor = arena.base;
    bi_item_list items;
    items.reserve(count);
    static const char kNoKey[8] = {0};
    for (uint32_t i = 0; i < count; ++i) {
        const char* key = bundle ? reinterpret_cast<const char*>(q) : kNoKey;
        const unsigned char* tl = bundle ? q + 8 : q;
        uint32_t type = load32(tl);
        uint32_t len = load32(tl + 4);
        q += head;  // head and len were checked by scan_heads
        bi_item* item = nullptr;
        if (type == bi_type_bundler) {
            item = read_nested<bi_bundler_impl, bi_bundler>(key, type, q, len, depth + 1, cursor);
        } else if (type == bi_type_array) {
            item = read_nested<bi_array_impl, bi_array>(key, type, q, len, depth + 1, cursor);
        } else if (type >= bi_type_int8 && type <= bi_type_bytes) {
            item = arena_item(cursor, key, type, q, len);
        }
        if (!item) break;  // 0, 1 (a live pointer), unknown codes, no memory
        items.push_back(item);
        q += len;
    }
    if (items.size() != count) {
        for (bi_item* it : items) bi_item_free(it, arena);
        return false;
    }
    out.swap(items);
    return true;
}

// Reads the outermost container from [p, end) into out and arena (both empty). On failure
// nothing is kept.
bool fast_read(const unsigned char* p, const unsigned char* end, bool bundle, bi_item_list& out,
               bi_arena& arena) {
    uint32_t count = 0;
    size_t room = 0;
    if (!scan_heads(p, end, bundle, count, room)) return false;
    bi_arena local;
    if (room) {
        local.base = static_cast<unsigned char*>(std::malloc(room));
        if (!local.base) return false;
        local.size = room;
    }
    if (!fill_items(p + 8, count, bundle, 1, out, local)) {
        std::free(local.base);
        return false;
    }
    arena = local;
    return true;
}

}  // namespace

bi_object* bi_item::object() const {
    if (!bi_is_object_type(type)) return nullptr;
    switch (type) {
        case bi_type_bundler: {
            bi_bundler* p = nullptr;
            std::memcpy(&p, value(), sizeof p);
            return p;
        }
        case bi_type_array: {
            bi_array* p = nullptr;
            std::memcpy(&p, value(), sizeof p);
            return p;
        }
        default: {
            bi_object* p = nullptr;
            std::memcpy(&p, value(), sizeof p);
            return p;
        }
    }
}

bool bi_is_object_type(uint32_t type) {
    return type == bi_type_object || type == bi_type_bundler || type == bi_type_array;
}

uint32_t bi_fixed_size(uint32_t type) {
    switch (type) {
        case bi_type_int8:
        case bi_type_uint8:
        case bi_type_bool:
            return 1;
        case bi_type_int16:
        case bi_type_uint16:
            return 2;
        case bi_type_int32:
        case bi_type_uint32:
            return 4;
        case bi_type_int64:
        case bi_type_uint64:
            return 8;
        case bi_type_object:
        case bi_type_bundler:
        case bi_type_array:
            return sizeof(void*);
        default:
            return 0;
    }
}

bi_item* bi_item_make(const char key[8], uint32_t type, const void* p, uint32_t n) {
    // size_t arithmetic: a length near 2^32 cannot wrap into a small block.
    size_t bytes = sizeof(bi_item) + size_t(n) + 1;
    auto* item = static_cast<bi_item*>(std::malloc(bytes));
    if (!item) return nullptr;
    std::memcpy(item->key, key, 8);
    item->type = type;
    item->len = n;
    if (p && n) std::memcpy(item->value(), p, n);
    item->value()[n] = 0;
    return item;
}

void bi_item_free(bi_item* item) {
    if (!item) return;
    if (bi_object* obj = item->object()) obj->Release();
    std::free(item);
}

void bi_items_free(bi_item_list& items) {
    for (bi_item* it : items) bi_item_free(it);
    items.clear();
}

void bi_item_free(bi_item* item, const bi_arena& arena) {
    if (!item) return;
    if (!arena.owns(item)) return bi_item_free(item);
    if (bi_object* obj = item->object()) obj->Release();
}

void bi_items_free(bi_item_list& items, bi_arena& arena) {
    for (bi_item* it : items) bi_item_free(it, arena);
    items.clear();
    if (arena.owned) std::free(arena.base);
    arena = bi_arena{};
}

bool bi_write_bundle(const bi_item_list& items, bi_serialize* s, int depth) {
    if (!s || depth > bi_max_nesting) return false;
    if (!put32(s, bi_bundler_magic) || !put32(s, written_count(items))) return false;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        if (!s->write(it->key, 8) || !put32(s, it->type) || !write_value(it, s, depth))
            return false;
    }
    return true;
}

bool bi_write_array(const bi_item_list& items, bi_serialize* s, int depth) {
    if (!s || depth > bi_max_nesting) return false;
    if (!put32(s, bi_array_magic) || !put32(s, written_count(items))) return false;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        if (!put32(s, it->type) || !write_value(it, s, depth)) return false;
    }
    return true;
}

bool bi_read_bundle(bi_serialize* s, int depth, bi_item_list& out) {
    return s && read_items(s, depth, true, out);
}

bool bi_read_array(bi_serialize* s, int depth, bi_item_list& out) {
    return s && read_items(s, depth, false, out);
}

bool bi_serialize_to_memory(bool bundle, const bi_item_list& items, unsigned char** out,
                            unsigned* len) {
    if (!out || !len) return false;
    uint64_t fastSize = 0;
    if (fast_size(items, bundle, 1, fastSize)) {
        size_t size = static_cast<size_t>(fastSize);
        auto* block = static_cast<unsigned char*>(std::malloc(size));
        if (!block) return false;
        if (fast_write(items, bundle, block) != block + size) {
            std::free(block);
            return false;
        }
        *out = block;
        *len = static_cast<unsigned>(size);
        return true;
    }
    // A nested container of another implementation: through the generic byte sink.
    bi_serialize_impl measure(static_cast<unsigned char*>(nullptr), 0);
    if (!(bundle ? bi_write_bundle(items, &measure, 1) : bi_write_array(items, &measure, 1))) {
        return false;
    }
    unsigned size = measure.getpos();
    auto* block = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!block) return false;
    bi_serialize_impl writer(block, size);
    bool ok = bundle ? bi_write_bundle(items, &writer, 1) : bi_write_array(items, &writer, 1);
    if (!ok || writer.getpos() != size) {
        std::free(block);
        return false;
    }
    *out = block;
    *len = size;
    return true;
}

bool bi_read_replacing(bool bundle, bi_serialize* s, int depth, bi_item_list& items,
                       bi_arena& arena) {
    bi_item_list fresh;
    if (!(bundle ? bi_read_bundle(s, depth, fresh) : bi_read_array(s, depth, fresh))) return false;
    items.swap(fresh);
    bi_items_free(fresh, arena);  // the old items and their arena; the new ones need none
    return true;
}

bool bi_deserialize_replacing(bool bundle, const unsigned char* p, unsigned len,
                              bi_item_list& items, bi_arena& arena) {
    if (!p) return false;
    bi_item_list fresh;
    bi_arena freshArena;
    if (!fast_read(p, p + len, bundle, fresh, freshArena)) return false;
    items.swap(fresh);
    std::swap(arena, freshArena);
    bi_items_free(fresh, freshArena);  // the old items and their arena
    return true;
}

}  // namespace vz::detail
