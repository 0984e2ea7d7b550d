// Bundles and arrays: put/get/remove rules, byte-exact serialized forms, round trips of every
// value type, nesting, and hostile serialized input.
#include "pack/bi_bundler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack/wire_form_testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one reference and releases it.
template <class T>
struct Ref {
    // Starts null and is filled by passing &p to a create or get call. Such a call overwrites the
    // pointer, so filling the same Ref twice would lose the first reference without releasing it.
    T* p = nullptr;
    Ref() = default;
    // A copy would release the same single reference a second time.
    Ref(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

// Copies the form into a vector and frees the buffer, which serialize() hands over to its caller
// as malloc memory. An empty result stands for failure, since even a bundle without items has an
// 8-byte form.
Bytes serialized(const bi_bundler_read* b) {
    unsigned char* p = nullptr;
    unsigned len = 0;
    if (!b->serialize(&p, &len)) return {};
    Bytes out(p, p + len);
    std::free(p);
    return out;
}

Bytes serialized(const bi_array_read* a) {
    unsigned char* p = nullptr;
    unsigned len = 0;
    if (!a->serialize(&p, &len)) return {};
    Bytes out(p, p + len);
    std::free(p);
    return out;
}

using packtest::bundle_form;
using packtest::bundle_item;
using packtest::le32;

// A counted object that reports its destruction.
struct Probe : bi_object {
    // Points at a counter owned by the test, so the result can still be read once the probe itself
    // is gone.
    int* deleted;
    explicit Probe(int* d) : deleted(d) {}
    ~Probe() override { ++*deleted; }
};

TEST(BIBundler, KeyLengthAndTypeRules) {
    Ref<bi_bundler> b;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    // Eight characters is the longest key. The nine-character and null keys that follow are
    // refused without adding an item, which is why count() is 2 further down.
    EXPECT_TRUE(b->put_int("abcdefgh", 1));
    EXPECT_FALSE(b->put_int("abcdefghi", 1));
    EXPECT_FALSE(b->put_int(nullptr, 1));
    EXPECT_TRUE(b->put_str("k", "one"));
    EXPECT_FALSE(b->put_int("k", 4));  // other type under the same key
    // With the same type the value is replaced in place, so "k" still counts as one item.
    EXPECT_TRUE(b->put_str("k", "two"));
    EXPECT_EQ(b->count(), 2);
    const char* s = nullptr;
    unsigned len = 0;
    ASSERT_TRUE(b->get_str("k", &s, &len));
    EXPECT_STREQ(s, "two");
    EXPECT_EQ(len, 3u);
    int32_t i = 0;
    EXPECT_FALSE(b->get_int("k", &i));
    uint32_t u = 0;
    EXPECT_FALSE(b->get_uint("abcdefgh", &u));  // code 7 is not code 8
    EXPECT_TRUE(b->get_int("abcdefgh", &i));
    // Removal is typed like the getters: "k" holds a string, so remove_int must leave it for
    // remove_str to take out.
    EXPECT_FALSE(b->remove_int("k"));
    EXPECT_TRUE(b->remove_str("k"));
    EXPECT_EQ(b->count(), 1);

    char key[9];
    unsigned type = 0, ilen = 0;
    ASSERT_TRUE(b->get_item(0, key, &type, &ilen));
    EXPECT_STREQ(key, "abcdefgh");  // a 9-byte copy with its terminator
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(ilen, 4u);
    // One item is left after the removal, so index 1 equals count() and is already out of range.
    EXPECT_FALSE(b->get_item(1, key, &type, &ilen));
    EXPECT_FALSE(b->get_item(-1, key, &type, &ilen));
}

TEST(BIBundler, ExactSerializedForms) {
    Ref<bi_bundler> b;
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    ASSERT_TRUE(bi_create_array(&a.p));
    // Without items only the head remains: a little-endian 32-bit magic and a 32-bit count. 01 00
    // 42 48 reads as 0x48420001; arrays differ in the third byte, 0x41 instead of 0x42.
    EXPECT_EQ(serialized(b.p), (Bytes{0x01, 0x00, 0x42, 0x48, 0, 0, 0, 0}));
    EXPECT_EQ(serialized(a.p), (Bytes{0x01, 0x00, 0x41, 0x48, 0, 0, 0, 0}));
    ASSERT_TRUE(b->put_int("n", 5));
    // The key always fills eight bytes, so "n" is 0x6E and seven zeros. The size adds up as 8 for
    // the head, 8 for the key, 4 for type 7, 4 for the length and 4 for the value.
    Bytes expect = {0x01, 0x00, 0x42, 0x48, 1, 0, 0, 0, 0x6E, 0, 0, 0, 0, 0,
                    0,    0,    7,    0,    0, 0, 4, 0, 0,    0, 5, 0, 0, 0};
    EXPECT_EQ(serialized(b.p), expect);  // 28 bytes: magic, count, key, type, len, value
    ASSERT_TRUE(a->insert_str(0, "hi"));
    // Array items carry no key, only type 11 and length 2 before the text. The string terminator
    // is not written, which gives 8 + 4 + 4 + 2 = 18 bytes.
    EXPECT_EQ(serialized(a.p),
              (Bytes{0x01, 0x00, 0x41, 0x48, 1, 0, 0, 0, 11, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}));
}

TEST(BIBundler, EveryValueTypeRoundTripsWithNesting) {
    Ref<bi_bundler> b, inner;
    Ref<bi_array> arr;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    ASSERT_TRUE(bi_create_bundler(&inner.p));
    ASSERT_TRUE(bi_create_array(&arr.p));
    // The leading zero would cut the value to nothing if bytes were ever handled as a C string.
    const unsigned char raw[] = {0, 1, 2, 0xFF};
    // Highest and lowest bit are both set, so losing either 32-bit half changes the value.
    ASSERT_TRUE(inner->put_uint64("deep", 0x8000000000000001ull));
    ASSERT_TRUE(arr->insert_short(0, -2));
    ASSERT_TRUE(arr->insert_bundler(1, inner.p));
    ASSERT_TRUE(arr->insert_bytes(2, raw, 4));
    // The numbers are chosen to break if a width or sign is mixed up: 60000 does not fit a signed
    // 16-bit value, -70000 needs more than 16 bits, 4000000000 exceeds the signed 32-bit range and
    // -5000000000 needs 64 bits.
    ASSERT_TRUE(b->put_char("c", -3));
    ASSERT_TRUE(b->put_uchar("uc", 250));
    ASSERT_TRUE(b->put_bool("b", true));
    ASSERT_TRUE(b->put_short("s", -300));
    ASSERT_TRUE(b->put_ushort("us", 60000));
    ASSERT_TRUE(b->put_int("i", -70000));
    ASSERT_TRUE(b->put_uint("ui", 4000000000u));
    ASSERT_TRUE(b->put_int64("l", -5000000000ll));
    ASSERT_TRUE(b->put_uint64("ul", 0xFFFFFFFFFFFFFFFEull));
    ASSERT_TRUE(b->put_str("t", "text"));
    ASSERT_TRUE(b->put_str("e", ""));
    ASSERT_TRUE(b->put_bytes("r", raw, 4));
    // The same inner bundle is also item 1 of arr, so its form appears twice in the output and is
    // read back as part of two different containers.
    ASSERT_TRUE(b->put_bundler("nb", inner.p));
    ASSERT_TRUE(b->put_array("na", arr.p));

    Bytes wire = serialized(b.p);
    unsigned measured = 0;
    {
        bi_serialize* m = nullptr;
        // A null buffer of size 0 makes a serializer that only measures: writes advance the
        // position and store nothing, so getpos() afterwards is the size needed.
        ASSERT_TRUE(bi_create_serialize(nullptr, 0, &m));
        ASSERT_TRUE(b->serialize_to(m));
        measured = m->getpos();
        m->Release();
    }
    EXPECT_EQ(measured, wire.size());  // measuring pass equals the written length

    Ref<bi_bundler> r;
    ASSERT_TRUE(bi_create_bundler(&r.p));
    ASSERT_TRUE(r->deserialize(wire.data(), static_cast<unsigned>(wire.size())));
    EXPECT_EQ(r->count(), b->count());
    char c = 0;
    unsigned char uc = 0;
    bool bo = false;
    int16_t s = 0;
    uint16_t us = 0;
    int32_t i = 0;
    uint32_t ui = 0;
    int64_t l = 0;
    uint64_t ul = 0;
    EXPECT_TRUE(r->get_char("c", &c) && c == -3);
    EXPECT_TRUE(r->get_uchar("uc", &uc) && uc == 250);
    EXPECT_TRUE(r->get_bool("b", &bo) && bo);
    EXPECT_TRUE(r->get_short("s", &s) && s == -300);
    EXPECT_TRUE(r->get_ushort("us", &us) && us == 60000);
    EXPECT_TRUE(r->get_int("i", &i) && i == -70000);
    EXPECT_TRUE(r->get_uint("ui", &ui) && ui == 4000000000u);
    EXPECT_TRUE(r->get_int64("l", &l) && l == -5000000000ll);
    EXPECT_TRUE(r->get_uint64("ul", &ul) && ul == 0xFFFFFFFFFFFFFFFEull);
    const char* t = nullptr;
    unsigned tlen = 0;
    ASSERT_TRUE(r->get_str("t", &t, &tlen));
    EXPECT_STREQ(t, "text");  // the terminator comes back
    ASSERT_TRUE(r->get_str("e", &t, &tlen));
    EXPECT_EQ(tlen, 0u);
    EXPECT_STREQ(t, "");
    const unsigned char* rb = nullptr;
    unsigned rlen = 0;
    ASSERT_TRUE(r->get_bytes("r", &rb, &rlen));
    EXPECT_EQ(Bytes(rb, rb + rlen), Bytes(raw, raw + 4));

    Ref<bi_bundler> nb;
    ASSERT_TRUE(r->get_bundler("nb", &nb.p));
    // Reading builds a new nested bundle, so only its contents can match the source, not its
    // address.
    EXPECT_NE(nb.p, inner.p);
    EXPECT_TRUE(nb->get_uint64("deep", &ul) && ul == 0x8000000000000001ull);
    Ref<bi_array> na;
    ASSERT_TRUE(r->get_array("na", &na.p));
    ASSERT_EQ(na->count(), 3);
    EXPECT_TRUE(na->get_short(0, &s) && s == -2);
    Ref<bi_bundler> nab;
    ASSERT_TRUE(na->get_bundler(1, &nab.p));
    EXPECT_TRUE(nab->get_uint64("deep", &ul));
    EXPECT_TRUE(na->get_bytes(2, &rb, &rlen) && rlen == 4);

    // Serializing the copy gives the same bytes.
    EXPECT_EQ(serialized(r.p), wire);
}

TEST(BIBundler, ObjectReferencesAreHeldReleasedAndNotSerialized) {
    int deleted = 0;
    // The probe starts with one reference, held by this test until the Release() after the block.
    auto* probe = new Probe(&deleted);
    {
        Ref<bi_bundler> b;
        ASSERT_TRUE(bi_create_bundler(&b.p));
        ASSERT_TRUE(b->put_obj("o", probe));
        ASSERT_TRUE(b->put_obj("o", probe));  // replaced by itself: still alive
        // One reference is the test's and one the bundle's. Putting the same pointer again must
        // not add a third.
        EXPECT_EQ(probe->RefCount(), 2);
        ASSERT_TRUE(b->put_int("n", 1));
        char key[9];
        unsigned type = 0, len = 0;
        ASSERT_TRUE(b->get_item(0, key, &type, &len));
        // In memory an object item is as long as a pointer, although it has no serialized form.
        EXPECT_EQ(len, sizeof(void*));
        bi_object* got = nullptr;
        ASSERT_TRUE(b->get_obj("o", &got));
        EXPECT_EQ(got, probe);
        // get_obj() added a reference for the caller. Without this release the count would be 2
        // after the block instead of 1.
        got->Release();
        // The count in front counts only written items.
        Bytes wire = serialized(b.p);
        // The head takes 8 bytes and the int item 8 + 4 + 4 + 4 = 20, so the object adds nothing.
        EXPECT_EQ(wire.size(), 8u + 20u);
        // Byte 4 is the low byte of the count. Writing 2, the number of items held in memory,
        // would make the form promise an item that is not there, and reading it would fail.
        EXPECT_EQ(wire[4], 1);
        Ref<bi_bundler> r;
        ASSERT_TRUE(bi_create_bundler(&r.p));
        EXPECT_TRUE(r->deserialize(wire.data(), static_cast<unsigned>(wire.size())));
        EXPECT_EQ(r->count(), 1);
    }
    // Destroying the bundle gave back its reference, leaving the test's own.
    EXPECT_EQ(probe->RefCount(), 1);
    probe->Release();
    EXPECT_EQ(deleted, 1);
}

TEST(BIBundler, QueryTypeAnswersOwnClassNames) {
    Ref<bi_bundler> b;
    ASSERT_TRUE(bi_create_bundler(&b.p));
    bi_object* o = nullptr;
    // A successful query hands out a reference in o, so each accepted name is followed by a
    // Release(), while the refused ones have nothing to release.
    EXPECT_TRUE(b->querytype("bi_object", &o));
    o->Release();
    EXPECT_TRUE(b->querytype("bi_bundler", &o));
    o->Release();
    EXPECT_FALSE(b->querytype("bi_array", &o));
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_array(&a.p));
    EXPECT_TRUE(a->querytype("bi_array_read", &o));
    o->Release();
    EXPECT_FALSE(a->querytype("bi_bundler", &o));
}

TEST(BIArray, IndexRules) {
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_array(&a.p));
    // Valid insert positions run from 0 to count() inclusive, so an empty array accepts only 0.
    EXPECT_FALSE(a->insert_int(1, 5));  // beyond count
    EXPECT_TRUE(a->insert_int(0, 5));
    EXPECT_TRUE(a->insert_int(1, 7));  // append at count
    // Inserting in front shifts the others up: the list is now "x", 5, 7.
    EXPECT_TRUE(a->insert_str(0, "x"));
    EXPECT_EQ(a->count(), 3);
    int32_t v = 0;
    EXPECT_FALSE(a->get_int(0, &v));  // type must match
    EXPECT_TRUE(a->get_int(2, &v) && v == 7);
    // set_ replaces a value but not its type: item 1 was inserted as int, so the unsigned setter
    // is refused and the int setter after it succeeds.
    EXPECT_FALSE(a->set_uint(1, 9));
    EXPECT_TRUE(a->set_int(1, 9));
    EXPECT_FALSE(a->get_int(3, &v));
    EXPECT_FALSE(a->get_int(-1, &v));
    EXPECT_FALSE(a->remove_int(0));
    // The list goes from "x", 9, 7 to 9, 7, which also makes 2 the append position for the buffer
    // below.
    EXPECT_TRUE(a->remove_str(0));  // later items move down
    EXPECT_TRUE(a->get_int(0, &v) && v == 9);
    tag_bi_buf buf(reinterpret_cast<const unsigned char*>("zz"), 2);
    EXPECT_TRUE(a->insert_buf(2, buf));
    unsigned type = 0, len = 0;
    EXPECT_TRUE(a->get_item(2, &type, &len));
    EXPECT_EQ(type, 12u);
    EXPECT_EQ(len, 2u);
    // An array that contained itself would have no finite serialized form.
    EXPECT_FALSE(a->insert_array(0, a.p));  // itself
}

TEST(BIBundler, HostileFormsFailAndLeaveTheBundleAsItWas) {
    Bytes five = {5, 0, 0, 0};
    // The valid counterpart of the broken cases. It is read successfully at the end, which shows
    // that they fail because of the field changed in them.
    Bytes good = bundle_form(0x48420001, 1, bundle_item("n", 7, five));
    Bytes nestedEmpty = bundle_form(0x48420001, 0, {});
    // Most cases spoil one field of the good form. In the last one a 28-byte nested bundle is
    // declared as 12 bytes long while its remaining bytes are really in the buffer, so the reader
    // has to stop at the item's length and not at the end of the input.
    struct Case {
        const char* name;
        Bytes form;
    } cases[] = {
        {"array magic", bundle_form(0x48410001, 1, bundle_item("n", 7, five))},
        {"huge count", bundle_form(0x48420001, 0xFFFFFFFF, bundle_item("n", 7, five))},
        {"count beyond items", bundle_form(0x48420001, 2, bundle_item("n", 7, five))},
        {"len past end", bundle_form(0x48420001, 1, bundle_item("n", 11, {'a'}, 0xFFFFFFF0))},
        {"object code", bundle_form(0x48420001, 1, bundle_item("o", 1, Bytes(8, 0x41)))},
        {"unknown code", bundle_form(0x48420001, 1, bundle_item("x", 99, five))},
        {"code zero", bundle_form(0x48420001, 1, bundle_item("x", 0, five))},
        {"nested bad magic", bundle_form(0x48420001, 1, bundle_item("b", 13, Bytes(8, 0)))},
        {"nested wrong kind", bundle_form(0x48420001, 1, bundle_item("a", 14, nestedEmpty))},
        {"nested longer than its len",
         bundle_form(
             0x48420001, 1,
             bundle_item("b", 13, bundle_form(0x48420001, 1, bundle_item("n", 7, five)), 12))},
    };
    for (auto& c : cases) {
        Ref<bi_bundler> b;
        ASSERT_TRUE(bi_create_bundler(&b.p));
        // An item present beforehand exposes a reader that clears or fills the bundle before the
        // whole form has been accepted.
        ASSERT_TRUE(b->put_int("keep", 1));
        // An exactly sized heap copy lets ASan catch a read past the end.
        auto* heap = static_cast<unsigned char*>(std::malloc(c.form.size()));
        std::memcpy(heap, c.form.data(), c.form.size());
        EXPECT_FALSE(b->deserialize(heap, static_cast<unsigned>(c.form.size()))) << c.name;
        std::free(heap);
        EXPECT_EQ(b->count(), 1) << c.name;
        int32_t v = 0;
        EXPECT_TRUE(b->get_int("keep", &v)) << c.name;
    }
    // Every truncation of a valid nested form fails.
    Ref<bi_bundler> src, in;
    ASSERT_TRUE(bi_create_bundler(&src.p));
    ASSERT_TRUE(bi_create_bundler(&in.p));
    ASSERT_TRUE(in->put_str("s", "abc"));
    // With the nested bundle first and an int after it, the cuts fall in the outer head, inside
    // the nested form and in the item behind it. The full form is 8 + (16 + 27) + 20 = 71 bytes.
    ASSERT_TRUE(src->put_bundler("in", in.p));
    ASSERT_TRUE(src->put_int("n", 5));
    Bytes wire = serialized(src.p);
    // Stops one short of the full size, because the complete form is valid and would be accepted.
    for (size_t n = 0; n < wire.size(); ++n) {
        Ref<bi_bundler> r;
        ASSERT_TRUE(bi_create_bundler(&r.p));
        // malloc(0) may return null, which must not be passed to memcpy even for zero bytes.
        auto* heap = static_cast<unsigned char*>(std::malloc(n ? n : 1));
        std::memcpy(heap, wire.data(), n);
        EXPECT_FALSE(r->deserialize(heap, static_cast<unsigned>(n))) << n;
        std::free(heap);
    }
    Ref<bi_bundler> ok;
    ASSERT_TRUE(bi_create_bundler(&ok.p));
    EXPECT_TRUE(ok->deserialize(good.data(), static_cast<unsigned>(good.size())));
}

TEST(BIArray, HugeCountFailsWithoutAllocating) {
    Bytes form;
    le32(form, 0x48410001);
    // The head claims 2147483647 items and no byte follows it. Reserving room for that count
    // before comparing it with the remaining input would ask for gigabytes.
    le32(form, 0x7FFFFFFF);
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_array(&a.p));
    EXPECT_FALSE(a->deserialize(form.data(), static_cast<unsigned>(form.size())));
}

// Arrays nested inside arrays, `levels` deep, built front to back in linear time.
Bytes nested_arrays(int levels) {
    Bytes form;
    // Each pass writes one 16-byte wrapper: magic, a count of 1, item type 14 and the item's
    // length.
    for (int i = 0; i < levels - 1; ++i) {
        le32(form, 0x48410001);
        le32(form, 1);
        le32(form, 14);
        // The length covers what is still to come: the remaining wrappers at 16 bytes each and the
        // 8-byte innermost array. For levels = 3 the lengths are 24 and 8, and the whole form is
        // 16 + 16 + 8 = 40 bytes.
        le32(form, static_cast<uint32_t>(16 * (levels - 2 - i) + 8));
    }
    // The innermost array is empty, so it is a head alone and ends the nesting.
    le32(form, 0x48410001);
    le32(form, 0);
    return form;
}

TEST(BIArray, NestingDepthIsBounded) {
    // The outermost array counts as a level, so a form with exactly bi_max_nesting arrays is still
    // accepted.
    Bytes atLimit = nested_arrays(bi_max_nesting);
    Bytes beyond = nested_arrays(bi_max_nesting + 1);
    Bytes hostile = nested_arrays(100000);  // would exhaust the stack without the bound
    Ref<bi_array> a;
    ASSERT_TRUE(bi_create_array(&a.p));
    EXPECT_TRUE(a->deserialize(atLimit.data(), static_cast<unsigned>(atLimit.size())));
    EXPECT_EQ(serialized(a.p), atLimit);
    EXPECT_FALSE(a->deserialize(beyond.data(), static_cast<unsigned>(beyond.size())));
    EXPECT_FALSE(a->deserialize(hostile.data(), static_cast<unsigned>(hostile.size())));

    // Writing is bounded the same way: one more level cannot be serialized.
    Ref<bi_array> top;
    ASSERT_TRUE(bi_create_array(&top.p));
    ASSERT_TRUE(top->deserialize(atLimit.data(), static_cast<unsigned>(atLimit.size())));
    Ref<bi_array> wrapper;
    ASSERT_TRUE(bi_create_array(&wrapper.p));
    // Inserting succeeds although the result is one level too deep; the limit shows only when the
    // wrapper is written.
    ASSERT_TRUE(wrapper->insert_array(0, top.p));
    unsigned char* out = nullptr;
    unsigned len = 0;
    EXPECT_FALSE(wrapper->serialize(&out, &len));
}

TEST(BISerialize, MemorySerializerBounds) {
    unsigned char buf[4];
    bi_serialize* w = nullptr;
    ASSERT_TRUE(bi_create_serialize(buf, 4, &w));
    EXPECT_TRUE(w->write("abc", 3));
    // Three of the four bytes are used, so two more do not fit. The write is refused as a whole:
    // no single byte is squeezed in and the position stays at 3.
    EXPECT_FALSE(w->write("de", 2));
    EXPECT_EQ(w->getpos(), 3u);
    w->Release();
    bi_serialize* r = nullptr;
    // Covers only the three bytes written above, not the whole buffer.
    ASSERT_TRUE(bi_create_serialize_reader(buf, 3, &r));
    unsigned char got[4];
    // A read that is too long consumes nothing, which is why the three-byte read after it can
    // still start at 0.
    EXPECT_FALSE(r->read(got, 4));
    EXPECT_EQ(r->getpos(), 0u);
    EXPECT_TRUE(r->read(got, 3));
    // Position 4 lies beyond the end of the three-byte input.
    EXPECT_FALSE(r->setpos(4));
    r->Release();
}

}  // namespace
