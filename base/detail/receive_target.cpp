// Partial-file names and the table of names being received (see receive_target.h).
#include "base/detail/receive_target.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

namespace vz::detail {

namespace {

std::mutex& ClaimLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// A comparator of this file's own keeps the set's code out of the library's exported symbols.
struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};
using ClaimSet = std::set<std::string, KeyLess>;

ClaimSet& Claims() {
    static ClaimSet* claims = new ClaimSet();
    return *claims;
}

}  // namespace

std::string partial_file_path(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    if (slash == std::string::npos) return "." + target + ".part";
    return target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".part";
}

bool is_partial_file_name(const std::string& baseName) {
    static const char kSuffix[] = ".part";
    const size_t suffix = sizeof kSuffix - 1;
    return baseName.size() > suffix + 1 && baseName[0] == '.' &&
           baseName.compare(baseName.size() - suffix, suffix, kSuffix) == 0;
}

std::string receive_target_key(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash ? slash : 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return target;
    std::string key(buf);
    if (key.empty() || key.back() != '/') key += '/';
    return key + name;
}

bool claim_receive_target(const std::string& key) {
    std::lock_guard<std::mutex> g(ClaimLock());
    return Claims().insert(key).second;
}

void release_receive_target(const std::string& key) {
    std::lock_guard<std::mutex> g(ClaimLock());
    Claims().erase(key);
}

}  // namespace vz::detail
