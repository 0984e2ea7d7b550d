// The receiver's hand-off of data blocks from the channel's task to its own.
//
// The channel's task ("udpchn") checks a block, copies it (the channel's buffer is reused
// after the callback) and pushes it here; the receiver's task ("udpftrecv") takes the whole
// queue at once on each pass of its processing timer (or earlier, when the channel side posts
// a drain) and writes the blocks in the order they came. This is the one structure the two
// tasks share. Blocks do not travel as one runtime call each: at link speed that would be an
// allocation and a wake-up of the receiver's task per datagram, where this queue costs a lock
// and lets one pass write a run of blocks and answer it with one acknowledgement.
//
// The queue holds at most kMaxBytes of block data: a peer cannot make it grow without bound;
// blocks beyond are dropped (the sender resends them).
//
// Thread rule: Push on the channel's task; TakeAll and Clear on the receiver's; any thread is
// safe (one lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace vz::detail {

struct UdpFtQueuedBlock {
    uint32_t seq;
    uint32_t blockSize;
    uint64_t fileSize;
    std::vector<unsigned char> data;
};

class CVZUdpFtBlockQueue {
public:
    static constexpr size_t kMaxBytes = 8u << 20;

    // Appends b; returns the number of blocks queued now, or 0 when b was dropped at the bound.
    size_t Push(UdpFtQueuedBlock&& b) {
        CVZAutolock lock(m_lock);
        if (m_nBytes + b.data.size() > kMaxBytes) return 0;
        m_nBytes += b.data.size();
        m_blocks.push_back(std::move(b));
        return m_blocks.size();
    }
    // Moves every queued block into out (emptied first), oldest first.
    void TakeAll(std::vector<UdpFtQueuedBlock>& out) {
        out.clear();
        CVZAutolock lock(m_lock);
        out.swap(m_blocks);
        m_nBytes = 0;
    }
    void Clear() {
        CVZAutolock lock(m_lock);
        m_blocks.clear();
        m_nBytes = 0;
    }

private:
    CVZLock m_lock;
    std::vector<UdpFtQueuedBlock> m_blocks;
    size_t m_nBytes = 0;
};

}  // namespace vz::detail
