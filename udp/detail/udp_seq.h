// Sequence numbers of the UDP channel.
//
// One process-wide generator gives every new channel its starting counter: it is seeded once
// (process id x wall-clock seconds + monotonic milliseconds) and advanced by the linear
// congruential step x <- x * 214013 + 2531011 per channel; the channel starts at bits 16..30
// of x, a 15-bit value. A channel's next number is its counter + 1; 0 means "not assigned"
// in a packet, so the counter skips 0 when it wraps past 2^32 - 1.
//
// Thread rule: any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vz::detail {

// Advances the process-wide generator once and returns a starting counter in 0..32767.
uint32_t udp_seq_initial_counter();

// Takes the next number from counter (never 0).
uint32_t udp_seq_next(std::atomic<uint32_t>& counter);

}  // namespace vz::detail
