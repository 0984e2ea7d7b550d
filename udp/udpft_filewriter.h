// The receiver's file writer: places the blocks of one transfer in the local file.
//
// Blocks arrive in any order. The file on disk always stays a contiguous prefix of the
// transfer: a block that is next in order goes into a 1 MiB write buffer (written out when it is
// full and on Flush); a block that arrives early waits in a ring of cache slots until the gap
// before it is filled. So a transfer that stops half-way resumes from the file's length.
//
// The ring has one slot more than the sender's look-ahead (min(500, 1 MiB / blockSize) + 1),
// so an honest sender never makes two waiting blocks share a slot; a block that would, is
// dropped without being marked received (the sender resends it). Block numbers and lengths are
// checked against the file before anything is touched; offsets are 64-bit.
//
// Thread rule: owner task ("udpftrecv") only.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bool_array.h"
#include "base/strutf8.h"
#include "base/vzfile.h"

namespace vz::detail {

// Largest block that fits a datagram: 10240 bytes minus the channel header and block head.
inline constexpr uint32_t kUdpFtMaxBlockSize = 10240u - 36u - 21u;

// Microseconds of the monotonic clock (for sub-millisecond pacing and acknowledgement timing).
uint64_t udpft_now_us();

// Look-ahead of the sender beyond its first unacknowledged block, in blocks.
inline uint32_t udpft_lookahead_blocks(uint32_t blockSize) {
    if (blockSize == 0) return 1;
    const uint64_t mib = 1u << 20;
    if (500ull * blockSize > mib) return static_cast<uint32_t>(mib / blockSize);
    return 500;
}

class CVZUdpFtFileWriter {
  public:
    enum PutResult {
        kPutStored = 0,   // new block taken (buffered, cached or written)
        kPutDuplicate,    // already held
        kPutRejected,     // outside the file, wrong length, or writer not set up
        kPutCollision,    // its cache slot is taken; dropped unmarked
        kPutWriteFailed,  // the file refused the bytes
    };

    CVZUdpFtFileWriter();
    ~CVZUdpFtFileWriter();
    CVZUdpFtFileWriter(const CVZUdpFtFileWriter&) = delete;
    CVZUdpFtFileWriter& operator=(const CVZUdpFtFileWriter&) = delete;

    // Opens path for reading and writing without truncating it, creating it when missing.
    bool Open(const vz::strutf16& path);
    bool IsOpened() const { return m_file.IsOpened(); }
    // Current length of the file (-1 when not open).
    long long LocalLength();
    // Cuts the file to len bytes.
    bool Truncate(uint64_t len);

    // Sets the transfer up: file size, block size and the length already held. A local file
    // longer than fileSize is emptied; it is then cut to whole blocks and the blocks before the
    // cut count as received. Returns 0, 22 for unusable sizes (block size 0 or above the
    // datagram room, more than 2^32 blocks) or 6 when the file cannot be cut or the bitmap and
    // buffers cannot be allocated.
    int SetFileInfo(uint64_t fileSize, uint32_t blockSize);
    bool IsSetUp() const { return m_nBlockSize != 0; }

    // Length block seq must have (0 for a block outside the file).
    uint32_t ExpectedLength(uint32_t seq) const;
    // Takes block seq. A block that is next in order goes to the write buffer (flushed when full).
    PutResult PutBlock(uint32_t seq, const unsigned char* data, uint32_t len);
    // Writes the buffered blocks to the file. False on a write error.
    bool Flush();
    // Flushes, forces the bytes to the disk (fsync) and closes. False when any step failed:
    // a file that was not closed cleanly may not hold what was written.
    bool Close();
    // Copies the first len bytes of the file at src into the (open, empty) file, checking every
    // read and write. False when src is shorter or a step failed.
    bool SeedFrom(const vz::strutf16& src, uint64_t len);

    bool IsComplete() const { return m_nBlockCount != 0 && m_nReceived == m_nBlockCount; }
    uint64_t FileSize() const { return m_nFileSize; }
    uint32_t BlockSize() const { return m_nBlockSize; }
    uint32_t BlockCount() const { return static_cast<uint32_t>(m_nBlockCount); }
    // First block from which writing resumed.
    uint32_t FirstBlock() const { return m_nFirstBlock; }
    // First block not received yet (BlockCount() when complete).
    uint32_t FirstMissing() const { return m_nNextInOrder; }
    // Highest block received so far (FirstBlock() - 1 wraps: check HasHighest()).
    bool HasHighest() const { return m_bHasHighest; }
    uint32_t Highest() const { return m_nHighest; }
    const bool_array& Bitmap() const { return m_bitmap; }
    // Bytes of the file held (resumed part included).
    uint64_t HeldBytes() const;
    // Length of the file when the transfer was set up (after emptying a longer file).
    uint64_t StartLength() const { return m_nStartLength; }
    uint32_t CacheSlots() const { return static_cast<uint32_t>(m_cacheSeq.size()); }

  private:
    bool AppendInOrder(const unsigned char* data, uint32_t len);
    void DrainCache();

    vz::io::CFile m_file;
    uint64_t m_nFileSize = 0;
    uint32_t m_nBlockSize = 0;
    uint64_t m_nBlockCount = 0;
    uint32_t m_nFirstBlock = 0;
    uint64_t m_nStartLength = 0;
    uint64_t m_nReceived = 0;     // blocks marked in the bitmap
    uint32_t m_nNextInOrder = 0;  // first block not received; all below are received
    uint32_t m_nHighest = 0;
    bool m_bHasHighest = false;
    bool m_bWriteFailed = false;
    bool_array m_bitmap;
    // In-order buffer: blocks [m_nBufStartBlock, m_nNextInOrder) not yet written.
    std::vector<unsigned char> m_buffer;
    uint32_t m_nBufUsed = 0;
    uint32_t m_nBufStartBlock = 0;
    // Early blocks: slot = seq % slots; m_cacheSeq holds the block in the slot or kEmpty.
    std::vector<uint64_t> m_cacheSeq;
    std::vector<uint32_t> m_cacheLen;
    std::vector<unsigned char> m_cacheData;
};

}  // namespace vz::detail
