// CVZHttpClientForReverseCnn: the HTTP client whose connect step asks a reverse-connection
// creator for the connection (through a reverse connect socket on the client's task).
#include "http/httpclient_reverse.h"

#include <cinttypes>
#include <memory>

#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "runtime/task_call.h"

namespace vz {

class CVZHttpClientForReverseCnn : public CVZHttpClient {
public:
    explicit CVZHttpClientForReverseCnn(CVZIReverseTcpSocketCreater* creater)
        : m_pCreater(creater) {}
    ~CVZHttpClientForReverseCnn() override;

    bool Connect(bool noProxy) override;

private:
    // Owner task only (or with no task running): the connector and its reverse sockets go.
    void DropConnectorOnTask();

    CVZIReverseTcpSocketCreater* m_pCreater;
};

void CVZHttpClientForReverseCnn::DropConnectorOnTask() {
    delete m_pConnector;
    m_pConnector = nullptr;
    FlushGraveyard();
}

CVZHttpClientForReverseCnn::~CVZHttpClientForReverseCnn() {
    // The connector's reverse sockets belong to the client's task; while it runs on another
    // thread they are dropped there, so no result being delivered can race with their
    // destruction.
    CVZTaskBase* task = m_pTask;
    // 0: it ran there; 9: the task ended first, and nothing runs there any more.
    if (task && task->IsRunning() &&
        VZ_TASK_CALL_WAIT(task, CVZHttpClientForReverseCnn, DropConnector) == 0)
        return;
    DropConnectorOnTask();
}

bool CVZHttpClientForReverseCnn::Connect(bool noProxy) {
    (void)noProxy;  // the reverse facility decides how the peer is reached
    // The peer that connects back resolves the host: the connection's address is the host
    // name, so a later request for the same host can reuse it.
    auto* io = dynamic_cast<CVZTaskIO*>(m_pTask);
    return StartConnector(vz::ReverseSocketMaker(m_pCreater, io), false);
}

}  // namespace vz

vz::IHttpClient* vz_create_httpclientforreversecnn(CVZIReverseTcpSocketCreater* creater) {
    if (!creater) {
        HTTP_LOG(ERROR, vz::logtag::http, "vz_create_httpclientforreversecnn: creater is null");
        return nullptr;
    }
    return new vz::CVZHttpClientForReverseCnn(creater);
}
