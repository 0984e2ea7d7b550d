// The TLS stream socket. OpenSSL never touches a descriptor. Ciphertext read from the wrapped
// socket is written into a memory buffer OpenSSL reads from; what OpenSSL produces goes through
// a write channel of our own straight to the wrapped socket's Send while nothing waits before
// it, and only what the kernel does not take is kept (in m_out, in order) for the wrapped
// socket's next OnSend. OpenSSL is always told its records were written, so it never has to
// repeat a write with the caller's bytes: "want read" simply waits for the wrapped socket's
// next OnRecv, and a TLS write that needs incoming data first (SSL_write answering "want read")
// is resumed by the next OnRecv. Everything is driven from the wrapped socket's callbacks and
// two timers of the owning task: the handshake deadline and a zero-delay "look again" used
// where a level-triggered pump would fire again by itself (plaintext already decrypted and
// waiting, a stream end to report after the last byte was read).
#include "net/tls_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "base/syslog.h"
#include "net/detail/tcpsocket.h"
#include "net/tls_openssl_impl.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace {

const char* const kTag = "vztls";

constexpr unsigned kReadChunk = 16 * 1024 + 512;   // one full TLS record with its overhead
constexpr int kMaxReadsPerEvent = 16;              // then the pump serves its other sockets
constexpr size_t kMaxBufferedCipher = 512 * 1024;  // undecrypted input held at most
constexpr unsigned kMaxSendPlain = 64 * 1024;      // plaintext taken per Send
constexpr int kEintrRetries = 8;
constexpr unsigned kLingerMs = 3000;

enum : unsigned { kTimerHandshake = 1, kTimerEvents = 2, kTimerLinger = 3 };

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

enum class Sent { kAll, kWouldBlock, kFailed };

// Hands data[*off, len) to s. An interrupted send is retried a few times, then waits for the
// next writable event like a full stream does (Send re-arms it on every call).
Sent SendFrom(CVZITCPSocket* s, const char* data, size_t len, size_t* off) {
    int eintr = 0;
    while (*off < len) {
        errno = 0;
        const int n =
            s->Send(data + *off, static_cast<unsigned>(std::min<size_t>(len - *off, 1u << 20)));
        if (n > 0) {
            *off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR && ++eintr < kEintrRetries) {
            continue;
        } else if (n < 0 && (WouldBlock(errno) || errno == EINTR)) {
            return Sent::kWouldBlock;
        } else {
            return Sent::kFailed;
        }
    }
    return Sent::kAll;
}

// Reads and drops what the peer has already sent: closing a socket with unread input makes
// the kernel answer with a reset, which can destroy our last records (the close_notify, an
// alert) before the peer has read them.
void DrainInput(CVZITCPSocket* s) {
    char scratch[4096];
    for (int i = 0; i < kMaxReadsPerEvent && s->Recv(scratch, sizeof scratch) > 0; ++i) {
    }
}

// Receives the ciphertext OpenSSL writes (see OutputBioMethod).
class CipherOutput {
public:
    virtual void TakeCiphertext(const char* data, size_t len) = 0;

protected:
    ~CipherOutput() = default;
};

// OpenSSL's write channel: every record is handed to the CipherOutput in the BIO's data (none
// once the session outlives its socket: then nothing is written any more) and reported as
// written in full, so OpenSSL never waits on it and never asks for a write to be repeated.
int OutputBioWrite(BIO* bio, const char* data, int len) {
    if (len <= 0) return 0;
    if (auto* out = static_cast<CipherOutput*>(BIO_get_data(bio)))
        out->TakeCiphertext(data, static_cast<size_t>(len));
    return len;
}

long OutputBioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is held back: a flush is always done
}

int OutputBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process (OpenSSL's own methods live as long).
const BIO_METHOD* OutputBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vzkit TLS output");
        if (m && (BIO_meth_set_write(m, OutputBioWrite) != 1 ||
                  BIO_meth_set_ctrl(m, OutputBioCtrl) != 1 ||
                  BIO_meth_set_create(m, OutputBioCreate) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Keeps the wrapped socket after the TLS socket closed it: until the ciphertext the kernel had
// not yet taken (the last data, the close_notify) is sent and, after our close_notify, until
// the peer answers with its own or closes (so our close never resets a connection whose last
// records the peer has not read yet: a reset can make the peer's system drop them); at most for
// the linger time. It owns itself, the wrapped socket and, while it waits for the peer's
// close_notify, the TLS session; it lives on the same task.
class CVZTLSCloseLinger final : public CVZITCPSocketSink, private CVZTimer {
public:
    // oneShot: one attempt to send what is left, then the close, without waiting for the
    // peer (the owner is going away, and its task may stop before a wait could end).
    static void Start(std::unique_ptr<CVZITCPSocket> inner, std::string out, SSL* awaitWith,
                      bool oneShot) {
        auto* linger = new CVZTLSCloseLinger(std::move(inner), std::move(out), awaitWith);
        // Without a task nothing could end the wait: then it is one attempt, and the close.
        linger->m_bOneShot = oneShot || linger->GetTimerTask() == nullptr;
        linger->Flush();  // may delete linger
    }

private:
    CVZTLSCloseLinger(std::unique_ptr<CVZITCPSocket> inner, std::string out, SSL* awaitWith)
        : m_inner(std::move(inner)), m_out(std::move(out)), m_ssl(awaitWith) {
        m_inner->SetSink(this);
        SetTimer(kTimerLinger, kLingerMs, 1);
    }
    ~CVZTLSCloseLinger() override {
        KillTimer(0xFFFFFFFF);
        m_inner->SetSink(nullptr);
        m_inner->Close();
        SSL_free(m_ssl);
    }

    void Flush() {
        const Sent r = SendFrom(m_inner.get(), m_out.data(), m_out.size(), &m_off);
        if (r == Sent::kWouldBlock && !m_bOneShot) return;  // OnSend follows
        const bool failed = r != Sent::kAll;
        if (failed || m_bOneShot || !m_ssl) {
            delete this;
            return;
        }
        m_out.clear();
        m_off = 0;
        OnRecv(m_inner.get());  // the answer may be there already
    }
    // Input after our close_notify is read only to find the peer's; anything else is dropped.
    void OnRecv(CVZITCPSocket* s) override {
        if (m_off < m_out.size()) {
            DrainInput(s);  // still sending: the peer's answer cannot come before ours is out
            return;
        }
        if (!m_ssl) return DrainInput(s);
        char buf[kReadChunk];
        for (int i = 0; i < kMaxReadsPerEvent; ++i) {
            const int n = s->Recv(buf, sizeof buf);
            if (n <= 0) break;
            BIO_write(SSL_get_rbio(m_ssl), buf, n);
        }
        for (;;) {
            ERR_clear_error();
            const int r = SSL_read(m_ssl, buf, sizeof buf);
            if (r > 0) continue;
            const int e = SSL_get_error(m_ssl, r);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            delete this;  // the peer's close_notify, or a stream that cannot say more
            return;
        }
    }
    void OnSend(CVZITCPSocket*) override {
        if (m_off < m_out.size()) Flush();
    }
    void OnClose(CVZITCPSocket*) override { delete this; }
    void OnTimer(unsigned int) override {
        if (m_off < m_out.size())
            vzsyslog(VZ_LOG_WARNING, kTag, __LINE__,
                     "TLS close: %u bytes not taken by the peer in time",
                     static_cast<unsigned>(m_out.size() - m_off));
        delete this;
    }

    std::unique_ptr<CVZITCPSocket> m_inner;
    std::string m_out;
    size_t m_off = 0;
    SSL* m_ssl;  // while waiting for the peer's close_notify
    bool m_bOneShot = false;
};

class CVZTLSSocket final : public CVZITLSSocket,
                           private CVZITCPSocketSink,
                           private CVZTimer,
                           private CipherOutput {
public:
    explicit CVZTLSSocket(CVZITCPSocket* inner)
        : m_inner(inner), m_pOwner(CVZTaskBase::GetCurrentTask()) {
        m_inner->SetSink(this);
    }
    ~CVZTLSSocket() override;

    // CVZITCPSocket
    void SetSink(CVZITCPSocketSink* sink) override {
        m_pSink = sink;
        m_pTlsSink = nullptr;
    }
    bool Attach(vzsocket_t s) override;
    vzsocket_t Detach() override;
    vzsocket_t GetSocket() override {
        return m_inner ? m_inner->GetSocket() : vzsocket_makeinvalid();
    }
    int Send(const void* buf, unsigned len) override;
    int Recv(void* buf, unsigned len) override;
    int GetUnreadDataLen() override;
    bool SetSendBufSize(int bytes) override { return m_inner && m_inner->SetSendBufSize(bytes); }
    bool GetSendBufSize(int* bytes) override { return m_inner && m_inner->GetSendBufSize(bytes); }
    bool SetRecvBufSize(int bytes) override { return m_inner && m_inner->SetRecvBufSize(bytes); }
    bool GetRecvBufSize(int* bytes) override { return m_inner && m_inner->GetRecvBufSize(bytes); }
    bool SetNoDelay(bool on) override { return m_inner && m_inner->SetNoDelay(on); }
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override {
        return m_inner && m_inner->GetLocalAddr6(ip, port);
    }
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override {
        return m_inner && m_inner->GetLocalAddr(ip, port);
    }
    bool GetPeerAddr6(vz::strutf8& ip, uint16_t* port) override {
        return m_inner && m_inner->GetPeerAddr6(ip, port);
    }
    bool GetPeerAddr(uint32_t* ip, uint16_t* port) override {
        return m_inner && m_inner->GetPeerAddr(ip, port);
    }
    bool Select(unsigned events, bool remove) override;
    bool Close() override;

    // CVZITLSSocket
    void SetTLSSink(CVZITLSSocketSink* sink) override {
        m_pSink = sink;
        m_pTlsSink = sink;
    }
    void SetHandshakeTimeout(unsigned ms) override {
        m_uHandshakeMs = ms ? ms : VZ_TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS;
    }
    bool StartClient(CVZTLSContext* ctx, const char* host) override;
    bool StartServer(CVZTLSContext* ctx) override;
    bool IsEstablished() override {
        return m_state == State::kOpen && !m_bFatal && !m_bTransportEnded;
    }
    const char* GetProtocol() override {
        return m_ssl && m_bHandshakeDone ? SSL_get_version(m_ssl) : "";
    }
    const char* GetCipher() override {
        return m_ssl && m_bHandshakeDone ? SSL_get_cipher_name(m_ssl) : "";
    }
    const char* GetCloseReason() override { return m_strReason.c_str(); }
    bool PeerSentCloseNotify() override { return m_bPeerCloseNotify; }
    const char* GetServerName() override;

private:
    enum class State { kIdle, kHandshake, kOpen, kClosed };

    // The wrapped socket's events.
    void OnRecv(CVZITCPSocket*) override;
    void OnSend(CVZITCPSocket*) override;
    void OnClose(CVZITCPSocket*) override;
    void OnTimer(unsigned int id) override;

    bool Start(CVZTLSContext* ctx, bool server, const char* host);
    // Runs whatever the current state allows: the handshake, or plaintext delivery.
    void Drive();
    void HandshakeStep();
    void HandshakeDone();
    void Fail(VZTLSResult result, const std::string& reason);
    // Delivers OnRecv while plaintext is ready, then the end of the stream once reached.
    void DeliverReadable();
    void EndStream();
    // Queues close_notify when asked, hands pending output over and closes the wrapped socket.
    void Teardown(bool closeNotify, bool linger = true);
    // True when Recv would return plaintext now; notes a close_notify or a fatal error.
    bool PlaintextReady();
    void PullCiphertext();
    // OpenSSL's output: while the stream is open sent at once when nothing waits before it,
    // else queued in m_out.
    void TakeCiphertext(const char* data, size_t len) override;
    // Hands m_out to the wrapped socket as far as it takes it.
    void FlushOut();
    // The wrapped socket refused a send: nothing more can go out.
    void OutputFailed();
    size_t PendingOut() const { return m_out.size() - m_outOff; }
    void ApplyInnerRead();
    void LookAgain() { SetTimer(kTimerEvents, 0, 1); }
    void NoteFatal(const std::string& reason);
    std::string PeerName();

    std::unique_ptr<CVZITCPSocket> m_inner;
    CVZTaskBase* m_pOwner;  // the task it was made on: its socket work belongs there
    CVZITCPSocketSink* m_pSink = nullptr;
    CVZITLSSocketSink* m_pTlsSink = nullptr;
    CVZTLSContext* m_pCtx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_rbio = nullptr;  // owned by m_ssl
    BIO* m_wbio = nullptr;  // owned by m_ssl
    State m_state = State::kIdle;
    bool m_bServer = false;
    unsigned m_uHandshakeMs = VZ_TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS;
    std::string m_strHost;
    std::string m_strReason;
    std::string m_strServerName;  // server: the client's name, read once the handshake is done
    bool m_bSentServerName = false;
    std::string m_out;  // ciphertext the wrapped socket has not taken yet, from m_outOff
    size_t m_outOff = 0;
    bool m_bHandshakeDone = false;
    bool m_bUserWantsSend = true;  // as after Attach: one OnSend once the stream is up
    bool m_bWriteWantsRead = false;
    bool m_bReadInterest = true;
    bool m_bInnerReading = true;
    bool m_bTransportEnded = false;  // the wrapped stream ended or failed
    int m_nTransportError = 0;       // errno of the wrapped stream's close (0: orderly)
    bool m_bPeerCloseNotify = false;
    bool m_bFatal = false;
    uint64_t m_nPlainRead = 0;
    // Expires when the object is destroyed: callers of a sink check it before going on.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

CVZTLSSocket::~CVZTLSSocket() {
    m_alive.reset();
    KillTimer(0xFFFFFFFF);
    // Destroyed on its owner task, the stream still says close_notify, in one attempt (a wait
    // could outlive the task). Destroyed on another thread, nothing of the connection may be
    // touched (its pump and wrapped socket belong to the owner task): it simply closes.
    if ((m_state == State::kOpen || m_state == State::kHandshake) &&
        vz::detail::on_owner_task(m_pOwner))
        Teardown(m_state == State::kOpen, false);
    if (m_inner) m_inner->SetSink(nullptr);
    m_inner.reset();
    SSL_free(m_ssl);
    if (m_pCtx) m_pCtx->Release();
}

bool CVZTLSSocket::Attach(vzsocket_t s) {
    if (m_state != State::kIdle || !vzsocket_isvalid(s)) return false;
    auto tcp = std::make_unique<CVZTCPSocket>();
    tcp->SetSink(this);
    if (!tcp->Attach(s)) return false;
    if (m_inner) m_inner->SetSink(nullptr);
    m_inner = std::move(tcp);
    return true;
}

vzsocket_t CVZTLSSocket::Detach() {
    vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, "a TLS stream cannot be detached as a bare socket");
    return vzsocket_makeinvalid();
}

bool CVZTLSSocket::StartClient(CVZTLSContext* ctx, const char* host) {
    return Start(ctx, false, host);
}

bool CVZTLSSocket::StartServer(CVZTLSContext* ctx) { return Start(ctx, true, nullptr); }

bool CVZTLSSocket::Start(CVZTLSContext* ctx, bool server, const char* host) {
    if (!ctx || !m_inner || m_state != State::kIdle || m_ssl) return false;
    if (ctx->IsServer() != server) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "TLS %s start with a %s context",
                 server ? "server" : "client", ctx->IsServer() ? "server" : "client");
        return false;
    }
    std::string name = host ? host : "";
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (!server && ctx->VerifiesPeer() && name.empty()) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "TLS client start without a host name to verify");
        return false;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx->NativeHandle()));
    BIO* rbio = BIO_new(BIO_s_mem());
    const BIO_METHOD* output = OutputBioMethod();
    BIO* wbio = output ? BIO_new(output) : nullptr;
    if (!ssl || !rbio || !wbio) {
        SSL_free(ssl);
        BIO_free(rbio);
        BIO_free(wbio);
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "TLS start failed: %s",
                 vz::detail::tls_error_text().c_str());
        return false;
    }
    BIO_set_mem_eof_return(rbio, -1);  // an empty read buffer means "more to come"
    BIO_set_data(wbio, static_cast<CipherOutput*>(this));
    SSL_set_bio(ssl, rbio, wbio);
    if (server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        ASN1_OCTET_STRING* ip = name.empty() ? nullptr : a2i_IPADDRESS(name.c_str());
        ERR_clear_error();
        bool ok = true;
        // Server names are host names only; an address is never sent as one.
        if (!ip && !name.empty()) {
            ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
            m_bSentServerName = ok;
        }
        if (ok && ctx->VerifiesPeer()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (ip) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
            } else {
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
            }
        }
        ASN1_OCTET_STRING_free(ip);
        if (!ok) {
            vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "TLS client start: unusable host [%s]",
                     name.c_str());
            SSL_free(ssl);
            return false;
        }
    }
    ctx->AddRef();
    m_pCtx = ctx;
    m_ssl = ssl;
    m_rbio = rbio;
    m_wbio = wbio;
    m_bServer = server;
    m_strHost = name;
    m_state = State::kHandshake;
    SetTimer(kTimerHandshake, m_uHandshakeMs, 1);
    // The first step runs from the task, never inside Start: a failure there reaches the sink
    // as a callback, not during the caller's own call.
    LookAgain();
    return true;
}

void CVZTLSSocket::OnTimer(unsigned int id) {
    if (id == kTimerHandshake) {
        if (m_state == State::kHandshake) Fail(VZTLS_TIMEOUT, "handshake timed out");
    } else if (id == kTimerEvents) {
        Drive();
    }
}

void CVZTLSSocket::OnRecv(CVZITCPSocket*) {
    if (m_state != State::kHandshake && m_state != State::kOpen) return;
    PullCiphertext();
    if (m_state == State::kOpen && m_bWriteWantsRead) {
        // A write that waited for the peer's data can go on now.
        m_bWriteWantsRead = false;
        if (m_bUserWantsSend && m_pSink) {
            m_bUserWantsSend = false;
            std::weak_ptr<bool> alive = m_alive;
            m_pSink->OnSend(this);
            if (alive.expired()) return;
        }
    }
    Drive();
}

void CVZTLSSocket::OnSend(CVZITCPSocket*) {
    if (m_state != State::kHandshake && m_state != State::kOpen) return;
    FlushOut();
    if (m_state == State::kOpen && PendingOut() == 0 && !m_bTransportEnded && m_bUserWantsSend &&
        m_pSink) {
        m_bUserWantsSend = false;
        m_pSink->OnSend(this);
    }
}

void CVZTLSSocket::OnClose(CVZITCPSocket*) {
    if (m_state != State::kHandshake && m_state != State::kOpen) return;
    m_bTransportEnded = true;
    m_nTransportError = errno;  // the wrapped socket's close error (a reset, or 0)
    // What was read before the close may still hold records (an alert, the last data).
    Drive();
}

void CVZTLSSocket::Drive() {
    if (m_state == State::kHandshake) {
        HandshakeStep();
    } else if (m_state == State::kOpen) {
        DeliverReadable();
    }
}

void CVZTLSSocket::HandshakeStep() {
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
    std::string reason;
    if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        reason = vz::detail::tls_error_text();
    FlushOut();
    if (r == 1) {
        HandshakeDone();
        return;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (m_bTransportEnded) Fail(VZTLS_CLOSED, "connection closed during the handshake");
        return;
    }
    const long verify = m_bServer ? X509_V_OK : SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK && m_pCtx->VerifiesPeer()) {
        Fail(VZTLS_VERIFY_FAILED, X509_verify_cert_error_string(verify));
    } else {
        Fail(VZTLS_HANDSHAKE_FAILED, reason);
    }
}

void CVZTLSSocket::HandshakeDone() {
    m_state = State::kOpen;
    m_bHandshakeDone = true;
    KillTimer(kTimerHandshake);
    vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "TLS %s [%s] up: %s %s",
             m_bServer ? "server" : "client", m_bServer ? PeerName().c_str() : m_strHost.c_str(),
             SSL_get_version(m_ssl), SSL_get_cipher_name(m_ssl));
    ApplyInnerRead();
    std::weak_ptr<bool> alive = m_alive;
    if (m_pTlsSink) {
        m_pTlsSink->OnConnected(this, VZTLS_OK, "");
        if (alive.expired() || m_state != State::kOpen) return;
    }
    if (m_bUserWantsSend && m_inner) m_inner->Select(VZSOCK_EVENT_WRITE, false);
    DeliverReadable();
}

void CVZTLSSocket::Fail(VZTLSResult result, const std::string& reason) {
    m_strReason = reason;
    vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, "TLS %s handshake with [%s] failed: %s",
             m_bServer ? "server" : "client", m_bServer ? PeerName().c_str() : m_strHost.c_str(),
             reason.c_str());
    Teardown(false);  // the alert OpenSSL queued still goes out
    std::weak_ptr<bool> alive = m_alive;
    if (m_pTlsSink) {
        m_pTlsSink->OnConnected(this, result, m_strReason.c_str());
        if (alive.expired()) return;
    }
    if (m_pSink) m_pSink->OnClose(this);
}

bool CVZTLSSocket::PlaintextReady() {
    if (SSL_pending(m_ssl) > 0) return true;
    if (m_bPeerCloseNotify || m_bFatal) return false;
    ERR_clear_error();
    char c;
    const int r = SSL_peek(m_ssl, &c, 1);
    if (r > 0) return true;
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
        m_bPeerCloseNotify = true;
    } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        NoteFatal(vz::detail::tls_error_text());
    }
    FlushOut();
    return false;
}

void CVZTLSSocket::DeliverReadable() {
    std::weak_ptr<bool> alive = m_alive;
    for (int round = 0; round < 64; ++round) {
        if (PlaintextReady()) {
            if (!m_bReadInterest) return;  // resumed by Select
            const uint64_t before = m_nPlainRead;
            if (!m_pSink) return;
            m_pSink->OnRecv(this);
            if (alive.expired() || m_state != State::kOpen) return;
            if (m_nPlainRead == before) break;  // not read now: offered again on the next pass
            continue;
        }
        if (m_bPeerCloseNotify || m_bFatal || m_bTransportEnded) EndStream();
        return;
    }
    LookAgain();
}

void CVZTLSSocket::EndStream() {
    if (m_strReason.empty() && !m_bPeerCloseNotify) m_strReason = "closed without close_notify";
    // A close_notify is answered with ours (the stream was shut down in good order).
    Teardown(m_bPeerCloseNotify && !m_bFatal);
    // The close error the sink reads (vznet_getlasterror): the wrapped stream's, so a reset is
    // never taken for an orderly end; a broken record on a stream that itself ended in order
    // is an abort.
    errno = m_nTransportError != 0 ? m_nTransportError : m_bFatal ? ECONNABORTED : 0;
    if (m_pSink) m_pSink->OnClose(this);
}

void CVZTLSSocket::Teardown(bool closeNotify, bool linger) {
    KillTimer(0xFFFFFFFF);
    m_state = State::kClosed;
    if (closeNotify && m_ssl && !m_bTransportEnded) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    FlushOut();
    if (!m_inner) return;
    // After our close_notify the peer's answer is awaited, unless it already came first.
    const bool await = closeNotify && !m_bPeerCloseNotify && !m_bFatal;
    if (!m_bTransportEnded && (PendingOut() > 0 || await)) {
        SSL* session = nullptr;
        if (await) {
            BIO_set_data(m_wbio, nullptr);  // the session outlives this socket
            std::swap(session, m_ssl);
            m_rbio = m_wbio = nullptr;  // they went with the session
        }
        CVZTLSCloseLinger::Start(std::move(m_inner), m_out.substr(m_outOff), session, !linger);
    } else {
        if (!m_bTransportEnded) DrainInput(m_inner.get());
        m_inner->SetSink(nullptr);
        m_inner->Close();
    }
    m_out.clear();
    m_outOff = 0;
}

bool CVZTLSSocket::Close() {
    if (m_state == State::kIdle) return m_inner && m_inner->Close();
    if (m_state == State::kClosed) return false;
    Teardown(m_state == State::kOpen && !m_bFatal);
    return true;
}

void CVZTLSSocket::NoteFatal(const std::string& reason) {
    if (m_bFatal) return;
    m_bFatal = true;
    m_strReason = reason;
    vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, "TLS stream with [%s] failed: %s",
             m_bServer ? PeerName().c_str() : m_strHost.c_str(), reason.c_str());
}

void CVZTLSSocket::PullCiphertext() {
    if (!m_inner || m_bTransportEnded) return;
    char buf[kReadChunk];
    int eintr = 0;
    for (int reads = 0; reads < kMaxReadsPerEvent;) {
        if (BIO_ctrl_pending(m_rbio) >= kMaxBufferedCipher) break;
        errno = 0;
        const int n = m_inner->Recv(buf, sizeof buf);
        if (n > 0) {
            BIO_write(m_rbio, buf, n);
            ++reads;
            if (static_cast<unsigned>(n) < sizeof buf) break;  // the kernel had no more
        } else if (n == 0) {
            m_bTransportEnded = true;
            break;
        } else if (errno == EINTR && ++eintr < kEintrRetries) {
            continue;
        } else if (WouldBlock(errno) || errno == EINTR) {
            break;  // the pump reports readable again
        } else {
            m_bTransportEnded = true;
            break;
        }
    }
    ApplyInnerRead();
}

void CVZTLSSocket::ApplyInnerRead() {
    if (!m_inner || m_bTransportEnded) return;
    // During the handshake input is always taken; afterwards only while the caller reads and
    // the undecrypted backlog is bounded, so a slow reader slows the peer through TCP.
    const bool want = m_state == State::kHandshake ||
                      (m_bReadInterest && BIO_ctrl_pending(m_rbio) < kMaxBufferedCipher);
    if (want == m_bInnerReading) return;
    m_bInnerReading = want;
    m_inner->Select(VZSOCK_EVENT_READ, !want);
}

void CVZTLSSocket::TakeCiphertext(const char* data, size_t len) {
    if (m_bTransportEnded || !m_inner) return;  // nobody is left to read it
    size_t off = 0;
    // A handshake flight (and the alerts of a close) is many small records: they are gathered
    // and go out in one send once OpenSSL's call returns, as one segment instead of several.
    if (m_state == State::kOpen && PendingOut() == 0) {
        m_out.clear();
        m_outOff = 0;
        if (SendFrom(m_inner.get(), data, len, &off) == Sent::kFailed) return OutputFailed();
        if (off == len) return;
    }
    m_out.append(data + off, len - off);
}

void CVZTLSSocket::FlushOut() {
    if (m_bTransportEnded || !m_inner) {
        m_out.clear();
        m_outOff = 0;
        return;
    }
    if (SendFrom(m_inner.get(), m_out.data(), m_out.size(), &m_outOff) == Sent::kFailed)
        return OutputFailed();
    if (m_outOff == m_out.size()) {
        m_out.clear();
        m_outOff = 0;
    } else if (m_outOff > (1u << 20)) {
        m_out.erase(0, m_outOff);
        m_outOff = 0;
    }
}

void CVZTLSSocket::OutputFailed() {
    m_bTransportEnded = true;
    m_out.clear();
    m_outOff = 0;
    if (m_state == State::kOpen || m_state == State::kHandshake) LookAgain();
}

int CVZTLSSocket::Send(const void* buf, unsigned len) {
    if (buf == nullptr || len == 0) return -1;
    if (m_state == State::kHandshake) {
        m_bUserWantsSend = true;
        errno = EAGAIN;
        return -1;
    }
    if (m_state != State::kOpen) {
        errno = ENOTCONN;
        return -1;
    }
    if (m_bFatal || m_bTransportEnded) {
        errno = ECONNRESET;
        return -1;
    }
    m_bUserWantsSend = true;
    if (PendingOut() > 0) {
        FlushOut();
        if (PendingOut() > 0 || m_bTransportEnded) {
            errno = m_bTransportEnded ? ECONNRESET : EAGAIN;
            return -1;
        }
    }
    // Partial writes are on, so each SSL_write makes one record. Records go on while the
    // wrapped socket takes each at once; the first one it queues ends the call.
    const char* data = static_cast<const char*>(buf);
    const int want = static_cast<int>(std::min(len, kMaxSendPlain));
    int taken = 0;
    int r = 0;
    while (taken < want) {
        ERR_clear_error();
        r = SSL_write(m_ssl, data + taken, want - taken);
        if (r <= 0) break;
        taken += r;
        if (PendingOut() > 0 || m_bTransportEnded) break;
    }
    if (taken > 0) {
        ERR_clear_error();  // a refusal after some records is met again by the next call
        return taken;
    }
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        m_bWriteWantsRead = true;
        errno = EAGAIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
        FlushOut();
        errno = EAGAIN;
    } else {
        NoteFatal(vz::detail::tls_error_text());
        LookAgain();
        errno = ECONNRESET;
    }
    return -1;
}

int CVZTLSSocket::Recv(void* buf, unsigned len) {
    if (buf == nullptr || len == 0) return -1;
    if (m_state != State::kOpen) {
        errno = m_state == State::kHandshake ? EAGAIN : ENOTCONN;
        return -1;
    }
    if (m_bFatal) {
        errno = ECONNRESET;
        return -1;
    }
    ERR_clear_error();
    const int r = SSL_read(m_ssl, buf, static_cast<int>(std::min<unsigned>(len, INT_MAX)));
    const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
    std::string reason;
    if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE &&
        e != SSL_ERROR_ZERO_RETURN)
        reason = vz::detail::tls_error_text();
    FlushOut();
    if (r > 0) {
        m_nPlainRead += static_cast<uint64_t>(r);
        ApplyInnerRead();
        return r;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
        m_bPeerCloseNotify = true;
        LookAgain();  // the end is reported as OnClose
    } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        ApplyInnerRead();
        if (m_bTransportEnded) LookAgain();
    } else {
        NoteFatal(reason);
        LookAgain();
        errno = ECONNRESET;
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

int CVZTLSSocket::GetUnreadDataLen() {
    if (m_state != State::kOpen || !PlaintextReady()) return 0;
    return SSL_pending(m_ssl);
}

bool CVZTLSSocket::Select(unsigned events, bool remove) {
    if (!m_inner || m_state == State::kClosed) return false;
    if (events & (VZSOCK_EVENT_READ | VZSOCK_EVENT_PLAINREAD)) {
        m_bReadInterest = !remove;
        if (m_state == State::kOpen) {
            ApplyInnerRead();
            if (!remove) LookAgain();  // plaintext may already wait
        }
    }
    if (events & VZSOCK_EVENT_WRITE) {
        m_bUserWantsSend = !remove;
        if (!remove && m_state == State::kOpen) m_inner->Select(VZSOCK_EVENT_WRITE, false);
    }
    return true;
}

const char* CVZTLSSocket::GetServerName() {
    if (m_bServer) {
        if (m_strServerName.empty() && m_ssl && m_bHandshakeDone) {
            const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name);
            m_strServerName = name ? name : "";
        }
        return m_strServerName.c_str();
    }
    return m_bSentServerName ? m_strHost.c_str() : "";
}

std::string CVZTLSSocket::PeerName() {
    vz::strutf8 ip;
    uint16_t port = 0;
    if (!m_inner || !m_inner->GetPeerAddr6(ip, &port)) return "?";
    return std::string(ip.c_str()) + ":" + std::to_string(port);
}

}  // namespace

CVZITLSSocket* VZCreateTLSSocket(CVZITCPSocket* inner) {
    if (!inner) return nullptr;
    return new CVZTLSSocket(inner);
}
