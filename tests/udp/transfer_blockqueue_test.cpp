// The receiver's hand-off queue: the byte bound, and buffers handed back carrying the next
// blocks with exactly their own bytes.
#include <gtest/gtest.h>

#include <vector>

#include "udp/detail/udpft_blockqueue.h"

using vz::detail::CVZUdpFtBlockQueue;
using vz::detail::UdpFtQueuedBlock;

TEST(TransferBlockQueue, RecycledBuffersCarryTheNextBlocksExactly) {
    CVZUdpFtBlockQueue q;
    const std::vector<unsigned char> full(1400, 0xAB), shortBlock = {1, 2, 3};
    ASSERT_EQ(1u, q.Push(0, 1400, 4203, full.data(), full.size()));
    ASSERT_EQ(2u, q.Push(1, 1400, 4203, full.data(), full.size()));
    std::vector<UdpFtQueuedBlock> work;
    q.TakeAll(work);
    ASSERT_EQ(2u, work.size());
    const unsigned char* first = work[0].data.data();
    q.Recycle(work);
    EXPECT_TRUE(work.empty());
    // The next blocks reuse those buffers; a shorter one holds its own bytes only.
    ASSERT_EQ(1u, q.Push(3, 1400, 4203, shortBlock.data(), shortBlock.size()));
    ASSERT_EQ(2u, q.Push(2, 1400, 4203, full.data(), full.size()));
    q.TakeAll(work);
    ASSERT_EQ(2u, work.size());
    EXPECT_EQ(3u, work[0].seq);
    EXPECT_EQ(shortBlock, work[0].data);
    EXPECT_EQ(full, work[1].data);
    EXPECT_TRUE(work[0].data.data() == first || work[1].data.data() == first);
}

TEST(TransferBlockQueue, BlocksBeyondTheByteBoundAreDropped) {
    CVZUdpFtBlockQueue q;
    const std::vector<unsigned char> block(64 * 1024, 7);
    const size_t fit = CVZUdpFtBlockQueue::kMaxBytes / block.size();
    for (size_t k = 0; k < fit; ++k)
        ASSERT_EQ(k + 1,
                  q.Push(static_cast<uint32_t>(k), 65536, 1ull << 30, block.data(), block.size()));
    EXPECT_EQ(0u, q.Push(static_cast<uint32_t>(fit), 65536, 1ull << 30, block.data(), 1));
    // Taken (and handed back, within the same bound of spare capacity), it accepts again.
    std::vector<UdpFtQueuedBlock> work;
    q.TakeAll(work);
    EXPECT_EQ(fit, work.size());
    q.Recycle(work);
    EXPECT_EQ(1u, q.Push(0, 65536, 1ull << 30, block.data(), block.size()));
}
