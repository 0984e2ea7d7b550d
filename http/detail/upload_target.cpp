// Partial-file names and the table of names being received (see upload_target.h).
#include "http/detail/upload_target.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vz::detail {

namespace {

// Guards the claim list. Claims() takes no lock itself, so a caller must hold this one for as long
// as it uses the returned reference.
std::mutex g_claimLock;
// Names being received; as many as uploads run at once (a few hundred at most).
std::vector<std::string>& Claims() {
    // Created on first use and not deleted, so threads still finishing an upload while the process
    // exits do not touch a destroyed vector.
    static std::vector<std::string>* claims = new std::vector<std::string>();
    return *claims;
}

size_t BaseStart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

std::string UploadPartPath(const std::string& target) {
    const size_t base = BaseStart(target);
    return target.substr(0, base) + "." + target.substr(base) + ".part";
}

bool IsUploadPartName(const std::string& baseName) {
    static const char kSuffix[] = ".part";
    const size_t suffix = sizeof kSuffix - 1;
    // At least one character must stand between the dot and the suffix: ".a.part" (7 characters)
    // passes, "..part" (6) does not.
    return baseName.size() > suffix + 1 && baseName[0] == '.' &&
           baseName.compare(baseName.size() - suffix, suffix, kSuffix) == 0;
}

std::string UploadTargetKey(const std::string& target) {
    const size_t base = BaseStart(target);
    // The folder keeps its trailing slash, so "/NAME" resolves "/" and not an empty string.
    const std::string folder = base == 0 ? std::string(".") : target.substr(0, base);
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return target;
    std::string key = resolved;
    // realpath leaves no trailing slash except for the root, hence the check before adding one.
    if (key.empty() || key.back() != '/') key.push_back('/');
    // The base name is appended unresolved, so the target file need not exist yet.
    return key + target.substr(base);
}

bool ClaimUploadTarget(const std::string& key) {
    std::lock_guard<std::mutex> g(g_claimLock);
    std::vector<std::string>& claims = Claims();
    if (std::find(claims.begin(), claims.end(), key) != claims.end()) return false;
    claims.push_back(key);
    return true;
}

void ReleaseUploadTarget(const std::string& key) {
    std::lock_guard<std::mutex> g(g_claimLock);
    std::vector<std::string>& claims = Claims();
    auto it = std::find(claims.begin(), claims.end(), key);
    if (it == claims.end()) return;
    // Order in the list has no meaning, so the last entry fills the gap. The test avoids moving a
    // string onto itself.
    if (it + 1 != claims.end()) *it = std::move(claims.back());
    claims.pop_back();
}

}  // namespace vz::detail
