// What is particular to each BI channel's transport: the TCP channel across a lost
// connection, the UDP channel's peer filter, datagram framing and socket re-creation.
#include "channel/bi_channel_fixture.h"

using namespace channel_test;

namespace {

using TcpChannel = ChannelTest<TcpKind>;
using UdpChannel = ChannelTest<UdpKind>;

TEST_F(TcpChannel, LostConnectionKeepsRecordsForTheNextOne) {
    uint16_t port = 0;
    // The listener stays open through both connections, so the second Connect can reach the same
    // port.
    int lfd = ListenTcp(&port);
    m_task.Run([&] { m_chan->Connect(vz::strutf8("127.0.0.1"), port); });
    int c = AcceptWithin(lfd, 5000);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(m_sink->connected.WaitFor(1));
    ::close(c);  // the peer goes away
    ASSERT_TRUE(m_sink->closed.WaitFor(1));
    // Queued after the close, so it can only go out over the next connection.
    const unsigned cookie = Send(10, 'k', 2, 60000, true);
    EXPECT_EQ(static_cast<CBITCPChannel*>(m_chan)->PendingCount(), 1u);
    // The next connection carries the queued packet.
    m_task.Run([&] { m_chan->Connect(vz::strutf8("127.0.0.1"), port); });
    c = AcceptWithin(lfd, 5000);
    ASSERT_GE(c, 0);
    char got[10];
    ASSERT_TRUE(RecvExact(c, got, sizeof got));
    EXPECT_EQ(got[9], 'k');
    // One try is used and the next is 60 seconds off, so the record is still there to cancel.
    EXPECT_TRUE(m_chan->CancelSend(cookie));
    ::close(c);
    ::close(lfd);
}

TEST_F(TcpChannel, CustomPacketFormatTakesEffectAtTheNextConnection) {
    CBIITCPChannel* tcp = static_cast<CBITCPChannel*>(m_chan);
    m_task.Run([&] {
        // 4-byte head: the total in bytes 2-3.
        tcp->SetHeadLength(4);
        tcp->SetGetPacketLength([](const unsigned char* d, unsigned n, unsigned& total) {
            // Until four bytes are in, the length cannot be read, and false says so.
            if (n < 4) return false;
            total = (static_cast<unsigned>(d[2]) << 8) | d[3];
            return true;
        });
        // The 300-byte packet below must still come back whole, so this value is no hard limit on
        // packet size.
        tcp->SetMaxPacketLength(64);
    });
    ConnectToPeer();
    auto* p = static_cast<unsigned char*>(malloc(300));
    memset(p, 'z', 300);
    // 300 is 0x012C: byte 2 gets 0x01 and byte 3 gets 0x2C. Bytes 0-1 stay 'z', so a length read
    // from there would be 0x7A7A, 31354, and the echo would never be complete.
    p[2] = 300 >> 8;
    p[3] = 300 & 0xFF;
    unsigned cookie = 0;
    m_task.Run([&] { m_chan->SendData(p, 300, cookie, 1, 1000, false); });
    // SendData took the malloc'ed packet over and frees it.
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    ASSERT_TRUE(m_sink->received.WaitFor(1));
    std::lock_guard<std::mutex> g(m_sink->m);
    EXPECT_EQ(m_sink->recvs[0].size(), 300u);
}

TEST_F(UdpChannel, OnlyWholePacketsFromThePeerArrive) {
    ConnectToPeer();
    const uint16_t local = static_cast<CBIUDPChannel*>(m_chan)->LocalPort();
    ASSERT_NE(local, 0);
    UdpPeer stranger(false);
    std::string good("\0\x05hey", 5);
    stranger.SendTo(local, good);                              // not the peer
    m_kind.peer.SendTo(local, std::string("\0\x09short", 7));  // says 9, has 7
    m_kind.peer.SendTo(local, good);
    ASSERT_TRUE(m_sink->received.WaitFor(1));
    // The two bad datagrams were sent before the good one and reach the socket first, so
    // they have been read once it arrived; the pass that read them has ended after this.
    m_task.Run([] {});
    std::lock_guard<std::mutex> g(m_sink->m);
    ASSERT_EQ(m_sink->recvs.size(), 1u);
    EXPECT_EQ(m_sink->recvs[0], good);
}

TEST_F(UdpChannel, FailedSendRecreatesTheSocketOnTheSamePort) {
    StartLogCapture();
    ConnectToPeer();
    auto* udp = static_cast<CBIUDPChannel*>(m_chan);
    const uint16_t local = udp->LocalPort();
    // The socket can no longer send.
    m_task.Run([&] { ::shutdown(static_cast<int>(m_chan->NativeSocket().fd), SHUT_WR); });
    // The single try meets the broken socket and the next pass is 60 seconds away, so the packet
    // reaches the peer in time only if it is sent again on the new socket within that try.
    const unsigned cookie = Send(10, 'r', 1, 60000, true);
    ASSERT_TRUE(m_kind.peer.WaitFor(1));
    const auto got = m_kind.peer.Received();
    EXPECT_EQ(got[0].data.size(), 10u);
    EXPECT_EQ(got[0].from_port, local);
    EXPECT_EQ(udp->LocalPort(), local);
    EXPECT_EQ(m_sink->closed.Count(), 0);
    EXPECT_EQ(m_sink->connected.Count(), 1);  // re-creation reports no second OnConnect
    EXPECT_TRUE(LogContains("re-creating the socket on port"));
    EXPECT_TRUE(m_chan->CancelSend(cookie));
    syslog_hook(nullptr);
}

TEST_F(UdpChannel, OverlongPacketsAreRefused) {
    ConnectToPeer();
    unsigned cookie = 0;
    unsigned char* p = MakePacket(100, 'x');
    bool ok = true;
    m_task.Run(
        [&] { ok = m_chan->SendData(p, CBIUDPChannel::kMaxDatagram + 1, cookie, 1, 100, false); });
    EXPECT_FALSE(ok);
    free(p);  // refused: not taken over
}

}  // namespace
