// Listening sockets of the embedded HTTP server (see server_listen.h).
#include "http/detail/server_listen.h"

#include <cerrno>
#include <vector>

#include "base/vztime.h"
#include "http/http_log_impl.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace {
// Keeps one listening socket per port and reports accepted connections and lost ports to a sink.
// The sockets are created and deleted on a single task, which is started by the first add or stop
// request. AddListenSocket waits for the task's answer, and the destructor waits until the
// remaining sockets are closed. m_lock guards the port map, because IsListening reads it from the
// caller's thread. Sockets are closed and the sink is called after m_lock is released.
const char kTag[] = "Httplisten";
// Connections taken per readable event before other work of the task gets a turn.
constexpr int kAcceptBatch = 64;
// Pause of the listen task when descriptors or memory ran out.
constexpr uint32_t kBackoffMs = 50;
}  // namespace

CHttpServerListen::CHttpServerListen(CHttpServerListenSink* sink)
    : m_pHolder(new CScopeHolder<CHttpServerListen, 0, CRefCountSafe>(this)), m_pSink(sink) {}

// The sockets are closed first, while the task still runs and can execute the call. Only then is
// the holder invalidated and the task stopped.
CHttpServerListen::~CHttpServerListen() {
    if (m_pTask) {
        vz::task_call_wait<&CHttpServerListen::StopAllOnTask>(m_pTask, this);
        m_pHolder->Invalidate();
        m_pTask->Stop();
        m_pTask->Release();
        m_pTask = nullptr;
    }
    m_pHolder->Invalidate();
    m_pHolder->Release();
}

bool CHttpServerListen::EnsureTask() {
    // Two first callers at the same time would otherwise each start a task. After a failed start
    // m_pTask stays null, so a later call tries again.
    std::lock_guard<std::mutex> g(m_taskLock);
    if (m_pTask) return true;
    auto* task = new CVZTaskIO("HttpServerListen");
    if (!task->Start()) {
        task->Release();
        return false;
    }
    m_pTask = task;
    return true;
}

// Takes over s: when the attach or the task start fails, s is closed, so the caller must not close
// it again.
bool CHttpServerListen::AddListenSocket(vzsocket_t s, uint16_t port) {
    if (!EnsureTask()) {
        vzsocket_close(s);
        return false;
    }
    const int r =
        vz::task_call_wait<&CHttpServerListen::AddListenSocketOnTask>(m_pTask, this, s, port);
    // For a result of 0 the task has already closed s. Closing it here too could hit a descriptor
    // that has since been given the same number.
    if (r == 9) vzsocket_close(s);  // dropped before it ran
    return r == 1;
}

int CHttpServerListen::AddListenSocketOnTask(vzsocket_t s, uint16_t port) {
    CVZITCPListenSocket* socket = VZCreateTCPListenSocket();
    // The sink is set before Attach, so that events of the attached socket have a receiver.
    socket->SetSink(this);
    if (!socket->Attach(s, VZ_LISTEN_NO_TIMEOUT)) {
        HTTP_LOG(ERROR, kTag, "Listen [%d] attach fail", static_cast<int>(port));
        delete socket;
        vzsocket_close(s);
        return 0;
    }
    CVZITCPListenSocket* old = nullptr;
    {
        // Adding a port that is already present replaces its socket. The old one is deleted after
        // the lock is gone, and the sink gets no OnClose because the port goes on listening.
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_mapSockets.find(port);
        if (it != m_mapSockets.end()) old = it->second;
        m_mapSockets[port] = socket;
    }
    delete old;
    HTTP_LOG(NOTICE, kTag, "Listen [%d] success", static_cast<int>(port));
    return 1;
}

// Gives the caller no result: the outcome shows in the log and, when the port was found, in the
// sink's OnClose.
void CHttpServerListen::StopListen(uint16_t port) {
    if (!EnsureTask()) return;
    VZ_TASK_CALL(m_pTask, CHttpServerListen, StopListen, port);
}

void CHttpServerListen::StopListenOnTask(uint16_t port) {
    CVZITCPListenSocket* socket = nullptr;
    {
        // The entry leaves the map before the socket is closed, so IsListening turns false first
        // and no reader finds a pointer about to be deleted.
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_mapSockets.find(port);
        if (it != m_mapSockets.end()) {
            socket = it->second;
            m_mapSockets.erase(it);
        }
    }
    if (socket == nullptr) {
        HTTP_LOG(WARNING, kTag, "Stop Listen fail, not find,uPort[%d]", static_cast<int>(port));
        return;
    }
    socket->Close();
    delete socket;
    HTTP_LOG(NOTICE, kTag, "Stop Listen [%d] success", static_cast<int>(port));
    if (m_pSink) m_pSink->OnClose(port);
}

// The swap empties the map in one step under the lock, and the closing happens outside it. Unlike
// StopListenOnTask, this does not call the sink.
int CHttpServerListen::StopAllOnTask() {
    std::map<uint16_t, CVZITCPListenSocket*> all;
    {
        std::lock_guard<std::mutex> g(m_lock);
        all.swap(m_mapSockets);
    }
    for (auto& entry : all) {
        entry.second->Close();
        delete entry.second;
    }
    return 0;
}

bool CHttpServerListen::IsListening(uint16_t port) {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mapSockets.count(port) != 0;
}

// Searches by pointer, since the socket callbacks carry no port. It returns 0 when the socket has
// no entry, and callers then skip the sink. The socket itself is left for the caller to delete.
uint16_t CHttpServerListen::Forget(CVZITCPListenSocket* socket) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_mapSockets.begin(); it != m_mapSockets.end(); ++it) {
        if (it->second == socket) {
            const uint16_t port = it->first;
            m_mapSockets.erase(it);
            return port;
        }
    }
    return 0;
}

void CHttpServerListen::OnBind(uint32_t ip, uint16_t port, CVZITCPListenSocket* socket) {
    (void)ip;
    (void)port;
    (void)socket;
}

void CHttpServerListen::OnAccept(CVZITCPListenSocket* socket) {
    uint16_t port = 0;
    {
        // The port is looked up once per event, and the lock is released before the sink runs. The
        // mutex is not recursive, so a sink calling IsListening under it would deadlock.
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& entry : m_mapSockets)
            if (entry.second == socket) port = entry.first;
    }
    // Failed attempts count as well, so an error that keeps repeating ends after 64 rounds. With
    // 100 connections waiting, this call takes 64 and leaves 36 queued.
    for (int i = 0; i < kAcceptBatch; ++i) {
        // Clears any value left by an earlier call, so that a failure which sets no errno ends in
        // the default case.
        errno = 0;
        vzsocket_t s = socket->Accept();
        if (vzsocket_isvalid(s)) {
            if (m_pSink && port != 0)
                m_pSink->OnAccept(s, port);
            else
                vzsocket_close(s);
            continue;
        }
        const int err = errno;
        switch (err) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return;  // nothing more waiting
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: {
                // Out of descriptors or memory: keep the port, give the system a moment.
                const uint64_t now = vz_gettickcount();
                // At one 50 ms pause per failure, up to 20 lines a second could appear; this
                // limits them to one a second.
                if (now - m_nLastBackoffLog >= 1000) {
                    m_nLastBackoffLog = now;
                    HTTP_LOG(ERROR, kTag, "accept on port [%d] fail [%d], backing off %ums",
                             static_cast<int>(port), err, kBackoffMs);
                }
                vz_msleep(kBackoffMs);
                return;
            }
            case EBADF:
            case EINVAL:
            case ENOTSOCK: {
                HTTP_LOG(ERROR, kTag,
                         "CHttpServerListen accpet,but s is -1,close server socket !!!!!!!!!!");
                // The port has to be fetched before the socket is deleted, because the sink is
                // told about it afterwards.
                const uint16_t gone = Forget(socket);
                socket->Close();
                delete socket;  // allowed inside its own callback; nothing touches it after
                if (m_pSink && gone != 0) m_pSink->OnClose(gone);
                return;
            }
            default:
                // ECONNABORTED, EINTR, EPROTO, ENETDOWN, EPERM and the like: that one
                // connection is lost, the port is fine.
                continue;
        }
    }
}

// If the socket has already left the map, the port is 0: the socket is still deleted, but the sink
// hears nothing.
void CHttpServerListen::OnClose(CVZITCPListenSocket* socket) {
    const uint16_t port = Forget(socket);
    HTTP_LOG(ERROR, kTag, "Listen socket of port [%d] failed, closed", static_cast<int>(port));
    delete socket;
    if (m_pSink && port != 0) m_pSink->OnClose(port);
}
