// Internal helpers of the file-event pump.
#pragma once

#include <cstdint>

#include "runtime/fevent.h"

namespace vz::detail {

// Removes every registration, running each on-remove (so that contexts holding references
// are released), e.g. before a task frees the pump of its sockets.
void fe_release_all(vzfe_t* fe);

// For tests: wake-ups actually posted so far, and the wake-up descriptor.
uint64_t fe_wakeup_posts(vzfe_t* fe);
int fe_wakeup_fd(vzfe_t* fe);

}  // namespace vz::detail
