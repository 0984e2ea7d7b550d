// Redaction of secrets in HTTP heads before they reach a log line.
//
// Every log line that shows a request or response head (client and server) passes the head
// through RedactHttpHead first: the values of Authorization, Proxy-Authorization, Cookie and
// Set-Cookie become "<redacted, N bytes>" (N the length of the trimmed value), everything else
// stays as it is, line ends included. A header line is matched by its name in any case, with
// or without blanks before the colon, also in trailers (any text of header lines works).
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/strutf8.h"

namespace vz::detail {

// True for the header names whose values are secrets (ASCII case ignored).
bool IsSecretHeaderName(const char* name, size_t length);

// A copy of the head with the secret values replaced.
std::string RedactHttpHead(const char* data, size_t length);
vz::strutf8 RedactHttpHead(const vz::strutf8& head);

// The text logged in place of one secret value: "<redacted, N bytes>".
std::string RedactedValue(size_t length);

}  // namespace vz::detail
