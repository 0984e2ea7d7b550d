// Folder and volume queries on Linux (see paths.h).
#include "platform/paths.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace vz::platform {

const std::string& executable_path() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        // The link target has no length limit known in advance: grow until it fits.
        std::vector<char> buf(PATH_MAX);
        for (;;) {
            ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
            if (n < 0) return;
            if (static_cast<size_t>(n) < buf.size()) {
                path.assign(buf.data(), static_cast<size_t>(n));
                return;
            }
            if (buf.size() >= (1u << 20)) return;
            buf.resize(buf.size() * 2);
        }
    });
    return path;
}

bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    // Walk the separators left to right; each prefix is made when missing.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool appdata_dir(std::string& out) {
    // XDG_CONFIG_HOME is the roaming-settings folder of the desktop; the base-directory rules
    // say a relative value is to be ignored.
    std::string dir;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        dir = xdg;
    } else {
        const char* home = getenv("HOME");
        std::string home_dir;
        if (home && home[0] == '/') {
            home_dir = home;
        } else {
            struct passwd pw;
            struct passwd* found = nullptr;
            std::vector<char> buf(16384);
            if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
                found->pw_dir && found->pw_dir[0] == '/') {
                home_dir = found->pw_dir;
            }
        }
        if (home_dir.empty()) return false;
        while (home_dir.size() > 1 && home_dir.back() == '/') home_dir.pop_back();
        dir = (home_dir == "/" ? std::string() : home_dir) + "/.config";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!make_dirs(dir, 0700)) return false;
    out = dir;
    return true;
}

bool volume_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
    struct statvfs vfs;
    if (!path || statvfs(path, &vfs) != 0) return false;
    uint64_t frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (free_bytes) *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * frag;
    if (total_bytes) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * frag;
    return true;
}

}  // namespace vz::platform
