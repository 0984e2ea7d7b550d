// Linux stand-in for the short sleeps of the runtime's own locks: the futex system call on a
// 32-bit word. Internal only.
#pragma once

#include <atomic>

namespace vz::platform {

// Sleeps while *word holds expected (returns at once when it does not; may also return
// spuriously: callers re-check).
void futex_wait(std::atomic<int>* word, int expected) noexcept;
// Wakes one thread sleeping on word.
void futex_wake_one(std::atomic<int>* word) noexcept;

}  // namespace vz::platform
