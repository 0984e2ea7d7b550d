#include "udp/detail/udpft_filewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "udp/udp_log_impl.h"

namespace vz::detail {

namespace {
constexpr uint32_t kWriteBufferBytes = 1u << 20;
// Consecutive early blocks are joined into writes of at most this many bytes.
constexpr uint32_t kEarlyRunBytes = 64u * 1024;
// The progress record is rewritten when the prefix on disk has grown by this much.
constexpr uint64_t kRecordStepBytes = 1u << 20;
// Writing out to the disk is started whenever the prefix has grown by this much.
constexpr uint64_t kWritebackStepBytes = 8u << 20;
constexpr const char kRecordMagic[] = "vzkit-udp-held 1";
}  // namespace

std::string udpft_progress_path(const std::string& path) { return path + ".held"; }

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
    const bool opened = vz::io::CFile::IsExisted(path.c_str()) ? m_file.Open(path.c_str(), "r+b")
                                                               : m_file.Open(path.c_str(), "w+b");
    if (!opened) return false;
    m_strRecord = udpft_progress_path(vz::strutf8(path).c_str());
    ApplyRecord();
    return true;
}

void CVZUdpFtFileWriter::ApplyRecord() {
    FILE* f = std::fopen(m_strRecord.c_str(), "rb");
    if (!f) return;
    // A record means the file may hold bytes beyond a hole: only the recorded prefix counts.
    // One that cannot be read names no prefix, and the whole file goes.
    char magic[32] = {};
    unsigned long long fileSize = 0, blockSize = 0, prefix = 0;
    const bool ok =
        std::fscanf(f, "%31[^\n] %llu %llu %llu", magic, &fileSize, &blockSize, &prefix) == 4 &&
        std::strcmp(magic, kRecordMagic) == 0;
    std::fclose(f);
    const long long len = m_file.GetSize();
    const uint64_t keep = ok ? prefix : 0;
    if (len >= 0 && static_cast<uint64_t>(len) > keep) {
        UDP_LOG(WARNING, vz::logtag::udpfilewriter,
                "cut an unfinished file from [%lld] to its held prefix [%" PRIu64 "]", len, keep);
        if (!m_file.SetSize(static_cast<long long>(keep))) return;  // the record stays
    }
    std::remove(m_strRecord.c_str());
}

bool CVZUdpFtFileWriter::WriteRecord() {
    // Created once and then rewritten in place through the descriptor kept open: the prefix is
    // printed at a fixed width, so every version has the same length and a rewrite is one
    // small positioned write within the first sector, never a truncation. (Truncating and
    // rewriting a file on every megabyte made the file system flush it each time, and those
    // waits stalled the receiving thread for milliseconds.) A crash leaves the old or the new
    // text of that sector, and both name a prefix that is held; a record cut short (a crash
    // right after its creation) reads as unusable, which costs the resume, never data.
    if (m_nRecordFd < 0) {
        m_nRecordFd = ::open(m_strRecord.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_nRecordFd < 0) {
            UDP_LOG(ERROR, vz::logtag::udpfilewriter, "write fail progress record errno[%d]",
                    errno);
            return false;
        }
    }
    char text[96];
    const int n =
        std::snprintf(text, sizeof(text), "%s\n%" PRIu64 " %u %020" PRIu64 "\n", kRecordMagic,
                      m_nFileSize, m_nBlockSize, PrefixBytes(m_nPrefixOnDisk));
    if (n <= 0 || ::pwrite(m_nRecordFd, text, static_cast<size_t>(n), 0) != n) {
        UDP_LOG(ERROR, vz::logtag::udpfilewriter, "write fail progress record errno[%d]", errno);
        return false;
    }
    m_bRecordOnDisk = true;
    m_nRecordedPrefix = m_nPrefixOnDisk;
    return true;
}

void CVZUdpFtFileWriter::CloseRecord() {
    if (m_nRecordFd < 0) return;
    ::close(m_nRecordFd);
    m_nRecordFd = -1;
}

uint64_t CVZUdpFtFileWriter::PrefixBytes(uint32_t blocks) const {
    return std::min<uint64_t>(static_cast<uint64_t>(blocks) * m_nBlockSize, m_nFileSize);
}

bool CVZUdpFtFileWriter::WriteAt(uint64_t offset, const unsigned char* data, size_t len) {
    const int fd = fileno(static_cast<FILE*>(m_file));
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            UDP_LOG(ERROR, vz::logtag::udpfilewriter,
                    "write fail at [%" PRIu64 "] dwLen[%zu] errno[%d]", offset, len,
                    n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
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
        UDP_LOG(WARNING, vz::logtag::udpfilewriter,
                "SetFileInfo Warnning u64CurFileLen[%" PRIu64 "] >= u64FileSize[%" PRIu64 "]",
                curLen, fileSize);
        curLen = 0;
    }
    const uint32_t first = static_cast<uint32_t>(curLen / blockSize);
    const uint64_t cut = static_cast<uint64_t>(first) * blockSize;
    if (cut != static_cast<uint64_t>(cur) && !m_file.SetSize(static_cast<long long>(cut))) return 6;

    bool_array bits;
    if (!bits.create(static_cast<bool_array::size_type>(count))) return 6;
    try {
        m_buffer.resize(kWriteBufferBytes);
        m_run.resize(std::max(kEarlyRunBytes, blockSize));
    } catch (const std::bad_alloc&) {
        m_buffer.clear();
        m_run.clear();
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
    m_nRunUsed = 0;
    m_nRunBlocks = 0;
    m_nPrefixOnDisk = first;
    m_nWritebackFrom = cut;
    m_bHasHighest = first > 0;
    m_nHighest = first > 0 ? first - 1 : 0;
    if (!m_file.Seek(static_cast<long long>(cut), vz::io::eSeekBegin)) return 6;
    UDP_LOG(NOTICE, vz::logtag::udpfilewriter,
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

// With a 2500-byte file, 1000-byte blocks and blocks 0 and 2 held, 2 x 1000 less the 500 that the
// last block lacks gives 1500.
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

    if (m_bWriteFailed) return kPutWriteFailed;
    const bool ok = seq == m_nNextInOrder ? AppendInOrder(data, len) : PutEarly(seq, data, len);
    if (!ok) return kPutWriteFailed;
    if (!m_bHasHighest || seq > m_nHighest) m_nHighest = seq;
    m_bHasHighest = true;
    return kPutStored;
}

bool CVZUdpFtFileWriter::AppendInOrder(const unsigned char* data, uint32_t len) {
    if (m_nBufUsed + len > m_buffer.size() && !FlushInOrder()) return false;
    std::memcpy(&m_buffer[m_nBufUsed], data, len);
    m_nBufUsed += len;
    m_bitmap.set(m_nNextInOrder);
    ++m_nReceived;
    ++m_nNextInOrder;
    if (m_nNextInOrder >= m_nBlockCount || !m_bitmap.at(m_nNextInOrder)) return true;
    // The gap before early blocks is filled: they are in the file (or about to be), so the
    // buffer is written out and the next one starts after them.
    if (!FlushInOrder()) return false;
    while (m_nNextInOrder < m_nBlockCount && m_bitmap.at(m_nNextInOrder)) ++m_nNextInOrder;
    m_nBufStartBlock = m_nNextInOrder;
    return true;
}

bool CVZUdpFtFileWriter::PutEarly(uint32_t seq, const unsigned char* data, uint32_t len) {
    const bool joins =
        m_nRunUsed > 0 && seq == m_nRunStart + m_nRunBlocks && m_nRunUsed + len <= m_run.size();
    if (!joins) {
        if (!FlushEarly()) return false;
        m_nRunStart = seq;
    }
    std::memcpy(&m_run[m_nRunUsed], data, len);
    m_nRunUsed += len;
    ++m_nRunBlocks;
    m_bitmap.set(seq);
    ++m_nReceived;
    return true;
}

bool CVZUdpFtFileWriter::FlushInOrder() {
    if (m_nBufUsed == 0) return true;
    if (!WriteAt(static_cast<uint64_t>(m_nBufStartBlock) * m_nBlockSize, m_buffer.data(),
                 m_nBufUsed)) {
        m_bWriteFailed = true;
        return false;
    }
    // Blocks in the buffer are consecutive from m_nBufStartBlock; the next buffer starts after.
    m_nBufStartBlock = m_nNextInOrder;
    m_nBufUsed = 0;
    return true;
}

bool CVZUdpFtFileWriter::FlushEarly() {
    if (m_nRunUsed == 0) return true;
    // Bytes beyond the prefix make the file's length meaningless for a resume: the record that
    // names the prefix goes first.
    if (!m_bRecordOnDisk && !WriteRecord()) {
        m_bWriteFailed = true;
        return false;
    }
    if (!WriteAt(static_cast<uint64_t>(m_nRunStart) * m_nBlockSize, m_run.data(), m_nRunUsed)) {
        m_bWriteFailed = true;
        return false;
    }
    m_nRunUsed = 0;
    m_nRunBlocks = 0;
    return true;
}

bool CVZUdpFtFileWriter::Flush() {
    if (m_bWriteFailed) return false;
    if (!IsSetUp()) return true;
    if (!FlushInOrder() || !FlushEarly()) return false;
    // Every held block is in the file now.
    m_nPrefixOnDisk = m_nNextInOrder;
    if (m_bRecordOnDisk &&
        PrefixBytes(m_nPrefixOnDisk) >= PrefixBytes(m_nRecordedPrefix) + kRecordStepBytes &&
        !WriteRecord()) {
        m_bWriteFailed = true;
        return false;
    }
    StartWriteback();
    return true;
}

void CVZUdpFtFileWriter::StartWriteback() {
    // The close syncs the whole file before the transfer reports it stored. Left to the end,
    // that sync waits for every byte of a fast transfer at once (about a second for 512 MiB on
    // this kind of disk); started here in steps, the disk writes while the blocks still
    // arrive, and the final sync has only the last step left. This only starts the writing
    // and never waits for it; the sync at the close is what vouches for the bytes.
    const uint64_t prefix = PrefixBytes(m_nPrefixOnDisk);
    if (prefix < m_nWritebackFrom + kWritebackStepBytes) return;
    const int fd = fileno(static_cast<FILE*>(m_file));
    ::sync_file_range(fd, static_cast<off_t>(m_nWritebackFrom),
                      static_cast<off_t>(prefix - m_nWritebackFrom), SYNC_FILE_RANGE_WRITE);
    m_nWritebackFrom = prefix;
}

bool CVZUdpFtFileWriter::Close() {
    if (!m_file.IsOpened()) return true;
    bool ok = Flush() && m_file.Flush();
    // Without holes: complete and written, or (anything else) cut to the prefix held on disk,
    // the point a resume goes on from.
    bool noHoles = !IsSetUp() || (ok && IsComplete());
    if (!noHoles) {
        const uint64_t keep = PrefixBytes(m_nPrefixOnDisk);
        const long long len = m_file.GetSize();
        noHoles = len >= 0 && (static_cast<uint64_t>(len) <= keep ||
                               m_file.SetSize(static_cast<long long>(keep)));
        if (!noHoles) {
            UDP_LOG(ERROR, vz::logtag::udpfilewriter,
                    "write fail cutting the file to its prefix [%" PRIu64 "]", keep);
            ok = false;
        }
    }
    // The transfer reports "stored" only for bytes the disk holds.
    if (ok && fsync(fileno(static_cast<FILE*>(m_file))) != 0) {
        UDP_LOG(ERROR, vz::logtag::udpfilewriter, "write fail fsync errno[%d]", errno);
        ok = false;
    }
    ok = m_file.Close() && ok;
    // The record has said what it had to once the file has no holes; when the cut failed it
    // stays, and the next writer cuts.
    CloseRecord();
    if (m_bRecordOnDisk && noHoles) {
        std::remove(m_strRecord.c_str());
        m_bRecordOnDisk = false;
    }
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
            UDP_LOG(ERROR, vz::logtag::udpfilewriter,
                    "write fail seeding the part file at [%" PRIu64 "] of [%" PRIu64 "]", done,
                    len);
            return false;
        }
        done += want64;
    }
    return m_file.Flush();
}

}  // namespace vz::detail
