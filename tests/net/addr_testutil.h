// Log capture shared by the address and socket-wrapper tests: records the text (without the
// header) of every log line the program writes once installed.
#pragma once

#include <string>

namespace addr_test {

struct LogCapture {
    // Installs the hook on first use (it can be installed once per program) at level 4 and
    // forgets the lines recorded so far.
    static void install();
    // Lines recorded since the last install() that contain needle.
    static int count(const std::string& needle);
};

}  // namespace addr_test
