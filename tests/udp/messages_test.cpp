// Bodies of the file-transfer messages: documented layouts, round trips, bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/udpft_messages.h"

namespace {

// Turns file-transfer message bodies into bytes and back, with no socket or channel involved. The
// round-trip tests let an encoder fill a vz::stream, compare its size or bytes with a layout
// worked out by hand, and pass the same bytes to the matching decoder. Malformed bodies are built
// directly as byte vectors. The last test leaves the bodies and checks the packet flags and send
// parameters tied to each message kind. Integers in the heads are big-endian, while description
// text is UTF-16 with the low byte first.
std::vector<unsigned char> Bytes(const vz::stream& s) {
    return std::vector<unsigned char>(s.data(), s.data() + s.size());
}

vz::strutf16 U16(const char* utf8) { return vz::strutf16(utf8); }

// The std::string copies the characters before the temporary vz::strutf8 is destroyed at the end
// of the statement.
std::string Utf8(const vz::strutf16& s) { return vz::strutf8(s).c_str(); }

TEST(UdpFtMessages, GetRequestLayout) {
    vz::stream body;
    ASSERT_TRUE(VZUdpTransferEncodeFileGet(0, "hello", 5, body));
    // An 8-byte range, a 4-byte data length and then the data: 12 + 5 = 17 bytes.
    const std::vector<unsigned char> expected = {0, 0, 0, 0,   0,   0,   0,   0,  0,
                                                 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(Bytes(body), expected);

    tagVZUdpFtGetRequest get;
    ASSERT_TRUE(VZUdpTransferDecodeFileGet(body.data(), body.size(), &get));
    EXPECT_EQ(get.range, 0u);
    EXPECT_EQ(std::string(get.data.tos8(), get.data.size()), "hello");

    // The stream still holds the 17 bytes of the get request, so a size of 12 also shows that an
    // encoder replaces old content instead of appending to it.
    ASSERT_TRUE(VZUdpTransferEncodeFilePost(0x0102030405060708ull, nullptr, 0, body));
    EXPECT_EQ(body.size(), 12u);  // empty request data is accepted
    tagVZUdpFtPostRequest post;
    ASSERT_TRUE(VZUdpTransferDecodeFilePost(body.data(), body.size(), &post));
    EXPECT_EQ(post.fileSize, 0x0102030405060708ull);
    EXPECT_TRUE(post.data.empty());
}

TEST(UdpFtMessages, AnswersRoundTripIncludingEmptyDescription) {
    vz::stream body;
    ASSERT_TRUE(VZUdpTransferEncodeFilePostAck(4096, 0, vz::strutf16(), body));
    // An empty description still has its length field: 8 bytes of range, 4 of code and 4 of
    // length.
    EXPECT_EQ(body.size(), 16u);
    tagVZUdpFtPostAck post;
    ASSERT_TRUE(VZUdpTransferDecodeFilePostAck(body.data(), body.size(), &post));
    EXPECT_EQ(post.range, 4096u);
    EXPECT_EQ(post.code, 0u);
    EXPECT_EQ(post.desc.size(), 0u);

    ASSERT_TRUE(VZUdpTransferEncodeFileGetAck(1ull << 40, 8, U16("refusé"), body));
    // Six characters make six UTF-16 units, 12 bytes; the accented letter takes one unit here
    // although it takes two bytes in UTF-8.
    ASSERT_EQ(body.size(), 16u + 12u);
    EXPECT_EQ(body[16], 'r');  // UTF-16 units, low byte first
    EXPECT_EQ(body[17], 0);
    tagVZUdpFtGetAck get;
    ASSERT_TRUE(VZUdpTransferDecodeFileGetAck(body.data(), body.size(), &get));
    EXPECT_EQ(get.fileSize, 1ull << 40);
    EXPECT_EQ(get.code, 8u);
    EXPECT_EQ(Utf8(get.desc), "refusé");
}

TEST(UdpFtMessages, BlockAndOverRoundTrip) {
    vz::stream body;
    // The file size needs more than 32 bits and the block number has its top bit set, so a
    // narrowed or signed field would not survive the round trip.
    ASSERT_TRUE(VZUdpTransferEncodeFileData(1400, 1ull << 33, 0xFFFFFFF0u, 1, "xyz", 3, body));
    // The head is 4 + 8 + 4 + 1 + 4 = 21 bytes, followed by 3 bytes of data.
    ASSERT_EQ(body.size(), 24u);
    tagVZUdpFtBlock block;
    ASSERT_TRUE(VZUdpTransferDecodeFileData(body.data(), body.size(), &block));
    EXPECT_EQ(block.blockSize, 1400u);
    EXPECT_EQ(block.fileSize, 1ull << 33);
    EXPECT_EQ(block.blockSeq, 0xFFFFFFF0u);
    EXPECT_EQ(block.isBlockTry, 1);
    ASSERT_EQ(block.dataLen, 3u);
    // The block points into the body instead of holding a copy, so the body must outlive it and
    // stay unchanged. The next encode into this stream comes after the last use of block.
    EXPECT_EQ(block.data, body.data() + 21);

    // The in-place head matches the whole-body encoder.
    unsigned char head[21];
    // Takes only the data length, 3, and no data pointer, so a caller can put the head in front of
    // data already in its buffer.
    VZUdpTransferEncodeFileDataHead(head, 1400, 1ull << 33, 0xFFFFFFF0u, 1, 3);
    EXPECT_EQ(std::vector<unsigned char>(head, head + 21),
              std::vector<unsigned char>(body.data(), body.data() + 21));

    ASSERT_TRUE(VZUdpTransferEncodeFileOver(7, U16("user cancel"), body));
    // Eleven characters of two bytes each follow the 4-byte code and the 4-byte length.
    EXPECT_EQ(body.size(), 8u + 22u);
    tagVZUdpFtOver over;
    ASSERT_TRUE(VZUdpTransferDecodeFileOver(body.data(), body.size(), &over));
    EXPECT_EQ(over.code, 7u);
    EXPECT_EQ(Utf8(over.desc), "user cancel");
}

// Block k is bit k % 8 of bitmap byte k / 8 - fromSeq / 8. The bitmap starts on a byte boundary,
// so with fromSeq 18 it begins at block 16 and also carries blocks 16 and 17.
TEST(UdpFtMessages, DataAckBitmapIsLsbFirstFromFromSeq) {
    bool_array got(64);
    for (unsigned k : {16u, 17u, 20u, 23u, 24u, 30u}) got.set(k);
    vz::stream body;
    ASSERT_TRUE(VZUdpTransferEncodeFileDataAck(30, 18, 30, got, body));
    // from 18, to 30: bytes for blocks 16..23 and 24..31.
    ASSERT_EQ(body.size(), 22u);
    // On the wire toSeq (offset 8) comes before fromSeq (offset 12), the reverse of the encoder's
    // argument order. The bitmap length at offset 16 is 30/8 - 18/8 + 1 = 2.
    const std::vector<unsigned char> head = {0, 0,  0, 0, 0, 0,  0, 30, 0, 0,
                                             0, 30, 0, 0, 0, 18, 0, 0,  0, 2};
    EXPECT_EQ(std::vector<unsigned char>(body.data(), body.data() + 20), head);
    EXPECT_EQ(body[20], 0x93);  // bits 0, 1, 4, 7
    EXPECT_EQ(body[21], 0x41);  // bits 0, 6

    tagVZUdpFtDataAck ack;
    ASSERT_TRUE(VZUdpTransferDecodeFileDataAck(body.data(), body.size(), &ack));
    EXPECT_EQ(ack.ackSeq, 30u);
    EXPECT_EQ(ack.fromSeq, 18u);
    EXPECT_EQ(ack.toSeq, 30u);
    EXPECT_TRUE(VZUdpTransferDataAckHasBlock(ack, 3));  // below fromSeq: held
    EXPECT_TRUE(VZUdpTransferDataAckHasBlock(ack, 20));
    // Block 21 falls in byte 21/8 - 18/8 = 0 as bit 5, which is clear in 0x93.
    EXPECT_FALSE(VZUdpTransferDataAckHasBlock(ack, 21));
    EXPECT_TRUE(VZUdpTransferDataAckHasBlock(ack, 30));
    EXPECT_FALSE(VZUdpTransferDataAckHasBlock(ack, 31));  // above toSeq
}

TEST(UdpFtMessages, DataAckSpanRules) {
    bool_array got(4096);
    vz::stream body;
    // From 16 to 30: a 2-byte bitmap.
    ASSERT_TRUE(VZUdpTransferEncodeFileDataAck(1, 16, 30, got, body));
    EXPECT_EQ(body.size(), 22u);
    // toSeq 2000 from 10 is cut to 810: 810/8 - 10/8 + 1 = 101 bytes.
    ASSERT_TRUE(VZUdpTransferEncodeFileDataAck(1, 10, 2000, got, body));
    tagVZUdpFtDataAck ack;
    ASSERT_TRUE(VZUdpTransferDecodeFileDataAck(body.data(), body.size(), &ack));
    // The cut allows 800 blocks past fromSeq, and the body carries the cut value. Blocks from 811
    // up therefore read as not held, whatever the receiver has.
    EXPECT_EQ(ack.toSeq, 810u);
    EXPECT_EQ(ack.bitmapLen, 101u);
    // Everything up to toSeq held: no bitmap.
    ASSERT_TRUE(VZUdpTransferEncodeFileDataAck(5, 6, 5, got, body));
    // fromSeq = toSeq + 1 is the form for "all held": the head goes out alone with a bitmap length
    // of 0.
    EXPECT_EQ(body.size(), 20u);
    ASSERT_TRUE(VZUdpTransferDecodeFileDataAck(body.data(), body.size(), &ack));
    EXPECT_TRUE(VZUdpTransferDataAckHasBlock(ack, 5));
    EXPECT_FALSE(VZUdpTransferDataAckHasBlock(ack, 6));
    // Nothing to send.
    EXPECT_FALSE(VZUdpTransferEncodeFileDataAck(1, 9, 7, got, body));
    // Equal ends are refused as well, although fromSeq = toSeq + 1 is encoded.
    EXPECT_FALSE(VZUdpTransferEncodeFileDataAck(1, 7, 7, got, body));
    // Near the top of the number range nothing wraps.
    ASSERT_TRUE(VZUdpTransferEncodeFileDataAck(1, 0xFFFFFFF0u, 0xFFFFFFFFu, got, body));
    ASSERT_TRUE(VZUdpTransferDecodeFileDataAck(body.data(), body.size(), &ack));
    // 0xFFFFFFFF/8 - 0xFFFFFFF0/8 + 1 = 2. Adding 800 to this fromSeq in 32 bits would wrap to a
    // small number and spoil the cut.
    EXPECT_EQ(ack.bitmapLen, 2u);
}

// Writes a 32-bit big-endian value into a body.
void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    // Storing into an unsigned char keeps the low 8 bits, so no mask is needed. The vector must
    // already hold at + 4 bytes, because operator[] neither checks nor grows it.
    b[at] = v >> 24;
    b[at + 1] = v >> 16;
    b[at + 2] = v >> 8;
    b[at + 3] = v;
}

TEST(UdpFtMessages, DecodersRejectShortBodiesAndOverlongDeclaredLengths) {
    using Decoder = bool (*)(const std::vector<unsigned char>&);
    // These lambdas capture nothing, so they convert to plain function pointers and one table can
    // drive decoders with different result types.
    const Decoder get = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtGetRequest r;
        return VZUdpTransferDecodeFileGet(b.data(), b.size(), &r);
    };
    const Decoder post = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtPostRequest r;
        return VZUdpTransferDecodeFilePost(b.data(), b.size(), &r);
    };
    const Decoder getAck = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtGetAck r;
        return VZUdpTransferDecodeFileGetAck(b.data(), b.size(), &r);
    };
    const Decoder postAck = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtPostAck r;
        return VZUdpTransferDecodeFilePostAck(b.data(), b.size(), &r);
    };
    const Decoder data = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtBlock r;
        return VZUdpTransferDecodeFileData(b.data(), b.size(), &r);
    };
    const Decoder dataAck = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtDataAck r;
        return VZUdpTransferDecodeFileDataAck(b.data(), b.size(), &r);
    };
    const Decoder over = [](const std::vector<unsigned char>& b) {
        tagVZUdpFtOver r;
        return VZUdpTransferDecodeFileOver(b.data(), b.size(), &r);
    };
    // In each row the declared length is the last four bytes of the head, so lenField is head - 4.
    // The data acknowledgement is left to its own table because its length must also agree with
    // its block range.
    struct Case {
        const char* name;
        Decoder decode;
        size_t head;      // head size
        size_t lenField;  // offset of the declared length
    } cases[] = {
        {"get request", get, 12, 8},    {"post request", post, 12, 8},
        {"get answer", getAck, 16, 12}, {"post answer", postAck, 16, 12},
        {"data block", data, 21, 17},   {"file over", over, 8, 4},
    };
    for (const Case& c : cases) {
        // Six payload bytes are an even count, so the rows with a UTF-16 description hold three
        // whole units.
        std::vector<unsigned char> b(c.head + 6, 0);
        Put32(b, c.lenField, 6);
        EXPECT_TRUE(c.decode(b)) << c.name << ": declared = present";
        b.push_back(0);
        EXPECT_TRUE(c.decode(b)) << c.name << ": trailing byte ignored";
        b.resize(c.head + 5);
        EXPECT_FALSE(c.decode(b)) << c.name << ": declared one above present";
        // A 32-bit sum of head and length would wrap: 12 + 0xFFFFFFFF gives 11, which would look
        // as if it fitted.
        Put32(b, c.lenField, 0xFFFFFFFFu);
        EXPECT_FALSE(c.decode(b)) << c.name << ": declared near 2^32";
        std::vector<unsigned char> bare(c.head, 0);
        EXPECT_TRUE(c.decode(bare)) << c.name << ": empty payload";
        bare.pop_back();
        EXPECT_FALSE(c.decode(bare)) << c.name << ": one byte short of the head";
    }

    // The acknowledgement also checks its bitmap against fromSeq/toSeq.
    struct AckCase {
        const char* name;
        uint32_t toSeq, fromSeq, n;
        // Bytes really placed after the head; n is only the length the head declares, so the two
        // can disagree.
        size_t bitmapPresent;
        bool ok;
    } acks[] = {
        {"no bitmap when all held", 5, 6, 0, 0, true},
        {"matching bitmap", 30, 16, 2, 2, true},
        {"bitmap shorter than span", 30, 16, 1, 1, false},
        {"bitmap longer than span", 30, 16, 3, 3, false},
        {"bitmap beyond the body", 30, 16, 2, 1, false},
        {"fromSeq above toSeq + 1", 5, 7, 0, 0, false},
        {"span above 101 bytes", 1000, 0, 126, 126, false},
        {"too short", 0, 0, 0, 0, true},
    };
    // The length must equal toSeq/8 - fromSeq/8 + 1, which is 2 for 16 to 30. For 0 to 1000 it is
    // 126 and n agrees, so only the 101-byte limit refuses that row.
    for (const AckCase& a : acks) {
        std::vector<unsigned char> b(20 + a.bitmapPresent, 0);
        Put32(b, 8, a.toSeq);
        Put32(b, 12, a.fromSeq);
        Put32(b, 16, a.n);
        // This row is found by its name and its ok value is not read. Cutting to 19 bytes leaves
        // one less than the head needs.
        if (std::string(a.name) == "too short") {
            b.resize(19);
            EXPECT_FALSE(dataAck(b)) << a.name;
            continue;
        }
        EXPECT_EQ(dataAck(b), a.ok) << a.name;
    }
}

TEST(UdpFtMessages, OddDescriptionLengthDropsTheLastByte) {
    // Code 3, length 3, then one whole UTF-16 unit and half of another. The body is accepted and
    // the half unit is dropped.
    std::vector<unsigned char> b = {0, 0, 0, 3, 0, 0, 0, 3, 'o', 0, 'k'};
    tagVZUdpFtOver over;
    ASSERT_TRUE(VZUdpTransferDecodeFileOver(b.data(), b.size(), &over));
    EXPECT_EQ(over.code, 3u);
    EXPECT_EQ(Utf8(over.desc), "o");
}

TEST(UdpFtMessages, FlagsAndSendParameters) {
    struct Case {
        VZUdpFtMessage msg;
        uint32_t subCmd;
        // Requests, trial blocks and over messages ask for an answer; the answers carry isAck.
        // Data blocks and data acknowledgements set neither flag.
        uint8_t needAck, ack;
        bool viaSend;
        int sendTimes, retryTimes;
        long long interval;
    } cases[] = {
        {VZUDP_FT_MSG_GET_REQUEST, 1, 1, 0, true, 3, 6, 500},
        {VZUDP_FT_MSG_GET_ANSWER, 1, 0, 1, true, 5, 0, 0},
        {VZUDP_FT_MSG_POST_REQUEST, 2, 1, 0, true, 3, 6, 500},
        {VZUDP_FT_MSG_POST_ANSWER, 2, 0, 1, true, 5, 0, 0},
        {VZUDP_FT_MSG_TRIAL_BLOCK, 3, 1, 0, true, 1, 3, 200},
        {VZUDP_FT_MSG_TRIAL_ANSWER, 3, 0, 1, true, 5, 0, 0},
        {VZUDP_FT_MSG_DATA_BLOCK, 4, 0, 0, false, 1, 0, 0},
        {VZUDP_FT_MSG_DATA_ACK, 5, 0, 0, false, 1, 0, 0},
        {VZUDP_FT_MSG_OVER_FROM_RECEIVER, 100, 1, 0, true, 5, 0, 0},
        {VZUDP_FT_MSG_OVER_FROM_SENDER, 100, 1, 0, true, 3, 0, 0},
    };
    for (const Case& c : cases) {
        // Session 77 and number 5 differ, so swapped arguments would show.
        CVZUdpChnPacket* pk = VZUdpTransferNewPacket(c.msg, 77, 5);
        EXPECT_EQ(pk->cmd, 100u) << c.msg;
        EXPECT_EQ(pk->subCmd, c.subCmd) << c.msg;
        EXPECT_EQ(pk->sessionId, 77u) << c.msg;
        EXPECT_EQ(pk->seq, 5u) << c.msg;
        EXPECT_EQ(pk->isNeedAck, c.needAck) << c.msg;
        EXPECT_EQ(pk->isAck, c.ack) << c.msg;
        EXPECT_EQ(pk->isNeedChnAutoAck, 0) << c.msg;
        // Gives up the packet, so its fields are checked before this. The checks above are EXPECT,
        // not ASSERT, so a failing one still reaches the release.
        pk->Release();
        const tagVZUdpFtMessageInfo& info = VZUdpTransferMessageInfo(c.msg);
        EXPECT_EQ(info.viaSend, c.viaSend) << c.msg;
        const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(c.msg);
        EXPECT_EQ(retry.sendTimes, c.sendTimes) << c.msg;
        EXPECT_EQ(retry.retryTimes, c.retryTimes) << c.msg;
        EXPECT_EQ(retry.interval, c.interval) << c.msg;
    }
}

}  // namespace
