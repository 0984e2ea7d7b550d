// A program outside the tree that uses the installed library through the umbrella header.
#include <vzkit/vzkit.h>

#include <cstdio>
#include <cstring>

int main() {
    vz::strutf16 wide(u"\u4f60\u597d, vzkit");
    vz::strutf8 text;
    if (!vzutf162utf8(wide.c_str(), wide.size(), text)) return 1;
    std::printf("%s\n", text.c_str());
    if (std::strcmp(text.c_str(), "\xe4\xbd\xa0\xe5\xa5\xbd, vzkit") != 0) return 1;
#if __has_include(<vzkit/net/tls_socket.h>)
    // A library built with TLS: its certificate helper and contexts work from outside.
    tagVZTLSSelfSigned cert;
    if (!vz_tls_make_self_signed({vz::strutf8("localhost")}, 1, &cert, nullptr)) return 1;
    CVZTLSContext* ctx = CVZTLSContext::CreateServerFromPem(cert.cert_pem, cert.key_pem, nullptr);
    if (!ctx) return 1;
    ctx->Release();
    std::printf("tls: %s\n", cert.sha256_fingerprint.c_str());
#endif
    return 0;
}
