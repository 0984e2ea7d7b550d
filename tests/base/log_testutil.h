// Log capture for the base tests that check a message: every line the process logs once the
// hook is installed is kept.
#pragma once

#include <string>

namespace base_test {

// Installs the capturing hook (a second call is refused by the log and changes nothing).
void install_log_capture();
// True when a captured line contains needle.
bool logged(const std::string& needle);

}  // namespace base_test
