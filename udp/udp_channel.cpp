// UDP channel: construction, Create/Close with the socket hand-over to the task, addresses and
// the sink maps.
#include <cerrno>
#include <thread>
#include <vector>

#include "net/vznet.h"
#include "runtime/task_call.h"
#include "udp/detail/udp_seq.h"
#include "udp/udp_channel_impl.h"
#include "udp/udp_log_impl.h"

namespace {

// Buffer sizes tried, largest first, when a socket is opened.
const int kBufferLadder[] = {204800, 153600, 102400, 81920, 71680, 61440,
                             51200,  40960,  30720,  20480, 10240, 8192};

// Sets the first candidate above current that the system accepts.
void ClimbBufferLadder(vzsocket_t s, bool send, int current) {
    for (int size : kBufferLadder) {
        if (size <= current) continue;
        const bool ok = send ? vzsocket_setsendbufsize(s, size) : vzsocket_setrecvbufsize(s, size);
        if (ok) return;
    }
}

void EnlargeBuffers(vzsocket_t s) {
    int oldSend = 0, oldRecv = 0, newSend = 0, newRecv = 0;
    vzsocket_getsendbufsize(s, &oldSend);
    vzsocket_getrecvbufsize(s, &oldRecv);
    ClimbBufferLadder(s, true, oldSend);
    ClimbBufferLadder(s, false, oldRecv);
    vzsocket_getsendbufsize(s, &newSend);
    vzsocket_getrecvbufsize(s, &newRecv);
    UDP_LOG(NOTICE, vz::logtag::udpchn,
            "^^^^^^^^ Udp SendBufSize[%d] RecvBufSize[%d] to SendBufSize[%d] RecvBufSize[%d] ",
            oldSend, oldRecv, newSend, newRecv);
}

// A bound UDP handle: IPv4 text binds an IPv4 socket; anything else (empty included) a
// dual-stack IPv6 socket, falling back to IPv4 for the any-address on hosts without IPv6.
// Coalesced receive: the system may join datagrams that arrive together (a segmented send
// above all) into one read, which makes the fixed socket buffer hold many more of them and
// saves system calls. Kept only where the system confirms it, since every read must then
// take a whole join. True when it is on.
bool TurnOnCoalescedReceive(vzsocket_t s) {
    if (!vzsocket_setudpgro(s, true)) return false;
    if (vzsocket_getudpgro(s)) return true;
    vzsocket_setudpgro(s, false);
    return false;
}

vzsocket_t OpenBound(const vz::strutf8& localIp, uint16_t port, bool* coalesced) {
    const bool v4Text = !localIp.empty() && vznet_isipv4(localIp.c_str());
    const int families[2] = {v4Text ? VZ_AF_INET : VZ_AF_INET6, VZ_AF_INET};
    const int attempts = (!v4Text && localIp.empty()) ? 2 : 1;
    for (int i = 0; i < attempts; ++i) {
        vzsocket_t s = vzsocket_create6(false, 0, families[i]);
        if (!vzsocket_isvalid(s)) continue;
        EnlargeBuffers(s);
        if (vzsocket_bind6(s, localIp.c_str(), port)) {
            *coalesced = TurnOnCoalescedReceive(s);
            return s;
        }
        const int err = errno;
        vzsocket_close(s);
        UDP_LOG(ERROR, vz::logtag::udpchn, "Create bind [%s:%d] fail family[%d] errno[%d]",
                localIp.c_str(), port, families[i], err);
        // A taken port is taken for both families.
        if (err == EADDRINUSE) break;
    }
    return vzsocket_makeinvalid();
}

}  // namespace

IVZUdpChannel* CreateNewUdpChannel() { return new CVZUdpChannel(); }

CVZUdpChannel::PendingRecord::~PendingRecord() {
    if (pk) pk->Release();
}

CVZUdpChannel::CVZUdpChannel()
    : m_pHolder(new CScopeHolder<CVZUdpChannel, 0, CRefCountSafe>(this)),
      m_hSock(vzsocket_makeinvalid()),
      m_hSockOnTask(vzsocket_makeinvalid()),
      m_seqCounter(vz::detail::udp_seq_initial_counter()) {}

CVZUdpChannel::~CVZUdpChannel() {
    // The timer first: once the derived part is gone no tick may reach it.
    KillTimer(VZ_TIMER_ALL);
    CVZUdpChannel::Close();  // this class's own: the derived part is gone
    m_pHolder->Invalidate();
    m_pHolder->Release();
    DropAllPending();
}

bool CVZUdpChannel::IsOnTask() const {
    CVZTaskIO* task = m_pTask.load();
    return task && task->IsCurrent();
}

uint32_t CVZUdpChannel::NextSeq() { return vz::detail::udp_seq_next(m_seqCounter); }

bool CVZUdpChannel::Create(uint16_t port, const vz::strutf8& localIp) {
    std::lock_guard<std::mutex> guard(m_createMutex);
    bool coalesced = false;
    vzsocket_t s = OpenBound(localIp, port, &coalesced);
    // Never cleared: a handle that may join datagrams is never read in small pieces.
    if (coalesced) m_bCoalescedRecv.store(true);
    if (!vzsocket_isvalid(s)) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "Create [%s:%d] fail", localIp.c_str(), port);
        return false;
    }
    // Keep the port actually bound, so that a rebind returns to the port peers know.
    uint16_t bound = port;
    vzsocket_getsockname(s, nullptr, &bound);
    m_strLocalIp = localIp;
    m_wPort = bound ? bound : port;

    CVZTaskIO* task = m_pTask.load();
    if (!task) {
        task = new CVZTaskIO("udpchn");
        if (!task->Start()) {
            UDP_LOG(ERROR, vz::logtag::udpchn, "Create start task fail");
            task->Release();
            vzsocket_close(s);
            return false;
        }
        m_pTask.store(task);
    }
    const int r = vz::task_call_wait<&CVZUdpChannel::InternalCreateOnTask>(task, this, s);
    if (r != 1) {
        // Dropped (9) or refused: the handle was not taken over.
        if (r == 9) vzsocket_close(s);
        UDP_LOG(ERROR, vz::logtag::udpchn, "InternalCreate fail [%d]", r);
        return false;
    }
    return true;
}

int CVZUdpChannel::InternalCreateOnTask(vzsocket_t s) {
    if (!m_pSocket) {
        m_pSocket = VZCreateNoneProxyUDPSocket();
        if (!m_pSocket) {
            vzsocket_close(s);
            return 0;
        }
        m_pSocket->SetSink6(this);
    }
    std::lock_guard<std::mutex> guard(m_sockLock);
    vzsocket_t old = m_pSocket->Detach();
    if (!m_pSocket->Attach(s)) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "InternalCreate Attach fail");
        m_pSocket->Detach();
        vzsocket_close(s);
        if (vzsocket_isvalid(old)) m_pSocket->Attach(old);
        return 0;
    }
    // Closed under the lock: no other thread sends to this descriptor number again.
    if (vzsocket_isvalid(old)) vzsocket_close(old);
    m_hSock = s;
    m_hSockOnTask = s;
    m_nSockGeneration.fetch_add(1);
    return 1;
}

void CVZUdpChannel::SyncHandleOnTask() {
    if (!m_pSocket) return;
    const vzsocket_t held = m_pSocket->GetSocket();
    if (held.fd == m_hSockOnTask.fd && held.family == m_hSockOnTask.family) return;
    std::lock_guard<std::mutex> guard(m_sockLock);
    m_hSockOnTask = held;
    if (held.fd != m_hSock.fd || held.family != m_hSock.family) {
        m_hSock = held;
        m_nSockGeneration.fetch_add(1);
    }
}

void CVZUdpChannel::BreakSendHandleForTest() {
    std::lock_guard<std::mutex> guard(m_sockLock);
    // A descriptor number far above any open one: every send fails with EBADF.
    m_hSock.fd = 0x3FFFFFFF;
}

void CVZUdpChannel::InternalCloseOnTask() {
    KillTimer(kRetryTimerId);
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_bTimerOn = false;
    }
    std::lock_guard<std::mutex> guard(m_sockLock);
    delete m_pSocket;  // unregisters and closes the handle
    m_pSocket = nullptr;
    m_hSock = vzsocket_makeinvalid();
    m_hSockOnTask = m_hSock;
    m_nSockGeneration.fetch_add(1);
}

void CVZUdpChannel::Close() {
    std::lock_guard<std::mutex> guard(m_createMutex);
    CVZTaskIO* task = m_pTask.load();
    if (task) {
        vz::task_call_wait<&CVZUdpChannel::InternalCloseOnTask>(task, this);
        m_pTask.store(nullptr);
        task->Stop();
        task->Release();
    }
    DropAllPending();
    // The task has ended (or this is its last pass): the duplicate lists are free to touch.
    m_dupFilter.Clear();
    ClearSinkMaps();
}

void CVZUdpChannel::DropAllPending() {
    std::map<PendingKey, PendingRecord*> dropped;
    std::vector<PendingRecord*> expiring;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        dropped.swap(m_pending);
        expiring.swap(m_expiring);
    }
    for (auto& item : dropped) delete item.second;
    for (PendingRecord* rec : expiring) delete rec;
}

bool CVZUdpChannel::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    uint32_t bound = 0;
    uint16_t boundPort = 0;
    {
        std::lock_guard<std::mutex> guard(m_sockLock);
        if (!vzsocket_isvalid(m_hSock) || !vzsocket_getsockname(m_hSock, &bound, &boundPort))
            return false;
    }
    if (ip) *ip = vznet_getlocalip(false);
    if (port) *port = boundPort;
    return true;
}

bool CVZUdpChannel::GetLocalAddr6(vz::strutf8& ip, uint16_t* port) {
    std::lock_guard<std::mutex> guard(m_sockLock);
    return vzsocket_isvalid(m_hSock) && vzsocket_getsockname6(m_hSock, ip, port);
}

size_t CVZUdpChannel::PendingCountForTest() {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return m_pending.size();
}

// ---- sink maps ------------------------------------------------------------------------------

bool CVZUdpChannel::AddRecvSink(IVZUdpChnRecvSink* sink, uint32_t cmd, uint32_t subCmd,
                                uint64_t sessionId) {
    if (!sink || cmd == VZUDP_INVALID_CMD) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "AddRecvSink Param Error sink[%p] cmd[%u]",
                static_cast<void*>(sink), cmd);
        return false;
    }
    const bool anySub = subCmd == VZUDP_ANY_SUBCMD;
    const bool anySession = sessionId == VZUDP_ANY_SESSION;
    std::lock_guard<std::mutex> guard(m_sinkLock);
    if (anySub && anySession)
        m_sinksByCmd[cmd] = sink;
    else if (anySession)
        m_sinksByCmdSub[{cmd, subCmd}] = sink;
    else if (anySub)
        m_sinksByCmdSession[cmd][sessionId] = sink;
    else
        m_sinksByCmdSubSession[{cmd, subCmd}][sessionId] = sink;
    return true;
}

namespace {
template <class Map>
void EraseSink(Map& map, IVZUdpChnRecvSink* sink) {
    for (auto it = map.begin(); it != map.end();) {
        if (it->second == sink)
            it = map.erase(it);
        else
            ++it;
    }
}
template <class Map>
void EraseNestedSink(Map& map, IVZUdpChnRecvSink* sink) {
    for (auto it = map.begin(); it != map.end();) {
        EraseSink(it->second, sink);
        if (it->second.empty())
            it = map.erase(it);
        else
            ++it;
    }
}
}  // namespace

void CVZUdpChannel::RemoveRecvSink(IVZUdpChnRecvSink* sink) {
    if (!sink) return;
    std::unique_lock<std::mutex> lock(m_sinkLock);
    EraseSink(m_sinksByCmd, sink);
    EraseSink(m_sinksByCmdSub, sink);
    EraseNestedSink(m_sinksByCmdSession, sink);
    EraseNestedSink(m_sinksByCmdSubSession, sink);
    WaitRecvSinkIdle(lock, sink);
}

void CVZUdpChannel::ClearSinkMaps() {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sinksByCmd.clear();
    m_sinksByCmdSub.clear();
    m_sinksByCmdSession.clear();
    m_sinksByCmdSubSession.clear();
}

void CVZUdpChannel::WaitRecvSinkIdle(std::unique_lock<std::mutex>& lock, IVZUdpChnRecvSink* sink) {
    const std::thread::id self = std::this_thread::get_id();
    m_sinkIdle.wait(lock, [&] { return m_pCallingRecvSink != sink || m_callingThread == self; });
}

void CVZUdpChannel::WaitResponseSinkIdle(std::unique_lock<std::mutex>& lock,
                                         IVZUdpChnResponseSink* sink) {
    const std::thread::id self = std::this_thread::get_id();
    m_sinkIdle.wait(lock,
                    [&] { return m_pCallingResponseSink != sink || m_callingThread == self; });
}

void CVZUdpChannel::BeginCallLocked(IVZUdpChnRecvSink* recv, IVZUdpChnResponseSink* response) {
    m_pCallingRecvSink = recv;
    m_pCallingResponseSink = response;
    m_callingThread = std::this_thread::get_id();
}

void CVZUdpChannel::EndCall() {
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        m_pCallingRecvSink = nullptr;
        m_pCallingResponseSink = nullptr;
        m_callingThread = std::thread::id();
    }
    m_sinkIdle.notify_all();
}
