/*
 * Implements the wake-up calls on a non-blocking eventfd, retrying reads and writes that a signal
 * interrupts.
 */
#include "platform/wakeup.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vz::platform {

int wakeup_create() noexcept { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

int wakeup_post(int fd) noexcept {
    // An eventfd rejects buffers under 8 bytes, hence the 64-bit type.
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(sizeof one) ? 1 : -1;
}

int wakeup_drain(int fd) noexcept {
    for (;;) {
        uint64_t value;
        ssize_t r = read(fd, &value, sizeof value);
        if (r == static_cast<ssize_t>(sizeof value)) continue;  // one read resets the counter
        if (r < 0 && errno == EINTR) continue;
        // After three posts, one read returns 3 and the next ends here; without EFD_NONBLOCK it
        // would block.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

void wakeup_close(int fd) noexcept {
    if (fd >= 0) close(fd);
}

}  // namespace vz::platform
