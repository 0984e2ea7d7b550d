#pragma once

// File helpers for tests that look at what landed on disk: a fresh folder per test (removed
// with everything in it), whole-file reads and writes, and a few questions about a path.

#include <cstdint>
#include <string>

namespace vztest {

// A new folder under $TMPDIR (or /tmp) named <prefix>_<pid>_XXXXXX; "" when none could be made.
std::string MakeTempDir(const char* prefix = "vztest");
// Removes path and, for a folder, everything in it (symbolic links are not followed).
void RemoveTree(const std::string& path);

// A folder that lives as long as the object. Check ok() (or ASSERT on it) before use.
class TempDir {
public:
    explicit TempDir(const char* prefix = "vztest") : m_path(MakeTempDir(prefix)) {}
    ~TempDir() {
        if (!m_path.empty()) RemoveTree(m_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // path()/rel
    std::string Path(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

// Writes data as the whole content of path (created or truncated); false on any failure.
bool WriteFile(const std::string& path, const std::string& data);
// The whole content of path; false (out untouched) when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* out);
// The whole content of path, "" when it cannot be read (use the form above to tell apart).
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Size in bytes, -1 when path does not exist.
int64_t FileSize(const std::string& path);

}  // namespace vztest
