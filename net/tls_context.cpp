#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/syslog.h"
#include "net/tls_openssl_impl.h"

namespace {

const char* const kTag = "vztls";

void SetError(vz::strutf8* error, const std::string& text) {
    if (error) *error = vz::strutf8(text.c_str());
}

// Settings every context shares: TLS 1.2 or newer, no renegotiation, SSL_write may hand over
// a buffer in parts and again from another address (the socket keeps its own copy of what is
// queued).
SSL_CTX* NewContext(const SSL_METHOD* method, vz::strutf8* error) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) {
        SetError(error, "cannot create a TLS context: " + vz::detail::tls_error_text());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

bool UsePemPair(SSL_CTX* ctx, const vz::strutf8& cert_pem, const vz::strutf8& key_pem,
                vz::strutf8* error) {
    BioPtr certs(BIO_new_mem_buf(cert_pem.c_str(), static_cast<int>(cert_pem.size())), BIO_free);
    BioPtr key(BIO_new_mem_buf(key_pem.c_str(), static_cast<int>(key_pem.size())), BIO_free);
    if (!certs || !key) {
        SetError(error, "out of memory");
        return false;
    }
    X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr), X509_free);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        SetError(error, "bad certificate: " + vz::detail::tls_error_text());
        return false;
    }
    // The rest of the text is the chain, in order.
    while (X509* ca = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            SetError(error, "bad chain certificate: " + vz::detail::tls_error_text());
            return false;
        }
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    PkeyPtr pkey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!pkey) {
        SetError(error, "bad private key: " + vz::detail::tls_error_text());
        return false;
    }
    if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
        ERR_clear_error();
        SetError(error, "the private key does not belong to the certificate");
        return false;
    }
    if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
        SetError(error, "bad private key: " + vz::detail::tls_error_text());
        return false;
    }
    return true;
}

bool ReadFile(const char* path, vz::strutf8* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (ok) *out = vz::strutf8(data.data(), static_cast<uint32_t>(data.size()));
    return ok && !data.empty();
}

}  // namespace

namespace vz::detail {

std::string tls_error_text() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        char code[64];
        if (!reason) {
            std::snprintf(code, sizeof code, "error %lx", e);
            reason = code;
        }
        if (!text.empty()) text += "; ";
        text += reason;
    }
    return text.empty() ? std::string("unknown TLS error") : text;
}

}  // namespace vz::detail

CVZTLSContext::CVZTLSContext(void* ctx, bool server, bool verify)
    : m_pCtx(ctx), m_bServer(server), m_bVerify(verify) {}

CVZTLSContext::~CVZTLSContext() { SSL_CTX_free(static_cast<SSL_CTX*>(m_pCtx)); }

CVZTLSContext* CVZTLSContext::CreateClient(const tagVZTLSClientConfig& config, vz::strutf8* error) {
    ERR_clear_error();
    SSL_CTX* ctx = NewContext(TLS_client_method(), error);
    if (!ctx) return nullptr;
    if (config.insecure) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        vzsyslog(VZ_LOG_WARNING, kTag, __LINE__,
                 "TLS client context without certificate verification");
        return new CVZTLSContext(ctx, false, false);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool own = !config.ca_file.empty() || !config.ca_path.empty();
    const int ok = own ? SSL_CTX_load_verify_locations(
                             ctx, config.ca_file.empty() ? nullptr : config.ca_file.c_str(),
                             config.ca_path.empty() ? nullptr : config.ca_path.c_str())
                       : SSL_CTX_set_default_verify_paths(ctx);
    if (ok != 1) {
        std::string what = own ? "cannot load CA file/folder [" +
                                     std::string(config.ca_file.c_str()) + "][" +
                                     config.ca_path.c_str() + "]"
                               : std::string("cannot load the system trust store");
        SetError(error, what + ": " + vz::detail::tls_error_text());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return new CVZTLSContext(ctx, false, true);
}

CVZTLSContext* CVZTLSContext::CreateServerFromPem(const vz::strutf8& cert_chain_pem,
                                                  const vz::strutf8& key_pem, vz::strutf8* error) {
    ERR_clear_error();
    SSL_CTX* ctx = NewContext(TLS_server_method(), error);
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // no client certificates
    if (!UsePemPair(ctx, cert_chain_pem, key_pem, error)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return new CVZTLSContext(ctx, true, false);
}

CVZTLSContext* CVZTLSContext::CreateServer(const char* cert_chain_file, const char* key_file,
                                           vz::strutf8* error) {
    vz::strutf8 cert, key;
    if (!cert_chain_file || !ReadFile(cert_chain_file, &cert)) {
        SetError(error, std::string("cannot read certificate file [") +
                            (cert_chain_file ? cert_chain_file : "") + "]");
        return nullptr;
    }
    if (!key_file || !ReadFile(key_file, &key)) {
        SetError(error, std::string("cannot read key file [") + (key_file ? key_file : "") + "]");
        return nullptr;
    }
    CVZTLSContext* ctx = CreateServerFromPem(cert, key, error);
    // The key text lived in this buffer only; wipe it before it goes back to the heap.
    OPENSSL_cleanse(const_cast<char*>(key.c_str()), key.size());
    return ctx;
}

namespace {

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Subject alternative names built entry by entry, so a name can never add entries of its own.
bool AddAltNames(X509* cert, const std::vector<vz::strutf8>& names) {
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    if (!list) return false;
    bool ok = true;
    for (const auto& name : names) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) {
            ok = false;
            break;
        }
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
            GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        } else {
            ERR_clear_error();
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (!dns || ASN1_STRING_set(dns, name.c_str(), static_cast<int>(name.size())) != 1) {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(gn);
                ok = false;
                break;
            }
            GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(list, gn);
    }
    ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(list);
    return ok;
}

}  // namespace

bool vz_tls_make_self_signed(const std::vector<vz::strutf8>& names, unsigned days,
                             tagVZTLSSelfSigned* out, vz::strutf8* error) {
    if (!out || names.empty()) {
        SetError(error, "no name for the certificate");
        return false;
    }
    for (const auto& n : names) {
        if (n.empty()) {
            SetError(error, "empty name for the certificate");
            return false;
        }
    }
    if (days == 0) days = 30;
    ERR_clear_error();
    PkeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    X509Ptr cert(X509_new(), X509_free);
    if (!key || !cert) {
        SetError(error, "cannot make a key: " + vz::detail::tls_error_text());
        return false;
    }
    unsigned char serial[16];
    bool ok = RAND_bytes(serial, sizeof serial) == 1;
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr;
    ok = ok && X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0,
                                nullptr) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(names[0].c_str()),
                                          static_cast<int>(names[0].size()), -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), subject) == 1;
    ok = ok && AddAltNames(cert.get(), names);
    ok = ok && AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    ok = ok && X509_digest(cert.get(), EVP_sha256(), md, &mdlen) == 1;
    BioPtr cbio(BIO_new(BIO_s_mem()), BIO_free);
    BioPtr kbio(BIO_new(BIO_s_mem()), BIO_free);
    ok =
        ok && cbio && kbio && PEM_write_bio_X509(cbio.get(), cert.get()) == 1 &&
        PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) {
        SetError(error, "cannot make the certificate: " + vz::detail::tls_error_text());
        return false;
    }
    std::string fp;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < mdlen; ++i) {
        if (i) fp += ':';
        fp += kHex[md[i] >> 4];
        fp += kHex[md[i] & 15];
    }
    const std::string c = BioText(cbio.get()), k = BioText(kbio.get());
    out->cert_pem = vz::strutf8(c.data(), static_cast<uint32_t>(c.size()));
    out->key_pem = vz::strutf8(k.data(), static_cast<uint32_t>(k.size()));
    out->sha256_fingerprint = vz::strutf8(fp.c_str());
    return true;
}
