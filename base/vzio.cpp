// The vzio family (see vzio.h).
#include "base/vzio.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/base_log_impl.h"
#include "base/detail/file_commit.h"
#include "base/errno_text_impl.h"
#include "base/syslog.h"
#include "platform/paths.h"

namespace {

constexpr const char* kTag = vz::logtag::vzfile;
constexpr size_t kCopyChunk = 512000;

const std::string& ExecutableDir() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        std::string path = vz::platform::executable_path();
        if (path.empty()) return;
        // The stored form uses '/' only; on Linux the link target has no '\' separators, but a
        // name may contain the character, and the rule is kept as the callers know it.
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return;
        dir = path.substr(0, slash + 1);
    });
    return dir;
}

const char* InstallDirOrNull() {
    const std::string& dir = ExecutableDir();
    if (dir.empty()) {
        BASE_LOG(ERROR, kTag, "failed to read the executable path '%s'!", "/proc/self/exe");
        return nullptr;
    }
    return dir.c_str();
}

// Where a copy to `to` puts its bytes: the file a symbolic link names (so the link stays a
// link, as when the target is written through it), else `to` itself.
std::string ReplaceTarget(const char* to) {
    struct stat st;
    if (lstat(to, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(to, nullptr)) {
            std::string resolved(real);
            free(real);
            return resolved;
        }
    }
    return to;
}

// Logs a failed copy and leaves its error code in errno.
void CopyFailed(const char* from, const char* to, int code) {
    if (code == 0) code = EIO;
    BASE_LOG(ERROR, kTag, "copy [%s] to [%s] failed [%d: %s]!", from, to, code,
             vz::detail::ErrnoText(code).c_str());
    errno = code;
}

struct FileCloser {
    void operator()(FILE* fp) const {
        if (fp) fclose(fp);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

extern "C" {

FILE* vzio_fopen(const char* name, const char* mode) {
    if (!name || !mode) {
        BASE_LOG(ERROR, kTag, "fopen illegal argument!");
        errno = EINVAL;
        return nullptr;
    }
    return fopen(name, mode);
}

int vzio_rename(const char* from, const char* to) {
    if (!from || !to) {
        BASE_LOG(ERROR, kTag, "rename illegal argument!");
        errno = EINVAL;
        return EINVAL;
    }
    if (rename(from, to) != 0) return errno ? errno : EIO;
    return 0;
}

int vzio_remove(const char* path) {
    if (!path) {
        BASE_LOG(ERROR, kTag, "remove illegal argument!");
        errno = EINVAL;
        return EINVAL;
    }
    struct stat st;
    // lstat: a link to a folder is removed as a link, never its target.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return rmdir(path) == 0 ? 0 : -1;
    return unlink(path) == 0 ? 0 : -1;
}

const char* vzio_getinstalldir(void) { return InstallDirOrNull(); }
const char* vzio_getappdir(void) { return InstallDirOrNull(); }
const char* vzio_getdocdir(void) { return InstallDirOrNull(); }

unsigned long long vzio_fsinfo(const char* path, unsigned long long* total) {
    if (!path) {
        BASE_LOG(ERROR, kTag, "fsinfo illegal argument!");
        errno = EINVAL;
        return 0;
    }
    uint64_t free_bytes = 0, total_bytes = 0;
    if (!vz::platform::volume_space(path, &free_bytes, &total_bytes)) return 0;
    if (total) *total = total_bytes;
    return free_bytes;
}

bool vzio_copyfile(const char* from, const char* to) {
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    FilePtr src(fopen(from, "rb"));
    if (!src) return false;
    struct stat src_st;
    if (fstat(fileno(src.get()), &src_st) != 0) return false;
    // Replacing the target when it is the source itself (same name, another name for it, or
    // a hard link) would destroy the data being copied.
    struct stat dst_st;
    if (stat(to, &dst_st) == 0 && dst_st.st_dev == src_st.st_dev &&
        dst_st.st_ino == src_st.st_ino) {
        BASE_LOG(ERROR, kTag, "copy [%s] onto itself [%s] refused!", from, to);
        errno = EINVAL;
        return false;
    }
    if (fseeko(src.get(), 0, SEEK_END) != 0) return false;
    off_t size = ftello(src.get());
    if (size < 0 || fseeko(src.get(), 0, SEEK_SET) != 0) return false;

    // The bytes go to a hidden sibling that replaces the target only once all of them are on
    // the disk: a copy that fails (disk full, file size limit, I/O error) leaves the target as
    // it was (or absent) and no part-file behind.
    const std::string target = ReplaceTarget(to);
    vz::detail::TempSibling tmp;
    if (!tmp.Create(target)) {
        CopyFailed(from, to, errno);
        return false;
    }
    // An existing target keeps its permission bits; a new one gets 0666 less the umask.
    if (stat(target.c_str(), &dst_st) == 0 && S_ISREG(dst_st.st_mode))
        fchmod(tmp.fd(), dst_st.st_mode & 07777);

    std::unique_ptr<unsigned char[]> buf(new unsigned char[kCopyChunk]);
    uint64_t remaining = static_cast<uint64_t>(size);
    while (remaining > 0) {
        size_t want = remaining < kCopyChunk ? static_cast<size_t>(remaining) : kCopyChunk;
        if (fread(buf.get(), 1, want, src.get()) != want) {
            // A read error, or a source that became shorter while it was copied.
            CopyFailed(from, to, ferror(src.get()) && errno ? errno : EIO);
            return false;
        }
        if (!vz::detail::write_all(tmp.fd(), buf.get(), want)) {
            CopyFailed(from, to, errno);
            return false;
        }
        remaining -= want;
    }
    if (!tmp.Commit()) {
        CopyFailed(from, to, errno);
        return false;
    }
    return true;
}

uint64_t vzio_fsize(const char* path) {
    if (!path) return 0;
    FilePtr fp(fopen(path, "rb"));
    if (!fp) return 0;
    if (fseeko(fp.get(), 0, SEEK_END) != 0) return 0;
    off_t size = ftello(fp.get());
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

}  // extern "C"
