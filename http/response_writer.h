// HttpResponseDataWriter: the body sink of an HTTP transfer (a download of the client, an
// upload received by the server). It appends to a local file through a write cache of up to
// 500 KiB, passes blocks to a caller's IVZStreamWriter, or collects the body in memory
// (growing in 100 KiB steps, at most 102400000 bytes).
//
// Nothing written is lost: the cache goes to the file on Flush, SetLength0, Close and
// destruction, and GetLength counts cached bytes. Log tag "Http.DataWriter"; lines carry the
// owner's request id.
//
// Thread rule: owner task only (one thread at a time).
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "base/vzfile.h"
#include "exports/vzkit_export.h"
#include "http/stream_io.h"
#include "http/transfer_rate.h"

class VZ_API HttpResponseDataWriter {
public:
    enum Mode {
        kModeNone = 0,
        kModeFile = 1,    // local file, appended
        kModeMemory = 2,  // memory body
        kModeStream = 3,  // caller's stream
    };
    // Largest memory body.
    static constexpr uint32_t kMaxMemoryBody = 102400000;
    // Growth step of the memory body.
    static constexpr uint32_t kMemoryStep = 102400;

    explicit HttpResponseDataWriter(uint64_t requestId = 0);
    virtual ~HttpResponseDataWriter();  // flushes and closes

    HttpResponseDataWriter(const HttpResponseDataWriter&) = delete;
    HttpResponseDataWriter& operator=(const HttpResponseDataWriter&) = delete;

    void SetRequestId(uint64_t requestId) { m_nRequestId = requestId; }

    // fileMode 1: opens path for appending in binary ("ab"); whatever the file holds stays
    // and counts in GetLength. fileMode 0: a given stream becomes the sink (the writer owns it;
    // a previous one is closed and deleted); without a stream the body goes to memory. What
    // the writer held before is flushed and closed first.
    unsigned char Open(unsigned char fileMode, const vz::strutf8& path,
                       IVZStreamWriter* stream = nullptr);
    // Appends length bytes; 0 for empty input, a short or failed write, or a memory body
    // that would pass 102400000 bytes (the block is refused whole).
    unsigned char Write(const unsigned char* data, uint32_t length);
    // File mode, for a caller that receives straight into the write cache instead of handing
    // blocks to Write (one copy less per byte): the free room at the end of the cache, which
    // is written to the file first when fewer than minRoom bytes are free. Null outside file
    // mode, without a cache, or when that write failed (Write then reports the failure).
    unsigned char* CacheRoom(uint32_t minRoom, uint32_t& room);
    // Counts length bytes the caller placed at the start of the room CacheRoom handed out,
    // as Write would have; 0 when they do not fit in that room.
    unsigned char CommitCacheRoom(uint32_t length);
    // Writes the cache at the end of the file. 1 when nothing is left in the cache.
    unsigned char Flush();
    // File mode: Flush, then asks the system to put the file's data on the disk (fsync), so
    // that what GetStoredLength counts survives a crash. 1 on success; 1 in the other modes.
    unsigned char Sync();
    // File mode: after every `bytes` that reach the file, the system is asked to start
    // writing them to the disk (without waiting), so that a final Sync waits only for the
    // rest. 0 (the default) leaves the write-out to the system.
    void SetWriteBehind(uint64_t bytes) { m_nWriteBackStep = bytes; }
    // File mode: the file's size plus the cached bytes; memory mode: the body's size; stream
    // mode: the bytes passed on.
    uint64_t GetLength() const;
    // Empties the body: the file is truncated to 0 bytes and the cache dropped (the file is
    // closed and "SetLength0 FAIL" logged when its size is still not 0); memory is emptied.
    unsigned char SetLength0();
    // Flushes and closes the file or stream (memory stays readable). 0 when cached bytes
    // could not be written or the close failed: the file then holds only GetLength() bytes
    // (the cache is dropped, never counted).
    unsigned char Close();

    Mode GetMode() const { return m_eMode; }
    const vz::strutf8& GetFileName() const { return m_strFileName; }
    // The memory body (valid until the next Write, SetLength0 or Open). 0 outside memory
    // mode or when it is empty.
    unsigned char GetBuffer(const unsigned char*& data, uint32_t& length) const;
    // Hands the memory body to the caller (a malloc'ed buffer, zero-terminated after length
    // bytes, freed with free) and leaves the writer's body empty. Null when there is none.
    unsigned char* DetachBuffer(uint32_t& length);
    // Bytes the memory body can hold before it grows again.
    uint32_t GetBufferCapacity() const { return m_dwMemUsed + m_dwMemFree; }
    // Size of the file cache (0 before the first file write or when none could be had).
    uint32_t GetCacheSize() const { return m_dwFileCacheBufLen; }
    // Bytes written since the last query x 1000 / ms since the last query. 0 (no value) when
    // no time has passed since the last query.
    unsigned char GetSpeed(uint64_t& bytesPerSecond);
    // Bytes written since the writer was opened.
    uint64_t GetTransferred() const { return m_oRate.Total(); }
    // File mode: the bytes that reached the file (its size without the cache); the other
    // modes: as GetLength.
    uint64_t GetStoredLength() const { return m_eMode == kModeFile ? m_nFileLen : GetLength(); }
    // errno of the last failed file write, flush or sync (0 when none failed).
    int GetLastErrno() const { return m_nLastErrno; }

private:
    unsigned char AllocCache();
    unsigned char WriteFile(const unsigned char* data, uint32_t length);
    unsigned char WriteMemory(const unsigned char* data, uint32_t length);
    void FreeMemory();
    void DropStream();

    uint64_t m_nRequestId;
    Mode m_eMode;
    vz::strutf8 m_strFileName;
    vz::io::CFile m_oFile;
    uint64_t m_nFileLen;  // bytes in the file (without the cache)
    int m_nLastErrno = 0;
    uint64_t m_nWriteBackStep = 0;  // SetWriteBehind
    uint64_t m_nWriteBackFrom = 0;  // first byte not yet handed to the disk
    IVZStreamWriter* m_pStream;
    uint64_t m_nStreamLen;
    unsigned char* m_pFileCacheBuf;
    uint32_t m_dwFileCacheBufLen;  // cache size
    uint32_t m_dwFileCacheUsed;    // bytes in the cache
    unsigned char* m_pMemBuf;
    uint32_t m_dwMemUsed;
    uint32_t m_dwMemFree;
    vz::TransferRate m_oRate;
};
