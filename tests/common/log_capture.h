#pragma once

// Captures the library's log lines for tests that check what was logged. One capture per test
// process; the module helpers (sock_test, rt_test) name these functions with using-declarations.

#include <string>

namespace vztest {

// Hooks the log once per process and turns the level up to debug.
void InstallLogCapture();
// Whether any captured line contains `needle`.
bool Logged(const std::string& needle);
// How many captured lines contain `needle`.
int LoggedCount(const std::string& needle);
// Waits up to `ms` for a line that contains `needle`.
bool WaitLogged(const std::string& needle, int ms = 20000);
// Forgets every line captured so far.
void ClearLog();

}  // namespace vztest
