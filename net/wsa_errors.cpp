// The one errno -> socket error number table (see wsa_errors.h).
#include "net/wsa_errors.h"

#include <cerrno>

namespace {

// Turns an errno value into the Winsock-style number that callers test for, by a linear search
// through a constant table of errno and result pairs. Nothing is modified at run time, so
// concurrent calls need no lock. To support another error, add a row to the table; the lookup
// itself stays as it is.
struct ErrnoToWsa {
    int err;
    int wsa;
};

// EBADF and ENOTSOCK stay distinct numbers; the pump treats both as "not a socket".
constexpr ErrnoToWsa kTable[] = {
    {EINTR, VZ_WSAEINTR},
    {EBADF, VZ_WSAEBADF},
    {EACCES, VZ_WSAEACCES},
    {EFAULT, VZ_WSAEFAULT},
    {EINVAL, VZ_WSAEINVAL},
    {EMFILE, VZ_WSAEMFILE},
    {EAGAIN, VZ_WSAEWOULDBLOCK},
    {EWOULDBLOCK, VZ_WSAEWOULDBLOCK},
    {EINPROGRESS, VZ_WSAEWOULDBLOCK},
    {EALREADY, VZ_WSAEALREADY},
    {ENOTSOCK, VZ_WSAENOTSOCK},
    {EDESTADDRREQ, VZ_WSAEDESTADDRREQ},
    {EMSGSIZE, VZ_WSAEMSGSIZE},
    {EPROTOTYPE, VZ_WSAEPROTOTYPE},
    {ENOPROTOOPT, VZ_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, VZ_WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, VZ_WSAEOPNOTSUPP},
    {EAFNOSUPPORT, VZ_WSAEAFNOSUPPORT},
    {EADDRINUSE, VZ_WSAEADDRINUSE},
    {EADDRNOTAVAIL, VZ_WSAEADDRNOTAVAIL},
    {ENETDOWN, VZ_WSAENETDOWN},
    {ENETUNREACH, VZ_WSAENETUNREACH},
    {ENETRESET, VZ_WSAENETRESET},
    {ECONNABORTED, VZ_WSAECONNABORTED},
    {ECONNRESET, VZ_WSAECONNRESET},
    {ENOBUFS, VZ_WSAENOBUFS},
    {EISCONN, VZ_WSAEISCONN},
    {ENOTCONN, VZ_WSAENOTCONN},
    {ESHUTDOWN, VZ_WSAESHUTDOWN},
    {ETIMEDOUT, VZ_WSAETIMEDOUT},
    {ECONNREFUSED, VZ_WSAECONNREFUSED},
    {EHOSTDOWN, VZ_WSAEHOSTDOWN},
    {EHOSTUNREACH, VZ_WSAEHOSTUNREACH},
};

}  // namespace

extern "C" int vz_wsa_from_errno(int err) {
    for (const ErrnoToWsa& row : kTable) {
        // Linux gives EAGAIN and EWOULDBLOCK the same value, so the second of those rows is not
        // reached there; both hold 10035, so their order does not matter.
        if (row.err == err) return row.wsa;
    }
    // Zero has no row either, so "no error" stays 0.
    return err;
}
