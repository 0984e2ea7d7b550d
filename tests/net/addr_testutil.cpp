/*
 * Gathers log text for the tests through one process-wide hook, in a vector and under a mutex that
 * are function-local statics; count() finds nothing until install() has run.
 */
#include "addr_testutil.h"

#include <mutex>
#include <vector>

#include "base/syslog.h"

namespace addr_test {
namespace {

std::mutex& mu() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
}

void hook(int, const char*, int, const char* text, int header_length) {
    std::lock_guard<std::mutex> g(mu());
    // Only the text past the header is kept, so a needle cannot match the header.
    lines().emplace_back(text + header_length);
}

}  // namespace

void LogCapture::install() {
    static bool once = [] {
        syslog_hook(&hook);
        syslog_setlevel(4);
        return true;
    }();
    (void)once;
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
}

int LogCapture::count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (const std::string& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace addr_test
