// The creator registry of a reverse TCP manager and the creator handles that share it.
//
// The registry is counted and shared between the manager and its creators, so a creator used
// from any thread (or outliving its manager by mistake) reaches the manager only through it,
// under its lock, and fails cleanly once the manager is gone.
#include <cstring>

#include "base/syslog.h"
#include "net/detail/reverse_tcp.h"
#include "net/net_log_impl.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace vz::detail {

ReverseCreatorRegistry::~ReverseCreatorRegistry() {
    for (auto& kv : m_entries)
        if (kv.second.safe) kv.second.safe->Release();
    if (m_pGuard) m_pGuard->Release();
    if (m_pTask) m_pTask->Release();
}

uint32_t ReverseCreatorRegistry::Add(uint32_t channel_id) {
    m_lock.Lock();
    uint32_t id = m_nNextId++;
    if (m_nNextId == 0) m_nNextId = 1;
    Entry e;
    e.channel_id = channel_id;
    m_entries[id] = e;
    m_lock.Unlock();
    return id;
}

void ReverseCreatorRegistry::Remove(uint32_t creator_id) {
    ReverseSafeSink* old = nullptr;
    m_lock.Lock();
    auto it = m_entries.find(creator_id);
    if (it != m_entries.end()) {
        old = it->second.safe;
        m_entries.erase(it);
    }
    m_lock.Unlock();
    if (old) old->Release();
}

void ReverseCreatorRegistry::SetSinks(uint32_t creator_id, CVZIReverseTcpSocketCreaterSink* sink,
                                      CVZIReverseTcpSocketCreaterSink6* sink6,
                                      ReverseSafeSink* safe) {
    ReverseSafeSink* old = nullptr;
    if (safe) safe->AddRef();
    m_lock.Lock();
    auto it = m_entries.find(creator_id);
    if (it != m_entries.end()) {
        old = it->second.safe;
        it->second.sink = sink;
        it->second.sink6 = sink6;
        it->second.safe = safe;
        safe = nullptr;
    }
    m_lock.Unlock();
    if (old) old->Release();
    if (safe) safe->Release();  // no such creator
}

bool ReverseCreatorRegistry::Get(uint32_t creator_id, Entry& out) {
    m_lock.Lock();
    auto it = m_entries.find(creator_id);
    bool found = it != m_entries.end();
    if (found) {
        out = it->second;
        if (out.safe) out.safe->AddRef();
    }
    m_lock.Unlock();
    return found;
}

}  // namespace vz::detail

CVZReverseTcpSocketCreater::CVZReverseTcpSocketCreater(vz::detail::ReverseCreatorRegistry* registry,
                                                       uint32_t channel_id)
    : m_pRegistry(registry), m_nChannelId(channel_id) {
    m_pRegistry->AddRef();
    m_nCreatorId = m_pRegistry->Add(channel_id);
}

CVZReverseTcpSocketCreater::~CVZReverseTcpSocketCreater() {
    m_pRegistry->Remove(m_nCreatorId);
    m_pRegistry->Release();
}

void CVZReverseTcpSocketCreater::SetSink(CVZIReverseTcpSocketCreaterSink* sink,
                                         CVZIReverseTcpSocketCreaterSink6* sink6) {
    m_pRegistry->SetSinks(m_nCreatorId, sink, sink6, nullptr);
}

void CVZReverseTcpSocketCreater::SetSafeSink(vz::detail::ReverseSafeSink* sink) {
    m_pRegistry->SetSinks(m_nCreatorId, nullptr, nullptr, sink);
}

bool CVZReverseTcpSocketCreater::RequestSocket(const char* host, uint16_t port,
                                               unsigned timeout_ms) {
    if (!host || !*host || std::strlen(host) > vz::detail::kReverseMaxText || port == 0) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "RequestSocket: bad target [%s:%u]",
                host ? host : "(null)", port);
        return false;
    }
    m_pRegistry->m_lock.Lock();
    CVZReverseTcpMgr* mgr = m_pRegistry->m_pMgr;
    CVZTaskBase* task = m_pRegistry->m_pTask;
    CRefCount* guard = m_pRegistry->m_pGuard;
    bool ready = mgr && mgr->IsReady();
    m_pRegistry->m_lock.Unlock();
    if (!mgr) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "RequestSocket: the manager of channel [%u] is gone", m_nChannelId);
        return false;
    }
    if (!ready) {
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "RequestSocket: channel [%u] is not ready",
                m_nChannelId);
        return false;
    }
    // Always queued, also on the manager's own task: the result then never reaches the sink
    // before RequestSocket has returned.
    uint32_t creator = m_nCreatorId, channel = m_nChannelId;
    std::string target = host;
    uint32_t id = vz::task_post_fn(task, guard, [mgr, creator, channel, target, port, timeout_ms] {
        mgr->RequestOnTask(creator, channel, target, port, timeout_ms);
    });
    return id != 0;
}
