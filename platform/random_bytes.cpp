#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace vz::platform {

bool random_bytes(void* buf, size_t n) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom returns at most 33554431 bytes per call and may be interrupted.
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace vz::platform
