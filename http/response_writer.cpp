// HttpResponseDataWriter (see response_writer.h).
#include "http/response_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/vztime.h"
#include "http/detail/cache_alloc.h"
#include "http/http_log_impl.h"

namespace {

// Appends the blocks of a transfer body to one of three sinks picked by Open: a file behind a
// write cache, a stream, or a growing memory buffer. Write passes each block on according to
// m_eMode and counts it for the speed figure when the sink took it. In file mode the body lies in
// two pieces, m_nFileLen bytes in the file and then m_dwFileCacheUsed bytes in the cache, so the
// cache must reach the file before a block may go there directly. CacheRoom and CommitCacheRoom
// fill that same cache in place. Until Open succeeds the mode is kModeNone and Write returns 0.
constexpr const char* kTag = "Http.DataWriter";
// Cache sizes tried in turn, largest first, so a process short of memory still writes.
constexpr uint32_t kCacheSizes[] = {512000, 204800, 102400, 51200, 10240};

// Asks the system to start writing [from, fileLen) of f to the disk once `step` bytes are
// waiting (step 0: never), without waiting for it.
void StartWriteBack(FILE* f, uint64_t fileLen, uint64_t step, uint64_t& from) {
    // With a step of 1000000 and from at 0, a file length of 512000 asks for nothing; at 1024000
    // the range 0 to 1024000 is requested and from becomes 1024000.
    if (step == 0 || fileLen - from < step) return;
    ::sync_file_range(fileno(f), static_cast<off_t>(from), static_cast<off_t>(fileLen - from),
                      SYNC_FILE_RANGE_WRITE);
    // Moves on whatever the call returned: the request is only a head start, and Sync is what
    // waits for the disk and reports failure.
    from = fileLen;
}

}  // namespace

HttpResponseDataWriter::HttpResponseDataWriter(uint64_t requestId)
    : m_nRequestId(requestId),
      m_eMode(kModeNone),
      m_nFileLen(0),
      m_pStream(nullptr),
      m_nStreamLen(0),
      m_pFileCacheBuf(nullptr),
      m_dwFileCacheBufLen(0),
      m_dwFileCacheUsed(0),
      m_pMemBuf(nullptr),
      m_dwMemUsed(0),
      m_dwMemFree(0) {
    m_oRate.Restart(vz_gettickcount());
}

// Close has to run while the cache still exists, because its Flush reads from m_pFileCacheBuf. A
// memory body that was not detached is freed here.
HttpResponseDataWriter::~HttpResponseDataWriter() {
    Close();
    FreeMemory();
    free(m_pFileCacheBuf);
}

// The pointer and both counters change together: with m_dwMemFree at 0 the next WriteMemory must
// call realloc, which on a null pointer allocates afresh.
void HttpResponseDataWriter::FreeMemory() {
    free(m_pMemBuf);
    m_pMemBuf = nullptr;
    m_dwMemUsed = 0;
    m_dwMemFree = 0;
}

// The writer owns the stream. Clearing the pointer makes a second Close, such as the one in the
// destructor, do nothing here.
void HttpResponseDataWriter::DropStream() {
    if (!m_pStream) return;
    m_pStream->Close();
    delete m_pStream;
    m_pStream = nullptr;
}

// Leaves the mode and the memory body alone, so GetMode, GetStoredLength and DetachBuffer still
// answer afterwards. A failed flush does not keep the file from being closed; it shows only in the
// return value. Without an open file the result is 1.
unsigned char HttpResponseDataWriter::Close() {
    unsigned char ok = 1;
    if (m_oFile.IsOpened()) {
        if (!Flush()) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Close: flush of [%u] cached bytes to [%s] FAIL",
                     m_nRequestId, m_dwFileCacheUsed, m_strFileName.c_str());
            ok = 0;
        }
        if (!m_oFile.Close()) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Close of [%s] FAIL", m_nRequestId,
                     m_strFileName.c_str());
            ok = 0;
        }
    }
    // Bytes that never reached the file are not part of the body any more.
    m_dwFileCacheUsed = 0;
    DropStream();
    return ok;
}

unsigned char HttpResponseDataWriter::Open(unsigned char fileMode, const vz::strutf8& path,
                                           IVZStreamWriter* stream) {
    // Must come before the resets below: flushing the previous file needs the old mode, and its
    // error lines need the old name. The cache block itself is kept for the next file.
    Close();
    FreeMemory();
    m_nFileLen = 0;
    m_nStreamLen = 0;
    m_nLastErrno = 0;
    m_nWriteBackFrom = 0;
    m_eMode = kModeNone;
    m_strFileName = path;
    m_oRate.Restart(vz_gettickcount());
    if (fileMode) {
        if (path.empty() || !m_oFile.Open(path.c_str(), "ab")) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Open file Fail [%s]", m_nRequestId,
                     path.c_str());
            return 0;
        }
        HTTP_LOG(DEBUG, kTag, "Id[%" PRIu64 "] HttpResponseDataWriter Open File [%s]", m_nRequestId,
                 path.c_str());
        // Writes go through the writer's own cache; a second stdio buffer would only copy.
        setvbuf(m_oFile, nullptr, _IONBF, 0);
        long long size = m_oFile.GetSize();
        m_nFileLen = size > 0 ? static_cast<uint64_t>(size) : 0;
        // Bytes the file already held are not part of the write-behind; it starts at the end of
        // the existing content.
        m_nWriteBackFrom = m_nFileLen;
        m_eMode = kModeFile;
        return 1;
    }
    if (stream) {
        m_pStream = stream;
        m_eMode = kModeStream;
    } else {
        m_eMode = kModeMemory;
    }
    return 1;
}

unsigned char HttpResponseDataWriter::Write(const unsigned char* data, uint32_t length) {
    if (!data || length == 0) return 0;
    unsigned char ok = 0;
    switch (m_eMode) {
        case kModeMemory:
            ok = WriteMemory(data, length);
            break;
        case kModeStream:
            ok = m_pStream->Write(data, length) == static_cast<int64_t>(length) ? 1 : 0;
            if (ok) {
                m_nStreamLen += length;
            } else {
                HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] stream Write len[%u] FAIL", m_nRequestId,
                         length);
            }
            break;
        case kModeFile:
            ok = WriteFile(data, length);
            break;
        case kModeNone:
            break;
    }
    if (ok) m_oRate.Add(length);
    return ok;
}

unsigned char HttpResponseDataWriter::WriteMemory(const unsigned char* data, uint32_t length) {
    // Added in 64 bits because the sum may pass 32: 100000000 used plus a block of 4294000000
    // would wrap to 99032704 and slip under the limit.
    const uint64_t need = static_cast<uint64_t>(m_dwMemUsed) + length;
    if (need > kMaxMemoryBody) {
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Recv Buf Len[%" PRIu64 "] > MAX[%d],FAIL ",
                 m_nRequestId, need, static_cast<int>(kMaxMemoryBody));
        return 0;
    }
    if (length > m_dwMemFree) {
        // Steps of 100 KiB keep small blocks from copying the body each time; a large block
        // gets exactly its own size.
        uint64_t capacity = static_cast<uint64_t>(m_dwMemUsed) + m_dwMemFree;
        // Example: an empty body given 1000 bytes gets a capacity of 102400, leaving 101400 free.
        // A following block of 200000 raises the capacity to 302400, again leaving 101400. Cutting
        // it to kMaxMemoryBody below still leaves room for the block, since the total was checked
        // above.
        capacity += length >= kMemoryStep ? length : kMemoryStep;
        if (capacity > kMaxMemoryBody) capacity = kMaxMemoryBody;
        // One byte more than the capacity keeps the body zero-terminated for DetachBuffer.
        unsigned char* grown = static_cast<unsigned char*>(realloc(m_pMemBuf, capacity + 1));
        // A failed realloc leaves the old block valid, so m_pMemBuf is replaced only after this
        // test and the body collected so far survives.
        if (!grown) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] realloc[%" PRIu64 "] FAIL", m_nRequestId,
                     capacity + 1);
            return 0;
        }
        m_pMemBuf = grown;
        m_dwMemFree = static_cast<uint32_t>(capacity - m_dwMemUsed);
    }
    memcpy(m_pMemBuf + m_dwMemUsed, data, length);
    m_dwMemUsed += length;
    m_dwMemFree -= length;
    m_pMemBuf[m_dwMemUsed] = 0;
    return 1;
}

// The cache is allocated on first use and then kept. When every size fails the pointer stays null,
// so the next call tries the whole list again.
unsigned char HttpResponseDataWriter::AllocCache() {
    if (m_pFileCacheBuf) return 1;
    for (uint32_t size : kCacheSizes) {
        m_pFileCacheBuf = static_cast<unsigned char*>(vz::detail::http_cache_alloc(size));
        if (m_pFileCacheBuf) {
            m_dwFileCacheBufLen = size;
            HTTP_LOG(DEBUG, kTag, "Id[%" PRIu64 "] m_dwFileCacheBufLen =[%d]", m_nRequestId,
                     static_cast<int>(size));
            return 1;
        }
    }
    return 0;
}

unsigned char HttpResponseDataWriter::Flush() {
    // Outside file mode, or with the file closed, this succeeds only if there is nothing to write.
    if (m_eMode != kModeFile || !m_oFile.IsOpened()) return m_dwFileCacheUsed == 0 ? 1 : 0;
    if (m_dwFileCacheUsed == 0) return 1;
    // Cleared first because a short write need not set errno; an old value would otherwise be
    // taken for the cause. EIO stands in when none was set.
    errno = 0;
    long long put = m_oFile.Write(m_pFileCacheBuf, m_dwFileCacheUsed);
    if (put < 0) put = 0;
    // If 600 of 1000 cached bytes get written, m_nFileLen grows by 600 and the other 400 move to
    // the front of the cache, so GetLength stays the same.
    m_nFileLen += static_cast<uint64_t>(put);
    if (put < static_cast<long long>(m_dwFileCacheUsed)) {
        m_nLastErrno = errno ? errno : EIO;
        // Keep what did not reach the file, so a later Flush can still write it and
        // GetLength keeps counting it.
        uint32_t left = m_dwFileCacheUsed - static_cast<uint32_t>(put);
        memmove(m_pFileCacheBuf, m_pFileCacheBuf + put, left);
        m_dwFileCacheUsed = left;
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Flush [%u] bytes to [%s] FAIL", m_nRequestId, left,
                 m_strFileName.c_str());
        return 0;
    }
    m_dwFileCacheUsed = 0;
    StartWriteBack(m_oFile, m_nFileLen, m_nWriteBackStep, m_nWriteBackFrom);
    return 1;
}

// The room returned can be smaller than minRoom when minRoom exceeds the whole cache, so a caller
// must go by room. The pointer holds only until the next Write, Flush or CommitCacheRoom, as each
// of them can move the end of the cached bytes.
unsigned char* HttpResponseDataWriter::CacheRoom(uint32_t minRoom, uint32_t& room) {
    room = 0;
    if (m_eMode != kModeFile || !m_oFile.IsOpened() || !AllocCache()) return nullptr;
    if (m_dwFileCacheBufLen - m_dwFileCacheUsed < minRoom && !Flush()) return nullptr;
    room = m_dwFileCacheBufLen - m_dwFileCacheUsed;
    return room ? m_pFileCacheBuf + m_dwFileCacheUsed : nullptr;
}

unsigned char HttpResponseDataWriter::CommitCacheRoom(uint32_t length) {
    if (m_eMode != kModeFile || !m_pFileCacheBuf || length == 0 ||
        length > m_dwFileCacheBufLen - m_dwFileCacheUsed)
        return 0;
    m_dwFileCacheUsed += length;
    m_oRate.Add(length);
    return 1;
}

unsigned char HttpResponseDataWriter::WriteFile(const unsigned char* data, uint32_t length) {
    if (!m_oFile.IsOpened()) return 0;
    AllocCache();  // without a cache every block goes to the file directly
    // With 500000 of 512000 bytes used, a block of 20000 does not fit in the remaining 12000: the
    // cache is flushed and the block then starts it anew. A block at least as large as the cache
    // goes straight to the file after that flush.
    if (m_pFileCacheBuf && length <= m_dwFileCacheBufLen - m_dwFileCacheUsed) {
        memcpy(m_pFileCacheBuf + m_dwFileCacheUsed, data, length);
        m_dwFileCacheUsed += length;
        return 1;
    }
    // The cache goes first so the bytes stay in order.
    if (!Flush()) return 0;
    if (m_pFileCacheBuf && length < m_dwFileCacheBufLen) {
        memcpy(m_pFileCacheBuf, data, length);
        m_dwFileCacheUsed = length;
        return 1;
    }
    errno = 0;
    long long put = m_oFile.Write(data, length);
    // Bytes of a partial write are counted too, because they are in the file even though the block
    // is reported as failed.
    if (put > 0) m_nFileLen += static_cast<uint64_t>(put);
    if (put != static_cast<long long>(length)) {
        m_nLastErrno = errno ? errno : EIO;
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Write [%u] bytes to [%s] FAIL, written[%lld]",
                 m_nRequestId, length, m_strFileName.c_str(), put);
        return 0;
    }
    StartWriteBack(m_oFile, m_nFileLen, m_nWriteBackStep, m_nWriteBackFrom);
    return 1;
}

unsigned char HttpResponseDataWriter::Sync() {
    if (m_eMode != kModeFile) return 1;
    // Data passes three layers in this order: the writer's cache, the file object's own buffer,
    // then the system's cache. Calling fsync before the first two are empty would leave their
    // bytes out.
    if (!Flush()) return 0;
    if (!m_oFile.IsOpened()) return 0;
    if (!m_oFile.Flush() || ::fsync(fileno(m_oFile)) != 0) {
        m_nLastErrno = errno ? errno : EIO;
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Sync [%s] FAIL, errno[%d]", m_nRequestId,
                 m_strFileName.c_str(), m_nLastErrno);
        return 0;
    }
    return 1;
}

uint64_t HttpResponseDataWriter::GetLength() const {
    switch (m_eMode) {
        case kModeFile:
            return m_nFileLen + m_dwFileCacheUsed;
        case kModeMemory:
            return m_dwMemUsed;
        case kModeStream:
            return m_nStreamLen;
        case kModeNone:
            break;
    }
    return 0;
}

unsigned char HttpResponseDataWriter::SetLength0() {
    switch (m_eMode) {
        case kModeFile: {
            if (!m_oFile.IsOpened()) return 0;
            m_dwFileCacheUsed = 0;  // cached bytes belong to the body being dropped
            long long size = -1;
            // The size is read back after truncating, and only a measured 0 counts as success. On
            // failure the file is closed, so later writes return 0 instead of appending to the old
            // content.
            if (m_oFile.SetSize(0)) size = m_oFile.GetSize();
            if (size != 0) {
                m_oFile.Close();
                HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "]SetLength0 FAIL [%s]", m_nRequestId,
                         m_strFileName.c_str());
                return 0;
            }
            m_nFileLen = 0;
            return 1;
        }
        case kModeMemory:
            FreeMemory();
            return 1;
        case kModeStream:
            // Bytes handed to a caller's stream cannot be taken back.
            if (m_nStreamLen == 0) return 1;
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "]SetLength0 FAIL [stream holds %" PRIu64 " bytes]",
                     m_nRequestId, m_nStreamLen);
            return 0;
        case kModeNone:
            break;
    }
    return 0;
}

unsigned char HttpResponseDataWriter::GetBuffer(const unsigned char*& data,
                                                uint32_t& length) const {
    data = nullptr;
    length = 0;
    if (m_eMode != kModeMemory || m_dwMemUsed == 0) return 0;
    data = m_pMemBuf;
    length = m_dwMemUsed;
    return 1;
}

// The mode stays kModeMemory, so a later Write starts a new buffer and does not touch the one
// handed out.
unsigned char* HttpResponseDataWriter::DetachBuffer(uint32_t& length) {
    length = 0;
    if (m_eMode != kModeMemory || m_dwMemUsed == 0) return nullptr;
    unsigned char* body = m_pMemBuf;
    length = m_dwMemUsed;
    m_pMemBuf = nullptr;
    m_dwMemUsed = 0;
    m_dwMemFree = 0;
    return body;
}

unsigned char HttpResponseDataWriter::GetSpeed(uint64_t& bytesPerSecond) {
    return m_oRate.Query(vz_gettickcount(), bytesPerSecond) ? 1 : 0;
}
