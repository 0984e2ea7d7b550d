// Socket calls the embedded HTTP server needs beyond the common wrappers: sending a file
// region straight from the page cache, half-closing a connection after a response that
// ends it, and address reuse for listening ports.
//
// Thread rule: stateless; any thread may call them on a socket it owns.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"
#include "net/vzsocket.h"

// Sends up to count bytes of the open file fileFd starting at *offset (sendfile(2)); *offset
// advances by the bytes sent. The byte count, 0 at the end of the file, or -1 with errno set
// (EAGAIN when the socket buffer is full). -1 with EINVAL for an invalid socket or file.
VZ_API int64_t vzsocket_sendfile(vzsocket_t s, int fileFd, uint64_t* offset, uint32_t count);
// Ends the sending direction (shutdown SHUT_WR); the peer reads the end of the stream.
VZ_API bool vzsocket_shutdown_send(vzsocket_t s);
// SO_REUSEADDR on a socket about to be bound for listening.
VZ_API bool vzsocket_setreuseaddr(vzsocket_t s, bool on);
