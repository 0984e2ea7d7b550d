// A socket maker for TLS streams: the connector's attempts are made by an inner maker (direct,
// HTTP CONNECT or SOCKS5 tunnel, reverse connection), and the stream of the winning attempt
// comes back wrapped in a TLS socket (net/tls_socket.h) that is not started yet: the caller
// sets its TLS sink and starts the client handshake with the context and host name it wants
// (the tunnel is made first, then TLS runs to the origin host through it).
//
// Thread rule: as for the connector (owner task only).
#pragma once

#include "net/detail/connector.h"
#include "net/tls_socket.h"

namespace vz {

// Wraps inner. Every stream the result's TakeStream hands out is a CVZITLSSocket.
SocketMakerPtr TlsSocketMaker(SocketMakerPtr inner);

}  // namespace vz
