/*
 * Thin wrappers over stdio and POSIX calls that keep no state between calls and report failure
 * through their return value, except RemoveTree, which returns nothing.
 */
#include "common/files.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vztest {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

std::string MakeTempDir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_" +
                       std::to_string(getpid()) + "_XXXXXX";
    if (!mkdtemp(&tmpl[0])) return "";
    return tmpl;
}

void RemoveTree(const std::string& path) {
    // FTW_DEPTH visits a folder's contents before the folder itself, since remove() takes a
    // directory only once it is empty. A nonzero result from remove_entry ends the walk there.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string& path, const std::string& data) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return false;
    bool ok = fwrite(data.data(), 1, data.size(), fp) == data.size();
    // fclose stands first so the file is closed even after a short write. It also flushes the
    // buffer, so a full disk may show only here.
    ok = (fclose(fp) == 0) && ok;
    return ok;
}

bool ReadFile(const std::string& path, std::string* out) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    std::string got;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) got.append(buf, n);
    const bool ok = ferror(fp) == 0;
    fclose(fp);
    if (ok) *out = std::move(got);
    return ok;
}

std::string ReadFile(const std::string& path) {
    std::string out;
    ReadFile(path, &out);
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace vztest
