#include "udp/udpft_target_impl.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

namespace vz::detail {

namespace {

std::mutex& ClaimLock() {
    static std::mutex m;
    return m;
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

std::string udpft_part_path(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    if (slash == std::string::npos) return "." + target + ".part";
    return target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".part";
}

std::string udpft_target_key(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash ? slash : 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return target;
    std::string key(buf);
    if (key.empty() || key.back() != '/') key += '/';
    return key + name;
}

bool udpft_claim_target(const std::string& key) {
    std::lock_guard<std::mutex> g(ClaimLock());
    return Claims().insert(key).second;
}

void udpft_release_target(const std::string& key) {
    std::lock_guard<std::mutex> g(ClaimLock());
    Claims().erase(key);
}

}  // namespace vz::detail
