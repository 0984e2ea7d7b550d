// Field packer: byte-exact writes in both orders, mode rules, growth, TLV, and every reader fed
// truncated input at every length.
#include "pack/bipack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/strutf8.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes a copy through a const packer, so the output stays in place and can be inspected again. An
// empty output skips the copy, because data() of an empty vector may be null; len then stays 0.
Bytes out_of(const CBIPack& p) {
    Bytes b(p.GetBufferOutLen());
    unsigned len = 0;
    if (!b.empty()) p.CopyBufferOut(b.data(), len);
    b.resize(len);
    return b;
}

CBIBuffer buf_of(const Bytes& b) {
    CBIBuffer buf;
    buf.CopyFrom(b.data(), static_cast<unsigned>(b.size()));
    return buf;
}

// Values count up from first and wrap after 255, so a sequence longer than 256 bytes repeats;
// seq(300) has 0 at index 255.
Bytes seq(size_t n, unsigned char first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// An order flag of 1 writes the high byte first, 0 the low byte first. Length prefixes count
// bytes, not characters: the two UTF-16 units of "hi" give 4, and the units themselves stay low
// byte first even under a high-byte-first prefix. TLV tags and lengths take no flag and are
// written high byte first; with BIPackLenNone the value is dropped and just the tag is written.
TEST(BIPack, WritersProduceExactBytesInBothOrders) {
    CBIBuffer three = buf_of({0xA1, 0xA2, 0xA3});
    tag_bi_stru16 hi(u"hi");
    struct Case {
        const char* name;
        std::function<bool(CBIPack&)> write;
        Bytes expect;
    } cases[] = {
        {"u8", [](CBIPack& p) { return p.Adduint8(7); }, {0x07}},
        {"u16 net", [](CBIPack& p) { return p.Adduint16(0x1234, 1); }, {0x12, 0x34}},
        {"u16 host", [](CBIPack& p) { return p.Adduint16(0x1234, 0); }, {0x34, 0x12}},
        {"u32 net", [](CBIPack& p) { return p.Adduint32(0x01020304, 1); }, {1, 2, 3, 4}},
        {"u32 host", [](CBIPack& p) { return p.Adduint32(0x01020304, 0); }, {4, 3, 2, 1}},
        {"u64 net",
         [](CBIPack& p) { return p.Adduint64(0x0102030405060708ull, 1); },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"u64 host",
         [](CBIPack& p) { return p.Adduint64(0x0102030405060708ull, 0); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"buf", [&](CBIPack& p) { return p.AddBuf(three); }, {0xA1, 0xA2, 0xA3}},
        {"buf empty", [](CBIPack& p) { return p.AddBuf(nullptr, 0); }, {}},
        {"buf len byte", [&](CBIPack& p) { return p.AddBufLenByte(three); }, {3, 0xA1, 0xA2, 0xA3}},
        {"buf len word net",
         [&](CBIPack& p) { return p.AddBufLenWord(three, 1); },
         {0, 3, 0xA1, 0xA2, 0xA3}},
        {"buf len word host",
         [&](CBIPack& p) { return p.AddBufLenWord(three, 0); },
         {3, 0, 0xA1, 0xA2, 0xA3}},
        {"buf len dword net",
         [&](CBIPack& p) { return p.AddBufLenDWord(three, 1); },
         {0, 0, 0, 3, 0xA1, 0xA2, 0xA3}},
        {"str", [](CBIPack& p) { return p.AddStr("ab"); }, {'a', 'b'}},
        {"str empty", [](CBIPack& p) { return p.AddStr(""); }, {}},
        {"str end char", [](CBIPack& p) { return p.AddStrEndChar("ab", 0); }, {'a', 'b', 0}},
        {"str len byte", [](CBIPack& p) { return p.AddStrLenByte("ab"); }, {2, 'a', 'b'}},
        {"str len word net", [](CBIPack& p) { return p.AddStrLenWord("ab", 1); }, {0, 2, 'a', 'b'}},
        {"str len dword host",
         [](CBIPack& p) { return p.AddStrLenDWord("ab", 0); },
         {2, 0, 0, 0, 'a', 'b'}},
        {"utf16 len word",
         [&](CBIPack& p) { return p.AddStrLenWord(hi, 1); },
         {0, 4, 'h', 0, 'i', 0}},
        {"tlv8 byte",
         [&](CBIPack& p) { return p.AddTLV((unsigned char)9, three, vz::BIPackLenByte); },
         {9, 3, 0xA1, 0xA2, 0xA3}},
        {"tlv16 word",
         [&](CBIPack& p) { return p.AddTLV((unsigned short)0x0102, three, vz::BIPackLenWord); },
         {1, 2, 0, 3, 0xA1, 0xA2, 0xA3}},
        {"tlv32 dword",
         [&](CBIPack& p) { return p.AddTLV(0x01020304u, three, vz::BIPackLenDWord); },
         {1, 2, 3, 4, 0, 0, 0, 3, 0xA1, 0xA2, 0xA3}},
        {"tlv tag only",
         [&](CBIPack& p) { return p.AddTLV((unsigned short)0x0102, three, vz::BIPackLenNone); },
         {1, 2}},
    };
    for (auto& c : cases) {
        // A new packer for each row keeps the expected bytes free of output from earlier rows.
        CBIPack p;
        ASSERT_TRUE(c.write(p)) << c.name;
        EXPECT_EQ(out_of(p), c.expect) << c.name;
    }
}

TEST(BIPack, OverlongValuesForShortPrefixesAreRefusedWithoutWriting) {
    CBIBuffer b256 = buf_of(Bytes(256, 'x')), b255 = buf_of(Bytes(255, 'x'));
    CBIBuffer b65536 = buf_of(Bytes(65536, 'x')), b65535 = buf_of(Bytes(65535, 'x'));
    std::string s256(256, 'x');
    CBIPack p;
    // One byte already in the output makes a half-written field visible: if a refused call left
    // its tag or prefix behind, the length checked below would no longer be 1.
    ASSERT_TRUE(p.Adduint8(0xEE));
    EXPECT_FALSE(p.AddBufLenByte(b256));
    EXPECT_FALSE(p.AddStrLenByte(s256.c_str()));
    EXPECT_FALSE(p.AddBufLenWord(b65536, 1));
    EXPECT_FALSE(p.AddTLV((unsigned char)1, b256, vz::BIPackLenByte));
    EXPECT_FALSE(p.AddTLV((unsigned char)1, b65536, vz::BIPackLenWord));
    EXPECT_EQ(p.GetBufferOutLen(), 1u);
    EXPECT_TRUE(p.AddBufLenByte(b255));
    EXPECT_TRUE(p.AddBufLenWord(b65535, 1));
    // The first byte, then 1 + 255 for the byte-prefixed buffer and 2 + 65535 for the
    // word-prefixed one. These are the largest sizes the two prefixes can express, so the limits
    // themselves are accepted.
    EXPECT_EQ(p.GetBufferOutLen(), 1u + 256 + 65537);
}

// The first write or SetBufferIn fixes the direction, and calls for the other direction are
// refused or ignored until Reset().
TEST(BIPack, ModeRulesAndReset) {
    CBIPack p;
    EXPECT_EQ(p.GetRunMode(), CBIPack::RunModeNone);
    EXPECT_EQ(p.GetBufferOutLen(), 0u);
    CBIBuffer out;
    EXPECT_FALSE(p.GetBufferOut(out));
    ASSERT_TRUE(p.Adduint8(7));
    // With no growth step set, the first single-byte write already reserves 512 bytes.
    EXPECT_EQ(p.GetBufferOutCapacity(), 512u);
    EXPECT_EQ(p.GetBufferOutLen(), 1u);
    unsigned char v = 0;
    EXPECT_FALSE(p.Getuint8(v));  // reader after a writer
    unsigned char in[2] = {1, 2};
    p.SetBufferIn(in, 2, 1);  // ignored in pack mode
    EXPECT_EQ(p.GetRunMode(), CBIPack::RunModePack);
    // The ignored SetBufferIn left nothing to read, so the count of unread bytes is 0 and not 2.
    EXPECT_EQ(p.GetBufferByteLeft(), 0);

    p.Reset();
    p.SetBufferIn(in, 2, 0);
    EXPECT_EQ(p.GetRunMode(), CBIPack::RunModeUnpack);
    EXPECT_FALSE(p.Adduint8(1));  // writer after SetBufferIn
    EXPECT_EQ(p.GetBufferByteLeft(), 2);
    EXPECT_TRUE(p.Getuint8(v));
    EXPECT_EQ(v, 1);

    p.Reset();
    EXPECT_TRUE(p.Adduint8(1));
}

// GetBufferOut gives the block away, so length and capacity drop to 0 while the mode stays on
// packing, and the next write starts a new block without a Reset().
TEST(BIPack, GetBufferOutHandsOverAndStartsANewBlock) {
    CBIPack p;
    ASSERT_TRUE(p.Adduint16(0xBEEF, 1));
    tag_bi_buf tag;
    ASSERT_TRUE(p.GetBufferOut(tag));
    ASSERT_EQ(tag.len, 2u);
    EXPECT_EQ(tag.data[0], 0xBE);
    EXPECT_EQ(p.GetBufferOutLen(), 0u);
    EXPECT_EQ(p.GetBufferOutCapacity(), 0u);
    EXPECT_EQ(p.GetRunMode(), CBIPack::RunModePack);
    ASSERT_TRUE(p.Adduint8(5));
    // The tag still holds the two bytes from the first call. The refusal must not lose the pending
    // byte, which the CBIBuffer call below then receives.
    EXPECT_FALSE(p.GetBufferOut(tag));  // the tag must be empty on entry
    CBIBuffer buf;
    ASSERT_TRUE(p.GetBufferOut(buf));
    EXPECT_EQ(buf.GetSize(), 1u);
    EXPECT_EQ(buf.GetNativeBuf()[0], 5);
}

TEST(BIPack, OutputGrowthRule) {
    CBIPack p;
    p.SetGrowLen(100);
    // The vector is a temporary that is destroyed at the end of this statement, so AddBuf may read
    // from it but must not keep its pointer.
    ASSERT_TRUE(p.AddBuf(Bytes(250, 1).data(), 250));
    EXPECT_EQ(p.GetBufferOutCapacity(), 300u);  // extra 250 -> 250 + 100 - 50
    // 250 + 60 = 310 exceeds the capacity by just 10, less than the growth step of 100, so the
    // capacity doubles instead of growing by one step.
    ASSERT_TRUE(p.AddBuf(Bytes(60, 1).data(), 60));
    EXPECT_EQ(p.GetBufferOutCapacity(), 600u);  // small shortfall: doubled
    // 310 + 290 = 600 fills the block to the last byte and must not trigger growth; the single
    // byte that follows does.
    ASSERT_TRUE(p.AddBuf(Bytes(290, 1).data(), 290));
    EXPECT_EQ(p.GetBufferOutCapacity(), 600u);  // exactly full
    ASSERT_TRUE(p.Adduint8(1));
    EXPECT_EQ(p.GetBufferOutCapacity(), 1200u);
    Bytes o = out_of(p);
    EXPECT_EQ(o.size(), 601u);

    CBIPack q;
    q.SetGrowLen(0xFFFFFFFFu);  // a growth step that would pass 2^31 fails cleanly
    EXPECT_FALSE(q.Adduint8(1));
    EXPECT_EQ(q.GetBufferOutLen(), 0u);
}

// The second argument is a byte offset into output already written. Two bytes at offset 3 of 4
// would reach past the end, so 2 is the last valid offset. The call overwrites in place and never
// lengthens the output.
TEST(BIPack, Setuint16StaysInsideTheOutput) {
    CBIPack p;
    ASSERT_TRUE(p.Adduint32(0, 1));
    EXPECT_FALSE(p.Setuint16(0xAABB, 3, 1));
    EXPECT_TRUE(p.Setuint16(0xAABB, 2, 1));
    EXPECT_EQ(p.GetBufferOutLen(), 4u);
    EXPECT_EQ(out_of(p), (Bytes{0, 0, 0xAA, 0xBB}));
}

TEST(BIPack, ReadsBothOrdersPeekAndMove) {
    Bytes in = {0x12, 0x34, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
    CBIPack p;
    p.SetBufferIn(in.data(), static_cast<unsigned>(in.size()), 0);
    unsigned short w = 0;
    // The last argument says whether to advance. With 0 the position stays, so the next call reads
    // the same two bytes in the other order, giving 0x3412, and then moves on.
    ASSERT_TRUE(p.Getuint16(w, 1, 0));
    EXPECT_EQ(w, 0x1234);
    ASSERT_TRUE(p.Getuint16(w, 0, 1));
    EXPECT_EQ(w, 0x3412);
    unsigned d1 = 0, d2 = 0;
    ASSERT_TRUE(p.Getuint32(d1, 1, 0));
    ASSERT_TRUE(p.Getuint32(d2, 1, 0));
    EXPECT_EQ(d1, 0x01020304u);
    EXPECT_EQ(d1, d2);
    // Both 32-bit reads above were peeks, so these four bytes still have to be skipped before the
    // 64-bit field: 2 + 4 + 8 uses up all 14 bytes.
    ASSERT_TRUE(p.JumpDWord());
    unsigned long long q = 0;
    ASSERT_TRUE(p.Getuint64(q, 1));
    EXPECT_EQ(q, 0x0102030405060708ull);
    EXPECT_EQ(p.GetBufferByteLeft(), 0);
}

// Every reader, fed every prefix of a valid encoding shorter than what it needs, fails and
// leaves the position where it was (single fields) or past whole fields only (multi-field).
TEST(BIPack, EveryReaderFailsCleanlyOnTruncatedInput) {
    // full must be an encoding that the reader consumes exactly. One spare byte would make the
    // longest prefix in the loop below succeed and the test fail for the wrong reason.
    struct Reader {
        const char* name;
        Bytes full;
        std::function<bool(CBIPack&)> read;
    };
    // The readers write into these shared variables through reference captures, and no check looks
    // at them afterwards; just the return value and the position count. In particular ptr may
    // point into input that is gone, so do not dereference it after a read.
    CBIBuffer value;
    tag_bi_str str;
    tag_bi_buf tbuf;
    tag_bi_stru16 u16;
    vz::strutf16 s16;
    unsigned char* ptr = nullptr;
    unsigned plen = 0;
    unsigned char dst[16];
    Reader readers[] = {
        {"u8",
         {1},
         [](CBIPack& p) {
             unsigned char v;
             return p.Getuint8(v) != 0;
         }},
        {"u16",
         {1, 2},
         [](CBIPack& p) {
             unsigned short v;
             return p.Getuint16(v, 1) != 0;
         }},
        {"u32",
         {1, 2, 3, 4},
         [](CBIPack& p) {
             unsigned v;
             return p.Getuint32(v, 1) != 0;
         }},
        {"u64", seq(8),
         [](CBIPack& p) {
             unsigned long long v;
             return p.Getuint64(v, 1) != 0;
         }},
        {"jump4", seq(4), [](CBIPack& p) { return p.JumpDWord() != 0; }},
        {"jumpbuf", seq(5), [](CBIPack& p) { return p.JumpBuf(5) != 0; }},
        {"getbuf", seq(5), [&](CBIPack& p) { return p.GetBuf(dst, 5) != 0; }},
        {"getbuf ptr", seq(5), [&](CBIPack& p) { return p.GetBuf(&ptr, 5) != 0; }},
        {"getstring", seq(5, 'a'), [&](CBIPack& p) { return p.GetString((char*)dst, 5, 1) != 0; }},
        {"getstring16", seq(5, 'a'), [&](CBIPack& p) { return p.GetString(s16, 5, 1) != 0; }},
        {"strword",
         {0, 3, 'a', 'b', 'c'},
         [&](CBIPack& p) { return p.GetStrWordLenHead(str) != 0; }},
        {"bufword", {0, 3, 1, 2, 3}, [&](CBIPack& p) { return p.GetBufWordLenHead(tbuf) != 0; }},
        {"str16word",
         {0, 3, 'a', 'b', 'c'},
         [&](CBIPack& p) { return p.GetStrWordLenHead(u16) != 0; }},
        {"tlv8",
         {9, 2, 1, 2},
         [&](CBIPack& p) {
             unsigned char t;
             return p.GetTLV(t, value, vz::BIPackLenByte, 1) != 0;
         }},
        {"tlv16",
         {1, 2, 0, 2, 1, 2},
         [&](CBIPack& p) {
             unsigned short t;
             return p.GetTLV(t, value, vz::BIPackLenWord, 1) != 0;
         }},
        {"tlv32",
         {1, 2, 3, 4, 0, 0, 0, 2, 1, 2},
         [&](CBIPack& p) {
             unsigned t;
             return p.GetTLV(t, value, vz::BIPackLenDWord, 1) != 0;
         }},
        {"tlv16 ptr",
         {1, 2, 0, 2, 1, 2},
         [&](CBIPack& p) {
             unsigned short t;
             return p.GetTLV(t, &ptr, plen, vz::BIPackLenWord, 1) != 0;
         }},
    };
    for (auto& r : readers) {
        {
            // Run the untruncated encoding first: if it were malformed, the failures expected from
            // its prefixes would prove nothing about truncation.
            CBIPack whole;
            whole.SetBufferIn(r.full.data(), static_cast<unsigned>(r.full.size()), 1);
            EXPECT_TRUE(r.read(whole)) << r.name;
            EXPECT_EQ(whole.GetBufferByteLeft(), 0) << r.name;
        }
        for (size_t n = 0; n < r.full.size(); ++n) {
            CBIPack p;
            // An exactly sized heap copy lets ASan catch any read past the end.
            std::vector<unsigned char> cut(r.full.begin(), r.full.begin() + n);
            // An empty prefix still allocates one byte but is announced as length 0 and skips the
            // copy, since there is nothing to copy.
            auto* heap = new unsigned char[n ? n : 1];
            if (n) std::memcpy(heap, cut.data(), n);
            // The final 1 makes the packer read straight from the heap block. A private copy would
            // hide an overrun from ASan. The block therefore has to live until the last use of p,
            // hence the delete[] at the end of the loop body.
            p.SetBufferIn(heap, static_cast<unsigned>(n), 1);
            EXPECT_FALSE(r.read(p)) << r.name << " at " << n;
            // The exact position is not fixed here, because readers with several fields may
            // already have consumed whole ones. It must merely not lie past the end.
            EXPECT_GE(p.GetBufferByteLeft(), 0) << r.name;
            delete[] heap;
        }
    }
}

// A 4-byte read with 3 bytes left, and negative counts, must all fail with the position unmoved. A
// negative count turned into an unsigned number would look like a huge length.
TEST(BIPack, SingleFieldFailureKeepsPosition) {
    unsigned char in[3] = {1, 2, 3};
    CBIPack p;
    p.SetBufferIn(in, 3, 0);
    unsigned v = 0;
    EXPECT_FALSE(p.Getuint32(v, 1));
    EXPECT_EQ(p.GetBufferByteLeft(), 3);
    EXPECT_FALSE(p.JumpBuf(-1));
    EXPECT_FALSE(p.GetBuf(in, -1));
    EXPECT_EQ(p.GetBufferByteLeft(), 3);
}

TEST(BIPack, HostileLengthsNeitherWrapNorAllocate) {
    // A 4-byte length near 2^32 must be compared against the bytes present, not added to the
    // position (which would wrap) and not allocated for.
    Bytes in = {0x01, 0xFF, 0xFF, 0xFF, 0xFE, 'x'};
    CBIPack p;
    // After the tag and length the position is 5. Adding 0xFFFFFFFE to it in 32 bits gives 3,
    // which is below the input size of 6, so a check written as a sum would accept the length.
    // Comparing it with the single byte left refuses it.
    p.SetBufferIn(in.data(), static_cast<unsigned>(in.size()), 1);
    unsigned char tag = 0;
    CBIBuffer value;
    EXPECT_FALSE(p.GetTLV(tag, value, vz::BIPackLenDWord, 1));
    EXPECT_TRUE(value.IsEmpty());
    // Zero capacity shows that the length was rejected before memory was reserved for it.
    EXPECT_EQ(value.GetCapacity(), 0u);
    // Tag and length were consumed (multi-field rule), the value was not.
    EXPECT_EQ(p.GetBufferByteLeft(), 1);
}

TEST(BIPack, TlvRoundTripEveryWidth) {
    const Bytes payload = seq(300);
    for (int t = 0; t <= 3; ++t) {
        auto type = static_cast<vz::BIPackDataType>(t);
        CBIBuffer v = buf_of(t == 1 ? seq(200) : payload);
        CBIPack w;
        ASSERT_TRUE(w.AddTLV((unsigned char)0x7A, v, type));
        ASSERT_TRUE(w.AddTLV((unsigned short)0x0102, v, type));
        ASSERT_TRUE(w.AddTLV(0xA0B0C0D0u, v, type));
        Bytes wire = out_of(w);

        CBIPack r;
        r.SetBufferIn(wire.data(), static_cast<unsigned>(wire.size()), 1);
        unsigned char t8 = 0;
        unsigned short t16 = 0;
        unsigned t32 = 0;
        CBIBuffer got;
        ASSERT_TRUE(r.GetTLV(t8, got, type, 1));
        EXPECT_EQ(t8, 0x7A);
        EXPECT_EQ(got.GetSize(), t == 0 ? 0u : v.GetSize());
        if (t) {
            EXPECT_EQ(got.Compare(v.GetNativeBuf(), v.GetSize()), 0);
        }
        ASSERT_TRUE(r.GetTLV(t16, got, type, 1));
        EXPECT_EQ(t16, 0x0102);
        unsigned char* ptr = nullptr;
        unsigned len = 0;
        ASSERT_TRUE(r.GetTLV(t32, &ptr, len, type, 1));
        EXPECT_EQ(t32, 0xA0B0C0D0u);
        EXPECT_EQ(len, t == 0 ? 0u : v.GetSize());
        if (t) {
            EXPECT_EQ(std::memcmp(ptr, v.GetNativeBuf(), len), 0);
        }
        EXPECT_EQ(r.GetBufferByteLeft(), 0) << t;
    }
}

// Two bytes of tag, two of length and three of value. The second packer gets the same 7 bytes with
// a last argument of 0, so it reads from its own copy of them.
TEST(BIPack, TlvExampleBytes) {
    CBIBuffer v = buf_of({'a', 'b', 'c'});
    CBIPack w;
    ASSERT_TRUE(w.AddTLV((unsigned short)0x0102, v, vz::BIPackLenWord));
    EXPECT_EQ(out_of(w), (Bytes{1, 2, 0, 3, 'a', 'b', 'c'}));
    Bytes wire = out_of(w);
    CBIPack r;
    r.SetBufferIn(wire.data(), static_cast<unsigned>(wire.size()), 0);
    unsigned short tag = 0;
    CBIBuffer got;
    ASSERT_TRUE(r.GetTLV(tag, got, vz::BIPackLenWord, 1));
    EXPECT_EQ(tag, 0x0102);
    EXPECT_EQ(got.Compare(v.GetNativeBuf(), 3), 0);
}

TEST(BIPack, TlvPeekWithOneByteFieldsConsumesNothing) {
    Bytes wire = {9, 2, 'h', 'i'};
    CBIPack r;
    r.SetBufferIn(wire.data(), 4, 1);
    unsigned char tag = 0;
    CBIBuffer got;
    // The final 0 asks for a peek: tag and value are delivered as usual, but the position goes
    // back to the start of the tag, leaving all 4 bytes unread.
    ASSERT_TRUE(r.GetTLV(tag, got, vz::BIPackLenByte, 0));
    EXPECT_EQ(tag, 9);
    EXPECT_EQ(got.GetSize(), 2u);
    EXPECT_EQ(r.GetBufferByteLeft(), 4);
}

// The last argument of SetBufferIn decides: with 1 the packer works on the caller's memory, with 0
// on its own copy. The readers called here succeed on borrowed input and refuse a copied one.
TEST(BIPack, BorrowedOnlyReadersRefuseACopiedInput) {
    Bytes in = {0, 2, 'o', 'k'};
    for (int borrow = 0; borrow <= 1; ++borrow) {
        CBIPack p;
        p.SetBufferIn(in.data(), 4, static_cast<unsigned char>(borrow));
        unsigned char* ptr = nullptr;
        char text[4];
        vz::strutf16 s16;
        tag_bi_stru16 u16;
        // The trailing 0 in this and the next two calls keeps the position at the start. If one of
        // them advanced, the last reader would take its length from the wrong bytes instead of the
        // leading 0, 2.
        EXPECT_EQ(p.GetBuf(&ptr, 2, 0) != 0, borrow == 1);
        EXPECT_EQ(p.GetString(text, 2, 1, 0) != 0, borrow == 1);
        EXPECT_EQ(p.GetString(s16, 2, 0, 0) != 0, borrow == 1);
        EXPECT_EQ(p.GetStrWordLenHead(u16, 1) != 0, borrow == 1);
        if (borrow) {
            // The length head counts bytes of narrow text, and each ASCII byte widens to one
            // UTF-16 unit, so 2 bytes give 2 units.
            EXPECT_EQ(u16.len, 2u);
            EXPECT_EQ(u16.data[0], u'o');
        }
    }
}

TEST(BIPack, WordLenHeadReaders) {
    // Three records of 2, 5 and 4 bytes: an empty one, "abc", and two raw bytes whose final zero
    // is data and not a terminator.
    Bytes in = {0, 0, 0, 3, 'a', 'b', 'c', 0, 2, 0xFF, 0x00};
    CBIPack p;
    p.SetBufferIn(in.data(), static_cast<unsigned>(in.size()), 0);
    tag_bi_str s("old");
    ASSERT_TRUE(p.GetStrWordLenHead(s));
    // A zero length is a success that empties the destination: the earlier "old" must be gone and
    // data must be null, not merely have its length set to 0.
    EXPECT_EQ(s.len, 0u);
    EXPECT_EQ(s.data, nullptr);
    ASSERT_TRUE(p.GetStrWordLenHead(s, 0));  // peek
    ASSERT_TRUE(p.GetStrWordLenHead(s));
    EXPECT_STREQ(s.c_str(), "abc");
    tag_bi_buf b;
    ASSERT_TRUE(p.GetBufWordLenHead(b));
    EXPECT_EQ(b.len, 2u);
    EXPECT_EQ(b.data[0], 0xFF);
    EXPECT_EQ(p.GetBufferByteLeft(), 0);
}

// The result is the offset of the first match counted from the read position. Without a match it
// is the number of bytes present, so 3 for "abc", which callers must tell apart from a hit. With
// no input at all it is -1.
TEST(BIPack, CheckBufEndChar) {
    struct Case {
        Bytes in;
        int expect;
    } cases[] = {{{'a', 'b', 0, 'c'}, 2}, {{'a', 'b', 'c'}, 3}, {{}, -1}, {{0}, 0}};
    for (auto& c : cases) {
        CBIPack p;
        p.SetBufferIn(c.in.data(), static_cast<unsigned>(c.in.size()), 1);
        EXPECT_EQ(p.CheckBufEndChar(0), c.expect);
    }
    CBIPack fresh;
    EXPECT_EQ(fresh.CheckBufEndChar(0), -1);
}

TEST(BIPack, CopiesDoNotShareOwnedMemory) {
    CBIPack a;
    ASSERT_TRUE(a.Adduint32(0xCAFEBABE, 1));
    CBIPack b(a);
    // Resetting the source right after the copy exposes a shared output block, since b is read
    // next.
    a.Reset();
    EXPECT_EQ(out_of(b), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
    // Appending a packer to itself makes source and destination the same block. The source length
    // has to be fixed before writing, and growth must not leave the source pointer on a freed
    // block; 4 bytes become 8.
    ASSERT_TRUE(b.AddPack(b));
    EXPECT_EQ(b.GetBufferOutLen(), 8u);

    Bytes in = {1, 2};
    CBIPack r;
    r.SetBufferIn(in.data(), 2, 0);
    CBIPack r2;
    r2 = r;
    // r held its own copy of the input, so the assignment must have duplicated it for r2 to remain
    // readable after this reset.
    r.Reset();
    unsigned short w = 0;
    ASSERT_TRUE(r2.Getuint16(w, 1));
    EXPECT_EQ(w, 0x0102);
    unsigned char whole[2];
    unsigned len = 0;
    // Returns the whole input regardless of the read position: both bytes were already consumed by
    // the read above, yet len is 2.
    EXPECT_TRUE(r2.CopyDecodeBufferOut(whole, len));
    EXPECT_EQ(len, 2u);
}

}  // namespace
