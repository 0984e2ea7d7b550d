// Interface addresses of this host (the stand-in for the adapter list): getifaddrs(3) for the
// addresses, /sys/class/net/<if>/wireless (or phy80211) for the wireless type.
//
// Thread rule: any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::platform {

struct NetIfAddr {
    int os_family = 0;      // AF_INET or AF_INET6
    std::string name;       // interface name (eth0, wlan0)
    uint8_t addr[16] = {};  // IPv4: 4 bytes then zeros; IPv6: 16 bytes
    bool wireless = false;  // an IEEE 802.11 interface
};

// Unicast addresses of family os_family (AF_INET or AF_INET6) of every interface that is up
// and running and not loopback, in the system's order. Returns 0, or the errno of a failed
// query (out is then empty).
int list_netif_addrs(int os_family, std::vector<NetIfAddr>& out);

// Index of the named interface, 0 when there is none.
unsigned netif_index(const char* name);

}  // namespace vz::platform
