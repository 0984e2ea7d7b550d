// The sender's file reader: the blocks of one transfer from the local file.
//
// Blocks sent in order come from a read-ahead chunk (one read per 256 KiB, cut to whole
// blocks, instead of one per block); any other read (a resend, the trial block, a block while the
// read-ahead is off) is a positioned read of its own that leaves the chunk in place. A short read
// logs its cause under "vzudp.freader" and fails the block.
//
// Thread rule: owner task ("udpftsend") only.
#pragma once

#include <cstdint>
#include <vector>

#include "base/strutf8.h"
#include "base/vzfile.h"

namespace vz::detail {

class CVZUdpFtBlockReader {
public:
    static constexpr size_t kReadAheadBytes = 256 * 1024;

    // Opens path for reading; false when it does not open or its size cannot be read.
    bool Open(const vz::strutf16& path);
    void Close();
    bool IsOpen() { return m_file.IsOpened(); }
    uint64_t Size() const { return m_nSize; }

    // While off, every block is read on its own: no chunk is allocated (a sender that has not
    // heard from its peer yet holds no more than its small buffers).
    void SetReadAhead(bool on) { m_bReadAhead = on; }

    // The length of block seq of blockSize bytes (the file's last block may be shorter); 0 for
    // a block past the end.
    uint32_t BlockLength(uint32_t seq, uint32_t blockSize) const;
    // Reads block seq into out (room for BlockLength bytes). False past the end or on a short
    // read (logged).
    bool ReadBlock(uint32_t seq, uint32_t blockSize, unsigned char* out);
    // Reads n bytes at offset into out, without a log line. False on a short read.
    bool ReadAt(uint64_t offset, uint32_t n, unsigned char* out);
    // Reads from the file so far (each chunk, each block read on its own, each ReadAt).
    uint64_t FileReads() const { return m_nFileReads; }

private:
    // Copies n bytes at offset from the chunk, refilling it from offset when the block runs
    // past the chunk's end. False when the block is not (wholly) there.
    bool CopyFromReadAhead(uint64_t offset, uint32_t n, uint32_t blockSize, unsigned char* out);
    long long ReadFile(unsigned char* out, size_t n);
    bool SeekTo(uint64_t offset);

    vz::io::CFile m_file;
    uint64_t m_nSize = 0;
    long long m_nPos = -1;  // the file position, -1 when unknown
    bool m_bReadAhead = true;
    std::vector<unsigned char> m_chunk;
    uint64_t m_nChunkOffset = 0;  // file offset of m_chunk[0]
    size_t m_nChunkLen = 0;       // valid bytes in m_chunk
    uint64_t m_nFileReads = 0;
};

}  // namespace vz::detail
