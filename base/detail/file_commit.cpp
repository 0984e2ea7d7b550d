// Complete-or-absent file writes (see file_commit.h).
#include "base/detail/file_commit.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vz::detail {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sync_folder_of(const std::string& path) {
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return ok;
}

TempSibling::~TempSibling() {
    const int saved = errno;
    Discard();
    errno = saved;
}

bool TempSibling::Create(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    Discard();
    m_target = target;
    const size_t slash = target.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // The temporary name must stay within the file system's name limit (255 bytes).
    const std::string name =
        (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%ld-%u.part", static_cast<long>(getpid()),
                 counter.fetch_add(1));
        m_path = folder + "." + name + suffix;
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) return true;
        if (errno != EEXIST) break;
    }
    m_path.clear();
    return false;
}

bool TempSibling::Commit() {
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    // fsync reports a delayed write error; close may report one on file systems that defer
    // the write-back to it (network file systems).
    if (::fsync(m_fd) != 0) return false;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) return false;
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) return false;
    m_path.clear();
    sync_folder_of(m_target);  // best effort: the bytes are durable already
    return true;
}

void TempSibling::Discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        m_path.clear();
    }
}

}  // namespace vz::detail
