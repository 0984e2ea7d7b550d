// The VZCreate... factories: the proxy type decides which class stands behind an interface.
// Direct sockets are built here; proxied, packet-framed and reverse-connection classes come
// through the creators in vz::detail::SocketFactoryHooks() (null until installed).
#include "net/connector.h"
#include "net/listensocket.h"
#include "net/proxy_settings.h"
#include "net/tcpcnnsocket.h"
#include "net/tcpsocket.h"
#include "net/udpsocket.h"

namespace {

using vz::detail::ProxyEndpoint;
using vz::detail::SocketFactoryHooks;

// Packs the caller's C strings into the record that the creator hooks receive. Host and port are
// taken as a pair: with a host but port 0, both keep their defaults, so a half-filled address
// never reaches a creator. Nothing is reported in that case, and the creator is still called.
ProxyEndpoint endpoint_of(VZProxyType type, const char* host, uint16_t port, const char* user,
                          const char* password) {
    ProxyEndpoint p;
    p.type = type;
    if (host != nullptr && port != 0) {
        p.host = host;
        p.port = port;
    }
    if (user) p.user = user;
    if (password) p.password = password;
    return p;
}

// Turns an empty stored setting into null, which the factories read as "not given". The pointer
// belongs to s, so s must outlive its use; callers keep the settings in a local for this reason.
const char* text_or_null(const vz::strutf8& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

// A proxy type whose creator is not installed gives null, never a direct socket, so a caller that
// asked for a proxy does not go around it unawares.
CVZITCPCnnSocket* VZCreateProxyCnnTCPSocket(VZProxyType type, const char* host, uint16_t port,
                                            const char* user, const char* password) {
    const auto& hooks = SocketFactoryHooks();
    switch (type) {
        case VZPROXY_NONE:
            return new CVZTCPCnnSocket();
        case VZPROXY_HTTP:
            return hooks.create_http_cnn
                       ? hooks.create_http_cnn(endpoint_of(type, host, port, user, password))
                       : nullptr;
        case VZPROXY_SOCKS5:
            return hooks.create_socks5_cnn
                       ? hooks.create_socks5_cnn(endpoint_of(type, host, port, user, password))
                       : nullptr;
        // The enum has a fixed 32-bit base, so a cast can bring in a value such as 7; it ends here
        // as null.
        default:
            return nullptr;
    }
}

CVZITCPCnnSocket* VZCreateCnnTCPSocket() {
    // The local copy keeps type, address and credentials from one moment together, and it keeps
    // the text pointers passed below valid until the called factory returns.
    const ProxyEndpoint g = vz::detail::GetGlobalProxySettings();
    return VZCreateProxyCnnTCPSocket(g.type, text_or_null(g.host), g.port, text_or_null(g.user),
                                     text_or_null(g.password));
}

CVZITCPCnnSocket* VZCreateNoneProxyCnnTCPSocket() { return new CVZTCPCnnSocket(); }

// Neither pointer is checked here; both go to the hook as given.
CVZITCPCnnSocket* VZCreateReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater,
                                              CVZTaskIO* task) {
    const auto& hooks = SocketFactoryHooks();
    return hooks.create_reverse_cnn ? hooks.create_reverse_cnn(creater, task) : nullptr;
}

CVZITCPListenSocket* VZCreateProxyTCPListenSocket(VZProxyType type, const char* host,
                                                  uint16_t port, const char* user,
                                                  const char* password) {
    const auto& hooks = SocketFactoryHooks();
    switch (type) {
        case VZPROXY_NONE:
        case VZPROXY_HTTP:  // an HTTP proxy carries outgoing connections only
            return new CVZTCPListenSocket();
        case VZPROXY_SOCKS5:
            return hooks.create_socks5_listen
                       ? hooks.create_socks5_listen(endpoint_of(type, host, port, user, password))
                       : nullptr;
        default:
            return nullptr;
    }
}

CVZITCPListenSocket* VZCreateTCPListenSocket() {
    // The same settings can lead to different routes: with a global type of VZPROXY_HTTP this
    // gives a direct listening socket, while VZCreateCnnTCPSocket asks for an HTTP one.
    const ProxyEndpoint g = vz::detail::GetGlobalProxySettings();
    return VZCreateProxyTCPListenSocket(g.type, text_or_null(g.host), g.port, text_or_null(g.user),
                                        text_or_null(g.password));
}

CVZITCPListenSocket* VZCreateNoneProxyTCPListenSocket() { return new CVZTCPListenSocket(); }

CVZIUDPSocket* VZCreateProxyUDPSocket(VZProxyType type, const char* host, uint16_t port,
                                      const char* user, const char* password) {
    const auto& hooks = SocketFactoryHooks();
    switch (type) {
        case VZPROXY_NONE:
        // UDP does not pass through an HTTP proxy, so with this type datagrams leave directly.
        case VZPROXY_HTTP:
            return new CVZUDPSocket();
        case VZPROXY_SOCKS5:
            return hooks.create_socks5_udp
                       ? hooks.create_socks5_udp(endpoint_of(type, host, port, user, password))
                       : nullptr;
        default:
            return nullptr;
    }
}

CVZIUDPSocket* VZCreateUDPSocket() {
    const ProxyEndpoint g = vz::detail::GetGlobalProxySettings();
    return VZCreateProxyUDPSocket(g.type, text_or_null(g.host), g.port, text_or_null(g.user),
                                  text_or_null(g.password));
}

CVZIUDPSocket* VZCreateNoneProxyUDPSocket() { return new CVZUDPSocket(); }

CVZITCPSocket* VZCreateTCPSocket() { return new CVZTCPSocket(); }

CVZICombineTCPSocket* VZCreateCombineTCPSocket() {
    const auto& hooks = SocketFactoryHooks();
    // One hook serves both packet-framed variants; its argument is false here and true for the
    // _MutilThread factory.
    return hooks.create_combine ? hooks.create_combine(false) : nullptr;
}

CVZICombineTCPSocket* VZCreateCombineTCPSocket_MutilThread() {
    const auto& hooks = SocketFactoryHooks();
    return hooks.create_combine ? hooks.create_combine(true) : nullptr;
}

CVZITCPCnnSocket_IPV4orV6Sel* VZCreateCnnTCPSocket_IPV4orV6Sel() {
    // Built without a hook, so it does not depend on installed creators. The flag is the only
    // difference from the direct variant below.
    return new CVZTCPCnnSocket_IPV4orV6Sel(true);
}

CVZITCPCnnSocket_IPV4orV6Sel* VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel() {
    return new CVZTCPCnnSocket_IPV4orV6Sel(false);
}

CVZIReverseTcpMgr* VZCreateReverseTCPMgr() {
    const auto& hooks = SocketFactoryHooks();
    return hooks.create_reverse_mgr ? hooks.create_reverse_mgr() : nullptr;
}
