/*
 * Keeps a copy of each log line passed to the hook and searches the copies by substring. One mutex
 * guards the list, and the condition variable wakes waiting tests as lines arrive; lines logged
 * before InstallLogCapture are not seen.
 */
#include "common/log_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/syslog.h"

namespace vztest {
namespace {

std::mutex g_logMutex;
std::condition_variable g_logCv;
std::vector<std::string> g_lines;

void capture(int, const char*, int, const char* text, int) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_lines.emplace_back(text);
    g_logCv.notify_all();
}

// The caller holds g_logMutex. A line counts once however often it contains the needle.
int count_locked(const std::string& needle) {
    int n = 0;
    for (const auto& l : g_lines) n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace

void InstallLogCapture() {
    // The static's initialiser runs once even with concurrent callers, so later calls leave the
    // hook alone.
    static bool once = [] {
        syslog_hook(capture);
        syslog_setlevel(VZ_LOG_DEBUG);
        return true;
    }();
    (void)once;
}

bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_logMutex);
    return count_locked(needle) > 0;
}

int LoggedCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_logMutex);
    return count_locked(needle);
}

bool WaitLogged(const std::string& needle, int ms) {
    std::unique_lock<std::mutex> g(g_logMutex);
    return g_logCv.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return count_locked(needle) > 0; });
}

void ClearLog() {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_lines.clear();
}

}  // namespace vztest
