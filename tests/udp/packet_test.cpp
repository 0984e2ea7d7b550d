// Wire form of the channel packet: header bytes, decode bounds, header-only encode.
#include <gtest/gtest.h>

#include <vector>

#include "udp/udp_channel.h"
#include "udp/udp_channel_impl.h"
#include "udp/udp_packet.h"

namespace {

// Checks how a channel packet becomes a 36-byte big-endian head plus body, and how it is read
// back, all in memory with no socket. Most tests encode a packet or a bare head, then decode the
// bytes and compare fields. The decoder gets the number of bytes present apart from the length the
// head declares, and returns the body as a pointer into its input. The last test goes through a
// channel object, whose counter numbers a packet that has no number yet.
std::vector<unsigned char> Encode(const CVZUdpChnPacket& pk) {
    vz::stream out;
    EXPECT_TRUE(VZUdpChnEncodePacket(&pk, out));
    return std::vector<unsigned char>(out.data(), out.data() + out.size());
}

TEST(UdpPacket, EncodesTheDocumentedExample) {
    CVZUdpChnPacket pk;
    pk.cmd = 100;
    pk.seq = 7;
    pk.subCmd = 4;
    pk.sessionId = 258;
    pk.isNeedChnAutoAck = 1;
    pk.body.assign("abc", 3);
    // cmd, seq and subCmd take 4 bytes each, sessionId 8 (258 is 0x0102), the flags one byte each
    // from offset 20, extData 8 from offset 24, and the body length 4 at offset 32.
    const std::vector<unsigned char> expected = {
        0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a',  'b',  'c'};
    EXPECT_EQ(Encode(pk), expected);
}

TEST(UdpPacket, RoundTripKeepsEveryField) {
    CVZUdpChnPacket pk;
    pk.cmd = 0x01020304;
    pk.seq = 0xFFFFFFFF;
    pk.subCmd = 0xA0B0C0D0;
    pk.sessionId = 0x1122334455667788ull;
    pk.isNeedAck = 1;
    pk.isAck = 2;  // any non-zero byte is carried as it is
    pk.isNeedChnAutoAck = 0;
    pk.isChnAutoAck = 1;
    pk.extData = 0x8877665544332211ull;
    pk.body.assign("payload", 7);
    const std::vector<unsigned char> bytes = Encode(pk);
    // 36 bytes of head and 7 of body.
    ASSERT_EQ(bytes.size(), 43u);
    EXPECT_EQ(bytes[12], 0x11);  // 64-bit fields most significant byte first
    // extData fills bytes 24 to 31, so this is its least significant byte, while byte 12 is the
    // most significant one of sessionId.
    EXPECT_EQ(bytes[31], 0x11);

    CVZUdpChnPacket out;
    const unsigned char* body = nullptr;
    uint32_t bodyLen = 0;
    ASSERT_TRUE(VZUdpChnDecodePacket(bytes.data(), bytes.size(), &out, &body, &bodyLen));
    EXPECT_EQ(out.cmd, pk.cmd);
    EXPECT_EQ(out.seq, pk.seq);
    EXPECT_EQ(out.subCmd, pk.subCmd);
    EXPECT_EQ(out.sessionId, pk.sessionId);
    EXPECT_EQ(out.isNeedAck, 1);
    EXPECT_EQ(out.isAck, 2);
    EXPECT_EQ(out.isNeedChnAutoAck, 0);
    EXPECT_EQ(out.isChnAutoAck, 1);
    EXPECT_EQ(out.extData, pk.extData);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), bodyLen), "payload");
    // The input bytes must therefore outlive every use of body. The decoded packet's own body
    // stays empty, and a caller who wants to keep the data has to copy it.
    EXPECT_EQ(body, bytes.data() + 36);  // not copied
    EXPECT_TRUE(out.body.empty());
}

TEST(UdpPacket, DecodeBoundsTheBodyByTheBytesPresent) {
    struct Case {
        const char* name;
        uint32_t length;    // bytes handed to the decoder
        uint32_t declared;  // body length in the header
        bool ok;
        uint32_t bodyLen;
    } cases[] = {
        {"35 bytes", 35, 0, false, 0},
        {"bare header", 36, 0, true, 0},
        {"declared above present", 40, 5, false, 0},
        {"declared exactly present", 41, 5, true, 5},
        {"trailing bytes ignored", 50, 5, true, 5},
        {"declared near 2^32 cannot wrap", 40, 0xFFFFFFFFu, false, 0},
        {"declared 2^32 - 36", 40, 0xFFFFFFDCu, false, 0},
    };
    for (const Case& c : cases) {
        // The buffer has room for a full head even in the 35-byte case, because the head is
        // written whole and only the decoder is told the shorter length.
        std::vector<unsigned char> bytes(c.length > 36 ? c.length : 36, 0xEE);
        CVZUdpChnPacket pk;
        pk.cmd = 9;
        // The declared length is passed separately from the packet's body, which lets the head
        // claim more than is there. In 32 bits, 36 + 0xFFFFFFDC wraps to 0 and 36 + 0xFFFFFFFF to
        // 35, both below the 40 bytes present.
        VZUdpChnEncodeHead(&pk, bytes.data(), 36, c.declared);
        CVZUdpChnPacket out;
        const unsigned char* body = nullptr;
        uint32_t bodyLen = 0;
        EXPECT_EQ(VZUdpChnDecodePacket(bytes.data(), c.length, &out, &body, &bodyLen), c.ok)
            << c.name;
        if (c.ok) {
            EXPECT_EQ(bodyLen, c.bodyLen) << c.name;
            EXPECT_EQ(out.cmd, 9u) << c.name;
        }
    }
}

TEST(UdpPacket, NullArgumentsFail) {
    vz::stream out;
    EXPECT_FALSE(VZUdpChnEncodePacket(nullptr, out));
    unsigned char buf[36];
    EXPECT_FALSE(VZUdpChnEncodeHead(nullptr, buf, 36, 0));
    CVZUdpChnPacket pk;
    // Left unset, since the decode must fail and neither output is read afterwards.
    const unsigned char* body;
    uint32_t len;
    EXPECT_FALSE(VZUdpChnDecodePacket(nullptr, 36, &pk, &body, &len));
}

TEST(UdpPacket, ChannelEncodeHeadNumbersOnlyOnSuccess) {
    // Works without Create: it needs no socket.
    CVZUdpChannel chn;
    // The counter holds the last number given out, so the next packet gets 42.
    chn.SetSeqCounterForTest(41);
    CVZUdpChnPacket pk;
    pk.cmd = 100;
    vz::stream shortBuf;
    // One byte short of the head.
    shortBuf.resize(35);
    EXPECT_FALSE(chn.EncodeHead(&pk, shortBuf, 0));
    // Zero means the packet has no number yet, so a failed call leaves it ready for another try.
    EXPECT_EQ(pk.seq, 0u);
    EXPECT_EQ(chn.GetSeqCounterForTest(), 41u);  // no number used up
    EXPECT_FALSE(chn.EncodeHead(nullptr, shortBuf, 0));

    vz::stream buf;
    // The caller reserves room for the body behind the head; EncodeHead is given only its length,
    // 4.
    buf.resize(36 + 4);
    EXPECT_TRUE(chn.EncodeHead(&pk, buf, 4));
    EXPECT_EQ(pk.seq, 42u);
    CVZUdpChnPacket out;
    const unsigned char* body;
    uint32_t len;
    ASSERT_TRUE(VZUdpChnDecodePacket(buf.data(), buf.size(), &out, &body, &len));
    EXPECT_EQ(out.seq, 42u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(chn.GetHeadLen(), 36u);

    // A packet that already has a number keeps it.
    EXPECT_TRUE(chn.EncodeHead(&pk, buf, 4));
    // Taking a new number from the counter would give 43 here.
    EXPECT_EQ(pk.seq, 42u);
}

}  // namespace
