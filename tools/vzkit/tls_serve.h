// The TLS options of `vzkit serve`: --tls-cert FILE --tls-key FILE, or --tls-self-signed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IHttpServer;

namespace vztls {

// Usage lines of the options below (a literal, for the command's usage text).
#define VZTLS_SERVE_USAGE                                                                      \
    "  --tls-cert FILE   serve HTTPS (TLS 1.2 or newer): FILE holds the certificate chain\n"   \
    "                    (PEM, the server's certificate first); needs --tls-key\n"             \
    "  --tls-key FILE    the certificate's private key (PEM)\n"                                \
    "  --tls-self-signed serve HTTPS with a throw-away certificate (30 days, kept in memory\n" \
    "                    only) for the --bind address (0.0.0.0: this host's addresses, its\n"  \
    "                    name and localhost); its SHA-256 fingerprint is printed so a peer\n"  \
    "                    can check it\n"

struct ServeTls {
    std::string certFile, keyFile;
    bool selfSigned = false;
    bool Enabled() const { return selfSigned || !certFile.empty(); }
};

// Takes the options out of args; false with error for a half or contradicting set.
bool TakeServeOptions(std::vector<std::string>& args, ServeTls& tls, std::string& error);

// Makes port a TLS port of server (before its routes are registered). For a self-signed
// certificate, prints its fingerprint line on stdout. False with error.
bool ApplyServeTls(const ServeTls& tls, IHttpServer* server, uint16_t port, const std::string& bind,
                   std::string& error);

}  // namespace vztls
