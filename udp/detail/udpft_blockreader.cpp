#include "udp/detail/udpft_blockreader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "udp/udp_log_impl.h"

namespace vz::detail {

bool CVZUdpFtBlockReader::Open(const vz::strutf16& path) {
    if (m_file.IsOpened() || path.empty() || !m_file.Open(path.c_str(), "rb")) return false;
    const long long size = m_file.GetSize();
    if (size < 0) {
        m_file.Close();
        return false;
    }
    m_nSize = static_cast<uint64_t>(size);
    m_nPos = 0;
    m_nChunkLen = 0;
    return true;
}

void CVZUdpFtBlockReader::Close() {
    m_file.Close();
    m_nPos = -1;
    m_nChunkLen = 0;
}

uint32_t CVZUdpFtBlockReader::BlockLength(uint32_t seq, uint32_t blockSize) const {
    const uint64_t offset = static_cast<uint64_t>(seq) * blockSize;
    if (offset >= m_nSize) return 0;
    const uint64_t left = m_nSize - offset;
    return left < blockSize ? static_cast<uint32_t>(left) : blockSize;
}

bool CVZUdpFtBlockReader::SeekTo(uint64_t offset) {
    if (m_nPos == static_cast<long long>(offset)) return true;
    if (m_file.Seek(static_cast<long long>(offset), vz::io::eSeekBegin)) return true;
    m_nPos = -1;
    return false;
}

bool CVZUdpFtBlockReader::ReadAt(uint64_t offset, uint32_t n, unsigned char* out) {
    if (!SeekTo(offset)) return false;
    if (ReadFile(out, n) != static_cast<long long>(n)) {
        m_nPos = -1;
        return false;
    }
    m_nPos = static_cast<long long>(offset + n);
    return true;
}

bool CVZUdpFtBlockReader::ReadBlock(uint32_t seq, uint32_t blockSize, unsigned char* out) {
    const uint32_t n = BlockLength(seq, blockSize);
    if (n == 0) return false;
    const uint64_t offset = static_cast<uint64_t>(seq) * blockSize;
    if (CopyFromReadAhead(offset, n, blockSize, out)) return true;
    if (!SeekTo(offset)) return false;
    const long long got = ReadFile(out, n);
    if (got == static_cast<long long>(n)) {
        m_nPos = static_cast<long long>(offset + n);
        return true;
    }
    m_nPos = -1;
    if (n == blockSize)
        UDP_LOG(ERROR, vz::logtag::udpfreader,
                "Err: Read Failed .dwReadBytes[%u] != m_dwBlockSize[%u]",
                static_cast<uint32_t>(got < 0 ? 0 : got), blockSize);
    else
        UDP_LOG(ERROR, vz::logtag::udpfreader,
                "Err: Read Failed .dwSeq[%u]*m_dwBlockSize[%u] + dwReadBytes[%u]) != "
                "m_u64FileSize[%" PRIu64 "]",
                seq, blockSize, static_cast<uint32_t>(got < 0 ? 0 : got), m_nSize);
    return false;
}

bool CVZUdpFtBlockReader::CopyFromReadAhead(uint64_t offset, uint32_t n, uint32_t blockSize,
                                            unsigned char* out) {
    if (!m_bReadAhead) return false;
    const uint64_t end = m_nChunkOffset + m_nChunkLen;
    if (m_nChunkLen == 0 || offset < m_nChunkOffset || offset + n > end) {
        // Only a block that runs past the chunk's end (the next one sent in order, or the
        // first one) starts a new chunk; a resend of an earlier block would throw away blocks
        // still to be sent in order.
        if (m_nChunkLen != 0 && offset < m_nChunkOffset) return false;
        // A chunk holds whole blocks, so that the next one in order never straddles its end.
        const size_t room = std::max<size_t>(kReadAheadBytes / blockSize, 1) * blockSize;
        if (m_chunk.size() < room) m_chunk.resize(room);
        const uint64_t left = m_nSize - offset;
        const size_t want = left < room ? static_cast<size_t>(left) : room;
        m_nChunkLen = 0;
        if (!SeekTo(offset)) return false;
        const long long got = ReadFile(m_chunk.data(), want);
        if (got <= 0) {
            m_nPos = -1;
            return false;
        }
        m_nPos = static_cast<long long>(offset) + got;
        m_nChunkOffset = offset;
        m_nChunkLen = static_cast<size_t>(got);
        if (n > m_nChunkLen) return false;  // short: the direct read reports it
    }
    memcpy(out, m_chunk.data() + (offset - m_nChunkOffset), n);
    return true;
}

long long CVZUdpFtBlockReader::ReadFile(unsigned char* out, size_t n) {
    ++m_nFileReads;
    return m_file.Read(out, static_cast<long long>(n));
}

}  // namespace vz::detail
