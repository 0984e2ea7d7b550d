// The BI channels (TCP and UDP) against loopback echo peers: connect results, whole packets,
// the retry budget, cancelling, forced time-outs and calls from other threads.
#include "channel/bi_channel_fixture.h"
#include "common/waiter.h"

using namespace channel_test;

namespace {

// The alias gives these tests their own suite name over the shared fixture template; each
// TYPED_TEST body then runs once per kind in ChannelKinds.
template <class Kind>
using BIChannel = ChannelTest<Kind>;
TYPED_TEST_SUITE(BIChannel, ChannelKinds, KindNames);

TYPED_TEST(BIChannel, BadTargetFailsBeforeConnectReturns) {
    this->m_task.Run([&] {
        this->m_chan->Connect(vz::strutf8("127.0.0.1"), 0);
        // The count is read inside the same task run, so the report has to come before Connect
        // returns. Counts add up over both calls: port 0 brings it to 1, the empty host to 2.
        EXPECT_EQ(this->m_sink->connected.Count(), 1);
        this->m_chan->Connect(vz::strutf8(""), 80);
        EXPECT_EQ(this->m_sink->connected.Count(), 2);
    });
    std::lock_guard<std::mutex> g(this->m_sink->m);
    EXPECT_EQ(this->m_sink->connects, (std::vector<bool>{false, false}));
    EXPECT_FALSE(vzsocket_isvalid(this->m_chan->NativeSocket()));
}

TYPED_TEST(BIChannel, PacketLargerThanTheDefaultMaximumComesBackWhole) {
    this->ConnectToPeer();
    EXPECT_TRUE(vzsocket_isvalid(this->m_chan->NativeSocket()));
    const unsigned cookie = this->Send(7000, 'p', 1, 1000, false);
    EXPECT_EQ(cookie, 1u);
    ASSERT_TRUE(this->m_sink->received.WaitFor(1));
    std::lock_guard<std::mutex> g(this->m_sink->m);
    ASSERT_EQ(this->m_sink->recvs[0].size(), 7000u);
    // The packet starts with its total length, high byte first: 7000 is 0x1B58, so byte 0 reads
    // 0x1B.
    EXPECT_EQ(this->m_sink->recvs[0][0], static_cast<char>(7000 >> 8));
    EXPECT_EQ(this->m_sink->recvs[0].back(), 'p');
}

TYPED_TEST(BIChannel, NoTriesMeansATimeOutAndNothingSent) {
    this->ConnectToPeer();
    const unsigned quiet = this->Send(10, 'q', 0, 1000, false);
    const unsigned loud = this->Send(10, 'l', 0, 1000, true);
    ASSERT_TRUE(this->m_sink->timedout.WaitFor(1));
    // Both records are done (the quiet one ended without a report) once the table is empty.
    auto* chan = static_cast<typename TypeParam::Channel*>(this->m_chan);
    ASSERT_TRUE(vztest::WaitUntil([&] {
        size_t pending = 1;
        this->m_task.Run([&] { pending = chan->PendingCount(); });
        return pending == 0;
    }));
    std::lock_guard<std::mutex> g(this->m_sink->m);
    ASSERT_EQ(this->m_sink->timeouts.size(), 1u);
    EXPECT_EQ(this->m_sink->timeouts[0], std::make_pair(loud, 0));
    EXPECT_NE(quiet, loud);
    EXPECT_EQ(this->m_kind.PeerPackets(10), 0u);
    EXPECT_EQ(static_cast<typename TypeParam::Channel*>(this->m_chan)->PendingCount(), 0u);
}

TYPED_TEST(BIChannel, CancelAndForcedTimeOuts) {
    // Records queued before a connection wait for it.
    const unsigned a = this->Send(10, 'a', 5, 60000, true);
    EXPECT_TRUE(this->m_chan->CancelSend(a));
    EXPECT_FALSE(this->m_chan->CancelSend(a));
    EXPECT_FALSE(this->m_chan->CancelSend(12345));
    this->ConnectToPeer();
    this->Send(10, 'b', 5, 60000, true);
    this->Send(10, 'c', 5, 60000, true);
    ASSERT_TRUE(this->m_sink->received.WaitFor(2));
    this->m_task.Run([&] { this->m_chan->ForceAllTimeOut(0xFF); });
    EXPECT_EQ(this->m_sink->timedout.Count(), 0);
    EXPECT_EQ(static_cast<typename TypeParam::Channel*>(this->m_chan)->PendingCount(), 0u);
    // After a reconnect: a forced time-out with a reason reports notify records in order.
    this->ConnectToPeer();
    const unsigned d = this->Send(10, 'd', 5, 60000, true);
    this->Send(10, 'e', 5, 60000, false);
    const unsigned f = this->Send(10, 'f', 5, 60000, true);
    this->m_task.Run([&] { this->m_chan->ForceAllTimeOut(7); });
    std::lock_guard<std::mutex> g(this->m_sink->m);
    EXPECT_EQ(this->m_sink->timeouts, (std::vector<std::pair<unsigned, int>>{{d, 7}, {f, 7}}));
}

TYPED_TEST(BIChannel, OtherThreadsMayQueueAndForce) {
    this->ConnectToPeer();
    // From the test thread, not the channel's task.
    unsigned cookie = 0;
    ASSERT_TRUE(this->m_chan->SendData(MakePacket(12, 'x'), 12, cookie, 2, 60000, true));
    ASSERT_TRUE(this->m_sink->received.WaitFor(1));
    this->m_chan->ForceAllTimeOut(3);
    ASSERT_TRUE(this->m_sink->timedout.WaitFor(1));
    std::thread::id task_thread;
    this->m_task.Run([&] { task_thread = std::this_thread::get_id(); });
    std::lock_guard<std::mutex> g(this->m_sink->m);
    EXPECT_EQ(this->m_sink->timeouts[0], std::make_pair(cookie, 3));
    // The force came from the test thread, yet the sink must be called on the task's thread. Run
    // waits for its lambda, so task_thread is set before this comparison.
    EXPECT_EQ(this->m_sink->timeout_threads[0], task_thread);
    unsigned char* null_data = nullptr;
    EXPECT_FALSE(this->m_chan->SendData(null_data, 5, cookie, 1, 1000, false));
}

TYPED_TEST(BIChannel, ShortIntervalsAreKeptNotBurst) {
    this->ConnectToPeer();
    const uint64_t start = NowMs();
    const unsigned cookie = this->Send(10, 's', 3, 300, true);
    ASSERT_TRUE(this->m_sink->timedout.WaitFor(1));
    std::lock_guard<std::mutex> g(this->m_sink->m);
    ASSERT_EQ(this->m_sink->recvs.size(), 3u);  // three sends, echoed
    EXPECT_EQ(this->m_sink->timeouts[0], std::make_pair(cookie, 0));
    // Three tries 300 ms apart, the time-out one interval after the last: at least 900 ms.
    EXPECT_GE(NowMs() - start, 850u);
    // Two gaps of 300 ms make 600; 50 ms of slack absorbs timer and echo jitter. A burst of tries
    // would bring this near 0.
    EXPECT_GE(this->m_sink->recv_at[2] - this->m_sink->recv_at[0], 550u);
}

TYPED_TEST(BIChannel, ReleaseFromInsideACallback) {
    this->ConnectToPeer();
    // The sink drops the last reference to the channel while the channel calls it.
    struct Dropper : RecordingSink {
        CBIIChannel* chan = nullptr;
        void OnRecv(const unsigned char* p, unsigned n) override {
            RecordingSink::OnRecv(p, n);
            if (chan) {
                chan->Release();
                chan = nullptr;
            }
        }
    };
    auto* dropper = new Dropper;
    this->m_task.Run([&] {
        this->m_chan->SetSink(dropper);
        dropper->chan = this->m_chan;
        this->m_chan = nullptr;  // the sink owns the reference now
    });
    this->m_task.Run([&] {
        unsigned c = 0;
        dropper->chan->SendData(MakePacket(8, 'r'), 8, c, 1, 1000, false);
    });
    ASSERT_TRUE(dropper->received.WaitFor(1));
    this->m_task.Run([] {});  // the pass that delivered the packet has ended
    dropper->Release();
}

}  // namespace
