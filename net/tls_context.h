// TLS contexts: the settings a TLS stream socket (net/tls_socket.h) runs with, shared by every
// socket made from them.
//
// A client context verifies the peer by default: the certificate chain against the system's
// trust store (/etc/ssl/certs, from ca-certificates) or against a CA file / CA folder the
// caller names instead, and the host name or IP address the socket was started with against
// the certificate. Only an explicit `insecure` switch turns both checks off. Every context
// speaks TLS 1.2 or newer with the cipher list the TLS library offers by default, and refuses
// renegotiation.
//
// A server context holds a certificate chain and its private key, from files or from PEM text
// (vz_tls_make_self_signed gives a throw-away pair for quick shares).
//
// Contexts are counted objects (created with a count of 1, released by the owner); a socket
// holds a reference for as long as it uses one.
//
// Thread rule: any thread. A context is never changed after creation, so sockets on different
// tasks may share it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"

// Settings of a client context.
struct tagVZTLSClientConfig {
    // PEM file of trusted certificates. With ca_file or ca_path set, only they are trusted
    // (the system store is not consulted); with both empty the system store is used.
    vz::strutf8 ca_file;
    // Folder of trusted certificates in hashed form (as /etc/ssl/certs is).
    vz::strutf8 ca_path;
    // No chain and no name check: any certificate is accepted. For tests and for callers that
    // check the peer otherwise (a fingerprint shown to the user); never the default.
    bool insecure = false;
};

class VZ_API CVZTLSContext : public CRefCountSafe {
public:
    // A client context, or null with *error (when given) saying why: an unreadable CA file or
    // folder, or a system store that cannot be loaded.
    static CVZTLSContext* CreateClient(const tagVZTLSClientConfig& config, vz::strutf8* error);
    // A server context from a PEM certificate chain file (the server's certificate first) and
    // a PEM private key file; null with *error when a file cannot be read or the key does not
    // belong to the certificate.
    static CVZTLSContext* CreateServer(const char* cert_chain_file, const char* key_file,
                                       vz::strutf8* error);
    // The same from PEM text in memory.
    static CVZTLSContext* CreateServerFromPem(const vz::strutf8& cert_chain_pem,
                                              const vz::strutf8& key_pem, vz::strutf8* error);

    bool IsServer() const { return m_bServer; }
    // True for a client context that checks the peer's certificate and name.
    bool VerifiesPeer() const { return m_bVerify; }
    // The TLS library's context (an SSL_CTX); for the TLS socket.
    void* NativeHandle() const { return m_pCtx; }

protected:
    ~CVZTLSContext() override;

private:
    CVZTLSContext(void* ctx, bool server, bool verify);

    void* m_pCtx;
    const bool m_bServer;
    const bool m_bVerify;
};

// A freshly made self-signed certificate and its key.
struct tagVZTLSSelfSigned {
    vz::strutf8 cert_pem;
    vz::strutf8 key_pem;  // unencrypted PEM: keep it in memory or in a private file
    // SHA-256 of the certificate's DER form, as upper-case hex pairs joined by ':'.
    vz::strutf8 sha256_fingerprint;
};

// Makes a throw-away self-signed server certificate (ECDSA P-256) valid from a minute ago for
// `days` days (0: 30) for the given names: each entry is a host name or an IP address (IPv4 or
// IPv6 text) and becomes a subject alternative name of its kind; the first is also the common
// name. False with *error for an empty list or an empty name.
VZ_API bool vz_tls_make_self_signed(const std::vector<vz::strutf8>& names, unsigned days,
                                    tagVZTLSSelfSigned* out, vz::strutf8* error);
