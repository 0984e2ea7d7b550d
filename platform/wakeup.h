// Linux stand-in for the pump's wake-up socket pair: one eventfd. Posting adds to its counter
// and makes it readable; draining reads the counter back to zero. Internal only.
#pragma once

namespace vz::platform {

// A non-blocking, close-on-exec eventfd; -1 on failure (errno set).
int wakeup_create() noexcept;
// Makes fd readable. 1 on success, or the failed write's result (-1, errno set).
int wakeup_post(int fd) noexcept;
// Reads the counter until the descriptor is no longer readable. 0 when drained (also when
// nothing was pending), -1 on another failure (errno set).
int wakeup_drain(int fd) noexcept;
void wakeup_close(int fd) noexcept;

}  // namespace vz::platform
