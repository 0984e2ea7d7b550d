// https for the HTTP client: the connector's attempts wrapped in TLS, the client handshake
// with the request's host as server name, and its outcome.
//
// A verification or handshake failure ends the request with code 11 and the TLS library's
// reason; it is not retried (the same server gives the same certificate) and never falls back
// to plain HTTP. A connection that ends during the handshake, or a handshake that times out,
// counts as a failed connection attempt like a refused connect.
#include <cinttypes>

#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "net/detail/tls_maker.h"
#include "net/tls_context.h"
#include "net/tls_socket.h"

namespace vz {

// Receives the handshake's outcome (the client's own sink takes over afterwards).
class CVZHttpClient::TlsHandshakeSink : public CVZITLSSocketSink {
public:
    explicit TlsHandshakeSink(CVZHttpClient* client) : m_pClient(client) {}
    void OnConnected(CVZITLSSocket*, VZTLSResult result, const char* reason) override {
        m_pClient->OnTlsHandshakeDone(result, reason);
    }
    // Nothing is read or written before the handshake's outcome; a close during it comes
    // with the outcome (VZTLS_CLOSED) and the socket is gone by then.
    void OnRecv(CVZITCPSocket*) override {}
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket*) override {}

private:
    CVZHttpClient* m_pClient;
};

vz::SocketMakerPtr CVZHttpClient::SecureMaker(vz::SocketMakerPtr maker) {
    return m_pEx->secure ? vz::TlsSocketMaker(std::move(maker)) : maker;
}

void CVZHttpClient::StartTlsHandshake(CVZITCPSocket* stream, const std::string& address) {
    DropTlsHandshake();
    // Every stream of the TLS maker is a TLS socket.
    auto* tls = static_cast<CVZITLSSocket*>(stream);
    if (!m_pTlsContext) {
        tagVZTLSClientConfig config;
        config.ca_file = m_oTlsOptions.strCAFile;
        config.ca_path = m_oTlsOptions.strCAPath;
        config.insecure = m_oTlsOptions.bInsecure != 0;
        vz::strutf8 error;
        m_pTlsContext = CVZTLSContext::CreateClient(config, &error);
        if (!m_pTlsContext) {
            delete tls;
            m_pEx->tlsFailure = error.c_str();
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] TLS settings unusable: %s", m_nId,
                     m_pEx->tlsFailure.c_str());
            NotifyComplete(HTTP_COMPLETE_TLS_FAILED);
            return;
        }
        if (config.insecure)
            HTTP_LOG(WARNING, vz::logtag::http,
                     "Id[%" PRIu64 "] TLS peer verification is off (insecure)", m_nId);
    }
    if (!m_pTlsSink) m_pTlsSink = new TlsHandshakeSink(this);
    m_pTlsPending = tls;
    m_strTlsPendingAddress = address;
    tls->SetTLSSink(m_pTlsSink);
    tls->SetHandshakeTimeout(m_nDataTimeout);
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] TLS handshake with [%s] at [%s]", m_nId,
             m_pEx->host.c_str(), address.c_str());
    if (!tls->StartClient(m_pTlsContext, m_pEx->host.c_str())) {
        DropTlsHandshake();
        m_pEx->tlsFailure = "the TLS handshake could not be started";
        NotifyComplete(HTTP_COMPLETE_TLS_FAILED);
    }
}

void CVZHttpClient::OnTlsHandshakeDone(VZTLSResult result, const char* reason) {
    CVZITLSSocket* tls = m_pTlsPending;
    m_pTlsPending = nullptr;
    if (!tls) return;
    std::string address = m_strTlsPendingAddress;
    if (result == VZTLS_OK && m_bRunning) {
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] TLS established: %s %s", m_nId,
                 tls->GetProtocol(), tls->GetCipher());
        AdoptConnection(tls, address);  // sets the client's own sink
        return;
    }
    std::string why = reason ? reason : "";
    // The socket is closed already; it may be destroyed inside its own callback.
    tls->SetSink(nullptr);
    delete tls;
    if (!m_bRunning) return;
    HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] TLS with [%s] at [%s] failed (%d): %s",
             m_nId, m_pEx->host.c_str(), address.c_str(), static_cast<int>(result), why.c_str());
    if (result == VZTLS_VERIFY_FAILED || result == VZTLS_HANDSHAKE_FAILED) {
        m_pEx->tlsFailure = why;
        NotifyComplete(HTTP_COMPLETE_TLS_FAILED);
        return;
    }
    RetryConnect(true);  // closed or timed out: a failed attempt
}

void CVZHttpClient::DropTlsHandshake() {
    if (!m_pTlsPending) return;
    m_pTlsPending->SetSink(nullptr);
    delete m_pTlsPending;
    m_pTlsPending = nullptr;
}

void CVZHttpClient::DropTlsContext() {
    if (m_pTlsContext) m_pTlsContext->Release();
    m_pTlsContext = nullptr;
}

void CVZHttpClient::ReleaseTls() {
    DropTlsHandshake();
    delete m_pTlsSink;
    m_pTlsSink = nullptr;
    DropTlsContext();
}

}  // namespace vz
