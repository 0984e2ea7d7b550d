// The HTTP client over reverse connections: each connection of a request is asked for through
// a reverse-connection creator (net/socket_interfaces.h, CVZIReverseTcpSocketCreater) instead
// of being connected directly; the peer that answers connects back and relays the connection
// to the request's host and port on its side. Everything else (heads, bodies, redirects,
// retries, reuse of the connection) is the ordinary client's.
//
// The creator is the value the caller gives to vz_create_httpclientforreversecnn; it must
// outlive the client. The client runs on its own "HttpClient" task like the ordinary one.
#pragma once

#include "exports/vzkit_export.h"
#include "http/httpclient.h"
#include "net/socket_interfaces.h"

// A new client (count 1, task not started) whose connections come from creater (non-null;
// null result otherwise).
VZ_API vz::IHttpClient* vz_create_httpclientforreversecnn(CVZIReverseTcpSocketCreater* creater);
