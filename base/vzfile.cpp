// vz::io::CFile (see vzfile.h).
#include "base/vzfile.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "base/base_log_impl.h"
#include "base/errno_text_impl.h"
#include "base/syslog.h"
#include "base/vzio.h"

namespace vz::io {

namespace {

constexpr const char* kTag = vz::logtag::vzfile;
// Largest count handed to one fread/fwrite call.
constexpr long long kMaxCall = 0x7FFFFFFF;

template <typename Char>
size_t TextLength(const Char* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}

size_t TextLength(const char* p) { return strlen(p); }

template <typename Char>
long long LastSeparator(const Char* p, size_t n) {
    for (size_t i = n; i > 0; --i) {
        if (p[i - 1] == Char('/') || p[i - 1] == Char('\\')) return static_cast<long long>(i - 1);
    }
    return -1;
}

// [begin, end) of the name part of path.
template <typename Char>
void NameRange(const Char* p, size_t n, size_t& begin) {
    long long sep = LastSeparator(p, n);
    begin = sep < 0 ? 0 : static_cast<size_t>(sep) + 1;
}

// Length of the folder part of path.
template <typename Char>
size_t FolderLength(const Char* p, size_t n) {
    long long sep = LastSeparator(p, n);
    if (sep <= 0) return n;  // no separator, or only the leading one: the whole path
    return static_cast<size_t>(sep);
}

// Moves n bytes in calls of at most kMaxCall bytes: step(at, want) moves up to want bytes at
// offset at and returns how many it moved. Stops after the first short call; returns the total.
template <typename Step>
long long InChunks(long long n, Step step) {
    long long done = 0;
    while (done < n) {
        long long want = n - done < kMaxCall ? n - done : kMaxCall;
        long long moved = static_cast<long long>(step(done, static_cast<size_t>(want)));
        done += moved;
        if (moved < want) break;
    }
    return done;
}

// The name part of path (after the last separator); empty for a null path or one that ends
// in a separator.
template <typename Str, typename Char>
Str FileNameOf(const Char* path) {
    if (!path) return Str();
    size_t n = TextLength(path);
    size_t begin = 0;
    NameRange(path, n, begin);
    if (begin >= n) return Str();
    return Str(path + begin, static_cast<uint32_t>(n - begin));
}

// The folder part of path; empty for a null or empty path.
template <typename Str, typename Char>
Str FolderNameOf(const Char* path) {
    if (!path || !path[0]) return Str();
    size_t n = FolderLength(path, TextLength(path));
    return Str(path, static_cast<uint32_t>(n));
}

vz::strutf8 ToUtf8(const char16_t* p) {
    if (!p || !p[0]) return vz::strutf8();
    return vz::strutf8(p);
}

void StoreName(vz::strutf16& out, const char* name) {
    out = name;
    for (uint32_t i = 0; i < out.size(); ++i) {
        if (out[i] == u'\\') out[i] = u'/';
    }
}

}  // namespace

CFile::CFile() : m_fp(nullptr), m_nWriteError(0) {}

CFile::~CFile() { Close(); }

bool CFile::Open(const char* name, const char* mode) {
    if (!name || !mode) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        errno = EINVAL;
        return false;
    }
    if (m_fp) {
        BASE_LOG(WARNING, kTag, "CFile object is under used!");
        errno = EBUSY;
        return false;
    }
    FILE* fp = vzio_fopen(name, mode);
    if (!fp) {
        BASE_LOG(DEBUG, kTag, "failed to open file[%s]!", name);
        return false;
    }
    m_fp = fp;
    m_nWriteError = 0;
    StoreName(m_strFileName, name);
    return true;
}

bool CFile::Open(const char16_t* name, const char* mode) {
    if (!name || !mode) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        errno = EINVAL;
        return false;
    }
    vz::strutf8 utf8 = ToUtf8(name);
    return Open(utf8.c_str(), mode);
}

bool CFile::Attach(FILE* fp) {
    if (!fp) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        return false;
    }
    if (m_fp) {
        BASE_LOG(WARNING, kTag, "CFile object is under used!");
        return false;
    }
    m_fp = fp;
    m_nWriteError = 0;
    m_strFileName.clear();
    return true;
}

FILE* CFile::Detach() {
    FILE* fp = m_fp;
    m_fp = nullptr;
    m_nWriteError = 0;
    m_strFileName.clear();
    return fp;
}

bool CFile::Close() {
    if (!m_fp) return true;
    // A write that failed earlier (its bytes are gone) is a failure of the file as a whole,
    // even when the final flush finds nothing left to write.
    const bool earlier_error = ferror(m_fp) != 0 || m_nWriteError != 0;
    const int earlier_errno = m_nWriteError ? m_nWriteError : EIO;
    const bool closed = fclose(m_fp) == 0;
    m_fp = nullptr;
    m_nWriteError = 0;
    if (closed && earlier_error) errno = earlier_errno;
    if (!closed || earlier_error) {
        const int code = errno;
        BASE_LOG(ERROR, kTag, "failed to close file[%s] [%d: %s]!",
                 vz::strutf8(m_strFileName).c_str(), code, vz::detail::ErrnoText(code).c_str());
        errno = code;
    }
    m_strFileName.clear();
    return closed && !earlier_error;
}

bool CFile::Seek(long long offset, eSeekWhence whence) {
    if (!m_fp) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return false;
    }
    return fseeko(m_fp, static_cast<off_t>(offset), static_cast<int>(whence)) == 0;
}

long long CFile::GetPos() {
    if (!m_fp) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return -1;
    }
    return static_cast<long long>(ftello(m_fp));
}

long long CFile::GetSize() {
    if (!m_fp) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return -1;
    }
    off_t saved = ftello(m_fp);
    if (saved < 0 || fseeko(m_fp, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(m_fp);
    if (fseeko(m_fp, saved, SEEK_SET) != 0) return -1;
    return static_cast<long long>(size);
}

bool CFile::SetSize(long long size) {
    if (!m_fp) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return false;
    }
    if (size < 0) {
        errno = EINVAL;
        return false;
    }
    off_t saved = ftello(m_fp);
    // Buffered output must reach the file before its length changes, or it lands afterwards.
    if (saved < 0 || fflush(m_fp) != 0) return false;
    if (ftruncate(fileno(m_fp), static_cast<off_t>(size)) != 0) return false;
    return fseeko(m_fp, saved, SEEK_SET) == 0;
}

long long CFile::Read(unsigned char* buf, long long n) {
    if (!m_fp || !buf || n < 0) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return -1;
    }
    // A short read is the end of the file or an error.
    return InChunks(n, [&](long long at, size_t want) { return fread(buf + at, 1, want, m_fp); });
}

long long CFile::Read(vz::strutf8& out, long long n) {
    if (!m_fp || n < 0) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return -1;
    }
    char chunk[1024];
    long long done = 0;
    while (done < n) {
        size_t want = n - done < static_cast<long long>(sizeof(chunk))
                          ? static_cast<size_t>(n - done)
                          : sizeof(chunk);
        size_t got = fread(chunk, 1, want, m_fp);
        if (got > 0) {
            uint32_t before = out.size();
            out.append(chunk, static_cast<uint32_t>(got));
            if (out.size() != before + got) break;  // the value refused to grow
            done += static_cast<long long>(got);
        }
        if (got < want) break;
    }
    return done;
}

long long CFile::Write(const unsigned char* buf, long long n) {
    if (!m_fp || !buf || n < 0) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return -1;
    }
    const long long done =
        InChunks(n, [&](long long at, size_t want) { return fwrite(buf + at, 1, want, m_fp); });
    if (done < n && !m_nWriteError) m_nWriteError = errno ? errno : EIO;
    return done;
}

bool CFile::Flush() {
    if (!m_fp) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return false;
    }
    // A stream whose earlier write failed has lost bytes: flushing the rest is no success.
    if (fflush(m_fp) != 0) {
        if (!m_nWriteError) m_nWriteError = errno ? errno : EIO;
        return false;
    }
    if (ferror(m_fp) || m_nWriteError) {
        errno = m_nWriteError ? m_nWriteError : EIO;
        return false;
    }
    return true;
}

vz::strutf16 CFile::GetFolderName() const {
    if (m_strFileName.empty()) return vz::strutf16();
    size_t n = FolderLength(m_strFileName.c_str(), m_strFileName.size());
    return vz::strutf16(m_strFileName.c_str(), static_cast<uint32_t>(n));
}

vz::strutf8 CFile::GetFileName(const char* path) { return FileNameOf<vz::strutf8>(path); }

vz::strutf16 CFile::GetFileName(const char16_t* path) { return FileNameOf<vz::strutf16>(path); }

vz::strutf8 CFile::GetFolderName(const char* path) { return FolderNameOf<vz::strutf8>(path); }

vz::strutf16 CFile::GetFolderName(const char16_t* path) { return FolderNameOf<vz::strutf16>(path); }

int CFile::Stat(const char* path, struct stat* st) {
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    return stat(path, st);
}

int CFile::Stat(const char16_t* path, struct stat* st) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return Stat(ToUtf8(path).c_str(), st);
}

bool CFile::IsExisted(const char* path) {
    if (!path) return false;
    if (access(path, F_OK) == 0) return true;
    // Only a missing entry (or a missing folder on the way) means "does not exist"; a check
    // refused for other reasons (rights) keeps the answer "exists".
    return errno != ENOENT && errno != ENOTDIR;
}

bool CFile::IsExisted(const char16_t* path) {
    if (!path) return false;
    return IsExisted(ToUtf8(path).c_str());
}

bool CFile::Move(const char* from, const char* to) {
    if (!from || !to) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        return false;
    }
    if (rename(from, to) == 0) return true;
    if (errno != EXDEV) return false;
    // Another volume: copy, and remove the source only once the copy is complete.
    struct stat st;
    if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EXDEV;
        return false;
    }
    // A failed copy leaves the target as it was (see vzio_copyfile): nothing to clean up.
    if (!vzio_copyfile(from, to)) return false;
    return unlink(from) == 0;
}

bool CFile::Move(const char16_t* from, const char16_t* to) {
    if (!from || !to) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        return false;
    }
    return Move(ToUtf8(from).c_str(), ToUtf8(to).c_str());
}

bool CFile::Remove(const char* path) {
    if (!path) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        return false;
    }
    return unlink(path) == 0;
}

bool CFile::Remove(const char16_t* path) {
    if (!path) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        return false;
    }
    return Remove(ToUtf8(path).c_str());
}

}  // namespace vz::io
