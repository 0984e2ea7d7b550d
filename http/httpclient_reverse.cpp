// CVZHttpClientForReverseCnn: the HTTP client whose connect step asks a reverse-connection
// creator for the connection (through a reverse connect socket on the client's task).
#include "http/httpclient_reverse.h"

#include <cinttypes>
#include <future>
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
    void DropConnector();

    CVZIReverseTcpSocketCreater* m_pCreater;
};

void CVZHttpClientForReverseCnn::DropConnector() {
    delete m_pConnector;
    m_pConnector = nullptr;
    FlushGraveyard();
}

CVZHttpClientForReverseCnn::~CVZHttpClientForReverseCnn() {
    // The connector's reverse sockets belong to the client's task; while it runs on another
    // thread they are dropped there, so no result being delivered can race with their
    // destruction.
    CVZTaskBase* task = m_pTask;
    if (task && task->IsRunning() && !task->IsCurrent()) {
        struct Done {
            std::promise<void> p;
            ~Done() { p.set_value(); }
        };
        auto done = std::make_shared<Done>();
        std::future<void> f = done->p.get_future();
        auto ran = std::make_shared<bool>(false);
        vz::task_post_fn(task, nullptr, [this, done, ran] {
            DropConnector();
            *ran = true;
        });
        done.reset();  // the queued call (run or freed) holds the last reference
        f.wait();
        if (!*ran) DropConnector();  // the task ended first: nothing runs there any more
    } else {
        DropConnector();
    }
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
        HTTP_LOG(ERROR, "vz_create_httpclientforreversecnn: creater is null");
        return nullptr;
    }
    return new vz::CVZHttpClientForReverseCnn(creater);
}
