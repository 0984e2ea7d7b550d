// Bundles and arrays read from and written to memory directly must behave exactly like the
// same containers going through a memory serializer: same forms accepted, same bytes out. And
// items read from memory stay valid across edits of their neighbours, re-reads and clears.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pack/bi_bundler.h"
#include "pack/wire_form_testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

using packtest::le32;
const auto form = packtest::bundle_form;

Bytes bitem(const char* key, uint32_t type, const Bytes& value, int64_t len = -1) {
    return packtest::bundle_item(key, type, value, len);
}

Bytes aitem(uint32_t type, const Bytes& value, int64_t len = -1) {
    Bytes b;
    le32(b, type);
    le32(b, len < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(len));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint32_t kB = 0x48420001, kA = 0x48410001;

// Both write routes: serialize() and serialize_to() over a measured memory serializer.
template <class C>
void expect_same_writes(const C* c, const std::string& what) {
    unsigned char* direct = nullptr;
    unsigned directLen = 0;
    ASSERT_TRUE(c->serialize(&direct, &directLen)) << what;
    bi_serialize* m = nullptr;
    ASSERT_TRUE(bi_create_serialize(nullptr, 0, &m));
    ASSERT_TRUE(c->serialize_to(m)) << what;
    unsigned measured = m->getpos();
    m->Release();
    Bytes buf(measured ? measured : 1);
    bi_serialize* w = nullptr;
    ASSERT_TRUE(bi_create_serialize(buf.data(), measured, &w));
    ASSERT_TRUE(c->serialize_to(w)) << what;
    EXPECT_EQ(w->getpos(), measured) << what;
    w->Release();
    ASSERT_EQ(directLen, measured) << what;
    EXPECT_EQ(0, std::memcmp(direct, buf.data(), measured)) << what;
    std::free(direct);
}

// Reads `f` both ways into containers that already hold an item; both must agree on success,
// on what is kept on failure, and on what they write afterwards.
template <class C, class Create>
void expect_same_reads(const Bytes& f, Create create, const std::string& what) {
    Ref<C> direct, streamed;
    ASSERT_TRUE(create(&direct.p) && create(&streamed.p));
    // An exactly sized heap copy lets ASan catch a read past the end.
    std::unique_ptr<unsigned char, decltype(&std::free)> heapCopy(
        static_cast<unsigned char*>(std::malloc(f.size() ? f.size() : 1)), &std::free);
    unsigned char* heap = heapCopy.get();
    if (!f.empty()) std::memcpy(heap, f.data(), f.size());
    bool a = direct->deserialize(heap, static_cast<unsigned>(f.size()));
    bi_serialize* r = nullptr;
    ASSERT_TRUE(bi_create_serialize_reader(heap, static_cast<unsigned>(f.size()), &r));
    bool b = streamed->deserialize_from(r);
    if (!b) {
        EXPECT_EQ(r->getpos(), 0u) << what;
    }
    r->Release();
    EXPECT_EQ(a, b) << what;
    EXPECT_EQ(direct->count(), streamed->count()) << what;
    expect_same_writes(direct.p, what + " (direct)");
    expect_same_writes(streamed.p, what + " (streamed)");
    unsigned char* x = nullptr;
    unsigned char* y = nullptr;
    unsigned xl = 0, yl = 0;
    ASSERT_TRUE(direct->serialize(&x, &xl) && streamed->serialize(&y, &yl));
    EXPECT_EQ(Bytes(x, x + xl), Bytes(y, y + yl)) << what;
    std::free(x);
    std::free(y);
}

TEST(BIReadPaths, DirectAndStreamedReadsAgree) {
    Bytes five = {5, 0, 0, 0};
    Bytes arr = form(kA, 2, aitem(7, five) + aitem(11, {'h', 'i'}));
    Bytes inner = form(kB, 1, bitem("n", 7, five));
    struct Case {
        const char* name;
        Bytes bundle;
    } bundles[] = {
        {"empty", form(kB, 0, {})},
        {"every plain code", form(kB, 11,
                                  bitem("i8", 2, {1}) + bitem("u8", 3, {2}) + bitem("b", 4, {1}) +
                                      bitem("i16", 5, {3, 0}) + bitem("u16", 6, {4, 0}) +
                                      bitem("i32", 7, five) + bitem("u32", 8, five) +
                                      bitem("i64", 9, Bytes(8, 7)) + bitem("u64", 10, Bytes(8, 9)) +
                                      bitem("abcdefgh", 11, {'x', 'y', 'z'}) + bitem("e", 12, {}))},
        {"number of another width is kept", form(kB, 1, bitem("n", 7, {1, 2}))},
        {"nested bundle and array", form(kB, 2, bitem("in", 13, inner) + bitem("a", 14, arr))},
        {"nested with slack inside its len",
         form(kB, 2, bitem("in", 13, inner + Bytes{9, 9, 9}) + bitem("z", 3, {7}))},
        {"trailing bytes", form(kB, 1, bitem("n", 7, five)) + Bytes{1, 2, 3}},
        {"nested longer than its len",
         form(kB, 1, bitem("in", 13, inner, static_cast<int64_t>(inner.size()) - 1))},
        {"count beyond items", form(kB, 2, bitem("n", 7, five))},
        {"huge count", form(kB, 0xFFFFFFFFu, bitem("n", 7, five))},
        {"len past end", form(kB, 1, bitem("s", 11, {'a'}, 0xFFFFFFF0))},
        {"object code", form(kB, 1, bitem("o", 1, Bytes(8, 0x41)))},
        {"unknown code after a good item",
         form(kB, 2, bitem("s", 11, {'a'}) + bitem("x", 99, five))},
        {"bad nested item after good ones",
         form(kB, 2, bitem("a", 14, arr) + bitem("in", 13, form(kA, 0, {})))},
        {"array magic", form(kA, 0, {})},
        {"short head", Bytes{1, 0, 0x42, 0x48, 0}},
    };
    auto mkb = [](bi_bundler** b) { return bi_create_bundler(b) && (*b)->put_int("keep", 1); };
    for (auto& c : bundles) expect_same_reads<bi_bundler>(c.bundle, mkb, c.name);
    // Every truncation of a nested form.
    const Bytes& full = bundles[3].bundle;
    for (size_t n = 0; n <= full.size(); ++n) {
        expect_same_reads<bi_bundler>(Bytes(full.begin(), full.begin() + long(n)), mkb,
                                      "truncated to " + std::to_string(n));
    }

    auto mka = [](bi_array** a) { return bi_create_array(a) && (*a)->insert_int(0, 1); };
    struct ACase {
        const char* name;
        Bytes array;
    } arrays[] = {
        {"empty", form(kA, 0, {})},
        {"plain and nested", form(kA, 3, aitem(7, five) + aitem(13, inner) + aitem(14, arr))},
        {"count beyond items", form(kA, 3, aitem(7, five))},
        {"bundle magic", form(kB, 0, {})},
    };
    for (auto& c : arrays) expect_same_reads<bi_array>(c.array, mka, c.name);
}

TEST(BIReadPaths, ItemsReadFromMemoryOutliveEditsOfTheirNeighbours) {
    Bytes five = {5, 0, 0, 0};
    Bytes arr = form(kA, 2, aitem(7, five) + aitem(12, {1, 2, 3}));
    Bytes wire = form(kB, 4,
                      bitem("n", 7, five) + bitem("s", 11, {'a', 'b', 'c'}) +
                          bitem("raw", 12, {9, 8, 7, 6}) + bitem("arr", 14, arr));
    Ref<bi_bundler> b;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    ASSERT_TRUE(b->deserialize(wire.data(), static_cast<unsigned>(wire.size())));

    const unsigned char* raw = nullptr;
    unsigned rawLen = 0;
    ASSERT_TRUE(b->get_bytes("raw", &raw, &rawLen));
    Ref<bi_array> a;
    ASSERT_TRUE(b->get_array("arr", &a.p));

    // Replace, remove and add around "raw": its bytes stay where they were.
    EXPECT_TRUE(b->put_str("s", "a much longer text than before"));
    EXPECT_TRUE(b->remove_int("n"));
    EXPECT_TRUE(b->put_int("new", 7));
    EXPECT_FALSE(b->put_int("raw", 1));  // another type: refused, item unchanged
    ASSERT_EQ(rawLen, 4u);
    EXPECT_EQ(Bytes(raw, raw + rawLen), (Bytes{9, 8, 7, 6}));
    const char* s = nullptr;
    unsigned sLen = 0;
    ASSERT_TRUE(b->get_str("s", &s, &sLen));
    EXPECT_EQ(std::string(s, sLen), "a much longer text than before");
    EXPECT_EQ(s[sLen], '\0');
    expect_same_writes(b.p, "edited");

    // The nested array keeps its items after the bundle drops it, is re-read and cleared.
    EXPECT_TRUE(b->remove_array("arr"));
    ASSERT_TRUE(b->deserialize(wire.data(), static_cast<unsigned>(wire.size())));
    EXPECT_EQ(b->count(), 4);
    b->clear();
    EXPECT_EQ(b->count(), 0);
    const unsigned char* ab = nullptr;
    unsigned abLen = 0;
    ASSERT_TRUE(a->get_bytes(1, &ab, &abLen));
    EXPECT_EQ(Bytes(ab, ab + abLen), (Bytes{1, 2, 3}));
    EXPECT_TRUE(a->set_int(0, 6));
    EXPECT_TRUE(a->remove_bytes(1));
    EXPECT_TRUE(a->insert_str(1, "t"));
    expect_same_writes(a.p, "edited nested array");

    // A re-read through a serializer replaces items that came from memory.
    bi_serialize* r = nullptr;
    ASSERT_TRUE(bi_create_serialize_reader(arr.data(), static_cast<unsigned>(arr.size()), &r));
    EXPECT_TRUE(a->deserialize_from(r));
    r->Release();
    EXPECT_EQ(a->count(), 2);
    ASSERT_TRUE(a->deserialize(arr.data(), static_cast<unsigned>(arr.size())));
    int32_t v = 0;
    EXPECT_TRUE(a->get_int(0, &v));
    EXPECT_EQ(v, 5);
}

// Containers move their item list from inside the object to the heap when they grow past a
// few items, and back again when a smaller form replaces them: order and contents must hold
// through inserts in front and in the middle, removals, and re-reads of either size.
TEST(BIReadPaths, ItemListsGrowAndShrinkAcrossReads) {
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_array(&a.p));
    std::vector<int32_t> expect;
    for (int32_t v = 0; v < 30; ++v) {
        size_t at = v % 3 == 0 ? 0 : expect.size() / 2;
        ASSERT_TRUE(a->insert_int(static_cast<int>(at), v));
        expect.insert(expect.begin() + long(at), v);
    }
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(a->remove_int(7));
        expect.erase(expect.begin() + 7);
    }
    auto check = [&](const bi_array* arr, const char* what) {
        ASSERT_EQ(arr->count(), int(expect.size())) << what;
        for (size_t i = 0; i < expect.size(); ++i) {
            int32_t v = -1;
            EXPECT_TRUE(arr->get_int(int(i), &v)) << what << " " << i;
            EXPECT_EQ(v, expect[i]) << what << " " << i;
        }
    };
    check(a.p, "built");
    expect_same_writes(a.p, "large array");

    unsigned char* big = nullptr;
    unsigned bigLen = 0;
    ASSERT_TRUE(a->serialize(&big, &bigLen));
    Bytes small = form(kA, 2, aitem(7, {1, 0, 0, 0}) + aitem(7, {2, 0, 0, 0}));
    Ref<bi_array> r;
    ASSERT_TRUE(bi_create_array(&r.p));
    ASSERT_TRUE(r->insert_int(0, 99));
    ASSERT_TRUE(r->deserialize(big, bigLen));  // small list replaced by a large one
    check(r.p, "read large");
    ASSERT_TRUE(a->deserialize(small.data(), unsigned(small.size())));  // and the other way
    EXPECT_EQ(a->count(), 2);
    ASSERT_TRUE(a->deserialize(big, bigLen));  // large over small, then grow past what was read
    std::free(big);
    ASSERT_TRUE(a->insert_int(a->count(), 1000));
    expect.push_back(1000);
    check(a.p, "re-read and appended");

    // A bundle with more keys than fit in the object keeps every key findable.
    Ref<bi_bundler> b;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(b->put_int(("k" + std::to_string(i)).c_str(), i));
    ASSERT_TRUE(b->remove_int("k3"));
    unsigned char* w = nullptr;
    unsigned wl = 0;
    ASSERT_TRUE(b->serialize(&w, &wl));
    Ref<bi_bundler> rb;
    ASSERT_TRUE(bi_create_bundler(&rb.p));
    ASSERT_TRUE(rb->deserialize(w, wl));
    std::free(w);
    EXPECT_EQ(rb->count(), 19);
    for (int i = 0; i < 20; ++i) {
        int32_t v = -1;
        EXPECT_EQ(rb->get_int(("k" + std::to_string(i)).c_str(), &v), i != 3) << i;
        if (i != 3) {
            EXPECT_EQ(v, i);
        }
    }
    char key[9];
    unsigned type = 0, len = 0;
    ASSERT_TRUE(rb->get_item(3, key, &type, &len));
    EXPECT_STREQ(key, "k4");  // insertion order kept past the removal
}

}  // namespace
