// The process-wide linear congruential generator. The state is an atomic only so that
// concurrent use is well defined; steps are plain load/store, so racing callers may draw the
// same value, which the generator's users accept.
#include "base/vzrand.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/vztime.h"

namespace {

std::atomic<uint32_t> g_state{0};
std::atomic<bool> g_seeded{false};

uint32_t next_state() {
    if (!g_seeded.load(std::memory_order_acquire)) {
        uint32_t seed = static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(time(nullptr)) +
                        static_cast<uint32_t>(vz_gettickcount());
        g_state.store(seed, std::memory_order_relaxed);
        g_seeded.store(true, std::memory_order_release);
    }
    uint32_t s = g_state.load(std::memory_order_relaxed) * 214013u + 2531011u;
    g_state.store(s, std::memory_order_relaxed);
    return s;
}

}  // namespace

extern "C" {

int vz_rand(void) { return static_cast<int>((next_state() >> 16) & 0x7FFFu); }

unsigned char* vz_rand16(void) {
    auto* buf = static_cast<unsigned char*>(malloc(16));
    if (buf == nullptr) return nullptr;
    for (int i = 0; i < 4; ++i) {
        uint32_t v = static_cast<uint32_t>(vz_rand());
        memcpy(buf + 4 * i, &v, sizeof v);
    }
    return buf;
}

}  // extern "C"

namespace vz::detail {
void rand_seed(uint32_t state) noexcept {
    g_state.store(state, std::memory_order_relaxed);
    g_seeded.store(true, std::memory_order_release);
}
}  // namespace vz::detail
