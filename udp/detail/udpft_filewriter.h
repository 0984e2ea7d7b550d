// The receiver's file writer: places the blocks of one transfer in the local file.
//
// Blocks arrive in any order. A block that is next in order goes into a 1 MiB write buffer; a
// block that arrives early is written straight to its place in the file (consecutive early
// blocks joined into one positioned write of up to 64 KiB). The bitmap says which blocks are
// held, so the memory of a transfer is the bitmap and the two buffers, however far ahead of its
// first missing block the sender goes, and no block is copied twice.
//
// The file's length is then no longer the held prefix. So that a transfer that stops resumes
// from a prefix without holes, the writer keeps a progress record beside the file (its name
// with ".held" appended) while bytes lie beyond that prefix: written before the first early
// block reaches the file and again, in place, whenever the prefix has grown by another 1 MiB
// (the disk writes of the prefix are started in 8 MiB steps, so the closing sync is short).
// A clean finish removes it; any other end cuts the file to the prefix held on disk, then
// removes it.
// A writer that opens a file with a record beside it cuts the file to the recorded prefix
// first (the record never claims more than the true prefix, which only grows), so the length
// the transfer offers for a resume is always a prefix without holes.
//
// Block numbers and lengths are checked against the file before anything is touched; offsets
// are 64-bit.
//
// Thread rule: owner task ("udpftrecv") only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bool_array.h"
#include "base/strutf8.h"
#include "base/vzfile.h"

namespace vz::detail {

// Largest block that fits a datagram: 10240 bytes minus the channel header and block head.
inline constexpr uint32_t kUdpFtMaxBlockSize = 10240u - 36u - 21u;

// Microseconds of the monotonic clock (for sub-millisecond pacing and acknowledgement timing).
uint64_t udpft_now_us();

// The look-ahead of a sender that keeps the fixed window of older versions, in blocks beyond
// its first unacknowledged one: their receivers cache early blocks in a ring of one slot more.
inline uint32_t udpft_lookahead_blocks(uint32_t blockSize) {
    if (blockSize == 0) return 1;
    const uint64_t mib = 1u << 20;
    if (500ull * blockSize > mib) return static_cast<uint32_t>(mib / blockSize);
    return 500;
}

class CVZUdpFtFileWriter {
public:
    enum PutResult {
        kPutStored = 0,   // new block taken (buffered or written)
        kPutDuplicate,    // already held
        kPutRejected,     // outside the file, wrong length, or writer not set up
        kPutWriteFailed,  // the file refused the bytes
    };

    CVZUdpFtFileWriter();
    ~CVZUdpFtFileWriter();
    CVZUdpFtFileWriter(const CVZUdpFtFileWriter&) = delete;
    CVZUdpFtFileWriter& operator=(const CVZUdpFtFileWriter&) = delete;

    // Opens path for reading and writing without truncating it, creating it when missing. A
    // progress record beside it (a transfer that stopped without cleaning up) first cuts it to
    // the recorded prefix.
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
    // Flushes, forces the bytes to the disk (fsync) and closes. An incomplete transfer's file is
    // first cut to the prefix held on disk. False when any step failed: a file that was not
    // closed cleanly may not hold what was written.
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
    // Blocks from the start of the file that are on disk without a hole.
    uint32_t PrefixOnDisk() const { return m_nPrefixOnDisk; }

private:
    bool AppendInOrder(const unsigned char* data, uint32_t len);
    bool PutEarly(uint32_t seq, const unsigned char* data, uint32_t len);
    bool FlushInOrder();
    bool FlushEarly();
    bool WriteAt(uint64_t offset, const unsigned char* data, size_t len);
    uint64_t PrefixBytes(uint32_t blocks) const;
    bool WriteRecord();
    void CloseRecord();
    // Starts (does not wait for) the disk writes of the prefix grown since the last call.
    void StartWriteback();
    void ApplyRecord();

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
    // Early blocks not yet written: [m_nRunStart, m_nRunStart + m_nRunBlocks), consecutive.
    std::vector<unsigned char> m_run;
    uint32_t m_nRunUsed = 0;
    uint32_t m_nRunStart = 0;
    uint32_t m_nRunBlocks = 0;
    // Progress record: its path, whether it is on disk, and the prefix it names (blocks).
    std::string m_strRecord;
    bool m_bRecordOnDisk = false;
    int m_nRecordFd = -1;  // open from the first record to the writer's close
    uint32_t m_nRecordedPrefix = 0;
    uint32_t m_nPrefixOnDisk = 0;
    uint64_t m_nWritebackFrom = 0;  // bytes before this have been handed to the disk
};

// The progress record kept beside path while its bytes have holes: path + ".held".
std::string udpft_progress_path(const std::string& path);

}  // namespace vz::detail
