// What the BI channels share: the owner task, the guard of queued calls, the counted sink and
// the send table. Internal to channel/.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/refcount.h"
#include "base/sync.h"
#include "channel/bi_channel.h"
#include "channel/detail/bi_send_table.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace vz::detail {

class BIChannelCommon {
public:
    explicit BIChannelCommon(const char* tag);
    ~BIChannelCommon();
    BIChannelCommon(const BIChannelCommon&) = delete;
    BIChannelCommon& operator=(const BIChannelCommon&) = delete;

    // References the new sink and releases the old one (any thread).
    void SetSink(CBIIChannelSink* sink);
    // The sink with a reference (release it after the call), or null.
    CBIIChannelSink* AcquireSink();
    // OnSendTimeOut(cookie, reason) for each cookie; no lock held.
    void ReportTimeouts(const std::vector<unsigned>& cookies, int reason);
    void ReportConnect(bool ok);
    void ReportClose();
    void ReportRecv(const unsigned char* data, unsigned len);

    CVZTaskBase* Task() const { return m_pTask; }
    bool OnTask() const { return CVZTaskBase::GetCurrentTask() == m_pTask; }
    BISendTable& Table() { return m_table; }

private:
    CVZTaskBase* m_pTask;  // referenced
    CVZLock m_sinkLock;
    CBIIChannelSink* m_pSink = nullptr;
    BISendTable m_table;
};

// Final release of a channel: on the owner task (its sockets live in that task's pump), so a
// release from another thread queues the deletion there.
inline bool bi_channel_release(CRefCount* self, std::atomic<int32_t>& count, CVZTaskBase* task) {
    const int32_t n = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n > 0) return false;
    if (task && !task->IsCurrent() && task->IsRunning() &&
        vz::task_post_fn(task, nullptr, [self] { delete self; }) != 0)
        return true;
    delete self;
    return true;
}

}  // namespace vz::detail
