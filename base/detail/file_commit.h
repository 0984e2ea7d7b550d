// Writing a file so that it is either complete or absent: the bytes go to a hidden temporary
// sibling of the target, which replaces the target only after every byte has been written and
// flushed to the disk. Used by the file copy (vzio_copyfile, and so CFile::Move across
// volumes).
//
// Thread rule: one object belongs to one thread; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vz::detail {

// Writes all n bytes to fd, retrying short writes and EINTR. False with errno set on the first
// failure (a write that takes nothing counts as ENOSPC).
bool write_all(int fd, const void* buf, size_t n);

// fsyncs the folder that holds path, so that a name just created or renamed there survives a
// crash as the file's bytes do. False with errno set.
bool sync_folder_of(const std::string& path);

class TempSibling {
public:
    TempSibling() = default;
    // Closes and removes the temporary file unless Commit succeeded (errno is kept).
    ~TempSibling();
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;

    // Creates ".<name>.<pid>-<n>.part" in the target's folder, mode 0666 less the umask.
    // False with errno set.
    bool Create(const std::string& target);
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // fsync, close and rename over the target (then a best-effort fsync of the folder, so the
    // new name is durable too). False with errno set; the temporary file is then removed.
    bool Commit();

private:
    void Discard();

    int m_fd = -1;
    std::string m_path;
    std::string m_target;
};

}  // namespace vz::detail
