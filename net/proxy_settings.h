// Internal to the socket objects: a consistent copy of the process-wide proxy settings, and
// the table through which the proxy, packet-framed and reverse-connection implementations
// plug their classes into the VZCreate... factories (net/socket_interfaces.h).
//
// The factories never see those classes directly: a module that implements one of them
// installs a creator at static initialisation time, e.g.
//
//   namespace {
//   CVZITCPCnnSocket* MakeHttpCnn(const vz::detail::ProxyEndpoint& p) {
//       return new CVZHttpProxyTCPCnnSocket(p);
//   }
//   const bool kInstalled = [] {
//       vz::detail::SocketFactoryHooks().create_http_cnn = &MakeHttpCnn;
//       return true;
//   }();
//   }  // namespace
//
// A creator left null makes its factory return null. The table is written only during static
// initialisation (before any thread runs library code) and only read afterwards.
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

// Creators filled in by the modules that implement the classes behind the factories.
struct SocketFactoryHookTable {
    CVZITCPCnnSocket* (*create_http_cnn)(const ProxyEndpoint& proxy) = nullptr;
    CVZITCPCnnSocket* (*create_socks5_cnn)(const ProxyEndpoint& proxy) = nullptr;
    CVZITCPListenSocket* (*create_socks5_listen)(const ProxyEndpoint& proxy) = nullptr;
    CVZIUDPSocket* (*create_socks5_udp)(const ProxyEndpoint& proxy) = nullptr;
    CVZICombineTCPSocket* (*create_combine)(bool multithread) = nullptr;
    CVZITCPCnnSocket* (*create_reverse_cnn)(CVZIReverseTcpSocketCreater* creater,
                                            CVZTaskIO* task) = nullptr;
    CVZIReverseTcpMgr* (*create_reverse_mgr)() = nullptr;
};

// The one table (a function-local static, so it is ready whatever the initialisation order).
SocketFactoryHookTable& SocketFactoryHooks();

}  // namespace vz::detail
