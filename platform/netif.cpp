// getifaddrs-based interface listing (see netif.h).
#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vz::platform {

namespace {

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The kernel shows a "wireless" directory for wireless-extension drivers and a "phy80211"
// link for cfg80211 ones; either marks an 802.11 interface.
bool is_wireless(const char* ifname) {
    // An interface name never holds '/', but the name goes into a path: refuse anything odd.
    if (ifname == nullptr || ifname[0] == '\0' || std::strchr(ifname, '/') != nullptr ||
        std::strcmp(ifname, ".") == 0 || std::strcmp(ifname, "..") == 0) {
        return false;
    }
    const std::string base = std::string("/sys/class/net/") + ifname;
    return path_exists(base + "/wireless") || path_exists(base + "/phy80211");
}

}  // namespace

int list_netif_addrs(int os_family, std::vector<NetIfAddr>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno != 0 ? errno : EIO;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != os_family) continue;
        const unsigned up = IFF_UP | IFF_RUNNING;
        if ((it->ifa_flags & up) != up || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        NetIfAddr entry;
        entry.os_family = os_family;
        entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
        if (os_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            std::memcpy(entry.addr, &sin->sin_addr, 4);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            std::memcpy(entry.addr, &sin6->sin6_addr, 16);
        }
        entry.wireless = is_wireless(it->ifa_name);
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return 0;
}

unsigned netif_index(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    return ::if_nametoindex(name);
}

}  // namespace vz::platform
