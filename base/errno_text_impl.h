// The text of an errno value for a log line, safe on any thread.
//
// strerror may format an unknown value into one buffer shared by every thread; the library
// logs from many threads at once, so it uses the GNU strerror_r, which returns a constant
// text or formats into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstring>

namespace vz::detail {

struct ErrnoText {
    explicit ErrnoText(int code) noexcept : text(strerror_r(code, buf, sizeof buf)) {}
    const char* c_str() const noexcept { return text; }

private:
    char buf[96];
    const char* text;
};

}  // namespace vz::detail
