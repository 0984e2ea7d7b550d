/*
 * Forwards the log helpers to the shared capture and implements the waits used by the tests. Latch
 * and Counter change their value under a mutex and then notify, so a wait that starts late still
 * sees it. RunOn builds on Latch, and Drain is RunOn with an empty function.
 */
#include "runtime_testutil.h"

#include <chrono>
#include <memory>
#include <vector>

#include "base/syslog.h"
#include "common/log_capture.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace rt_test {

void InstallLogCapture() { vztest::InstallLogCapture(); }

bool Logged(const std::string& needle) { return vztest::Logged(needle); }

int LoggedCount(const std::string& needle) { return vztest::LoggedCount(needle); }

bool WaitLogged(const std::string& needle, int ms) { return vztest::WaitLogged(needle, ms); }

void ClearLog() { vztest::ClearLog(); }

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

bool RunOn(CVZTaskBase* task, std::function<void()> fn, int ms) {
    // Shared, because after a timeout the posted function may still run and post once this call
    // has returned.
    auto done = std::make_shared<Latch>();
    uint32_t id = vz::task_post_fn(task, nullptr, [fn, done] {
        fn();
        done->Post();
    });
    // An id of 0 means nothing was posted, so there is nothing to wait for.
    return id != 0 && done->Wait(ms);
}

bool Drain(CVZTaskBase* task) {
    return RunOn(task, [] {});
}

}  // namespace rt_test
