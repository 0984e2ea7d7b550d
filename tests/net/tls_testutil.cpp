/*
 * Gives the TLS socket tests their certificates and both ends of a connection. TestPki signs and
 * writes PEM files, whose paths go into the context makers; the contexts go to TlsServer and
 * TlsClient, which wrap a connected TCP socket, hand it to a TlsEnd and start the handshake. From
 * there the socket's callbacks drive TlsEnd: outgoing bytes wait in one buffer until the socket
 * takes them, and incoming bytes are stored under a mutex for the waiting test thread.
 */
#include "tls_testutil.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tls_test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The context names both certificates because some values are computed from them: "hash" digests
// the subject's public key and "keyid" is read from the issuer, so those must be in place first.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by issuer (itself when null), valid from now+from_s to now+to_s.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuer_key,
                 bool ca, long from_s, long to_s, long serial) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_s);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // The common name is already in the subject here, which a self-signed certificate needs
    // because its issuer name is a copy of it.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    bool ok =
        AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
        ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san);
        ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the names, dates and extensions set before.
    // X509_sign returns the signature's size, hence the test for more than 0.
    ok = ok && X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) cert.reset();
    return cert;
}

bool WriteCerts(const std::string& path, std::initializer_list<X509*> certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = true;
    for (X509* c : certs) ok = ok && PEM_write_X509(f, c) == 1;
    // fclose stands first so that the file is closed even after a failed write; its own result
    // counts because buffered data may be written only here.
    return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// An early return leaves ok_ false, so a test must check ok() before using the files. dir_ is set
// as soon as the folder exists, which lets the destructor remove it after a later failure.
TestPki::TestPki() {
    char tmpl[] = "/tmp/vzkit_tls_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const char* kNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    const long kDay = 24 * 3600;
    KeyPtr ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free),
        other_key(EVP_EC_gen("P-256"), EVP_PKEY_free), leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key || !other_key || !leaf_key) return;
    CertPtr ca = MakeCert(ca_key.get(), "vzkit test CA", nullptr, nullptr, nullptr, true, -kDay,
                          30 * kDay, 1);
    CertPtr other = MakeCert(other_key.get(), "vzkit other CA", nullptr, nullptr, nullptr, true,
                             -kDay, 30 * kDay, 2);
    if (!ca || !other) return;
    CertPtr leaf = MakeCert(leaf_key.get(), "localhost", kNames, ca.get(), ca_key.get(), false,
                            -kDay, 30 * kDay, 10);
    // Valid from 30 days ago until one day ago; names, key and issuer match the good leaf, so only
    // the dates can fail.
    CertPtr expired = MakeCert(leaf_key.get(), "localhost", kNames, ca.get(), ca_key.get(), false,
                               -30 * kDay, -kDay, 11);
    CertPtr wrong = MakeCert(leaf_key.get(), "other.example", "DNS:other.example", ca.get(),
                             ca_key.get(), false, -kDay, 30 * kDay, 12);
    if (!leaf || !expired || !wrong) return;
    ok_ = WriteCerts(Path("ca.pem"), {ca.get()}) &&
          WriteCerts(Path("other_ca.pem"), {other.get()}) &&
          WriteCerts(Path("leaf.pem"), {leaf.get()}) &&
          WriteCerts(Path("leaf_chain.pem"), {leaf.get(), ca.get()}) &&
          WriteCerts(Path("expired.pem"), {expired.get()}) &&
          WriteCerts(Path("wrongname.pem"), {wrong.get()}) &&
          WriteKey(Path("leaf.key"), leaf_key.get()) &&
          WriteKey(Path("expired.key"), leaf_key.get()) &&
          WriteKey(Path("wrongname.key"), leaf_key.get());
}

TestPki::~TestPki() {
    if (dir_.empty()) return;
    // rmdir removes only an empty folder, so a file added to the constructor must be listed here
    // too. Unlinking one that was never written just fails and is ignored.
    for (const char* f : {"ca.pem", "other_ca.pem", "leaf.pem", "leaf_chain.pem", "expired.pem",
                          "wrongname.pem", "leaf.key", "expired.key", "wrongname.key"})
        ::unlink(Path(f).c_str());
    ::rmdir(dir_.c_str());
}

CVZTLSContext* ClientContext(const std::string& ca_file, bool insecure) {
    tagVZTLSClientConfig cfg;
    cfg.ca_file = vz::strutf8(ca_file.c_str());
    cfg.insecure = insecure;
    return CVZTLSContext::CreateClient(cfg, nullptr);
}

CVZTLSContext* ServerContext(const std::string& cert, const std::string& key) {
    return CVZTLSContext::CreateServer(cert.c_str(), key.c_str(), nullptr);
}

// ---- TlsEnd ----

void TlsEnd::Adopt(CVZITLSSocket* socket) {
    socket_ = socket;
    socket_->SetTLSSink(this);
}

void TlsEnd::Queue(const std::string& data) {
    out_ += data;
    Pump();
}

void TlsEnd::Pump() {
    // off_ counts the bytes taken so far and out_ is never shortened, so sent() is a running
    // total. With 100000 bytes queued and the default write_chunk of 65536, the calls offer 65536
    // and then 34464 bytes if the first is taken whole.
    while (socket_ && off_ < out_.size()) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(write_chunk, out_.size() - off_));
        const int r = socket_->Send(out_.data() + off_, n);
        if (r <= 0) {
            if (close_when_blocked) {
                close_when_blocked = false;
                socket_->Close();
                events_->Add(name_ + ":closed_by_me");
            }
            return;  // OnSend follows
        }
        off_ += static_cast<size_t>(r);
    }
    // The check for a non-empty out_ keeps the Pump call in OnConnected from closing an end that
    // has queued nothing yet.
    if (socket_ && close_when_sent && off_ == out_.size() && !out_.empty()) {
        socket_->Close();
        events_->Add(name_ + ":closed_by_me");
        close_when_sent = false;
    }
}

// Runs inside a callback of the very socket it deletes, so callers return at once. Clearing the
// pointer stops Pump and keeps the destructor from deleting twice.
void TlsEnd::Destroy() {
    delete socket_;
    socket_ = nullptr;
    events_->Add(name_ + ":deleted");
}

void TlsEnd::OnConnected(CVZITLSSocket*, VZTLSResult result, const char* reason) {
    {
        std::lock_guard<std::mutex> g(m_);
        result_ = result;
        reason_ = reason;
    }
    events_->Add(name_ + ":connected:" + std::to_string(result));
    if (kill == Kill::kOnConnected) return Destroy();
    if (result == VZTLS_OK) Pump();
}

void TlsEnd::OnRecv(CVZITCPSocket*) {
    char buf[20000];
    int n;
    std::string now;
    while (socket_ && (n = socket_->Recv(buf, sizeof buf)) > 0)
        now.append(buf, static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> g(m_);
        got_ += now;
    }
    cv_.notify_all();
    if (kill == Kill::kOnRecv && !now.empty()) return Destroy();
    if (echo && !now.empty()) Queue(now);
}

void TlsEnd::OnSend(CVZITCPSocket*) { Pump(); }

void TlsEnd::OnClose(CVZITCPSocket*) {
    // Read first, before another call can replace the last error.
    const int closeError = vznet_getlasterror();
    {
        std::lock_guard<std::mutex> g(m_);
        close_error_ = closeError;
        peer_close_notify_ = socket_->PeerSentCloseNotify();
        close_reason_ = socket_->GetCloseReason();
    }
    events_->Add(name_ + ":close");
    cv_.notify_all();
    if (kill == Kill::kOnClose) Destroy();
}

std::string TlsEnd::Received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
}

// n counts from the start of the connection, not from this call, so bytes that came earlier
// satisfy it at once. On timeout it returns false.
bool TlsEnd::WaitBytes(size_t n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
}

// ---- TlsServer ----

TlsServer::TlsServer(Events* events, CVZTLSContext* ctx, unsigned handshake_ms)
    : events_(events), ctx_(ctx), handshake_ms_(handshake_ms) {
    ctx_->AddRef();
}

TlsServer::~TlsServer() {
    for (auto* e : ends_) delete e;
    delete listen_;
    ctx_->Release();
}

uint16_t TlsServer::Listen(const char* ip) {
    listen_ = VZCreateNoneProxyTCPListenSocket();
    listen_->SetSink6(this);
    if (!listen_->Listen(vz::strutf8(ip), 0, VZ_LISTEN_NO_TIMEOUT, 16)) return 0;
    // Port 0 lets the system choose, and OnBind stores the choice in port_; it must have run by
    // now, or the result is 0.
    return port_;
}

void TlsServer::OnAccept(CVZITCPListenSocket* s) {
    vzsocket_t a = s->Accept();
    if (!vzsocket_isvalid(a)) return;
    CVZITCPSocket* tcp = VZCreateTCPSocket();
    if (!tcp->Attach(a)) {
        delete tcp;
        return;
    }
    auto* end = new TlsEnd(events_, "s");
    // The options are set before Adopt and StartServer, so that even the first callback sees them.
    if (configure) configure(end);
    end->Adopt(VZCreateTLSSocket(tcp));
    if (handshake_ms_) end->socket()->SetHandshakeTimeout(handshake_ms_);
    ends_.push_back(end);
    events_->Add(end->socket()->StartServer(ctx_) ? "s:started" : "s:startfail");
}

// ---- TlsClient ----

TlsClient::TlsClient(Events* events, CVZTLSContext* ctx, std::string host, unsigned handshake_ms)
    : events_(events),
      ctx_(ctx),
      host_(std::move(host)),
      handshake_ms_(handshake_ms),
      end_(events, "c") {
    ctx_->AddRef();
}

TlsClient::~TlsClient() {
    delete cnn_;
    ctx_->Release();
}

bool TlsClient::Connect(const char* ip, uint16_t port) {
    cnn_ = VZCreateNoneProxyCnnTCPSocket();
    cnn_->SetSink(this);
    return cnn_->Connect(ip, port, 10000);
}

void TlsClient::OnConnected(bool success, CVZITCPCnnSocket* socket, bool) {
    if (!success) {
        events_->Add("c:tcpfail");
        return;
    }
    CVZITCPSocket* tcp = VZCreateTCPSocket();
    tcp->Attach(socket->Detach());
    end_.Adopt(VZCreateTLSSocket(tcp));
    if (handshake_ms_) end_.socket()->SetHandshakeTimeout(handshake_ms_);
    events_->Add(end_.socket()->StartClient(ctx_, host_.c_str()) ? "c:started" : "c:startfail");
}

// A xorshift generator started from the seed, giving the top byte of each state. Seed 1 starts at
// 8; the states 0x210108 and 0x20023008 follow, so the first bytes are 0x00 and 0x20. A longer
// pattern begins with the shorter one of the same seed.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 0x9E3779B9u ^ (seed * 2654435761u);
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace tls_test
