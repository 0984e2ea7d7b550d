#pragma once

// Waiting in tests: on an event another thread posts, never on a sleep. Every wait has a
// generous deadline (kWaitMs) so that a fault shows as a failed assertion, not a hung run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vztest {

// Generous deadline for anything a test waits for.
constexpr int kWaitMs = 20000;

// A one-shot latch.
class Latch {
public:
    void Post();
    bool Wait(int ms = kWaitMs);
    bool IsPosted();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// A counter that can be waited on.
class Counter {
public:
    void Add(int n = 1);
    int Get();
    bool WaitAtLeast(int n, int ms = kWaitMs);

private:
    std::mutex m_;
    std::condition_variable cv_;
    int value_ = 0;
};

// Waits on any condition that other threads change under Notify.
class Waiter {
public:
    // Runs fn under the lock, then wakes waiters.
    void Notify(const std::function<void()>& fn = {});
    // Waits until pred (run under the lock) holds; false after ms.
    bool WaitFor(const std::function<bool()>& pred, int ms = kWaitMs);
    std::mutex& Mutex() { return m_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// For state nobody can notify about (a kernel queue, a count inside the library): checks
// pred until it holds, first yielding between checks, then every millisecond so a long wait
// does not take a core; false when ms passed first.
template <class Pred>
bool WaitUntil(Pred pred, int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int round = 0; !pred(); ++round) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        if (round < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vztest
