// Process-wide pseudo-random numbers (a 32-bit linear congruential generator). Not for keys,
// nonces or anything an attacker must not guess.
//
// Thread rule: any thread. The state is shared without a lock; concurrent callers may
// receive equal values.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

extern "C" {

// Next value in 0..32767. The first call seeds the state from the process id, the wall clock
// and the tick clock. Each step: state = state * 214013 + 2531011; result (state >> 16) & 0x7FFF.
VZ_API int vz_rand(void);

// A new 16-byte malloc'ed buffer (free it with free) holding four 32-bit values, each the next
// output of the generator, in host byte order.
VZ_API unsigned char* vz_rand16(void);

}  // extern "C"

namespace vz::detail {
// Sets the generator state and marks it seeded (tests and reproducible runs).
void rand_seed(uint32_t state) noexcept;
}  // namespace vz::detail
