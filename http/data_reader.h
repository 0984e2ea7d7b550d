// CDataReader: the body source of an HTTP transfer (an upload of the client, a response of
// the server). It reads a local file or a caller's IVZStreamReader through a read cache of up
// to 512 KiB, or hands out a private copy of a buffer in slices of at most 65536 bytes.
//
// Use: GetData shows the next unread bytes without consuming them; after the socket took n
// of them, MoveSendPos(n) consumes them. MoveSendPos also positions the reader (resume from a
// range start). Log tag "Http.DataReader"; lines carry the owner's request id.
//
// Thread rule: owner task only (one thread at a time).
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "base/vzfile.h"
#include "exports/vzkit_export.h"
#include "http/stream_io.h"
#include "http/transfer_rate.h"

class VZ_API CDataReader {
public:
    enum Mode {
        kModeNone = 0,
        kModeFile = 1,    // local file or caller's stream
        kModeBuffer = 2,  // private copy of a buffer
    };
    // Largest slice GetData hands out in buffer mode.
    static constexpr uint32_t kBufferSlice = 65536;

    explicit CDataReader(uint64_t requestId = 0);
    virtual ~CDataReader();

    CDataReader(const CDataReader&) = delete;
    CDataReader& operator=(const CDataReader&) = delete;

    void SetRequestId(uint64_t requestId) { m_nRequestId = requestId; }

    // With a stream: the reader takes ownership of it and takes its size; a size of 0 or less
    // fails and the stream is closed and deleted. Without a stream: opens path for reading;
    // fails for a file that cannot be opened or is empty. Any earlier file or stream is
    // closed first. The position starts at 0.
    unsigned char SetFileName(const vz::strutf8& path, IVZStreamReader* stream = nullptr);
    // Copies a non-empty buffer and switches to buffer mode at position 0. 0 for an empty
    // buffer (the reader is left unchanged).
    unsigned char SetBuffer(const unsigned char* data, uint32_t length);

    // Points data at the next unread bytes and sets length to their count (at most 65536 in
    // buffer mode, at most the rest of the cache otherwise). 0 at the end, on a read error,
    // or when no cache could be allocated.
    unsigned char GetData(const unsigned char*& data, uint32_t& length);
    // Advances the position by count bytes; 0 (position unchanged) when it would pass the
    // length.
    unsigned char MoveSendPos(uint64_t count);
    // 1 when the position has reached the length.
    unsigned char IsEnd() const;
    // Back to position 0 (the next GetData reads afresh).
    void Reset();
    // Closes the file or stream and frees the buffers; the reader becomes empty.
    void Close();

    uint64_t GetLength() const { return m_nTotalLen; }
    uint64_t GetPos() const { return m_nPos; }
    Mode GetMode() const { return m_eMode; }
    const vz::strutf8& GetFileName() const { return m_strFileName; }
    // Bytes moved since the last query x 1000 / ms since the last query. 0 (no value) when no
    // time has passed since the last query.
    unsigned char GetSpeed(uint64_t& bytesPerSecond);
    // Bytes moved since the reader was set up.
    uint64_t GetTransferred() const { return m_oRate.Total(); }
    // Size of the read cache (0 before the first file read or when none could be had).
    uint32_t GetCacheSize() const { return m_bufTmpMaxLen; }

private:
    unsigned char AllocCache();
    unsigned char FillCache();
    void DropSource();

    uint64_t m_nRequestId;
    Mode m_eMode;
    uint64_t m_nTotalLen;
    uint64_t m_nPos;
    vz::strutf8 m_strFileName;
    vz::io::CFile m_oFile;
    IVZStreamReader* m_pStream;
    unsigned char* m_pFileCacheBuf;
    uint32_t m_bufTmpMaxLen;   // cache size
    uint32_t m_nCacheOffset;   // first unread byte of the cache
    uint32_t m_nCacheFill;     // bytes in the cache
    unsigned char* m_pBuffer;  // buffer mode body
    vz::TransferRate m_oRate;
};
