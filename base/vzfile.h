// vz::io::CFile: a file over a standard stream with 64-bit positions and sizes.
//
// Names are UTF-8 (or UTF-16, converted to UTF-8) and go to the system calls unchanged. The
// object keeps the name it opened as UTF-16 with every '\' rewritten to '/'; the static
// name helpers treat both '/' and '\' as separators. Operations on a closed file log
// "illegal operating!" and return -1 (counts, positions) or false.
//
// Thread rule: one object belongs to one thread at a time; the static functions are safe
// from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"

namespace vz::io {

// Origins of Seek, with the values of the C library's SEEK_SET/SEEK_CUR/SEEK_END.
enum eSeekWhence {
    eSeekBegin = SEEK_SET,
    eSeekCurrent = SEEK_CUR,
    eSeekEnd = SEEK_END,
};

class VZ_API CFile {
public:
    CFile();
    virtual ~CFile();  // closes the file

    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens name with the fopen mode and records the name. False with "CFile object is under
    // used!" when already open, "failed to open file[%s]!" when the open fails,
    // "illegal agurment!" for a null argument.
    bool Open(const char* name, const char* mode);
    bool Open(const char16_t* name, const char* mode);

    // Takes ownership of an open stream (false when this object already holds one or fp is
    // null). The name stays empty.
    bool Attach(FILE* fp);
    // Gives up the stream without closing it; null when closed.
    FILE* Detach();
    bool IsOpened() const { return m_fp != nullptr; }
    // Closes the stream (nothing when closed). False, with errno set and the error logged,
    // when the final flush or the close failed or an earlier write had failed: then bytes did
    // not reach the file.
    bool Close();
    operator FILE*() const { return m_fp; }

    // 64-bit seek; true on success.
    bool Seek(long long offset, eSeekWhence whence);
    // Current position, -1 on failure.
    long long GetPos();
    // Size by seeking to the end and back to the saved position; -1 on failure.
    long long GetSize();
    // Changes the file length (pending output is flushed first); the position is kept.
    bool SetSize(long long size);

    // Reads until n bytes or the end of the file, in calls of at most 0x7FFFFFFF bytes;
    // returns the count (-1 when closed or n is negative).
    long long Read(unsigned char* buf, long long n);
    // Appends up to n bytes to out in 1024-byte chunks until n bytes or the end of the file;
    // returns the count.
    long long Read(vz::strutf8& out, long long n);
    // Writes in calls of at most 0x7FFFFFFF bytes; returns the count written (short on a
    // write error such as a full disk). The stream buffers: bytes counted here reach the file
    // only when Flush or Close succeeds.
    long long Write(const unsigned char* buf, long long n);
    // Writes the buffered bytes to the file. False (errno set) when that fails or an earlier
    // write of this stream failed.
    bool Flush();

    // The stored name ('/' separators); empty for an attached stream.
    const vz::strutf16& GetFileName() const { return m_strFileName; }
    // The folder part of the stored name (see the static GetFolderName).
    vz::strutf16 GetFolderName() const;

    // The part after the last '/' or '\' (the whole path when there is none).
    static vz::strutf8 GetFileName(const char* path);
    static vz::strutf16 GetFileName(const char16_t* path);
    // The part before the last '/' or '\'; the whole path when there is no separator or the
    // only one is the first character ("/x" gives "/x").
    static vz::strutf8 GetFolderName(const char* path);
    static vz::strutf16 GetFolderName(const char16_t* path);
    // stat(2) of path into *st: 0 on success, -1 with errno otherwise.
    static int Stat(const char* path, struct stat* st);
    static int Stat(const char16_t* path, struct stat* st);
    // False only when the access check fails because the path does not exist.
    static bool IsExisted(const char* path);
    static bool IsExisted(const char16_t* path);
    // Renames from to to; a file on another volume is copied (see vzio_copyfile: a failed
    // copy leaves the target as it was) and the source removed only after the copy is on disk.
    static bool Move(const char* from, const char* to);
    static bool Move(const char16_t* from, const char16_t* to);
    // Removes the file.
    static bool Remove(const char* path);
    static bool Remove(const char16_t* path);

private:
    FILE* m_fp;
    vz::strutf16 m_strFileName;
    int m_nWriteError;  // errno of the first failed write or flush of this stream, or 0
};

}  // namespace vz::io
