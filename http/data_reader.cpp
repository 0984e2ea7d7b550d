// CDataReader (see data_reader.h).
#include "http/data_reader.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/vztime.h"
#include "http/detail/cache_alloc.h"
#include "http/http_log_impl.h"

namespace vz::detail {
// Serves the bytes of a file, a stream or a copied memory block through one pull interface. After
// SetFileName or SetBuffer, the caller repeats GetData, which returns a pointer to the bytes at
// the current position, and MoveSendPos, which advances by the number actually used. Files and
// streams pass through a cache that is allocated on first use and kept between sources. While the
// cache holds data, the byte at m_nCacheOffset is the one at m_nPos. The cache is released with
// free, so a function put in this pointer must return memory that free accepts.
CacheAllocFn http_cache_alloc = malloc;
}  // namespace vz::detail

namespace {

constexpr const char* kTag = "Http.DataReader";
// Cache sizes tried in turn, largest first, so a process short of memory still reads.
constexpr uint32_t kCacheSizes[] = {524288, 262144, 131072, 65536, 32768, 16384};

}  // namespace

// No cache is allocated here; that waits for the first GetData on a file or stream, so a memory
// source does not pay for one.
CDataReader::CDataReader(uint64_t requestId)
    : m_nRequestId(requestId),
      m_eMode(kModeNone),
      m_nTotalLen(0),
      m_nPos(0),
      m_pStream(nullptr),
      m_pFileCacheBuf(nullptr),
      m_bufTmpMaxLen(0),
      m_nCacheOffset(0),
      m_nCacheFill(0),
      m_pBuffer(nullptr) {
    m_oRate.Restart(vz_gettickcount());
}

CDataReader::~CDataReader() { Close(); }

void CDataReader::DropSource() {
    if (m_oFile.IsOpened()) {
        HTTP_LOG(DEBUG, kTag, "CDataReader::SetFileName,close file, %s", m_strFileName.c_str());
        m_oFile.Close();
    }
    if (m_pStream) {
        m_pStream->Close();
        delete m_pStream;
        m_pStream = nullptr;
    }
    free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nCacheOffset = 0;
    m_nCacheFill = 0;
    m_nTotalLen = 0;
    m_nPos = 0;
    m_eMode = kModeNone;
}

// Closing the file first means DropSource finds it closed and does not log its SetFileName line.
// Unlike DropSource, this also frees the cache and clears the name, and it may be called
// repeatedly.
void CDataReader::Close() {
    if (m_oFile.IsOpened()) m_oFile.Close();
    DropSource();
    free(m_pFileCacheBuf);
    m_pFileCacheBuf = nullptr;
    m_bufTmpMaxLen = 0;
    m_strFileName.clear();
}

unsigned char CDataReader::SetFileName(const vz::strutf8& path, IVZStreamReader* stream) {
    DropSource();
    m_strFileName = path;
    if (stream) {
        int64_t size = stream->GetSize();
        if (size <= 0) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] OpenFile but len is 0,let's fail [%s]",
                     m_nRequestId, "stream");
            stream->Close();
            delete stream;
            return 0;
        }
        m_pStream = stream;
        m_nTotalLen = static_cast<uint64_t>(size);
    } else {
        if (path.empty() || !m_oFile.Open(path.c_str(), "rb")) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] OpenFile Fail FileName[%s]", m_nRequestId,
                     path.c_str());
            return 0;
        }
        // Reads go through the reader's own cache; a second stdio buffer would only copy.
        setvbuf(m_oFile, nullptr, _IONBF, 0);
        long long size = m_oFile.GetSize();
        if (size <= 0) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] OpenFile but len is 0,let's fail [%s]",
                     m_nRequestId, path.c_str());
            m_oFile.Close();
            return 0;
        }
        m_nTotalLen = static_cast<uint64_t>(size);
    }
    m_eMode = kModeFile;
    m_nPos = 0;
    m_oRate.Restart(vz_gettickcount());
    return 1;
}

unsigned char CDataReader::SetBuffer(const unsigned char* data, uint32_t length) {
    if (!data || length == 0) return 0;
    unsigned char* copy = static_cast<unsigned char*>(malloc(length));
    if (!copy) {
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] malloc buffer[%u] fail", m_nRequestId, length);
        return 0;
    }
    memcpy(copy, data, length);
    DropSource();
    m_strFileName.clear();
    m_pBuffer = copy;
    m_nTotalLen = length;
    m_nPos = 0;
    m_eMode = kModeBuffer;
    m_oRate.Restart(vz_gettickcount());
    return 1;
}

unsigned char CDataReader::AllocCache() {
    if (m_pFileCacheBuf) return 1;
    for (uint32_t size : kCacheSizes) {
        m_pFileCacheBuf = static_cast<unsigned char*>(vz::detail::http_cache_alloc(size));
        if (m_pFileCacheBuf) {
            m_bufTmpMaxLen = size;
            HTTP_LOG(DEBUG, kTag, "Id[%" PRIu64 "] m_bufTmpMaxLen =[%d]", m_nRequestId,
                     static_cast<int>(size));
            return 1;
        }
    }
    HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] malloc m_pFileCacheBuf fail", m_nRequestId);
    return 0;
}

unsigned char CDataReader::FillCache() {
    m_nCacheOffset = 0;
    m_nCacheFill = 0;
    if (m_nPos >= m_nTotalLen) return 0;
    uint64_t left = m_nTotalLen - m_nPos;
    uint32_t want = left < m_bufTmpMaxLen ? static_cast<uint32_t>(left) : m_bufTmpMaxLen;
    int64_t got = 0;
    if (m_pStream) {
        if (m_pStream->Seek(static_cast<int64_t>(m_nPos), vz::io::eSeekBegin) < 0) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Seek[%" PRIu64 "] fail", m_nRequestId, m_nPos);
            return 0;
        }
        got = m_pStream->Read(m_pFileCacheBuf, want, 0);
    } else {
        if (!m_oFile.Seek(static_cast<long long>(m_nPos), vz::io::eSeekBegin)) {
            HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Seek[%" PRIu64 "] fail", m_nRequestId, m_nPos);
            return 0;
        }
        got = m_oFile.Read(m_pFileCacheBuf, want);
    }
    if (got <= 0 || got > want) {
        HTTP_LOG(ERROR, kTag, "Id[%" PRIu64 "] Read pos[%" PRIu64 "] len[%u] fail ret[%" PRId64 "]",
                 m_nRequestId, m_nPos, want, got);
        return 0;
    }
    m_nCacheFill = static_cast<uint32_t>(got);
    return 1;
}

// Does not advance: repeated calls give the same position until MoveSendPos. The pointer belongs
// to the reader and stops being usable when the cache is refilled or the source changes. The
// result is 0 both at the end and on failure; IsEnd tells them apart.
unsigned char CDataReader::GetData(const unsigned char*& data, uint32_t& length) {
    data = nullptr;
    length = 0;
    if (m_nPos >= m_nTotalLen) return 0;
    if (m_eMode == kModeBuffer) {
        uint64_t left = m_nTotalLen - m_nPos;
        data = m_pBuffer + m_nPos;
        // Memory needs no cache, so the slice points straight into the copy and is only capped at
        // kBufferSlice.
        length = left < kBufferSlice ? static_cast<uint32_t>(left) : kBufferSlice;
        return 1;
    }
    if (m_eMode != kModeFile) return 0;
    if (!AllocCache()) return 0;
    // Refills only when the cached bytes are used up; otherwise the unsent rest is handed out
    // again.
    if (m_nCacheOffset >= m_nCacheFill && !FillCache()) return 0;
    data = m_pFileCacheBuf + m_nCacheOffset;
    length = m_nCacheFill - m_nCacheOffset;
    return 1;
}

unsigned char CDataReader::MoveSendPos(uint64_t count) {
    if (count > m_nTotalLen - m_nPos) {
        HTTP_LOG(ERROR, kTag,
                 "Id[%" PRIu64 "] MoveSendPos[%" PRIu64 "] pos[%" PRIu64 "] len[%" PRIu64 "] fail",
                 m_nRequestId, count, m_nPos, m_nTotalLen);
        return 0;
    }
    m_nPos += count;
    if (m_eMode == kModeFile) {
        // Inside the cache the offset follows; beyond it the cache is stale and the next
        // GetData reads from the new position.
        if (count <= static_cast<uint64_t>(m_nCacheFill - m_nCacheOffset)) {
            m_nCacheOffset += static_cast<uint32_t>(count);
        } else {
            m_nCacheOffset = 0;
            m_nCacheFill = 0;
        }
    }
    m_oRate.Add(count);
    return 1;
}

unsigned char CDataReader::IsEnd() const { return m_nPos >= m_nTotalLen ? 1 : 0; }

// Rewinds the same source for another pass. The cache is emptied because its start may lie at a
// later position than byte 0.
void CDataReader::Reset() {
    m_nPos = 0;
    m_nCacheOffset = 0;
    m_nCacheFill = 0;
}

unsigned char CDataReader::GetSpeed(uint64_t& bytesPerSecond) {
    return m_oRate.Query(vz_gettickcount(), bytesPerSecond) ? 1 : 0;
}
