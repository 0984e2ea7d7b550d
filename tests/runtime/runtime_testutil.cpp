#include "runtime_testutil.h"

#include <chrono>
#include <memory>
#include <vector>

#include "base/syslog.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace rt_test {
namespace {

std::mutex g_logMutex;
std::condition_variable g_logCv;
std::vector<std::string> g_lines;

void capture(int, const char*, int, const char* text, int) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_lines.emplace_back(text);
    g_logCv.notify_all();
}

bool contains_locked(const std::string& needle) {
    for (const auto& l : g_lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

void InstallLogCapture() {
    static bool once = [] {
        syslog_hook(capture);
        syslog_setlevel(VZ_LOG_DEBUG);
        return true;
    }();
    (void)once;
}

bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_logMutex);
    return contains_locked(needle);
}

int LoggedCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_logMutex);
    int n = 0;
    for (const auto& l : g_lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

bool WaitLogged(const std::string& needle, int ms) {
    std::unique_lock<std::mutex> g(g_logMutex);
    return g_logCv.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return contains_locked(needle); });
}

void ClearLog() {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_lines.clear();
}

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
    auto done = std::make_shared<Latch>();
    uint32_t id = vz::task_post_fn(task, nullptr, [fn, done] {
        fn();
        done->Post();
    });
    return id != 0 && done->Wait(ms);
}

bool Drain(CVZTaskBase* task) {
    return RunOn(task, [] {});
}

}  // namespace rt_test
