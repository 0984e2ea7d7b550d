// The connect socket whose connection comes from a reverse-connection creator.
//
// The creator reports on its manager's task; the socket lives on its own task. A counted
// bridge is the creator's sink: it queues each result to the socket's task, guarded by the
// socket's holder, with the connection owned by the queued call (closed if the call is
// dropped), so neither a destroyed socket nor a lost connection can result.
#include <memory>

#include "base/syslog.h"
#include "net/detail/reverse_tcp.h"
#include "net/net_log_impl.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace {

struct QueuedSocket {
    explicit QueuedSocket(vzsocket_t s) : sock(s) {}
    ~QueuedSocket() {
        if (vzsocket_isvalid(sock)) vzsocket_close(sock);
    }
    vzsocket_t sock;
};

}  // namespace

class CVZReverseCnnTCPSocket::Bridge : public vz::detail::ReverseSafeSink {
public:
    Bridge(CScopeHolder<CVZReverseCnnTCPSocket, 0, CRefCountSafe>* holder, CVZTaskBase* task)
        : m_pHolder(holder), m_pTask(task) {
        m_pHolder->AddRef();
        m_pTask->AddRef();
    }
    ~Bridge() override {
        m_pHolder->Release();
        m_pTask->Release();
    }

    // Any thread (the manager's task).
    void OnReverseSocket(VZReverseTcpResult result, vzsocket_t socket, const vz::strutf8& ip,
                         uint16_t port) override {
        auto owned = std::make_shared<QueuedSocket>(socket);
        auto* holder = m_pHolder;
        vz::strutf8 addr = ip;
        uint32_t id = vz::task_post_fn(m_pTask, holder, [holder, owned, result, addr, port] {
            CVZReverseCnnTCPSocket* self = holder->Instance();
            if (!self) return;
            vzsocket_t s = owned->sock;
            owned->sock = vzsocket_makeinvalid();
            self->ResultOnTask(result, s, addr, port);
        });
        if (id == 0)
            NET_LOG(ERROR, vz::logtag::reverse_tcp,
                    "reverse socket: the result could not be queued");
    }

private:
    CScopeHolder<CVZReverseCnnTCPSocket, 0, CRefCountSafe>* m_pHolder;
    CVZTaskBase* m_pTask;
};

CVZReverseCnnTCPSocket::CVZReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater,
                                               CVZTaskBase* task)
    : m_pCreater(creater),
      m_pTask(task),
      m_pHolder(new CScopeHolder<CVZReverseCnnTCPSocket, 0, CRefCountSafe>(this)),
      m_pBridge(nullptr),
      m_sock(vzsocket_makeinvalid()) {
    m_pTask->AddRef();
    m_pBridge = new Bridge(m_pHolder, m_pTask);
    if (auto* ours = dynamic_cast<CVZReverseTcpSocketCreater*>(m_pCreater)) {
        ours->SetSafeSink(m_pBridge);
    } else {
        // A creator of the caller's own: it must call its sink on a thread where this socket
        // may be used, and outlive nothing of ours (the sink is cleared in the destructor).
        // Never null: NewReverseCnnTCPSocket refuses a missing creator.
        m_pCreater->SetSink(nullptr, m_pBridge);  // NOLINT(clang-analyzer-core.CallAndMessage)
    }
}

CVZReverseCnnTCPSocket::~CVZReverseCnnTCPSocket() {
    if (auto* ours = dynamic_cast<CVZReverseTcpSocketCreater*>(m_pCreater)) {
        ours->SetSafeSink(nullptr);
    } else {
        m_pCreater->SetSink(nullptr, nullptr);  // NOLINT(clang-analyzer-core.CallAndMessage)
    }
    m_pHolder->Invalidate();
    m_pHolder->Release();
    m_pBridge->Release();
    if (vzsocket_isvalid(m_sock)) vzsocket_close(m_sock);
    m_pTask->Release();
}

bool CVZReverseCnnTCPSocket::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    if (m_bPending) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "reverse socket: Connect while an attempt is running");
        return false;
    }
    if (vzsocket_isvalid(m_sock)) {
        vzsocket_close(m_sock);
        m_sock = vzsocket_makeinvalid();
    }
    m_bPending = true;
    if (!m_pCreater->RequestSocket(host, port, timeout_ms)) {
        m_bPending = false;
        return false;
    }
    return true;
}

vzsocket_t CVZReverseCnnTCPSocket::Detach() {
    vzsocket_t s = m_sock;
    m_sock = vzsocket_makeinvalid();
    return s;
}

void CVZReverseCnnTCPSocket::ResultOnTask(VZReverseTcpResult result, vzsocket_t s,
                                          const vz::strutf8& ip, uint16_t port) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (!m_bPending) {
        // Not asked for (a creator of the caller's own reporting twice): never kept.
        if (vzsocket_isvalid(s)) vzsocket_close(s);
        return;
    }
    m_bPending = false;
    bool ok = result == VZREVERSE_OK && vzsocket_isvalid(s);
    if (ok) {
        m_sock = s;
        m_strPeerIP = ip;
        m_wPeerPort = port;
    } else if (vzsocket_isvalid(s)) {
        vzsocket_close(s);
    }
    // The sink may destroy this socket here: nothing below touches it.
    if (m_pSink) m_pSink->OnConnected(ok, this, !ok && result != VZREVERSE_TIMEOUT);
}

CVZITCPCnnSocket* vz::detail::NewReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater,
                                                     CVZTaskIO* task) {
    CVZTaskBase* owner = task ? static_cast<CVZTaskBase*>(task) : CVZTaskBase::GetCurrentTask();
    if (!creater || !owner) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "VZCreateReverseCnnTCPSocket: %s is missing",
                creater ? "the task" : "the creator");
        return nullptr;
    }
    return new CVZReverseCnnTCPSocket(creater, owner);
}
