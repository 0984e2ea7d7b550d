// Linux stand-in for the system's cryptographic random source: bytes from getrandom(2), for
// secrets such as the per-request tokens of the reverse TCP facility. Internal only.
#pragma once

#include <cstddef>

namespace vz::platform {

// Fills n bytes with unpredictable data. False (errno set) when the system source failed;
// the buffer must not be used as a secret then.
bool random_bytes(void* buf, size_t n) noexcept;

}  // namespace vz::platform
