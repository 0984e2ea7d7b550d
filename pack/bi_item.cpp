// Items of bundles and arrays and their serialized form.
//
// Reading treats the bytes as hostile: every length is checked against the bytes left before
// anything is allocated, a count that the bytes left cannot hold fails at once, a nested
// value is read only within its declared length, and nesting is bounded.
#include <cstdlib>
#include <cstring>
#include <new>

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
        ok = impl ? impl->write_at_depth(s, depth + 1) : b->serialize_to(s);
    } else {
        bi_array* a = nullptr;
        std::memcpy(&a, item->value(), sizeof a);
        auto* impl = dynamic_cast<bi_array_impl*>(a);
        ok = impl ? impl->write_at_depth(s, depth + 1) : a->serialize_to(s);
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

uint32_t written_count(const std::vector<bi_item*>& items) {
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

bool read_items(bi_serialize* s, int depth, bool bundle, std::vector<bi_item*>& out) {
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
    std::vector<bi_item*> items;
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

void bi_items_free(std::vector<bi_item*>& items) {
    for (bi_item* it : items) bi_item_free(it);
    items.clear();
}

bool bi_make_key(const char* name, char key[8]) {
    if (!name) return false;
    size_t n = strnlen(name, bi_max_key + 1);
    if (n > bi_max_key) return false;
    std::memset(key, 0, 8);
    std::memcpy(key, name, n);
    return true;
}

bool bi_write_bundle(const std::vector<bi_item*>& items, bi_serialize* s, int depth) {
    if (!s || depth > bi_max_nesting) return false;
    if (!put32(s, bi_bundler_magic) || !put32(s, written_count(items))) return false;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        if (!s->write(it->key, 8) || !put32(s, it->type) || !write_value(it, s, depth))
            return false;
    }
    return true;
}

bool bi_write_array(const std::vector<bi_item*>& items, bi_serialize* s, int depth) {
    if (!s || depth > bi_max_nesting) return false;
    if (!put32(s, bi_array_magic) || !put32(s, written_count(items))) return false;
    for (const bi_item* it : items) {
        if (it->type == bi_type_object) continue;
        if (!put32(s, it->type) || !write_value(it, s, depth)) return false;
    }
    return true;
}

bool bi_read_bundle(bi_serialize* s, int depth, std::vector<bi_item*>& out) {
    return s && read_items(s, depth, true, out);
}

bool bi_read_array(bi_serialize* s, int depth, std::vector<bi_item*>& out) {
    return s && read_items(s, depth, false, out);
}

bool bi_serialize_to_memory(bool bundle, const std::vector<bi_item*>& items, unsigned char** out,
                            unsigned* len) {
    if (!out || !len) return false;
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

bool bi_read_replacing(bool bundle, bi_serialize* s, int depth, std::vector<bi_item*>& items) {
    std::vector<bi_item*> fresh;
    if (!(bundle ? bi_read_bundle(s, depth, fresh) : bi_read_array(s, depth, fresh))) return false;
    items.swap(fresh);
    bi_items_free(fresh);
    return true;
}

bool bi_deserialize_replacing(bool bundle, const unsigned char* p, unsigned len,
                              std::vector<bi_item*>& items) {
    if (!p) return false;
    bi_serialize_impl reader(p, len);
    return bi_read_replacing(bundle, &reader, 1, items);
}

}  // namespace vz::detail
