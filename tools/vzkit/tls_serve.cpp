// `vzkit serve` TLS options.
#include "tools/vzkit/tls_serve.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "http/httpserver.h"
#include "tools/vzkit/cli.h"
#ifdef VZKIT_HAS_TLS
#include "net/tls_context.h"
#endif

namespace vztls {

#ifdef VZKIT_HAS_TLS
namespace {

// The names a throw-away certificate is made for.
std::vector<vz::strutf8> SelfSignedNames(const std::string& bind) {
    std::vector<std::string> names;
    if (bind != "0.0.0.0") {
        names.push_back(bind);
    } else {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a; a = a->ifa_next) {
                // An interface may have no address at all, and the cast below is valid only for
                // AF_INET entries.
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
                char text[INET_ADDRSTRLEN];
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) names.push_back(text);
            }
            freeifaddrs(list);
        }
        // The zero fill and the size less one keep the name terminated even if it is cut off.
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) == 0 && host[0]) names.push_back(host);
    }
    if (bind == "127.0.0.1" || bind == "0.0.0.0") names.push_back("localhost");
    // Drops repeats, such as a host that is itself named localhost, while keeping the order in
    // which names were found.
    std::vector<std::string> unique;
    for (const std::string& n : names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    std::vector<vz::strutf8> out;
    for (const std::string& n : unique) out.emplace_back(n.c_str());
    return out;
}

}  // namespace
#endif

bool TakeServeOptions(std::vector<std::string>& args, ServeTls& tls, std::string& error) {
    const bool haveCert = vzcli::take_value(args, "--tls-cert", tls.certFile);
    const bool haveKey = vzcli::take_value(args, "--tls-key", tls.keyFile);
    tls.selfSigned = vzcli::take_flag(args, "--tls-self-signed");
    if (tls.selfSigned && (haveCert || haveKey)) {
        error = "--tls-self-signed makes its own certificate: leave out --tls-cert/--tls-key";
        return false;
    }
    // Empty values are refused too: with an empty certFile, Enabled() would be false although TLS
    // was asked for.
    if (haveCert != haveKey || (haveCert && (tls.certFile.empty() || tls.keyFile.empty()))) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
#ifndef VZKIT_HAS_TLS
    // Stops here instead of letting a request for TLS pass in a build that cannot provide it.
    if (tls.Enabled()) {
        error = "this build has no TLS";
        return false;
    }
#endif
    return true;
}

// Expects options for which Enabled() is true; without them, empty file names would go to
// SetPortTls. Certificate files go to the server by name, while a self-signed pair is handed over
// as PEM text from memory.
bool ApplyServeTls(const ServeTls& tls, IHttpServer* server, uint16_t port, const std::string& bind,
                   std::string& error) {
    vz::strutf8 why;
    if (!tls.selfSigned) {
        if (server->SetPortTls(port, vz::strutf8(tls.certFile.c_str()),
                               vz::strutf8(tls.keyFile.c_str()), why))
            return true;
        error = std::string("TLS certificate: ") + why.c_str();
        return false;
    }
#ifdef VZKIT_HAS_TLS
    tagVZTLSSelfSigned made;
    // The order matters: made is filled by the first call and used by the second, which || skips
    // if the first fails. Either one leaves its reason in why.
    if (!vz_tls_make_self_signed(SelfSignedNames(bind), 30, &made, &why) ||
        !server->SetPortTlsPem(port, made.cert_pem, made.key_pem, why)) {
        error = std::string("self-signed certificate: ") + why.c_str();
        return false;
    }
    // Printed only once the port has taken the certificate, so no fingerprint appears for one that
    // was refused.
    std::printf("self-signed certificate for");
    for (const vz::strutf8& n : SelfSignedNames(bind)) std::printf(" %s", n.c_str());
    std::printf("\nSHA-256 fingerprint %s\n", made.sha256_fingerprint.c_str());
    return true;
#else
    (void)bind;
    error = "this build has no TLS";
    return false;
#endif
}

}  // namespace vztls
