// Internal to the socket objects: a consistent copy of the process-wide proxy settings, in
// the form the proxied socket classes are built from (net/socket_factory.cpp).
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "net/socket_interfaces.h"

namespace vz::detail {

// Where a proxied socket goes and with which credentials. Empty texts mean "not set".
struct ProxyEndpoint {
    VZProxyType type = VZPROXY_NONE;
    vz::strutf8 host;
    uint16_t port = 0;
    vz::strutf8 user;
    vz::strutf8 password;  // never log it
};

// Any thread: a copy of the global settings taken under their lock.
ProxyEndpoint GetGlobalProxySettings();

}  // namespace vz::detail
