// Caller-implemented body source and sink of HTTP transfers.
//
// A client that wants an upload body from somewhere other than a file or a buffer implements
// IVZStreamReader; one that wants a download body somewhere other than a file or memory
// implements IVZStreamWriter. The data reader (CDataReader) and the response writer
// (HttpResponseDataWriter) that receive such an object own it from then on: when they are
// done with it they call Close() and delete it.
//
// Thread rule: the library calls a stream only from the task thread of the transfer that
// owns it, one call at a time.
#pragma once

#include <cstdint>

#include "base/vzfile.h"
#include "exports/vzkit_export.h"

class VZ_API IVZStreamReader {
public:
    virtual ~IVZStreamReader() {}
    // Moves to position relative to origin; returns the new position from the start, or a
    // negative value on failure.
    virtual int64_t Seek(int64_t position, vz::io::eSeekWhence origin) = 0;
    virtual void Close() = 0;
    // Size of the whole body in bytes; 0 or less means there is nothing to send.
    virtual int64_t GetSize() = 0;
    // Reads up to length bytes into buffer (reserved is 0); returns the count, 0 at the end,
    // negative on error.
    virtual int64_t Read(unsigned char* buffer, uint32_t length, uint32_t reserved) = 0;
    // A new reader over the same body, or null when the stream cannot be copied.
    virtual IVZStreamReader* Clone() { return nullptr; }
};

class VZ_API IVZStreamWriter {
public:
    virtual ~IVZStreamWriter() {}
    virtual void Close() = 0;
    // Takes length bytes; must return length, anything else counts as a failed write.
    virtual int64_t Write(const unsigned char* buffer, uint32_t length) = 0;
    // A new writer for the same destination, or null when it cannot be copied.
    virtual IVZStreamWriter* Clone() { return nullptr; }
};
