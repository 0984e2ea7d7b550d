// The frame of `vzkit demo`: its temporary folder, the sample every copy is compared with,
// and the watchdog that bounds the whole run.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vzdemo {

using Clock = std::chrono::steady_clock;

// Now plus seconds.
Clock::time_point After(double seconds);

// Milliseconds left until deadline (0 when it has passed).
uint64_t MsLeft(Clock::time_point deadline);

// Removes a folder the demo made, without following symbolic links out of it.
void RemoveTree(const std::string& path);

// Writes size deterministic pseudo-random bytes (the same for every run of a size) to a new
// file at path, with a progress bar when progress is on; sha receives their SHA-256 in hex.
bool MakeSample(const std::string& path, uint64_t size, bool progress, std::string& sha,
                std::string& error);

// Ends the process when the run outlives its budget, so that a stuck library call can never
// hang the demo (each step has its own deadline well inside the budget), and when the user
// interrupts it (SIGINT, SIGTERM, SIGHUP); either way the temporary folder goes unless kept.
// BlockStopSignals() must run before any thread starts, so that only the watchdog takes them.
class Watchdog {
public:
    static void BlockStopSignals();

    Watchdog(double seconds, std::string dirToRemove);
    ~Watchdog();

private:
    static sigset_t StopSignals();
    void Run(double seconds);

    std::atomic<bool> m_done{false};
    std::string m_dir;
    std::thread m_thread;
};

}  // namespace vzdemo
