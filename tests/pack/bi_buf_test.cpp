// Plain value types and the growable byte buffer.
#include "pack/bi_buf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The arrays carry no terminator, so a length goes with them at every use. kAbd is shorter than
// kAbcd but larger at the third byte, which lets CompareOrder separate byte order from length
// order.
const unsigned char kAbc[] = {'a', 'b', 'c'};
const unsigned char kAbcd[] = {'a', 'b', 'c', 'd'};
const unsigned char kAbd[] = {'a', 'b', 'd'};

TEST(BIValue, BufAssignCopiesAndKeepsInvariant) {
    tag_bi_buf a(kAbc, 3);
    ASSERT_EQ(a.len, 3u);
    EXPECT_EQ(std::memcmp(a.data, kAbc, 3), 0);
    EXPECT_EQ(a.data[3], 0);  // spare bytes are zero
    EXPECT_EQ(a.data[4], 0);
    // A null source with a positive length and a valid source with a negative length both give an
    // empty value. Since len is unsigned, a stored -1 would read back as a huge size.
    tag_bi_buf none(nullptr, 5), neg(kAbc, -1);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(neg.len, 0u);
    tag_bi_buf b(a);
    EXPECT_NE(b.data, a.data);
    EXPECT_TRUE(b == a);
    // The source lies inside the block being replaced, so assign must finish reading it before
    // that block is freed or overwritten. Two bytes from offset 1 of "abc" give "bc".
    a.assign(a.data + 1, 2);  // from its own block
    EXPECT_EQ(a.len, 2u);
    EXPECT_EQ(a.data[0], 'b');
    a.empty();
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.len, 0u);
}

TEST(BIValue, TextValuesConvertAndTerminate) {
    tag_bi_str s("hello");
    EXPECT_EQ(s.len, 5u);
    EXPECT_EQ(s.data[5], 0);
    // Empty text is held as a null pointer, not as a pointer to a lone terminator, so users of
    // c_str() must be ready for null.
    s = "";
    EXPECT_EQ(s.c_str(), nullptr);
    // Lengths count units of the target encoding: the three bytes 68 C3 A9 become two UTF-16
    // units, and converting back restores the three bytes.
    tag_bi_stru16 w("h\xC3\xA9");  // UTF-8 "hé"
    ASSERT_EQ(w.len, 2u);
    EXPECT_EQ(w.data[1], u'\u00E9');
    EXPECT_EQ(w.data[2], 0);
    tag_bi_str back(w);
    EXPECT_STREQ(back.c_str(), "h\xC3\xA9");
    // The length 0xFFFFFFFF means "up to the terminator", so the first value stops at the embedded
    // zero with 2 units. An explicit 5 keeps the zero and the "cd" after it.
    tag_bi_stru16 upto(u"ab\0cd", 0xFFFFFFFFu), exact(u"ab\0cd", 5);
    EXPECT_EQ(upto.len, 2u);
    EXPECT_EQ(exact.len, 5u);
    tag_bi_stru16 empty16(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(empty16.data, nullptr);
}

TEST(BIValue, PutGetDetach) {
    tag_bi_buf dst(kAbc, 3), emptySrc;
    EXPECT_TRUE(bi_put_buf(dst, emptySrc));  // empty tag source leaves dst unchanged
    EXPECT_EQ(dst.len, 3u);
    EXPECT_TRUE(bi_put_buf(dst, nullptr, 0));  // empty raw source empties dst
    EXPECT_EQ(dst.len, 0u);

    tag_bi_str s("keep");
    // A refused put must leave the old text in place. Null with a nonzero length is refused, and
    // so is empty text measured up to its terminator.
    EXPECT_FALSE(bi_put_str(s, nullptr, 3));
    EXPECT_FALSE(bi_put_str(s, "", 0xFFFFFFFFu));
    EXPECT_STREQ(s.c_str(), "keep");
    EXPECT_TRUE(bi_put_str(s, "abcdef", 3));
    EXPECT_STREQ(s.c_str(), "abc");

    tag_bi_stru16 w;
    EXPECT_TRUE(bi_put_str(w, "xy", 0xFFFFFFFFu));
    EXPECT_EQ(w.len, 2u);
    EXPECT_FALSE(bi_put_str(w, static_cast<const char16_t*>(u""), 0xFFFFFFFFu));

    tag_bi_buf src(kAbcd, 4);
    unsigned char* heap = nullptr;
    // The raw-pointer form hands out a separate malloc block that the caller must release with
    // free.
    ASSERT_TRUE(bi_get_buf(&heap, src));
    EXPECT_EQ(std::memcmp(heap, kAbcd, 4), 0);
    std::free(heap);
    EXPECT_FALSE(bi_get_buf(static_cast<unsigned char**>(nullptr), src));
    CBIBuffer cb;
    ASSERT_TRUE(bi_get_buf(cb, src));
    EXPECT_EQ(cb.GetSize(), 4u);

    tag_bi_buf taker(kAbc, 3);
    // The address is saved before the detach to prove that the block itself moves to taker,
    // replacing its old content, and is not copied.
    unsigned char* p = src.data;
    EXPECT_TRUE(bi_detach_buf(taker, src));
    EXPECT_EQ(taker.data, p);
    EXPECT_EQ(src.data, nullptr);
    EXPECT_EQ(src.len, 0u);
}

// A shorter value sorts first whatever its content: "b" against "aa" gives -1 because 1 < 2,
// although 'b' is greater than 'a'. Content decides only between equal lengths, as with "abc" and
// "abd".
TEST(BIValue, CompareLengthsDecideFirst) {
    struct Case {
        const char *a, *b;
        int expect;
    } cases[] = {{"b", "aa", -1},   {"aa", "b", 1},    {"abc", "abd", -1},
                 {"abd", "abc", 1}, {"abc", "abc", 0}, {"", "", 0}};
    for (auto& c : cases) {
        tag_bi_str a(c.a), b(c.b);
        EXPECT_EQ(bi_str_cmp(a, b), c.expect) << c.a << " vs " << c.b;
        tag_bi_stru16 wa(c.a), wb(c.b);
        EXPECT_EQ(bi_str_cmp(wa, wb), c.expect) << c.a << " vs " << c.b;
        tag_bi_buf ba(reinterpret_cast<const unsigned char*>(c.a), int(std::strlen(c.a)));
        tag_bi_buf bb(reinterpret_cast<const unsigned char*>(c.b), int(std::strlen(c.b)));
        EXPECT_EQ(bi_buf_cmp(ba, bb), c.expect) << c.a << " vs " << c.b;
    }
}

TEST(BIBuffer, AllocBaseGrowthAndShrink) {
    CBIBuffer b;
    EXPECT_EQ(b.GetAllocBase(), 1u);
    EXPECT_FALSE(b.SetAllocBase(0));
    ASSERT_TRUE(b.SetAllocBase(64));
    // Capacity is rounded up to a multiple of the allocation base: 65 bytes with base 64 need two
    // units, hence 128.
    ASSERT_NE(b.Resize(65), nullptr);
    EXPECT_EQ(b.GetCapacity(), 128u);
    unsigned char* block = b.GetNativeBuf();
    ASSERT_NE(b.Resize(10), nullptr);
    EXPECT_EQ(b.GetNativeBuf(), block);
    EXPECT_EQ(b.GetSize(), 10u);
    EXPECT_EQ(b.GetCapacity(), 128u);
    // 128 still fits the capacity kept by the earlier shrink to 10, so the block must not move.
    ASSERT_NE(b.Resize(128), nullptr);
    EXPECT_EQ(b.GetNativeBuf(), block);
    // Null is also the normal result of resizing to zero, so the return value alone does not
    // signal failure here. The allocation base survives the release.
    EXPECT_EQ(b.Resize(0), nullptr);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetAllocBase(), 64u);
}

TEST(BIBuffer, HugeSizesAreRefusedWithoutWrapping) {
    CBIBuffer b;
    ASSERT_TRUE(b.SetAllocBase(4096));
    // Rounding 0xFFFFFFFF up to 4096 wraps in 32 bits; it must fail, not make a tiny block.
    EXPECT_EQ(b.Resize(0xFFFFFFFFu), nullptr);
    EXPECT_TRUE(b.IsEmpty());
    ASSERT_TRUE(b.CopyFrom(kAbc, 3));
    // The sum 3 + 0xFFFFFFF0 = 0xFFFFFFF3 still fits in 32 bits, but rounding it up to 4096 would
    // wrap to 0. The refusal must also come before the source is read, as kAbc holds only 3 bytes.
    EXPECT_EQ(b.Append(kAbc, 0xFFFFFFF0u), nullptr);
    EXPECT_EQ(b.GetSize(), 3u);
}

TEST(BIBuffer, CopyAppendAttachDetach) {
    CBIBuffer b;
    ASSERT_TRUE(b.CopyFrom(kAbc, 3));
    EXPECT_FALSE(b.CopyFrom(b.GetNativeBuf(), 3));  // own data
    EXPECT_EQ(b.GetSize(), 3u);
    ASSERT_NE(b.Append(b.GetNativeBuf(), 3), nullptr);  // from itself while growing
    EXPECT_EQ(b.Compare(reinterpret_cast<const unsigned char*>("abcabc"), 6), 0);
    EXPECT_EQ(b.Append(nullptr, 3), nullptr);
    EXPECT_EQ(b.GetSize(), 6u);

    // Detach passes ownership to the caller, and the later Attach gives it back, which is why raw
    // is never freed here. The attached length becomes the capacity without rounding.
    unsigned char* raw = b.Detach();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE(b.Attach(nullptr, 0));
    ASSERT_TRUE(b.Attach(raw, 6));
    EXPECT_EQ(b.GetCapacity(), 6u);
    EXPECT_FALSE(b.Attach(b.GetNativeBuf(), 6));

    unsigned char v = 0;
    EXPECT_TRUE(b.GetAt(5, &v));
    EXPECT_EQ(v, 'c');
    EXPECT_FALSE(b.GetAt(6, &v));
    EXPECT_FALSE(b.SetAt(6, 'x'));
    EXPECT_TRUE(b.SetAt(0, 'X'));

    CBIBuffer c(b), d;
    EXPECT_NE(c.GetNativeBuf(), b.GetNativeBuf());
    d.Swap(c);
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(d.GetSize(), 6u);
    tag_bi_buf t = d;
    EXPECT_EQ(t.len, 6u);
    CBIBuffer e;
    e = t;
    EXPECT_EQ(e.Compare(t.data, t.len), 0);
    EXPECT_TRUE(e.Empty());
    EXPECT_TRUE(e.IsEmpty());
}

// Unlike bi_buf_cmp, Compare looks at the bytes first and uses length only to break a tie: "abd"
// against "abcd" gives 1 although it is shorter, while "abc" against "abcd" gives -1 as its
// prefix.
TEST(BIBuffer, CompareOrder) {
    CBIBuffer b;
    b.CopyFrom(kAbc, 3);
    EXPECT_EQ(b.Compare(kAbcd, 4), -1);
    EXPECT_EQ(b.Compare(nullptr, 0), -1);
    b.CopyFrom(kAbd, 3);
    EXPECT_EQ(b.Compare(kAbcd, 4), 1);
    b.CopyFrom(kAbcd, 4);
    EXPECT_EQ(b.Compare(kAbc, 3), 1);
    EXPECT_EQ(b.Compare(kAbcd, 4), 0);
}

}  // namespace
