#pragma once

// Child processes of a test: a peer program started from argv (stopped by its PID, never by
// name), and a function run in a forked child whose exit status the test checks.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vztest {

// A program started by a test. Stop() (and the destructor) end it by its PID: SIGTERM, then
// SIGKILL when it has not ended within two seconds.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (argv[0] a path); when readPort, waits up to 10 s for a first stdout line
    // "PORT n" and keeps n.
    bool Start(const std::vector<std::string>& argv, bool readPort = false);
    void Stop();
    uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    uint16_t m_port = 0;
};

// Path of an executable found in PATH (and the sbin folders), or "".
std::string FindProgram(const char* name);

// Runs fn in a forked child and waits for it: the child exits with fn's result (0..255).
// Returns that exit status, or -1 when the child could not be made or did not exit normally.
// Keep fn to work that is safe after fork in a threaded process (no new library threads).
int RunInChild(const std::function<int()>& fn);

}  // namespace vztest
