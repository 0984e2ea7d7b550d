// Helpers shared by the runtime tests: a log capture, latches and counters that wait with
// generous deadlines, and a way to run a function on a task and wait for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class CVZTaskBase;

namespace rt_test {

// Generous deadline for anything the tests wait for.
constexpr int kWaitMs = 20000;

// Installs the process's log hook (once) and keeps every line.
void InstallLogCapture();
bool Logged(const std::string& needle);
int LoggedCount(const std::string& needle);
// Waits until a line containing needle was logged.
bool WaitLogged(const std::string& needle, int ms = kWaitMs);
void ClearLog();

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

// Runs fn on task's thread and waits until it has run; false when it did not run in time.
bool RunOn(CVZTaskBase* task, std::function<void()> fn, int ms = kWaitMs);

// Lets a started task drain everything queued before this call that is due now.
bool Drain(CVZTaskBase* task);

}  // namespace rt_test
