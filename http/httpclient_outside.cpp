// The HTTP client over a connection the caller made: requests go over the caller's socket on
// the caller's task; the client never connects, reconnects or closes it.
#include <cinttypes>

#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"

namespace vz {

CVZHttpClientForOutsideCnn::CVZHttpClientForOutsideCnn(CVZITCPSocket* socket, CVZTaskIO* task) {
    m_bOwnTask = false;
    m_bOutsideCnn = true;
    m_pSocket = socket;
    if (task) {
        task->AddRef();
        m_pTask = task;
        SetTimerTask(task);
    }
    m_nConnectTimeout = 25000;
    m_nDataTimeout = 25000;
    m_nMaxAttempts = 0;
    if (m_pSocket) m_pSocket->SetSink(this);
}

CVZHttpClientForOutsideCnn::~CVZHttpClientForOutsideCnn() {
    if (m_pSocket) m_pSocket->SetSink(nullptr);
    m_pSocket = nullptr;  // the caller's
}

bool CVZHttpClientForOutsideCnn::Connect(bool noProxy) {
    (void)noProxy;
    HTTP_LOG(ERROR, vz::logtag::http_outside, "why call ConnectToServer.....");
    NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
    return false;
}

bool CVZHttpClientForOutsideCnn::CanReuseTcp() {
    if (!m_bRunning || !m_pSocket || m_bSocketDead) return false;
    m_strsockIP = m_pEx->host;
    m_wsockPort = m_pEx->port;
    vz::strutf8 ip;
    uint16_t port = 0;
    if (m_pSocket->GetPeerAddr6(ip, &port))
        HTTP_LOG(DEBUG, vz::logtag::http_outside,
                 "Id[%" PRIu64 "] over the caller's connection to [%s:%u]", m_nId, ip.c_str(),
                 port);
    return true;
}

CVZITCPSocket* CVZHttpClientForOutsideCnn::DetachSocket() {
    CVZITCPSocket* s = m_pSocket;
    if (s) s->SetSink(nullptr);
    m_pSocket = nullptr;
    m_bSocketDead = true;
    return s;
}

}  // namespace vz

vz::IHttpClient* vz_create_httpclientforoutsidecnn(CVZITCPSocket* socket, CVZTaskIO* task) {
    if (!socket || !task) {
        HTTP_LOG(ERROR, vz::logtag::http_outside,
                 "vz_create_httpclientforoutsidecnn: socket or task is null");
        return nullptr;
    }
    return new vz::CVZHttpClientForOutsideCnn(socket, task);
}

CVZITCPSocket* vz_detach_httpclientforoutsidecnn(vz::IHttpClient* client) {
    auto* c = dynamic_cast<vz::CVZHttpClientForOutsideCnn*>(client);
    if (!c) return nullptr;
    CVZITCPSocket* s = c->DetachSocket();
    c->ReleaseNow();  // called on the socket's task, outside the client's own calls
    return s;
}
