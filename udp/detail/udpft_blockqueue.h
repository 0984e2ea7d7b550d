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
// Block buffers are reused: the receiver hands the blocks it has written back (Recycle), and
// Push copies the next block into one of them, so the hot path allocates nothing once the
// queue has seen its largest backlog. Spare buffers are kept up to kMaxBytes of capacity too.
//
// Thread rule: Push on the channel's task; TakeAll, Recycle and Clear on the receiver's; any
// thread is safe (one lock).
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

    // Appends a copy of block seq (len bytes at data) in a reused buffer; returns the number of
    // blocks queued now, or 0 when it was dropped at the bound.
    size_t Push(uint32_t seq, uint32_t blockSize, uint64_t fileSize, const unsigned char* data,
                size_t len) {
        CVZAutolock lock(m_lock);
        if (m_nBytes + len > kMaxBytes) return 0;
        std::vector<unsigned char> buf;
        if (!m_spare.empty()) {
            buf.swap(m_spare.back());
            m_spare.pop_back();
            m_nSpareBytes -= buf.capacity();
        }
        buf.assign(data, data + len);
        m_nBytes += len;
        m_blocks.push_back({seq, blockSize, fileSize, std::move(buf)});
        return m_blocks.size();
    }
    // Moves every queued block into out (emptied first), oldest first.
    void TakeAll(std::vector<UdpFtQueuedBlock>& out) {
        out.clear();
        CVZAutolock lock(m_lock);
        out.swap(m_blocks);
        m_nBytes = 0;
    }
    // Takes back the buffers of blocks TakeAll handed out (done is emptied).
    void Recycle(std::vector<UdpFtQueuedBlock>& done) {
        CVZAutolock lock(m_lock);
        for (UdpFtQueuedBlock& b : done) {
            const size_t cap = b.data.capacity();
            if (cap == 0 || m_nSpareBytes + cap > kMaxBytes) continue;
            m_nSpareBytes += cap;
            m_spare.push_back(std::move(b.data));
        }
        done.clear();
    }
    void Clear() {
        CVZAutolock lock(m_lock);
        m_blocks.clear();
        m_nBytes = 0;
        m_spare.clear();
        m_nSpareBytes = 0;
    }

private:
    CVZLock m_lock;
    std::vector<UdpFtQueuedBlock> m_blocks;
    size_t m_nBytes = 0;
    std::vector<std::vector<unsigned char>> m_spare;  // buffers handed back, for reuse
    size_t m_nSpareBytes = 0;
};

}  // namespace vz::detail
