// CVZHttpClientForReverseCnn: the HTTP client whose connect step asks a reverse-connection
// creator for the connection (through a reverse connect socket on the client's task).
#include "http/httpclient_reverse.h"

#include <cinttypes>
#include <future>
#include <memory>
#include <vector>

#include "base/syslog.h"
#include "http/httpclient_impl.h"
#include "runtime/task_call.h"

#define HTTP_LOG(level, ...) vzsyslog(level, "Http", __LINE__, __VA_ARGS__)

namespace vz {

class CVZHttpClientForReverseCnn : public CVZHttpClient {
  public:
    explicit CVZHttpClientForReverseCnn(CVZIReverseTcpSocketCreater* creater)
        : m_pCreater(creater), m_oCnnSink(this) {}
    ~CVZHttpClientForReverseCnn() override;

    bool Connect(bool noProxy) override;

  private:
    // The connect socket's sink, kept apart from the client's own OnConnected.
    class CnnSink : public CVZITCPCnnSocketSink {
      public:
        explicit CnnSink(CVZHttpClientForReverseCnn* owner) : m_pOwner(owner) {}
        void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override {
            m_pOwner->OnReverseConnected(success, socket, error);
        }

      private:
        CVZHttpClientForReverseCnn* m_pOwner;
    };

    void OnReverseConnected(bool success, CVZITCPCnnSocket* socket, bool error);
    void DropConnectSockets();

    CVZIReverseTcpSocketCreater* m_pCreater;
    CnnSink m_oCnnSink;
    CVZITCPCnnSocket* m_pCnn = nullptr;
    std::vector<CVZITCPCnnSocket*> m_vecDeadCnn;  // reported attempts, deleted outside their calls
    uint32_t m_nCnnStep = 0;
};

void CVZHttpClientForReverseCnn::DropConnectSockets() {
    if (m_pCnn) {
        m_pCnn->SetSink(nullptr);
        delete m_pCnn;
        m_pCnn = nullptr;
    }
    for (CVZITCPCnnSocket* c : m_vecDeadCnn) delete c;
    m_vecDeadCnn.clear();
}

CVZHttpClientForReverseCnn::~CVZHttpClientForReverseCnn() {
    // The connect sockets belong to the client's task; while it runs on another thread they
    // are dropped there, so no result being delivered can race with their destruction.
    CVZTaskBase* task = m_pTask;
    if (task && task->IsRunning() && !task->IsCurrent() && (m_pCnn || !m_vecDeadCnn.empty())) {
        struct Done {
            std::promise<void> p;
            ~Done() { p.set_value(); }
        };
        auto done = std::make_shared<Done>();
        std::future<void> f = done->p.get_future();
        auto ran = std::make_shared<bool>(false);
        vz::task_post_fn(task, nullptr, [this, done, ran] {
            DropConnectSockets();
            *ran = true;
        });
        done.reset();  // the queued call (run or freed) holds the last reference
        f.wait();
        if (!*ran) DropConnectSockets();  // the task ended first: nothing runs there any more
    } else {
        DropConnectSockets();
    }
}

bool CVZHttpClientForReverseCnn::Connect(bool noProxy) {
    (void)noProxy;  // the reverse facility decides how the peer is reached
    ++m_nStep;
    for (CVZITCPCnnSocket* c : m_vecDeadCnn) delete c;
    m_vecDeadCnn.clear();
    if (m_pCnn) {
        m_pCnn->SetSink(nullptr);
        delete m_pCnn;
        m_pCnn = nullptr;
    }
    m_bProxyUsed = false;
    std::string host = m_lstHosts.empty() ? m_strHost : m_lstHosts[0];
    m_strsockHost = host;
    auto* io = dynamic_cast<CVZTaskIO*>(m_pTask);
    m_pCnn = io ? VZCreateReverseCnnTCPSocket(m_pCreater, io) : nullptr;
    if (m_pCnn) {
        m_pCnn->SetSink(&m_oCnnSink);
        if (!m_strBindIP.empty()) m_pCnn->SetIpAndPort2Bind(m_strBindIP.c_str(), m_wBindPort);
    }
    m_nCnnStep = m_nStep;
    if (!m_pCnn || !m_pCnn->Connect(host.c_str(), m_wPort, m_nConnectTimeout)) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Connect Fail [%s] (no reverse connection could be asked for)",
                 m_nId, host.c_str());
        delete m_pCnn;
        m_pCnn = nullptr;
        NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
        return false;
    }
    HTTP_LOG(4, "Id[%" PRIu64 "] reverse connection asked for [%s:%u]", m_nId, host.c_str(),
             m_wPort);
    return true;
}

void CVZHttpClientForReverseCnn::OnReverseConnected(bool success, CVZITCPCnnSocket* socket,
                                                    bool error) {
    if (socket != m_pCnn) return;
    m_pCnn = nullptr;
    m_vecDeadCnn.push_back(socket);  // inside its own callback: deleted later
    vzsocket_t s = success ? socket->Detach() : vzsocket_makeinvalid();
    if (m_nCnnStep != m_nStep) {
        // The request moved on (ended, redirected) while the connection was on its way.
        if (vzsocket_isvalid(s)) vzsocket_close(s);
        return;
    }
    if (!success)
        HTTP_LOG(2, "Id[%" PRIu64 "] reverse connection %s", m_nId, error ? "failed" : "timed out");
    // The connection reaches the request's host through the peer: that host is its address,
    // so a later request for the same host can reuse it.
    CVZHttpClient::OnConnected(success, s, vz::strutf8(m_strsockHost.c_str()));
}

}  // namespace vz

vz::IHttpClient* vz_create_httpclientforreversecnn(CVZIReverseTcpSocketCreater* creater) {
    if (!creater) {
        vzsyslog(1, "Http", __LINE__, "vz_create_httpclientforreversecnn: creater is null");
        return nullptr;
    }
    return new vz::CVZHttpClientForReverseCnn(creater);
}
