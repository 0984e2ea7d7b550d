// Server-side socket extras: sendfile, half-close and address reuse.
#include "net/vzsocket_sendfile.h"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/thread_native.h"

namespace {
// Takes a pending SIGPIPE of the calling thread (which blocks it) without waiting.
void take_pending_sigpipe() {
    const int err = errno;
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    const timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
    errno = err;
}

// One sendfile, tried again when a signal interrupted it; *offset advances by what was sent.
ssize_t sendfile_once(int fd, int fileFd, uint64_t* offset, uint32_t count) {
    off_t off = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = ::sendfile(fd, fileFd, &off, count);
    } while (n < 0 && errno == EINTR);
    if (n > 0) *offset = static_cast<uint64_t>(off);
    return n;
}
}  // namespace

int64_t vzsocket_sendfile(vzsocket_t s, int fileFd, uint64_t* offset, uint32_t count) {
    if (!vzsocket_isvalid(s) || fileFd < 0 || offset == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    const int fd = static_cast<int>(s.fd);
    if (vz::platform::sigpipe_blocked_on_this_thread()) {
        // A thread of the library's own: SIGPIPE stays blocked there for good, so a reset peer
        // only gives EPIPE. The signal it leaves pending is taken back, so none piles up.
        const ssize_t n = sendfile_once(fd, fileFd, offset, count);
        if (n < 0 && errno == EPIPE) take_pending_sigpipe();
        return n;
    }
    // A caller's own thread, whose signal mask is the caller's: block SIGPIPE for this call
    // only and take back just a signal the call raised.
    sigset_t pipeSet, oldMask, pendingBefore;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pendingBefore);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    const ssize_t n = sendfile_once(fd, fileFd, offset, count);
    const int err = errno;
    // A partial send can still raise SIGPIPE for a later chunk, so look at what is pending
    // whatever the result, and take back only a signal this call raised.
    sigset_t pendingAfter;
    sigpending(&pendingAfter);
    if (sigismember(&pendingAfter, SIGPIPE) && !sigismember(&pendingBefore, SIGPIPE))
        take_pending_sigpipe();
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
