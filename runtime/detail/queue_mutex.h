// The lock of a task's queues. It is held for a few pointer moves only, by producers on any
// thread and by the task thread when it takes the pushed calls. A contended futex mutex
// turns almost every unlock into a wake-up system call once one thread has gone to sleep;
// here a thread that finds the lock taken first spins (reading, not writing, the word) for
// about the time a holder needs, and sleeps only when that was not enough.
// States: 0 free, 1 held, 2 held and a thread may be sleeping (unlock then wakes one).
#pragma once

#include <atomic>

#include "platform/futex.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vz::detail {

class QueueMutex {
public:
    QueueMutex() = default;
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;

    bool try_lock() noexcept {
        int expected = 0;
        return m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }

    void lock() noexcept {
        if (try_lock()) return;
        for (int i = 0; i < kSpins; ++i) {
            relax();
            if (m_state.load(std::memory_order_relaxed) == 0 && try_lock()) return;
        }
        // Sleep: mark the lock as wanted, so the holder's unlock wakes a sleeper.
        while (m_state.exchange(2, std::memory_order_acquire) != 0)
            vz::platform::futex_wait(&m_state, 2);
    }

    void unlock() noexcept {
        if (m_state.exchange(0, std::memory_order_release) == 2)
            vz::platform::futex_wake_one(&m_state);
    }

private:
    // About a microsecond of spinning: several times the longest hold (an id and a move).
    static constexpr int kSpins = 256;

    static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }

    std::atomic<int> m_state{0};
};

}  // namespace vz::detail
