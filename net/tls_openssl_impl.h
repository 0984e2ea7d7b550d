// Internal helpers shared by the TLS files in net/ (the only files that use OpenSSL).
#pragma once

#include <string>

namespace vz::detail {

// The reason texts of every error on the calling thread's TLS error queue, oldest first,
// joined by "; " (the queue is emptied); "unknown TLS error" when it was empty.
std::string tls_error_text();

}  // namespace vz::detail
