#include "common/log_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/syslog.h"

namespace vztest {
namespace {

// Never destroyed: a library thread may still log while the test program exits (a listener
// stopping in a static's destructor), and the capture must outlive every such line.
struct CapturedLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
};
CapturedLog& Log() {
    static CapturedLog* log = new CapturedLog;
    return *log;
}

void capture(int, const char*, int, const char* text, int) {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().lines.emplace_back(text);
    Log().cv.notify_all();
}

int count_locked(const std::string& needle) {
    int n = 0;
    for (const auto& l : Log().lines) n += l.find(needle) != std::string::npos;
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
    std::lock_guard<std::mutex> g(Log().mutex);
    return count_locked(needle) > 0;
}

int LoggedCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(Log().mutex);
    return count_locked(needle);
}

bool WaitLogged(const std::string& needle, int ms) {
    std::unique_lock<std::mutex> g(Log().mutex);
    return Log().cv.wait_for(g, std::chrono::milliseconds(ms),
                             [&] { return count_locked(needle) > 0; });
}

void ClearLog() {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().lines.clear();
}

}  // namespace vztest
