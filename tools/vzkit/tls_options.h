// The TLS options of `vzkit get` and `vzkit put` (https:// URLs), as curl spells them.
#pragma once

#include <string>
#include <vector>

#include "http/httpclient.h"

namespace vztls {

// Usage lines of the options below (a literal, for the commands' usage texts).
#define VZTLS_CLIENT_USAGE                                                                    \
    "https:// URLs are spoken over TLS 1.2 or newer; the server's certificate is checked\n"   \
    "against the system's trust store and its name against the URL's host. --cacert FILE\n"   \
    "(PEM) or --capath DIR (hashed certificates) trusts those instead; --insecure (-k)\n"     \
    "checks nothing (a warning says so). A redirect from https:// to http:// is refused\n"    \
    "(exit 25) unless --allow-insecure-redirect is given; a refused certificate exits with\n" \
    "24 and the reason. https:// never falls back to plain http://.\n"

// Takes --cacert FILE, --capath DIR, --insecure / -k and --allow-insecure-redirect out of
// args. --insecure prints a warning on stderr (cmd names the command). False with error when
// a CA file or folder cannot be read.
bool TakeClientOptions(std::vector<std::string>& args, const char* cmd,
                       vz::tagHttpTlsOptions& options, std::string& error);

}  // namespace vztls
