// Process-wide generator of the channels' starting sequence counters.
#include "udp/detail/udp_seq.h"

#include <unistd.h>

#include <mutex>

#include "base/vztime.h"

namespace vz::detail {

namespace {
std::mutex g_seqLock;
bool g_seqSeeded = false;
uint32_t g_seqState = 0;
}  // namespace

uint32_t udp_seq_initial_counter() {
    std::lock_guard<std::mutex> guard(g_seqLock);
    if (!g_seqSeeded) {
        g_seqState = static_cast<uint32_t>(
            static_cast<uint64_t>(getpid()) * static_cast<uint64_t>(vz_time()) + vz_gettickcount());
        g_seqSeeded = true;
    }
    g_seqState = g_seqState * 214013u + 2531011u;
    return (g_seqState >> 16) & 0x7FFFu;
}

uint32_t udp_seq_next(std::atomic<uint32_t>& counter) {
    uint32_t cur = counter.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads cur, so next is worked out again and two threads cannot take the
    // same step; a counter at 4294967295 gives 0, which is replaced by 1.
    do {
        next = cur + 1;
        if (next == 0) next = 1;
    } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

}  // namespace vz::detail
