/*
 * Copies the text of each line passed to the log hook into one list. A mutex guards the list
 * because threads may log while logged searches it; install the hook before the lines to be found.
 */
#include "log_testutil.h"

#include <mutex>
#include <vector>

#include "base/syslog.h"

namespace base_test {
namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(int, const char*, int, const char* text, int) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(text);
}

}  // namespace

void install_log_capture() { syslog_hook(capture); }

bool logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& line : g_log)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace base_test
