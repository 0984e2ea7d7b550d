// Socket error numbers as the library's callers know them.
//
// Inside the library the system reports errors through errno; callers of the socket families
// were written against the Winsock numbers (would-block 10035, connection refused 10061, ...).
// vznet_getlasterror() hands them those numbers, translated through the one table in
// wsa_errors.cpp. errno values without a socket counterpart pass through unchanged, so the
// errno-style results 9, 12, 16, 17, 22 and 34 (and EPIPE 32) keep their numbers.
//
// Thread rule: pure functions, any thread.
#pragma once

#include "exports/vzkit_export.h"

enum {
    VZ_WSAEINTR = 10004,
    VZ_WSAEBADF = 10009,
    VZ_WSAEACCES = 10013,
    VZ_WSAEFAULT = 10014,
    VZ_WSAEINVAL = 10022,
    VZ_WSAEMFILE = 10024,
    VZ_WSAEWOULDBLOCK = 10035,
    VZ_WSAEINPROGRESS = 10036,
    VZ_WSAEALREADY = 10037,
    VZ_WSAENOTSOCK = 10038,
    VZ_WSAEDESTADDRREQ = 10039,
    VZ_WSAEMSGSIZE = 10040,
    VZ_WSAEPROTOTYPE = 10041,
    VZ_WSAENOPROTOOPT = 10042,
    VZ_WSAEPROTONOSUPPORT = 10043,
    VZ_WSAEOPNOTSUPP = 10045,
    VZ_WSAEAFNOSUPPORT = 10047,
    VZ_WSAEADDRINUSE = 10048,
    VZ_WSAEADDRNOTAVAIL = 10049,
    VZ_WSAENETDOWN = 10050,
    VZ_WSAENETUNREACH = 10051,
    VZ_WSAENETRESET = 10052,
    VZ_WSAECONNABORTED = 10053,
    VZ_WSAECONNRESET = 10054,
    VZ_WSAENOBUFS = 10055,
    VZ_WSAEISCONN = 10056,
    VZ_WSAENOTCONN = 10057,
    VZ_WSAESHUTDOWN = 10058,
    VZ_WSAETIMEDOUT = 10060,
    VZ_WSAECONNREFUSED = 10061,
    VZ_WSAEHOSTDOWN = 10064,
    VZ_WSAEHOSTUNREACH = 10065,
};

extern "C" {

// The socket error number for an errno value. A non-blocking connect's EINPROGRESS is
// reported as would-block (10035), as callers test only for that number; EAGAIN and
// EWOULDBLOCK give 10035 too. Values the table does not know are returned as they are.
VZ_API int vz_wsa_from_errno(int err);

}  // extern "C"

// True for the results after which a socket call is simply tried again later: would-block
// and an interrupted call. Anything else means the connection is gone.
inline bool vz_wsa_is_retry(int code) { return code == VZ_WSAEWOULDBLOCK || code == VZ_WSAEINTR; }
