// Server-side socket extras: sendfile, half-close and address reuse.
#include "net/vzsocket_sendfile.h"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>

int64_t vzsocket_sendfile(vzsocket_t s, int fileFd, uint64_t* offset, uint32_t count) {
    if (!vzsocket_isvalid(s) || fileFd < 0 || offset == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    // sendfile has no MSG_NOSIGNAL: a reset peer would raise SIGPIPE and end the process.
    // Block it for this call and take back the one the call raised.
    sigset_t pipeSet, oldMask, pendingBefore;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pendingBefore);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    off_t off = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = ::sendfile(static_cast<int>(s.fd), fileFd, &off, count);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n > 0) *offset = static_cast<uint64_t>(off);
    // A partial send can still raise SIGPIPE for a later chunk, so look at what is pending
    // whatever the result, and take back only a signal this call raised.
    sigset_t pendingAfter;
    sigpending(&pendingAfter);
    if (sigismember(&pendingAfter, SIGPIPE) && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = err;
    return n;
}

bool vzsocket_shutdown_send(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return false;
    return ::shutdown(static_cast<int>(s.fd), SHUT_WR) == 0;
}

bool vzsocket_setreuseaddr(vzsocket_t s, bool on) {
    if (!vzsocket_isvalid(s)) return false;
    const int v = on ? 1 : 0;
    return ::setsockopt(static_cast<int>(s.fd), SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0;
}
