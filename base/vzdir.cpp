// vz::io::CDirectory (see vzdir.h).
#include "base/vzdir.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/base_log_impl.h"
#include "base/syslog.h"
#include "base/vzfile.h"
#include "platform/paths.h"

namespace vz::io {

namespace {

// Two separate ways to read folders share the helpers below. An object holds one open stream from
// Open to Close, and Next hands out one entry per call, joining it to the stored folder name when
// the caller asks for its kind. The static listing keeps no object state: ListWin opens, reads and
// closes a folder, then calls itself for the subfolders it collected, and List sorts the result.
// Both paths drop "." and ".." and classify entries through KindOf.
constexpr const char* kTag = vz::logtag::vzfile;
constexpr char kAppData[] = "%appdata%";
// sizeof counts the terminating zero, so 10 - 1 gives the 9 characters to match and skip.
constexpr size_t kAppDataLen = sizeof(kAppData) - 1;

// Next reports both folder kinds as directories; ListWin needs them apart because it descends into
// kDir alone.
enum class EntryKind { kFile, kDir, kDirLink };

// Kind of an entry; a link counts as what it points to (a dangling link as a file), and a
// link to a folder is told apart so that listing never descends through it.
EntryKind KindOf(const std::string& full, unsigned char d_type) {
    struct stat st;
    if (d_type == DT_DIR) return EntryKind::kDir;
    if (d_type == DT_LNK) {
        return (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? EntryKind::kDirLink
                                                                     : EntryKind::kFile;
    }
    // Devices, pipes and sockets count as files too, without a stat call.
    if (d_type != DT_UNKNOWN) return EntryKind::kFile;
    // Some file systems leave the type unknown. lstat has to come first: stat follows links, so a
    // link to a folder would look like a plain folder and be descended into.
    if (lstat(full.c_str(), &st) != 0) return EntryKind::kFile;
    if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
    if (S_ISLNK(st.st_mode)) {
        return (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? EntryKind::kDirLink
                                                                     : EntryKind::kFile;
    }
    return EntryKind::kFile;
}

bool IsDotOrDotDot(const char* name) {
    // The tests run left to right and stop at the terminating zero, so short names are not read
    // past their end. Names such as ".git" or "..a" do not match.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// opendir that logs a failure, with the caller's line.
DIR* OpenDirLogged(const char* path, int line) {
    DIR* dir = opendir(path);
    if (!dir) {
        vzsyslog(VZ_LOG_DEBUG, kTag, line, "opendir fail. sPath:%s, errno:%lld", path,
                 static_cast<long long>(errno));
    }
    return dir;
}

}  // namespace

CDirectory::CDirectory() : m_pDir(nullptr) {}

CDirectory::~CDirectory() { Close(); }

// A plain file at path also gives true; IsDir tells the two apart.
bool CDirectory::IsExisted(const char* path) { return CFile::IsExisted(path); }

bool CDirectory::Create(const char* path) {
    if (!path || !path[0]) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        errno = EINVAL;
        return false;
    }
    std::string full(path);
    struct stat st;
    if (stat(full.c_str(), &st) == 0) {
        BASE_LOG(WARNING, kTag, "path [%s] is aready existed!", path);
        errno = EEXIST;
        return false;
    }
    // Each prefix that ends before a separator is a level to make when missing.
    for (size_t pos = 1; pos <= full.size(); ++pos) {
        if (pos != full.size() && full[pos] != '/') continue;
        if (full[pos - 1] == '/') continue;  // "a//b": the empty level is no folder
        std::string level = full.substr(0, pos);
        if (mkdir(level.c_str(), 0777) == 0) continue;
        if (errno == EEXIST && stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        int saved = errno;
        BASE_LOG(WARNING, kTag, "failed to create path [%s]!", level.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool CDirectory::IsDir(const char* path) {
    if (!path) return false;
    // The folder is really opened, so one that exists but may not be read gives false as well.
    DIR* dir = OpenDirLogged(path, __LINE__);
    if (!dir) return false;
    closedir(dir);
    return true;
}

vz::strutf8 CDirectory::ExpandDir(const char* path) {
    if (!path || !path[0]) return vz::strutf8();
    if (strncmp(path, kAppData, kAppDataLen) != 0) return vz::strutf8(path);
    std::string appdata;
    if (!vz::platform::appdata_dir(appdata)) {
        BASE_LOG(WARNING, kTag, "failed to find the application data folder!");
        return vz::strutf8(path);
    }
    vz::strutf8 out(appdata.c_str(), static_cast<uint32_t>(appdata.size()));
    out.append(path + kAppDataLen);
    return out;
}

bool CDirectory::Open(const char* path, const char* /*mode*/) {
    if (!path) {
        BASE_LOG(ERROR, kTag, "illegal agurment!");
        errno = EINVAL;
        return false;
    }
    if (m_pDir) {
        BASE_LOG(WARNING, kTag, "CFile object is under used!");
        errno = EBUSY;
        return false;
    }
    DIR* dir = opendir(path);
    if (!dir) {
        BASE_LOG(DEBUG, kTag, "failed to open folder [%s]!", path);
        return false;
    }
    m_pDir = dir;
    m_strFolder = path;
    return true;
}

void CDirectory::Close() {
    // Safe to repeat: a closed object skips closedir, which lets the destructor call this
    // unconditionally.
    if (m_pDir) closedir(static_cast<DIR*>(m_pDir));
    m_pDir = nullptr;
    m_strFolder.clear();
}

bool CDirectory::Next(vz::strutf8& name, bool* isDir) {
    if (!m_pDir) {
        BASE_LOG(ERROR, kTag, "illegal operating!");
        return false;
    }
    for (;;) {
        struct dirent* entry = readdir(static_cast<DIR*>(m_pDir));
        if (!entry) return false;
        if (IsDotOrDotDot(entry->d_name)) continue;
        name = entry->d_name;
        if (isDir) {
            std::string full = std::string(m_strFolder.c_str()) + "/" + entry->d_name;
            *isDir = KindOf(full, entry->d_type) != EntryKind::kFile;
        }
        return true;
    }
}

bool CDirectory::ListWin(const char* path, std::vector<vz::strutf8>& out, int depth, int maxDepth,
                         int flags) {
    if (!path) return false;
    DIR* dir = OpenDirLogged(path, __LINE__);
    if (!dir) return false;
    const bool dotnames = (flags & VZ_LIST_DOTNAMES) != 0;
    std::vector<std::string> subdirs;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (IsDotOrDotDot(name)) continue;
        std::string full = std::string(path) + "/" + name;
        EntryKind kind = KindOf(full, entry->d_type);
        if (kind == EntryKind::kFile) {
            if ((flags & VZ_LIST_FILES) && (dotnames || name[0] != '.')) {
                out.emplace_back(full.c_str(), static_cast<uint32_t>(full.size()));
            }
            continue;
        }
        if (!dotnames && name[0] == '.') continue;
        if (flags & VZ_LIST_DIRS)
            out.emplace_back(full.c_str(), static_cast<uint32_t>(full.size()));
        // A link to a folder is listed but never followed: it may lead back up the tree.
        if (kind == EntryKind::kDir && depth + 1 != maxDepth) subdirs.push_back(std::move(full));
    }
    closedir(dir);
    // Descend after closing this folder, so deep trees do not hold one descriptor per level.
    for (const std::string& sub : subdirs) {
        if (!ListWin(sub.c_str(), out, depth + 1, maxDepth, flags)) {
            BASE_LOG(WARNING, kTag, "skip unreadable folder [%s]", sub.c_str());
        }
    }
    return true;
}

bool CDirectory::List(const char* path, std::vector<vz::strutf8>& out, int maxDepth, int flags) {
    if (!path || !path[0]) return false;
    // ListWin fails only if the top folder cannot be opened, so nothing has been appended at this
    // point.
    if (!ListWin(path, out, 0, maxDepth, flags)) return false;
    // The sort covers all of out, including values the caller had in it before. Since '-' sorts
    // below '/', "a-b" comes between "a" and "a/x", so a folder's contents need not directly
    // follow it.
    std::sort(out.begin(), out.end(), [](const vz::strutf8& a, const vz::strutf8& b) {
        // Byte order over the whole value (names hold no zero bytes).
        return a.compare(b.c_str()) < 0;
    });
    return true;
}

}  // namespace vz::io
