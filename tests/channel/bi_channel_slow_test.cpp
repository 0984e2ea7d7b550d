// The default retry schedule of both BI channels: three tries two seconds apart, then the
// time-out report one interval after the last try.
#include "channel/bi_channel_fixture.h"

using namespace channel_test;

namespace {

template <class Kind>
using BIChannelSlow = ChannelTest<Kind>;
TYPED_TEST_SUITE(BIChannelSlow, ChannelKinds, KindNames);

TYPED_TEST(BIChannelSlow, ThreeTriesTwoSecondsApartThenTimeOut) {
    this->ConnectToPeer();
    const uint64_t start = NowMs();
    const unsigned cookie = this->Send(16, 't', 3, 2000, true);
    ASSERT_TRUE(this->m_sink->timedout.WaitFor(1, 20000));
    const uint64_t timed_out_at = NowMs();
    std::lock_guard<std::mutex> g(this->m_sink->m);
    ASSERT_EQ(this->m_sink->recvs.size(), 3u);  // each try echoed once
    EXPECT_EQ(this->m_sink->timeouts[0], std::make_pair(cookie, 0));
    for (int i = 1; i < 3; ++i) {
        const uint64_t gap = this->m_sink->recv_at[i] - this->m_sink->recv_at[i - 1];
        EXPECT_GE(gap, 1900u) << "between try " << i << " and " << i + 1;
    }
    EXPECT_GE(timed_out_at - start, 5900u);
}

}  // namespace
