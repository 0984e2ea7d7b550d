// Bundle and array deserialisation, then edits of what was read. Byte 0: bit 0 reads an array
// instead of a bundle, bit 1 reads through a memory serializer starting at the offset in byte 1
// (else the plain deserialize call), bits 2-7 the number of edit bytes. The rest is the
// serialized form, whose last bytes (ignored by the reader as trailing bytes) are also the
// edits: one put/insert/set/remove per byte.
// Properties: a failed read leaves the container and the serializer's position as they were;
// an accepted form serializes again (never longer than the input, the measuring pass giving
// exactly the written size, and an exactly sized buffer sufficing while one byte less fails),
// and that output is a fixed point of reading and writing; every item it lists can be fetched
// with the getter of its type (a number when it holds its width); every edit succeeds exactly
// when its documented rules allow it (key length, same type under a key, index range), shows in
// the count and the getters, and the edited container still serializes to a fixed point
// (object references are not written).
// fuzz-modules: pack
// fuzz-max-len: 8192
// fuzz-parser: pack/bi_item.cpp pack/bi_bundler.cpp pack/bi_array.cpp pack/bi_serialize.cpp
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pack/bi_bundler.h"

namespace {

// Releases a counted object at scope end.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
};

std::vector<unsigned char> take_block(unsigned char* p, unsigned n) {
    std::vector<unsigned char> v(p, p + n);
    std::free(p);
    return v;
}

void walk_bundle(const bi_bundler* b, int depth);
void walk_array(const bi_array* a, int depth);

// Fetches one value with the getter its type code names. A number is fetched exactly when the
// item holds its width (the reader takes a declared length as it comes, so an item of another
// length is kept but cannot be fetched); text, bytes and nested containers always are.
template <class C, class K>
void fetch(const C* c, K k, unsigned type, unsigned len, int depth) {
    bool ok = false;
    unsigned width = 0;
    switch (type) {
        case bi_type_int8: {
            char v;
            ok = c->get_char(k, &v);
            width = 1;
            break;
        }
        case bi_type_uint8: {
            unsigned char v;
            ok = c->get_uchar(k, &v);
            width = 1;
            break;
        }
        case bi_type_bool: {
            bool v;
            ok = c->get_bool(k, &v);
            width = 1;
            break;
        }
        case bi_type_int16: {
            int16_t v;
            ok = c->get_short(k, &v);
            width = 2;
            break;
        }
        case bi_type_uint16: {
            uint16_t v;
            ok = c->get_ushort(k, &v);
            width = 2;
            break;
        }
        case bi_type_int32: {
            int32_t v;
            ok = c->get_int(k, &v);
            width = 4;
            break;
        }
        case bi_type_uint32: {
            uint32_t v;
            ok = c->get_uint(k, &v);
            width = 4;
            break;
        }
        case bi_type_int64: {
            int64_t v;
            ok = c->get_int64(k, &v);
            width = 8;
            break;
        }
        case bi_type_uint64: {
            uint64_t v;
            ok = c->get_uint64(k, &v);
            width = 8;
            break;
        }
        case bi_type_str: {
            const char* s = nullptr;
            unsigned n = 0;
            ok = c->get_str(k, &s, &n);
            FUZZ_CHECK(!ok || (n == len && (n == 0 || s[n] == '\0')));
            break;
        }
        case bi_type_bytes: {
            const unsigned char* s = nullptr;
            unsigned n = 0;
            ok = c->get_bytes(k, &s, &n);
            FUZZ_CHECK(!ok || n == len);
            break;
        }
        case bi_type_bundler: {
            Ref<bi_bundler> n;
            ok = c->get_bundler(k, &n.p) && n.p;
            if (ok) walk_bundle(n.p, depth + 1);
            break;
        }
        case bi_type_array: {
            Ref<bi_array> n;
            ok = c->get_array(k, &n.p) && n.p;
            if (ok) walk_array(n.p, depth + 1);
            break;
        }
        case bi_type_object: {  // only from an edit: never read from bytes
            Ref<bi_object> o;
            ok = c->get_obj(k, &o.p);
            break;
        }
        default:
            FUZZ_CHECK(!"no other type code is ever stored");
    }
    FUZZ_CHECK(ok == (width == 0 || len == width));
}

void walk_bundle(const bi_bundler* b, int depth) {
    FUZZ_CHECK(depth <= bi_max_nesting);
    for (int i = 0; i < b->count(); ++i) {
        char key[9];
        unsigned type = 0, len = 0;
        FUZZ_CHECK(b->get_item(i, key, &type, &len));
        // Names are zero-padded: a key from the wire with bytes after a zero cannot be named,
        // and of two items with the same key only the first can be fetched.
        bool nameable = true;
        for (size_t at = std::strlen(key); at < bi_max_key; ++at) nameable &= key[at] == 0;
        for (int j = 0; j < i && nameable; ++j) {
            char other[9];
            unsigned t2 = 0, l2 = 0;
            FUZZ_CHECK(b->get_item(j, other, &t2, &l2));
            nameable = std::memcmp(other, key, bi_max_key) != 0;
        }
        if (nameable) fetch(b, static_cast<const char*>(key), type, len, depth);
    }
    char key[9];
    unsigned type = 0, len = 0;
    FUZZ_CHECK(!b->get_item(b->count(), key, &type, &len));
}

void walk_array(const bi_array* a, int depth) {
    FUZZ_CHECK(depth <= bi_max_nesting);
    for (int i = 0; i < a->count(); ++i) {
        unsigned type = 0, len = 0;
        FUZZ_CHECK(a->get_item(i, &type, &len));
        fetch(a, i, type, len, depth);
    }
}

template <class C>
std::vector<unsigned char> serialize(const C* c) {
    unsigned char* out = nullptr;
    unsigned len = 0;
    FUZZ_CHECK(c->serialize(&out, &len));
    std::vector<unsigned char> bytes = take_block(out, len);

    Ref<bi_serialize> measure;
    FUZZ_CHECK(bi_create_serialize(nullptr, 0, &measure.p));
    FUZZ_CHECK(c->serialize_to(measure.p) && measure.p->getpos() == bytes.size());

    std::vector<unsigned char> exact(bytes.size());
    Ref<bi_serialize> w;
    FUZZ_CHECK(bi_create_serialize(exact.data(), unsigned(exact.size()), &w.p));
    FUZZ_CHECK(c->serialize_to(w.p) && exact == bytes);
    if (!bytes.empty()) {
        Ref<bi_serialize> tight;
        FUZZ_CHECK(bi_create_serialize(exact.data(), unsigned(exact.size() - 1), &tight.p));
        FUZZ_CHECK(!c->serialize_to(tight.p));
    }
    return bytes;
}

void seed(bi_bundler* b) { FUZZ_CHECK(b->put_int("pre", 1) && b->put_str("s", "x")); }
void seed(bi_array* a) { FUZZ_CHECK(a->insert_int(0, 1) && a->insert_str(1, "x")); }

// Reads the form as check() describes; returns the container when the read succeeded.
template <class C>
C* check(bool (*create)(C**), bool via_reader, unsigned offset, const std::string& form) {
    const auto* p = reinterpret_cast<const unsigned char*>(form.data());
    const unsigned n = unsigned(form.size());

    Ref<C> c;
    FUZZ_CHECK(create(&c.p));
    // A container that already holds something keeps it when the read fails.
    seed(c.p);
    const std::vector<unsigned char> before = serialize(c.p);

    bool ok;
    if (via_reader) {
        Ref<bi_serialize> r;
        FUZZ_CHECK(bi_create_serialize_reader(p, n, &r.p));
        const unsigned start = offset <= n ? offset : n;
        FUZZ_CHECK(r.p->setpos(start));
        ok = c.p->deserialize_from(r.p);
        if (!ok) FUZZ_CHECK(r.p->getpos() == start);
        if (ok) FUZZ_CHECK(r.p->getpos() > start && r.p->getpos() <= n);
    } else {
        ok = c.p->deserialize(p, n);
    }
    if (!ok) {
        FUZZ_CHECK(serialize(c.p) == before);
        return nullptr;
    }
    const std::vector<unsigned char> once = serialize(c.p);
    FUZZ_CHECK(once.size() <= n);

    Ref<C> again;
    FUZZ_CHECK(create(&again.p));
    FUZZ_CHECK(again.p->deserialize(once.data(), unsigned(once.size())));
    FUZZ_CHECK(again.p->count() == c.p->count());
    FUZZ_CHECK(serialize(again.p) == once);
    C* result = c.p;
    c.p = nullptr;
    return result;
}

// Writing, reading and writing again gives the same bytes.
template <class C>
void fixed_point(C* c, bool (*create)(C**)) {
    const std::vector<unsigned char> once = serialize(c);
    Ref<C> again;
    FUZZ_CHECK(create(&again.p));
    FUZZ_CHECK(again.p->deserialize(once.data(), unsigned(once.size())));
    FUZZ_CHECK(serialize(again.p) == once);
}

const char* const kKeys[8] = {"a", "n", "pre", "s", "abcdefgh", "abcdefghi", "", "k"};

// Type code under a key, 0 when absent.
unsigned type_of(const bi_bundler* b, const char* name) {
    // A key is 8 bytes, zero-padded and not terminated when it fills them.
    char want[8] = {0};
    std::memcpy(want, name, std::min(std::strlen(name), sizeof want));
    for (int i = 0; i < b->count(); ++i) {
        char key[9];
        unsigned type = 0, len = 0;
        FUZZ_CHECK(b->get_item(i, key, &type, &len));
        if (std::memcmp(key, want, 8) == 0) return type;
    }
    return 0;
}

void edit_bundle(bi_bundler* b, const std::string& edits) {
    for (char e : edits) {
        const uint8_t x = uint8_t(e);
        const char* name = kKeys[(x >> 4) & 7];
        const bool named = std::strlen(name) <= bi_max_key;
        const unsigned had = named ? type_of(b, name) : 0;
        const int count = b->count();
        const unsigned op = x & 15;
        if (op >= 10) {  // removals
            static const unsigned kRemoved[6] = {bi_type_int32, bi_type_str,     bi_type_uint64,
                                                 bi_type_bytes, bi_type_bundler, bi_type_object};
            const unsigned type = kRemoved[op - 10];
            bool ok = false;
            switch (type) {
                case bi_type_int32:
                    ok = b->remove_int(name);
                    break;
                case bi_type_str:
                    ok = b->remove_str(name);
                    break;
                case bi_type_uint64:
                    ok = b->remove_uint64(name);
                    break;
                case bi_type_bytes:
                    ok = b->remove_bytes(name);
                    break;
                case bi_type_bundler:
                    ok = b->remove_bundler(name);
                    break;
                default:
                    ok = b->remove_obj(name);
                    break;
            }
            FUZZ_CHECK(ok == (had == type));
            FUZZ_CHECK(b->count() == count - (ok ? 1 : 0));
            continue;
        }
        unsigned type = 0;
        bool ok = false, got = false;
        switch (op) {
            case 0: {
                type = bi_type_int32;
                ok = b->put_int(name, int32_t(x) - 100);
                int32_t v = 0;
                got = b->get_int(name, &v) && v == int32_t(x) - 100;
                break;
            }
            case 1: {
                type = bi_type_str;
                ok = b->put_str(name, name);
                const char* v = nullptr;
                unsigned n = 0;
                got = b->get_str(name, &v, &n) && n == std::strlen(name) &&
                      (n == 0 || std::memcmp(v, name, n) == 0);
                break;
            }
            case 2: {
                type = bi_type_uint64;
                ok = b->put_uint64(name, uint64_t(x) << 40);
                uint64_t v = 0;
                got = b->get_uint64(name, &v) && v == uint64_t(x) << 40;
                break;
            }
            case 3: {
                type = bi_type_bytes;
                const unsigned char bytes[3] = {x, 0, x};
                ok = b->put_bytes(name, bytes, 3);
                const unsigned char* v = nullptr;
                unsigned n = 0;
                got = b->get_bytes(name, &v, &n) && n == 3 && std::memcmp(v, bytes, 3) == 0;
                break;
            }
            case 4:
            case 5: {
                type = bi_type_bundler;
                Ref<bi_bundler> inner;
                FUZZ_CHECK(bi_create_bundler(&inner.p) && inner.p->put_char("c", char(x)));
                ok = b->put_bundler(name, inner.p);
                Ref<bi_bundler> v;
                got = b->get_bundler(name, &v.p) && v.p == inner.p;
                FUZZ_CHECK(!b->put_bundler(name, b));  // never inside itself
                FUZZ_CHECK(!b->put_bundler(name, nullptr));
                break;
            }
            case 6: {
                type = bi_type_array;
                Ref<bi_array> inner;
                FUZZ_CHECK(bi_create_array(&inner.p) && inner.p->insert_uint(0, x));
                ok = b->put_array(name, inner.p);
                Ref<bi_array> v;
                got = b->get_array(name, &v.p) && v.p == inner.p;
                break;
            }
            case 7: {
                type = bi_type_object;
                Ref<bi_bundler> obj;
                FUZZ_CHECK(bi_create_bundler(&obj.p));
                ok = b->put_obj(name, obj.p);
                Ref<bi_object> v;
                got = b->get_obj(name, &v.p) && v.p == obj.p;
                break;
            }
            case 8: {
                type = bi_type_bool;
                ok = b->put_bool(name, x & 1);
                bool v = false;
                got = b->get_bool(name, &v) && v == bool(x & 1);
                break;
            }
            default: {
                type = bi_type_uint16;
                ok = b->put_ushort(name, uint16_t(x * 257));
                uint16_t v = 0;
                got = b->get_ushort(name, &v) && v == uint16_t(x * 257);
                break;
            }
        }
        FUZZ_CHECK(ok == (named && (had == 0 || had == type)));
        FUZZ_CHECK(!ok || got);
        FUZZ_CHECK(b->count() == count + (ok && had == 0 ? 1 : 0));
    }
}

void edit_array(bi_array* a, const std::string& edits) {
    for (char e : edits) {
        const uint8_t x = uint8_t(e);
        const int count = a->count();
        const int index = int(x >> 4) % (count + 2) - (x & 8 ? 1 : 0);  // -1 .. count + 1
        unsigned had = 0, len = 0;
        const bool exists = a->get_item(index, &had, &len);
        FUZZ_CHECK(exists == (index >= 0 && index < count));
        bool ok = false, got = false;
        unsigned type = 0;
        switch (x & 7) {
            case 0:
            case 1: {
                const bool set = (x & 7) == 1;
                type = bi_type_int32;
                ok = set ? a->set_int(index, int32_t(x)) : a->insert_int(index, int32_t(x));
                int32_t v = 0;
                got = a->get_int(index, &v) && v == int32_t(x);
                FUZZ_CHECK(ok == (set ? exists && had == type : index >= 0 && index <= count));
                FUZZ_CHECK(a->count() == count + (ok && !set ? 1 : 0));
                break;
            }
            case 2:
            case 3: {
                const bool set = (x & 7) == 3;
                type = bi_type_str;
                ok = set ? a->set_str(index, "text") : a->insert_str(index, "text");
                const char* v = nullptr;
                unsigned n = 0;
                got = a->get_str(index, &v, &n) && n == 4 && std::strcmp(v, "text") == 0;
                FUZZ_CHECK(ok == (set ? exists && had == type : index >= 0 && index <= count));
                break;
            }
            case 4: {
                Ref<bi_array> inner;
                FUZZ_CHECK(bi_create_array(&inner.p));
                ok = a->insert_array(index, inner.p);
                Ref<bi_array> v;
                got = a->get_array(index, &v.p) && v.p == inner.p;
                FUZZ_CHECK(!a->insert_array(index, a));  // never inside itself
                FUZZ_CHECK(ok == (index >= 0 && index <= count));
                break;
            }
            case 5: {
                ok = a->insert_uint64(index, uint64_t(x) << 33);
                uint64_t v = 0;
                got = a->get_uint64(index, &v) && v == uint64_t(x) << 33;
                FUZZ_CHECK(ok == (index >= 0 && index <= count));
                break;
            }
            case 6: {
                ok = a->remove_int(index);
                got = true;
                FUZZ_CHECK(ok == (exists && had == bi_type_int32));
                FUZZ_CHECK(a->count() == count - (ok ? 1 : 0));
                break;
            }
            default: {
                ok = a->remove_str(index);
                got = true;
                FUZZ_CHECK(ok == (exists && had == bi_type_str));
                break;
            }
        }
        FUZZ_CHECK(!ok || got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    const bool via_reader = (choice & 2) != 0;
    const unsigned offset = via_reader ? in.byte() : 0;
    const std::string form = in.rest();

    const std::string edits = form.substr(form.size() - std::min<size_t>(form.size(), choice >> 2));
    if (choice & 1) {
        Ref<bi_array> a;
        a.p = check<bi_array>(bi_create_array, via_reader, offset, form);
        if (a.p) {
            walk_array(a.p, 1);
            edit_array(a.p, edits);
            walk_array(a.p, 1);
            fixed_point(a.p, bi_create_array);
        }
    } else {
        Ref<bi_bundler> b;
        b.p = check<bi_bundler>(bi_create_bundler, via_reader, offset, form);
        if (b.p) {
            walk_bundle(b.p, 1);
            edit_bundle(b.p, edits);
            walk_bundle(b.p, 1);
            fixed_point(b.p, bi_create_bundler);
        }
    }
    return 0;
}
