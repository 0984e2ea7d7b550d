#include "udp/udpft_filewriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <new>

#include "base/syslog.h"
#include "udp/udp_log_impl.h"

namespace vz::detail {

namespace {
constexpr uint64_t kEmptySlot = ~0ull;
constexpr uint32_t kWriteBufferBytes = 1u << 20;
}  // namespace

uint64_t udpft_now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

CVZUdpFtFileWriter::CVZUdpFtFileWriter() = default;

CVZUdpFtFileWriter::~CVZUdpFtFileWriter() { Close(); }

bool CVZUdpFtFileWriter::Open(const vz::strutf16& path) {
    if (m_file.IsOpened() || path.empty()) return false;
    // Resume needs the bytes already present: open without truncating, create when missing.
    if (vz::io::CFile::IsExisted(path.c_str())) return m_file.Open(path.c_str(), "r+b");
    return m_file.Open(path.c_str(), "w+b");
}

long long CVZUdpFtFileWriter::LocalLength() {
    if (!m_file.IsOpened()) return -1;
    return m_file.GetSize();
}

bool CVZUdpFtFileWriter::Truncate(uint64_t len) {
    if (!m_file.IsOpened()) return false;
    return m_file.SetSize(static_cast<long long>(len));
}

int CVZUdpFtFileWriter::SetFileInfo(uint64_t fileSize, uint32_t blockSize) {
    if (!m_file.IsOpened() || IsSetUp()) return 22;
    if (blockSize == 0 || blockSize > kUdpFtMaxBlockSize || fileSize == 0) return 22;
    const uint64_t count = fileSize / blockSize + (fileSize % blockSize ? 1 : 0);
    // Block numbers are 32-bit on the wire.
    if (count > 0xFFFFFFFFull) return 22;

    long long cur = m_file.GetSize();
    if (cur < 0) return 6;
    uint64_t curLen = static_cast<uint64_t>(cur);
    if (curLen > fileSize) {
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfilewriter, __LINE__,
                 "SetFileInfo Warnning u64CurFileLen[%" PRIu64 "] >= u64FileSize[%" PRIu64 "]",
                 curLen, fileSize);
        curLen = 0;
    }
    const uint32_t first = static_cast<uint32_t>(curLen / blockSize);
    const uint64_t cut = static_cast<uint64_t>(first) * blockSize;
    if (cut != static_cast<uint64_t>(cur) && !m_file.SetSize(static_cast<long long>(cut))) return 6;

    bool_array bits;
    if (!bits.create(static_cast<bool_array::size_type>(count))) return 6;
    const uint32_t slots = udpft_lookahead_blocks(blockSize) + 1;
    try {
        m_buffer.resize(kWriteBufferBytes);
        m_cacheSeq.assign(slots, kEmptySlot);
        m_cacheLen.assign(slots, 0);
        m_cacheData.resize(static_cast<size_t>(slots) * blockSize);
    } catch (const std::bad_alloc&) {
        m_buffer.clear();
        m_cacheSeq.clear();
        m_cacheLen.clear();
        m_cacheData.clear();
        return 6;
    }
    for (uint32_t k = 0; k < first; ++k) bits.set(k);
    m_bitmap.swap(bits);

    m_nFileSize = fileSize;
    m_nBlockSize = blockSize;
    m_nBlockCount = count;
    m_nFirstBlock = first;
    m_nStartLength = cut;
    m_nReceived = first;
    m_nNextInOrder = first;
    m_nBufStartBlock = first;
    m_nBufUsed = 0;
    m_bHasHighest = first > 0;
    m_nHighest = first > 0 ? first - 1 : 0;
    if (!m_file.Seek(static_cast<long long>(cut), vz::io::eSeekBegin)) return 6;
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfilewriter, __LINE__,
             "SetFileInfo u64FileSize[%" PRIu64 "] dwBlockSize[%u] dwBlockCount[%u]", fileSize,
             blockSize, static_cast<uint32_t>(count));
    return 0;
}

uint32_t CVZUdpFtFileWriter::ExpectedLength(uint32_t seq) const {
    if (!IsSetUp() || seq >= m_nBlockCount) return 0;
    const uint64_t start = static_cast<uint64_t>(seq) * m_nBlockSize;
    const uint64_t left = m_nFileSize - start;
    return left < m_nBlockSize ? static_cast<uint32_t>(left) : m_nBlockSize;
}

uint64_t CVZUdpFtFileWriter::HeldBytes() const {
    if (!IsSetUp()) return 0;
    uint64_t bytes = m_nReceived * m_nBlockSize;
    // The last block may be short.
    if (m_nBlockCount && m_bitmap.at(static_cast<bool_array::size_type>(m_nBlockCount - 1)))
        bytes -= static_cast<uint64_t>(m_nBlockSize) -
                 ExpectedLength(static_cast<uint32_t>(m_nBlockCount - 1));
    return bytes;
}

CVZUdpFtFileWriter::PutResult CVZUdpFtFileWriter::PutBlock(uint32_t seq, const unsigned char* data,
                                                           uint32_t len) {
    if (!IsSetUp() || !data) return kPutRejected;
    const uint32_t expected = ExpectedLength(seq);
    if (expected == 0 || len != expected) return kPutRejected;
    if (m_bitmap.at(seq)) return kPutDuplicate;

    if (seq == m_nNextInOrder) {
        if (!AppendInOrder(data, len)) return kPutWriteFailed;
        DrainCache();
        return m_bWriteFailed ? kPutWriteFailed : kPutStored;
    }
    // Early block: wait in its slot for the gap before it.
    const size_t slot = seq % m_cacheSeq.size();
    if (m_cacheSeq[slot] != kEmptySlot) return kPutCollision;
    m_cacheSeq[slot] = seq;
    m_cacheLen[slot] = len;
    std::memcpy(&m_cacheData[slot * m_nBlockSize], data, len);
    m_bitmap.set(seq);
    ++m_nReceived;
    if (!m_bHasHighest || seq > m_nHighest) m_nHighest = seq;
    m_bHasHighest = true;
    return kPutStored;
}

bool CVZUdpFtFileWriter::AppendInOrder(const unsigned char* data, uint32_t len) {
    if (m_nBufUsed + len > m_buffer.size() && !Flush()) return false;
    std::memcpy(&m_buffer[m_nBufUsed], data, len);
    m_nBufUsed += len;
    const uint32_t seq = m_nNextInOrder;
    if (!m_bitmap.at(seq)) {
        m_bitmap.set(seq);
        ++m_nReceived;
    }
    if (!m_bHasHighest || seq > m_nHighest) m_nHighest = seq;
    m_bHasHighest = true;
    ++m_nNextInOrder;
    return true;
}

void CVZUdpFtFileWriter::DrainCache() {
    while (m_nNextInOrder < m_nBlockCount) {
        const size_t slot = m_nNextInOrder % m_cacheSeq.size();
        if (m_cacheSeq[slot] != m_nNextInOrder) return;
        const uint32_t len = m_cacheLen[slot];
        m_cacheSeq[slot] = kEmptySlot;
        if (m_nBufUsed + len > m_buffer.size() && !Flush()) {
            m_bWriteFailed = true;
            return;
        }
        std::memcpy(&m_buffer[m_nBufUsed], &m_cacheData[slot * m_nBlockSize], len);
        m_nBufUsed += len;
        ++m_nNextInOrder;  // already marked in the bitmap when it was cached
    }
}

bool CVZUdpFtFileWriter::Flush() {
    if (m_bWriteFailed) return false;
    if (m_nBufUsed == 0) return true;
    const long long n = m_file.Write(m_buffer.data(), m_nBufUsed);
    if (n != static_cast<long long>(m_nBufUsed) || !m_file.Flush()) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfilewriter, __LINE__,
                 "write fail dwLen[%u] ret[%lld]", m_nBufUsed, n);
        m_bWriteFailed = true;
        return false;
    }
    // Blocks in the buffer are consecutive from m_nBufStartBlock; the next buffer starts after.
    m_nBufStartBlock = m_nNextInOrder;
    m_nBufUsed = 0;
    return true;
}

bool CVZUdpFtFileWriter::Close() {
    if (!m_file.IsOpened()) return true;
    bool ok = Flush() && m_file.Flush();
    // The transfer reports "stored" only for bytes the disk holds.
    if (ok && fsync(fileno(static_cast<FILE*>(m_file))) != 0) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfilewriter, __LINE__, "write fail fsync errno[%d]",
                 errno);
        ok = false;
    }
    ok = m_file.Close() && ok;
    return ok;
}

bool CVZUdpFtFileWriter::SeedFrom(const vz::strutf16& src, uint64_t len) {
    if (!m_file.IsOpened() || IsSetUp()) return false;
    vz::io::CFile in;
    if (!in.Open(src.c_str(), "rb")) return false;
    std::vector<unsigned char> chunk(kWriteBufferBytes);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t want64 = std::min<uint64_t>(len - done, chunk.size());
        const long long want = static_cast<long long>(want64);
        if (in.Read(chunk.data(), want) != want || m_file.Write(chunk.data(), want) != want) {
            vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfilewriter, __LINE__,
                     "write fail seeding the part file at [%" PRIu64 "] of [%" PRIu64 "]", done,
                     len);
            return false;
        }
        done += want64;
    }
    return m_file.Flush();
}

}  // namespace vz::detail
