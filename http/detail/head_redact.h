// Redaction of secrets in HTTP heads and URLs before they reach a log line.
//
// Every log line that shows a request or response head (client and server) passes the head
// through RedactHttpHead first, and every logged URL passes through RedactUrlUserInfo:
// - credential headers: Cookie, Set-Cookie, and every name that contains "auth", "token",
//   "key", "secret", "session" or "password" (ASCII case ignored: Authorization,
//   Proxy-Authorization, X-Api-Key, X-Auth-Token, X-Session-Id ...) keep their name, their
//   value becomes "<redacted, N bytes>" (N the length of the trimmed value);
// - user information in a URL ("http://user:PASS@host/") becomes "user:***" ("***" when it
//   has no colon, since a lone name there is often a token), in any text: the request line,
//   Location and Referer values, log arguments;
// - everything else stays as it is, line ends included. A header line is matched by its name
//   with or without blanks before the colon, also in trailers (any text of header lines).
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/strutf8.h"

namespace vz::detail {

// True for the header names whose values are secrets (ASCII case ignored).
bool IsSecretHeaderName(const char* name, size_t length);

// A copy of the head with the secret values and URL user information replaced.
std::string RedactHttpHead(const char* data, size_t length);
vz::strutf8 RedactHttpHead(const vz::strutf8& head);

// A copy of text with the password (or the whole user information when it has no colon) of
// every "scheme://user:pass@host" in it replaced by "***".
std::string RedactUrlUserInfo(const std::string& text);

// The text logged in place of one secret value: "<redacted, N bytes>".
std::string RedactedValue(size_t length);

}  // namespace vz::detail
