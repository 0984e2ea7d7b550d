// The IPv4 default gateway (the stand-in for the network-card settings): /proc/net/route.
//
// Thread rule: any thread.
#pragma once

#include <cstdint>

namespace vz::platform {

// Picks the default route from the text of /proc/net/route: destination 00000000, flags up
// and gateway, the lowest metric (the first on a tie). *gw gets the gateway as the file
// shows it, which is the address in network order. False when there is none.
bool parse_default_gateway4(const char* route_text, uint32_t* gw);

// Reads /proc/net/route and parses it as above.
bool read_default_gateway4(uint32_t* gw);

}  // namespace vz::platform
