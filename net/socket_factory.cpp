// The VZCreate... factories: the proxy type decides which class stands behind an interface.
// Every kind is named here directly: direct, HTTP CONNECT and SOCKS5 sockets, the
// packet-framed socket, the dual-stack connector and the reverse-connection classes.
#include "net/detail/connector.h"
#include "net/detail/httpproxy_socket.h"
#include "net/detail/listensocket.h"
#include "net/detail/packet_tcp.h"
#include "net/detail/proxy_settings.h"
#include "net/detail/reverse_tcp.h"
#include "net/detail/socks5_sockets.h"
#include "net/detail/tcpcnnsocket.h"
#include "net/detail/tcpsocket.h"
#include "net/detail/udpsocket.h"

namespace {

using vz::detail::ProxyEndpoint;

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

CVZITCPCnnSocket* VZCreateProxyCnnTCPSocket(VZProxyType type, const char* host, uint16_t port,
                                            const char* user, const char* password) {
    switch (type) {
        case VZPROXY_NONE:
            return new CVZTCPCnnSocket();
        case VZPROXY_HTTP:
            return new CVZHttpProxyTCPCnnSocket(endpoint_of(type, host, port, user, password));
        case VZPROXY_SOCKS5:
            return new CVZSocks5ProxyTCPCnnSocket(endpoint_of(type, host, port, user, password));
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

CVZITCPCnnSocket* VZCreateReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater,
                                              CVZTaskIO* task) {
    return vz::detail::NewReverseCnnTCPSocket(creater, task);
}

CVZITCPListenSocket* VZCreateProxyTCPListenSocket(VZProxyType type, const char* host, uint16_t port,
                                                  const char* user, const char* password) {
    switch (type) {
        case VZPROXY_NONE:
        case VZPROXY_HTTP:  // an HTTP proxy carries outgoing connections only
            return new CVZTCPListenSocket();
        case VZPROXY_SOCKS5:
            return new CVZSocks5ProxyTCPListenSocket(endpoint_of(type, host, port, user, password));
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
    switch (type) {
        case VZPROXY_NONE:
        case VZPROXY_HTTP:
            return new CVZUDPSocket();
        case VZPROXY_SOCKS5:
            return new CVZSocks5ProxyUDPSocket(endpoint_of(type, host, port, user, password));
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

CVZICombineTCPSocket* VZCreateCombineTCPSocket() { return new CVZCombineTCPSocket(false); }

CVZICombineTCPSocket* VZCreateCombineTCPSocket_MutilThread() {
    return new CVZCombineTCPSocket(true);
}

CVZITCPCnnSocket_IPV4orV6Sel* VZCreateCnnTCPSocket_IPV4orV6Sel() {
    // Built without a hook, so it does not depend on installed creators. The flag is the only
    // difference from the direct variant below.
    return new CVZTCPCnnSocket_IPV4orV6Sel(true);
}

CVZITCPCnnSocket_IPV4orV6Sel* VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel() {
    return new CVZTCPCnnSocket_IPV4orV6Sel(false);
}

CVZIReverseTcpMgr* VZCreateReverseTCPMgr() { return vz::detail::NewReverseTcpMgr(); }
