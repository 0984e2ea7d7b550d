#include "common/waiter.h"

namespace vztest {

// Latch and Counter notify under their lock too, for the same reason as Waiter::Notify.
void Latch::Post() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = true;
    cv_.notify_all();
}

bool Latch::Wait(int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return posted_; });
}

bool Latch::IsPosted() {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

void Counter::Add(int n) {
    std::lock_guard<std::mutex> g(m_);
    value_ += n;
    cv_.notify_all();
}

int Counter::Get() {
    std::lock_guard<std::mutex> g(m_);
    return value_;
}

bool Counter::WaitAtLeast(int n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return value_ >= n; });
}

void Waiter::Notify(const std::function<void()>& fn) {
    // Notified under the lock: a waiter that wakes may destroy the Waiter at once.
    std::lock_guard<std::mutex> g(m_);
    if (fn) fn();
    cv_.notify_all();
}

bool Waiter::WaitFor(const std::function<bool()>& pred, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), pred);
}

}  // namespace vztest
