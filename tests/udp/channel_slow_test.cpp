// Retransmission timing of the UDP channel: a budget of three transmissions two seconds apart
// and the time-out report that follows (about five seconds in all).
#include <gtest/gtest.h>

#include "channel_testutil.h"
#include "udp/udp_channel_impl.h"

using udp_test::ChannelHolder;
using udp_test::Datagram;
using udp_test::RawPeer;
using udp_test::RecordingSink;

namespace {

TEST(UdpChannelSlow, RetriesThreeTimesTwoSecondsApartThenTimesOut) {
    udp_test::InstallLogCapture();
    ChannelHolder a;
    ASSERT_TRUE(a.ok);
    RawPeer peer, quiet;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(quiet.ok());

    RecordingSink flaggedSink, plainSink;
    CVZUdpChnPacket* flagged = new CVZUdpChnPacket();
    flagged->cmd = 100;
    flagged->subCmd = 1;
    flagged->isNeedAck = 1;
    // The same budget without any flag: it ends silently.
    CVZUdpChnPacket* plain = new CVZUdpChnPacket();
    plain->cmd = 100;
    plain->subCmd = 2;
    const CVZUdpChnRetryInfo retry(1, 3, 2000);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), flagged, &flaggedSink, &retry));
    ASSERT_TRUE(a.chn->Send("127.0.0.1", quiet.port(), plain, &plainSink, &retry));

    std::vector<Datagram> copies;
    for (int i = 0; i < 3; ++i) {
        Datagram d;
        ASSERT_TRUE(peer.Recv(&d, 10000)) << "transmission " << i;
        copies.push_back(d);
    }
    ASSERT_TRUE(flaggedSink.WaitTimeouts(1, 10000));
    const uint64_t timeoutTick = flaggedSink.timeoutTicks()[0];
    // Spacing is at least the interval less one timer period of jitter.
    EXPECT_GE(copies[1].tick - copies[0].tick, 1500u);
    EXPECT_GE(copies[2].tick - copies[1].tick, 1500u);
    EXPECT_GT(timeoutTick, copies[2].tick);
    EXPECT_EQ(flaggedSink.timeouts()[0], flagged->seq);

    // No fourth transmission, no report for the packet that asked for nothing, table empty.
    Datagram extra;
    EXPECT_FALSE(peer.Recv(&extra, 1500));
    EXPECT_TRUE(plainSink.timeouts().empty());
    EXPECT_EQ(static_cast<CVZUdpChannel*>(a.chn)->PendingCountForTest(), 0u);
    int quietCopies = 0;
    while (quiet.Recv(&extra, 0)) ++quietCopies;
    EXPECT_EQ(quietCopies, 3);

    a.chn->RemoveResponseSink(&flaggedSink);
    a.chn->RemoveResponseSink(&plainSink);
    flagged->Release();
    plain->Release();
}

}  // namespace
