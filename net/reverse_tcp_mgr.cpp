// The reverse TCP manager: the keep-alive channel, requests and their time-outs, the check of
// connections back (asking side), and the connect-back relays (answering side).
//
// Sink reports of the manager and results for creators are always queued as fresh task calls,
// never made from inside a socket callback: a sink may then stop or destroy the manager (or a
// creator) without pulling a socket out from under its own callback. Parts that finish inside
// their own callbacks are parked and deleted by the next timer pass.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/syslog.h"
#include "base/vztime.h"
#include "net/listensocket.h"
#include "net/packet_tcp.h"
#include "net/reverse_tcp.h"
#include "net/tcpsocket.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

#define REV_LOG(level, ...) vzsyslog(level, "ReverseTCP", __LINE__, __VA_ARGS__)

using vz::detail::ReverseMessage;
using vz::detail::ReverseToken;

namespace {

constexpr unsigned kTimerKeepAlive = 1;
constexpr unsigned kTimerSweep = 2;
constexpr unsigned kSweepIntervalMs = 50;
constexpr unsigned kMinIntervalMs = 20;
constexpr unsigned kMaxTimeoutMs = 600000;
constexpr size_t kMaxChannelQueue = 256;
constexpr unsigned kRelayConnectTimeoutMs = 5000;
// Bytes a relay holds for one direction before it stops reading the other side.
constexpr size_t kRelayWindow = 65536;

// A socket that is closed unless someone takes it: results travel through queued calls that
// may be dropped.
struct OwnedSocket {
    explicit OwnedSocket(vzsocket_t s) : sock(s) {}
    ~OwnedSocket() {
        if (vzsocket_isvalid(sock)) vzsocket_close(sock);
    }
    vzsocket_t Take() {
        vzsocket_t s = sock;
        sock = vzsocket_makeinvalid();
        return s;
    }
    vzsocket_t sock;
};

// A counted reference held by a queued lambda.
template <class T>
struct Ref {
    explicit Ref(T* p) : ptr(p) {
        if (ptr) ptr->AddRef();
    }
    Ref(const Ref& o) : ptr(o.ptr) {
        if (ptr) ptr->AddRef();
    }
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (ptr) ptr->Release();
    }
    T* ptr;
};

bool IsAnyAddress(const vz::strutf8& ip) {
    std::string s = ip.c_str();
    return s.empty() || s == "0.0.0.0" || s == "::" || s == "[::]";
}

unsigned ClampTimeout(unsigned ms, unsigned dflt) {
    if (ms == 0) ms = dflt;
    return std::min(ms, kMaxTimeoutMs);
}

}  // namespace

// =================================================================================================
// Creator registry and creator handles
// =================================================================================================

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
        REV_LOG(1, "RequestSocket: bad target [%s:%u]", host ? host : "(null)", port);
        return false;
    }
    m_pRegistry->m_lock.Lock();
    CVZReverseTcpMgr* mgr = m_pRegistry->m_pMgr;
    CVZTaskBase* task = m_pRegistry->m_pTask;
    CRefCount* guard = m_pRegistry->m_pGuard;
    bool ready = mgr && mgr->IsReady();
    m_pRegistry->m_lock.Unlock();
    if (!mgr) {
        REV_LOG(1, "RequestSocket: the manager of channel [%u] is gone", m_nChannelId);
        return false;
    }
    if (!ready) {
        REV_LOG(2, "RequestSocket: channel [%u] is not ready", m_nChannelId);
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

// =================================================================================================
// Parts: a connection back waiting for its hello, and a connect-back relay
// =================================================================================================

// Asking side: an accepted connection that must identify itself with a hello.
class CVZReverseTcpMgr::HelloConn : public CVZITCPSocketSink {
  public:
    HelloConn(CVZReverseTcpMgr* mgr, vzsocket_t s, uint64_t deadline)
        : m_pMgr(mgr), m_nDeadline(deadline) {
        m_sock.SetSink(this);
        m_sock.Attach(s);
        vzsocket_getpeername6(s, m_strIP, &m_wPort);
    }
    ~HelloConn() override { m_sock.SetSink(nullptr); }

    void OnRecv(CVZITCPSocket*) override {
        if (m_bDone) return;
        int n = m_sock.Recv(m_buf + m_nGot, vz::detail::kReverseHelloLen - m_nGot);
        if (n <= 0) return;  // nothing yet; a close arrives as OnClose
        m_nGot += static_cast<unsigned>(n);
        if (m_nGot < vz::detail::kReverseHelloLen) return;
        m_bDone = true;
        ReverseMessage m;
        bool ok =
            vz::detail::ParseReverseMessage(m_buf, m_nGot, m) && m.type == vz::detail::kRevHello;
        m_pMgr->OnHelloDone(this, ok, m);
    }
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket*) override {
        if (m_bDone) return;
        m_bDone = true;
        m_pMgr->OnHelloDone(this, false, ReverseMessage());
    }

    void Close() {
        m_bDone = true;
        m_sock.Close();
    }
    vzsocket_t Take() {
        m_bDone = true;
        m_sock.SetSink(nullptr);
        return m_sock.Detach();
    }

    CVZReverseTcpMgr* m_pMgr;
    uint64_t m_nDeadline;
    vz::strutf8 m_strIP;
    uint16_t m_wPort = 0;
    bool m_bDone = false;

  private:
    CVZTCPSocket m_sock;
    unsigned char m_buf[vz::detail::kReverseHelloLen] = {};
    unsigned m_nGot = 0;
};

// Answering side: connects to the request's target, then back to the asking side, sends the
// hello and copies bytes both ways until either side closes.
class CVZReverseTcpMgr::Relay : public CVZITCPCnnSocketSink, public CVZITCPSocketSink {
  public:
    Relay(CVZReverseTcpMgr* mgr, const ReverseMessage& req, const char* back_ip, uint16_t back_port,
          const char* bind_ip)
        : m_pMgr(mgr),
          m_req(req),
          m_strBackIP(back_ip),
          m_wBackPort(back_port),
          m_strBindIP(bind_ip ? bind_ip : "") {}
    ~Relay() override {
        if (m_pBack) m_pBack->SetSink(nullptr);
        if (m_pTarget) m_pTarget->SetSink(nullptr);
    }

    bool Start() {
        m_pTargetCnn.reset(VZCreateNoneProxyCnnTCPSocket());
        if (!m_pTargetCnn) return false;
        m_pTargetCnn->SetSink(this);
        return m_pTargetCnn->Connect(m_req.target_host.c_str(), m_req.target_port,
                                     kRelayConnectTimeoutMs);
    }

    const ReverseMessage& Request() const { return m_req; }

    // ---- connect results ----
    void OnConnected(bool success, CVZITCPCnnSocket* cnn, bool error) override {
        if (m_bEnded) return;
        if (cnn == m_pTargetCnn.get()) {
            if (!success) {
                REV_LOG(2, "Relay channel[%u]: target [%s:%u] %s", m_req.channel_id,
                        m_req.target_host.c_str(), m_req.target_port,
                        error ? "refused" : "timed out");
                End(false);
                return;
            }
            m_pTarget.reset(new CVZTCPSocket());
            m_pTarget->SetSink(this);
            if (!m_pTarget->Attach(cnn->Detach())) {
                End(false);
                return;
            }
            m_pBackCnn.reset(VZCreateNoneProxyCnnTCPSocket());
            if (!m_pBackCnn) {
                End(false);
                return;
            }
            m_pBackCnn->SetSink(this);
            if (!m_strBindIP.empty()) m_pBackCnn->SetIpAndPort2Bind(m_strBindIP.c_str(), 0);
            if (!m_pBackCnn->Connect(m_strBackIP.c_str(), m_wBackPort, kRelayConnectTimeoutMs))
                End(false);
            return;
        }
        if (cnn == m_pBackCnn.get()) {
            if (!success) {
                REV_LOG(2, "Relay channel[%u]: connect back to [%s:%u] %s", m_req.channel_id,
                        m_strBackIP.c_str(), m_wBackPort, error ? "refused" : "timed out");
                End(false);
                return;
            }
            m_pBack.reset(new CVZTCPSocket());
            m_pBack->SetSink(this);
            if (!m_pBack->Attach(cnn->Detach())) {
                End(false);
                return;
            }
            // The hello goes first, before anything the target may already have said.
            m_toBack.insert(0, vz::detail::BuildReverseHello(m_req.channel_id, m_req.token));
            m_bRelaying = true;
            REV_LOG(3, "Relay channel[%u]: [%s:%u] <-> [%s:%u]", m_req.channel_id,
                    m_strBackIP.c_str(), m_wBackPort, m_req.target_host.c_str(), m_req.target_port);
            m_pMgr->OnRelayResult(this, true);
            Flush(m_pBack.get());
        }
    }

    // ---- stream events ----
    void OnRecv(CVZITCPSocket* s) override {
        if (m_bEnded) return;
        std::string& out = (s == m_pBack.get()) ? m_toTarget : m_toBack;
        CVZITCPSocket* other = (s == m_pBack.get()) ? m_pTarget.get() : m_pBack.get();
        if (out.size() >= kRelayWindow) {
            s->Select(VZSOCK_EVENT_READ, true);  // resumed once the other side drained
            return;
        }
        // Read what is there, up to the window, then pass it on in one go.
        unsigned char buf[16384];
        bool got = false;
        while (out.size() < kRelayWindow) {
            size_t room = std::min(sizeof buf, kRelayWindow - out.size());
            int n = s->Recv(buf, static_cast<unsigned>(room));
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            got = true;
            if (static_cast<size_t>(n) < room) break;
        }
        if (got && other && m_bRelaying) Flush(other);
    }
    void OnSend(CVZITCPSocket* s) override {
        if (!m_bEnded) Flush(s);
    }
    void OnClose(CVZITCPSocket* s) override {
        if (m_bEnded) return;
        bool backClosed = (s == m_pBack.get());
        if (backClosed)
            m_bBackClosed = true;
        else
            m_bTargetClosed = true;
        if (!m_bRelaying) {
            // A target that spoke and closed before the connection back is up: what it said
            // is still delivered once that connection is there.
            if (!backClosed && !m_toBack.empty() && m_pBackCnn) return;
            End(false);
            return;
        }
        // What the closed side said still reaches the other side; then both are closed.
        CVZITCPSocket* other = backClosed ? m_pTarget.get() : m_pBack.get();
        const std::string& out = backClosed ? m_toTarget : m_toBack;
        if (out.empty() || !other)
            End(true);
        else
            Flush(other);
    }

    bool Ended() const { return m_bEnded; }

  private:
    void Flush(CVZITCPSocket* to) {
        std::string& out = (to == m_pBack.get()) ? m_toBack : m_toTarget;
        CVZITCPSocket* from = (to == m_pBack.get()) ? m_pTarget.get() : m_pBack.get();
        bool fromClosed = (to == m_pBack.get()) ? m_bTargetClosed : m_bBackClosed;
        while (!out.empty()) {
            int n = to->Send(out.data(), static_cast<unsigned>(out.size()));
            if (n <= 0) break;  // OnSend follows when the stream takes more
            out.erase(0, static_cast<size_t>(n));
        }
        if (out.empty() && fromClosed) {
            End(true);
            return;
        }
        if (from && !fromClosed && out.size() < kRelayWindow)
            from->Select(VZSOCK_EVENT_READ, false);
    }

    void End(bool relayed) {
        if (m_bEnded) return;
        m_bEnded = true;
        if (m_pBack) m_pBack->Close();
        if (m_pTarget) m_pTarget->Close();
        if (relayed)
            m_pMgr->OnRelayEnded(this);
        else
            m_pMgr->OnRelayResult(this, false);
    }

    CVZReverseTcpMgr* m_pMgr;
    ReverseMessage m_req;
    std::string m_strBackIP;
    uint16_t m_wBackPort;
    std::string m_strBindIP;
    std::unique_ptr<CVZITCPCnnSocket> m_pTargetCnn;
    std::unique_ptr<CVZITCPCnnSocket> m_pBackCnn;
    std::unique_ptr<CVZTCPSocket> m_pTarget;
    std::unique_ptr<CVZTCPSocket> m_pBack;
    std::string m_toBack, m_toTarget;
    bool m_bRelaying = false;
    bool m_bBackClosed = false;
    bool m_bTargetClosed = false;
    bool m_bEnded = false;
};

// =================================================================================================
// Manager
// =================================================================================================

CVZReverseTcpMgr::CVZReverseTcpMgr()
    : CVZTimer(0, CVZTaskBase::GetCurrentTask()),
      m_pHolder(new CScopeHolder<CVZReverseTcpMgr, 0, CRefCountSafe>(this)),
      m_pTask(CVZTaskBase::GetCurrentTask()),
      m_pRegistry(new vz::detail::ReverseCreatorRegistry()) {
    if (m_pTask) m_pTask->AddRef();
    m_pRegistry->m_pMgr = this;
    m_pRegistry->m_pTask = m_pTask;
    if (m_pTask) m_pTask->AddRef();
    m_pRegistry->m_pGuard = m_pHolder;
    m_pHolder->AddRef();
}

CVZReverseTcpMgr::~CVZReverseTcpMgr() {
    KillTimer(VZ_TIMER_ALL);
    m_pRegistry->m_lock.Lock();
    m_pRegistry->m_pMgr = nullptr;
    m_pRegistry->m_lock.Unlock();
    m_pSink = nullptr;
    m_pSink6 = nullptr;
    StopAll(false);
    m_oDeferred.ReleaseNow();
    m_pHolder->Invalidate();
    m_pHolder->Release();
    m_pRegistry->Release();
    if (m_pTask) m_pTask->Release();
}

bool CVZReverseTcpMgr::OnOwnerTask() const { return m_pTask && m_pTask->IsCurrent(); }

void CVZReverseTcpMgr::SetSink(CVZIReverseTcpMgrSink* sink) {
    m_pSink = sink;
    m_pSink6 = nullptr;
}

void CVZReverseTcpMgr::SetSink6(CVZIReverseTcpMgrSink6* sink) {
    m_pSink6 = sink;
    m_pSink = nullptr;
}

void CVZReverseTcpMgr::SetKeepAliveInterval(unsigned ms) {
    if (ms == 0) ms = kDefaultKeepAliveMs;
    m_uKeepAliveMs = std::max(ms, kMinIntervalMs);
}

void CVZReverseTcpMgr::SetRequestTimeout(unsigned ms) {
    m_uRequestTimeoutMs = ClampTimeout(ms, kDefaultRequestTimeoutMs);
}

bool CVZReverseTcpMgr::GetListenAddr6(vz::strutf8& ip, uint16_t* port) {
    m_lockAddr.Lock();
    bool ok = m_wBoundPort != 0;
    if (ok) {
        ip = m_strBoundIP;
        if (port) *port = m_wBoundPort;
    }
    m_lockAddr.Unlock();
    return ok;
}

bool CVZReverseTcpMgr::Start(const char* host, uint16_t port, const char* listen_ip,
                             uint16_t listen_port) {
    if (!OnOwnerTask() || !CVZTaskIO::GetFevent()) {
        REV_LOG(1, "Start: not on the manager's I/O task");
        return false;
    }
    if (m_eRole != kIdle) {
        REV_LOG(1, "Start: already started");
        return false;
    }
    m_oDeferred.ReleaseNow();
    bool asking = host && *host;
    if (asking && port == 0) {
        REV_LOG(1, "Start: peer [%s] without port", host);
        return false;
    }
    m_strListenIP = listen_ip ? listen_ip : "";
    m_pListen.reset(new CVZTCPListenSocket());
    m_pListen->SetSink6(this);
    if (!m_pListen->Listen(m_strListenIP, listen_port, VZ_LISTEN_NO_TIMEOUT, 16)) {
        REV_LOG(1, "Start: cannot listen on [%s:%u]", m_strListenIP.c_str(), listen_port);
        m_pListen.reset();
        return false;
    }
    if (!asking) {
        m_eRole = kAnswering;
        REV_LOG(3, "Start: waiting for a channel on [%s:%u]", m_strBoundIP.c_str(), m_wBoundPort);
        return true;
    }
    m_strPeerHost = host;
    m_wPeerPort = port;
    m_pChannelCnn.reset(VZCreateNoneProxyCnnTCPSocket());
    if (m_pChannelCnn) m_pChannelCnn->SetSink(this);
    if (!m_pChannelCnn || !m_pChannelCnn->Connect(host, port, kChannelConnectTimeoutMs)) {
        REV_LOG(1, "Start: cannot connect the channel to [%s:%u]", host, port);
        m_pChannelCnn.reset();
        m_pListen.reset();
        return false;
    }
    m_eRole = kAsking;
    REV_LOG(3, "Start: channel to [%s:%u], connections back to [%s:%u]", host, port,
            m_strBoundIP.c_str(), m_wBoundPort);
    return true;
}

bool CVZReverseTcpMgr::Stop() {
    if (!OnOwnerTask()) {
        REV_LOG(1, "Stop: not on the manager's task");
        return false;
    }
    bool was = m_eRole != kIdle;
    StopAll(false);
    m_oDeferred.ReleaseNow();
    return was;
}

void CVZReverseTcpMgr::StopAll(bool report) {
    bool wasReady = m_bReady.exchange(false);
    KillTimer(kTimerKeepAlive);
    KillTimer(kTimerSweep);
    m_bSweepArmed = false;
    if (m_pChannelCnn) m_oDeferred.Later(std::move(m_pChannelCnn));
    if (m_pChannel) {
        m_pChannel->SetSink(nullptr);
        m_pChannel->Close();
        m_oDeferred.Later(std::move(m_pChannel));
    }
    if (m_pListen) {
        m_pListen->SetSink6(nullptr);
        m_pListen->Close();
        // A listening socket has no callback in flight once closed: delete it now.
        m_pListen.reset();
    }
    m_lockAddr.Lock();
    m_strBoundIP = "";
    m_wBoundPort = 0;
    m_lockAddr.Unlock();
    m_outq.clear();
    FailAllRequests(VZREVERSE_FAILED);
    for (HelloConn* h : m_vecHello) {
        h->Close();
        m_oDeferred.Later(h);
    }
    m_vecHello.clear();
    m_dqIncoming.clear();
    for (Relay* r : m_vecRelays) m_oDeferred.Later(r);
    m_vecRelays.clear();
    m_eRole = kIdle;
    m_strPeerIP = "";
    if (report && wasReady) ReportClosed();
}

CVZIReverseTcpSocketCreater* CVZReverseTcpMgr::CreateSocketCreater(uint32_t channel_id) {
    return new CVZReverseTcpSocketCreater(m_pRegistry, channel_id);
}

// ---- reports (always queued, see the top of the file) ----

void CVZReverseTcpMgr::ReportReady(bool ok, const vz::strutf8& ip, uint16_t port) {
    vz::strutf8 addr = ip;
    vz::task_post_fn(m_pTask, m_pHolder, [this, ok, addr, port] {
        if (m_pSink6)
            m_pSink6->OnChannelReady(ok, addr, port, this);
        else if (m_pSink)
            m_pSink->OnChannelReady(ok, vz::detail::ipv4_value_of(addr), port, this);
    });
}

void CVZReverseTcpMgr::ReportClosed() {
    vz::task_post_fn(m_pTask, m_pHolder, [this] {
        if (m_pSink6)
            m_pSink6->OnChannelClosed(this);
        else if (m_pSink)
            m_pSink->OnChannelClosed(this);
    });
}

void CVZReverseTcpMgr::Deliver(uint32_t creator_id, VZReverseTcpResult result, vzsocket_t s,
                               const vz::strutf8& ip, uint16_t port) {
    auto owned = std::make_shared<OwnedSocket>(s);
    Ref<vz::detail::ReverseCreatorRegistry> reg(m_pRegistry);
    vz::strutf8 addr = ip;
    uint32_t id = vz::task_post_fn(m_pTask, nullptr, [reg, owned, creator_id, result, addr, port] {
        vz::detail::ReverseCreatorRegistry::Entry e;
        if (!reg.ptr->Get(creator_id, e) || (!e.safe && !e.sink && !e.sink6)) {
            if (result == VZREVERSE_OK)
                REV_LOG(2, "a connection back for a creator without sink is closed");
            if (e.safe) e.safe->Release();
            return;  // owned closes the socket
        }
        vzsocket_t sock = owned->Take();
        if (e.safe) {
            e.safe->OnReverseSocket(result, sock, addr, port);
            e.safe->Release();
        } else if (e.sink6) {
            e.sink6->OnReverseSocket(result, sock, addr, port);
        } else {
            e.sink->OnReverseSocket(result, sock, vz::detail::ipv4_value_of(addr), port);
        }
    });
    if (id == 0) REV_LOG(1, "Deliver: the result for creator [%u] could not be queued", creator_id);
}

void CVZReverseTcpMgr::FailAllRequests(VZReverseTcpResult result) {
    std::vector<PendingRequest> pending;
    pending.swap(m_vecPending);
    for (const PendingRequest& p : pending)
        Deliver(p.creator_id, result, vzsocket_makeinvalid(), vz::strutf8(""), 0);
}

// ---- the channel ----

void CVZReverseTcpMgr::OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) {
    if (socket != m_pChannelCnn.get()) return;
    std::unique_ptr<CVZITCPCnnSocket> cnn = std::move(m_pChannelCnn);
    vzsocket_t s = success ? cnn->Detach() : vzsocket_makeinvalid();
    m_oDeferred.Later(std::move(cnn));  // inside its own callback: deleted later
    ArmSweep();
    if (!success || !AttachChannel(s)) {
        REV_LOG(1, "channel to [%s:%u] %s", m_strPeerHost.c_str(), m_wPeerPort,
                success ? "could not be attached" : (error ? "refused" : "timed out"));
        vz::strutf8 host = m_strPeerHost;
        uint16_t port = m_wPeerPort;
        StopAll(false);
        ReportReady(false, host, port);
        return;
    }
    ChannelUp();
}

bool CVZReverseTcpMgr::AttachChannel(vzsocket_t s) {
    m_pChannel.reset(new CVZCombineTCPSocket(false));
    m_pChannel->SetSink(this);
    if (!m_pChannel->SetPacketInfo(vz::detail::kReverseHeadLen, &vz::detail::ReversePacketLen,
                                   vz::detail::kReverseMaxPacket) ||
        !m_pChannel->Attach(s)) {
        m_pChannel->SetSink(nullptr);
        m_pChannel.reset();
        vzsocket_close(s);
        return false;
    }
    m_pChannel->SetNoDelay(true);
    uint16_t port = 0;
    m_strPeerIP = "";
    m_pChannel->GetPeerAddr6(m_strPeerIP, &port);
    m_wPeerPort = port;
    return true;
}

void CVZReverseTcpMgr::ChannelUp() {
    m_outq.clear();
    m_nLastRecv = vz_gettickcount();
    m_uPeerKeepAliveMs = 0;
    m_bReady = true;
    unsigned iv = m_uKeepAliveMs.load();
    SetTimer(kTimerKeepAlive, iv);
    REV_LOG(3, "channel up with [%s:%u] (%s side)", m_strPeerIP.c_str(), m_wPeerPort,
            m_eRole == kAsking ? "asking" : "answering");
    // The first ping tells the answering side the interval to expect.
    if (m_eRole == kAsking) SendOnChannel(vz::detail::BuildReversePing(iv, ++m_nPingSeq));
    ReportReady(true, m_strPeerIP, m_wPeerPort);
}

void CVZReverseTcpMgr::ChannelLost(const char* why, bool report) {
    REV_LOG(2, "channel with [%s:%u] lost: %s", m_strPeerIP.c_str(), m_wPeerPort, why);
    if (m_eRole == kAsking) {
        StopAll(report);
        return;
    }
    // Answering side: keep listening for a new channel; running relays go on.
    bool wasReady = m_bReady.exchange(false);
    KillTimer(kTimerKeepAlive);
    if (m_pChannel) {
        m_pChannel->SetSink(nullptr);
        m_pChannel->Close();
        m_oDeferred.Later(std::move(m_pChannel));
        ArmSweep();
    }
    m_outq.clear();
    m_dqIncoming.clear();
    m_strPeerIP = "";
    if (report && wasReady) ReportClosed();
}

void CVZReverseTcpMgr::SendOnChannel(const std::string& packet) {
    if (!m_pChannel || packet.empty()) return;
    if (m_outq.size() >= kMaxChannelQueue) {
        ChannelLost("the peer does not read the channel", true);
        return;
    }
    m_outq.push_back(packet);
    FlushChannel();
}

void CVZReverseTcpMgr::FlushChannel() {
    while (m_pChannel && !m_outq.empty()) {
        const std::string& p = m_outq.front();
        unsigned n = m_pChannel->Send(reinterpret_cast<const unsigned char*>(p.data()),
                                      static_cast<unsigned>(p.size()));
        if (n != p.size()) break;  // kept back until OnSend
        m_outq.pop_front();
    }
}

void CVZReverseTcpMgr::OnSend(CVZICombineTCPSocket*) { FlushChannel(); }

void CVZReverseTcpMgr::OnClose(CVZICombineTCPSocket*) { ChannelLost("closed by the peer", true); }

void CVZReverseTcpMgr::OnRecv(const unsigned char* packet, unsigned len, CVZICombineTCPSocket*) {
    m_nLastRecv = vz_gettickcount();
    ReverseMessage m;
    if (!vz::detail::ParseReverseMessage(packet, len, m)) {
        ChannelLost("malformed message", true);
        return;
    }
    HandleMessage(m);
}

void CVZReverseTcpMgr::HandleMessage(const ReverseMessage& m) {
    switch (m.type) {
        case vz::detail::kRevPing: {
            if (m_eRole != kAnswering) break;
            unsigned iv = std::max(m.interval_ms, kMinIntervalMs);
            iv = std::min(iv, kMaxTimeoutMs);
            if (iv != m_uPeerKeepAliveMs) {
                m_uPeerKeepAliveMs = iv;
                SetTimer(kTimerKeepAlive, iv);
            }
            SendOnChannel(vz::detail::BuildReversePong(m.seq));
            break;
        }
        case vz::detail::kRevPong:
            break;
        case vz::detail::kRevRequest: {
            if (m_eRole != kAnswering) {
                REV_LOG(2, "a request from the answering side is ignored");
                break;
            }
            uint64_t now = vz_gettickcount();
            while (!m_dqIncoming.empty() && m_dqIncoming.front().deadline <= now)
                m_dqIncoming.pop_front();
            if (m_dqIncoming.size() >= kMaxIncomingRequests) {
                REV_LOG(2, "request for channel [%u] refused: too many waiting", m.channel_id);
                SendOnChannel(vz::detail::BuildReverseRefused(m.channel_id, m.token));
                break;
            }
            IncomingRequest in;
            in.msg = m;
            in.deadline = now + ClampTimeout(m.timeout_ms, m_uRequestTimeoutMs.load());
            m_dqIncoming.push_back(in);
            ArmSweep();
            REV_LOG(4, "request for channel [%u]: back to [%s:%u], target [%s:%u]", m.channel_id,
                    m.back_ip.c_str(), m.back_port, m.target_host.c_str(), m.target_port);
            uint32_t channel = m.channel_id;
            vz::strutf8 ip(m.back_ip.c_str());
            uint16_t port = m.back_port;
            vz::task_post_fn(m_pTask, m_pHolder, [this, channel, ip, port] {
                if (m_pSink6)
                    m_pSink6->OnConnectRequest(channel, ip, port, this);
                else if (m_pSink)
                    m_pSink->OnConnectRequest(channel, vz::detail::ipv4_value_of(ip), port, this);
            });
            break;
        }
        case vz::detail::kRevRefused: {
            if (m_eRole == kAnswering) {
                // The asking side gave the request up (timed out): it can no longer be served.
                auto it = std::find_if(
                    m_dqIncoming.begin(), m_dqIncoming.end(), [&](const IncomingRequest& r) {
                        return r.msg.channel_id == m.channel_id && r.msg.token.Equals(m.token);
                    });
                if (it != m_dqIncoming.end()) m_dqIncoming.erase(it);
                break;
            }
            for (size_t i = 0; i < m_vecPending.size(); ++i) {
                const PendingRequest& p = m_vecPending[i];
                if (p.channel_id == m.channel_id && p.token.Equals(m.token)) {
                    uint32_t creator = p.creator_id;
                    m_vecPending.erase(m_vecPending.begin() + static_cast<long>(i));
                    REV_LOG(2, "request for channel [%u] refused by the peer", m.channel_id);
                    Deliver(creator, VZREVERSE_FAILED, vzsocket_makeinvalid(), m_strPeerIP, 0);
                    break;
                }
            }
            break;
        }
        default:
            REV_LOG(2, "message type [%u] is not expected on the channel", m.type);
            break;
    }
}

// ---- listening: a channel (answering side) or connections back (asking side) ----

void CVZReverseTcpMgr::OnBind(const vz::strutf8& ip, uint16_t port, CVZITCPListenSocket*) {
    m_lockAddr.Lock();
    m_strBoundIP = ip;
    m_wBoundPort = port;
    m_lockAddr.Unlock();
}

void CVZReverseTcpMgr::OnAccept(CVZITCPListenSocket* socket) {
    for (int i = 0; i < 16 && m_pListen && socket == m_pListen.get(); ++i) {
        vzsocket_t s = m_pListen->Accept();
        if (!vzsocket_isvalid(s)) break;
        if (m_eRole == kAsking)
            AcceptHello(s);
        else if (m_eRole == kAnswering)
            AcceptChannel(s);
        else
            vzsocket_close(s);
    }
}

void CVZReverseTcpMgr::OnClose(CVZITCPListenSocket*) {
    REV_LOG(1, "the listening socket failed");
    ChannelLost("listening socket failed", true);
    if (m_eRole == kAnswering) StopAll(false);
}

void CVZReverseTcpMgr::AcceptChannel(vzsocket_t s) {
    if (m_pChannel) {
        vz::strutf8 ip;
        uint16_t port = 0;
        vzsocket_getpeername6(s, ip, &port);
        REV_LOG(2, "second channel from [%s:%u] refused", ip.c_str(), port);
        vzsocket_close(s);
        return;
    }
    if (!AttachChannel(s)) return;
    ChannelUp();
}

void CVZReverseTcpMgr::AcceptHello(vzsocket_t s) {
    vz::strutf8 ip;
    uint16_t port = 0;
    vzsocket_getpeername6(s, ip, &port);
    // Nobody should connect while no request is outstanding.
    if (!m_bReady || m_vecPending.empty()) {
        REV_LOG(2, "connection from [%s:%u] closed: no request outstanding", ip.c_str(), port);
        vzsocket_close(s);
        return;
    }
    if (m_vecHello.size() >= kMaxUnidentified) {
        REV_LOG(2, "connection from [%s:%u] closed: too many without hello", ip.c_str(), port);
        vzsocket_close(s);
        return;
    }
    uint64_t deadline = vz_gettickcount() + m_uRequestTimeoutMs.load();
    m_vecHello.push_back(new HelloConn(this, s, deadline));
    ArmSweep();
}

void CVZReverseTcpMgr::OnHelloDone(HelloConn* conn, bool ok, const ReverseMessage& hello) {
    auto it = std::find(m_vecHello.begin(), m_vecHello.end(), conn);
    if (it == m_vecHello.end()) return;
    m_vecHello.erase(it);
    m_oDeferred.Later(conn);  // inside its own callback: deleted later
    ArmSweep();
    const char* why = nullptr;
    size_t match = m_vecPending.size();
    if (!ok) {
        why = "no valid hello";
    } else {
        for (size_t i = 0; i < m_vecPending.size(); ++i) {
            if (m_vecPending[i].channel_id == hello.channel_id &&
                m_vecPending[i].token.Equals(hello.token)) {
                match = i;
                break;
            }
        }
        if (match == m_vecPending.size())
            why = "no outstanding request matches the hello";
        else if (!SameAddress(conn->m_strIP, m_strPeerIP))
            why = "not from the channel's peer";
    }
    if (why) {
        REV_LOG(2, "connection from [%s:%u] closed: %s", conn->m_strIP.c_str(), conn->m_wPort, why);
        conn->Close();
        return;
    }
    PendingRequest p = m_vecPending[match];
    m_vecPending.erase(m_vecPending.begin() + static_cast<long>(match));
    REV_LOG(3, "connection back from [%s:%u] for channel [%u]", conn->m_strIP.c_str(),
            conn->m_wPort, p.channel_id);
    Deliver(p.creator_id, VZREVERSE_OK, conn->Take(), conn->m_strIP, conn->m_wPort);
}

bool CVZReverseTcpMgr::SameAddress(const vz::strutf8& a, const vz::strutf8& b) {
    // An IPv4 peer seen through a dual-stack socket appears as ::ffff:a.b.c.d.
    auto norm = [](const vz::strutf8& s) {
        std::string t = s.c_str();
        if (t.rfind("::ffff:", 0) == 0 && t.find('.') != std::string::npos) t = t.substr(7);
        return t;
    };
    std::string x = norm(a), y = norm(b);
    return !x.empty() && x == y;
}

// ---- requests (asking side) ----

void CVZReverseTcpMgr::RequestOnTask(uint32_t creator_id, uint32_t channel_id,
                                     const std::string& host, uint16_t port, unsigned timeout_ms) {
    if (m_eRole != kAsking || !m_bReady || !m_pChannel) {
        REV_LOG(2, "request for channel [%u]: the channel is not ready", channel_id);
        Deliver(creator_id, VZREVERSE_FAILED, vzsocket_makeinvalid(), vz::strutf8(""), 0);
        return;
    }
    PendingRequest p;
    p.creator_id = creator_id;
    p.channel_id = channel_id;
    if (!vz::detail::NewReverseToken(p.token)) {
        REV_LOG(1, "request for channel [%u]: no random token could be had", channel_id);
        Deliver(creator_id, VZREVERSE_FAILED, vzsocket_makeinvalid(), vz::strutf8(""), 0);
        return;
    }
    unsigned timeout = ClampTimeout(timeout_ms, m_uRequestTimeoutMs.load());
    // Where the peer connects back: the listening address when it is a specific one, else
    // this host's address as the peer sees it on the channel.
    vz::strutf8 backIP;
    uint16_t backPort = 0;
    GetListenAddr6(backIP, &backPort);
    if (IsAnyAddress(vz::strutf8(m_strListenIP.c_str()))) {
        uint16_t lp = 0;
        if (!m_pChannel->GetLocalAddr6(backIP, &lp)) backIP = "";
    } else {
        backIP = m_strListenIP;
    }
    std::string packet = vz::detail::BuildReverseRequest(channel_id, p.token, timeout,
                                                         backIP.c_str(), backPort, host, port);
    if (packet.empty() || backPort == 0) {
        REV_LOG(1, "request for channel [%u]: cannot be encoded", channel_id);
        Deliver(creator_id, VZREVERSE_FAILED, vzsocket_makeinvalid(), vz::strutf8(""), 0);
        return;
    }
    p.deadline = vz_gettickcount() + timeout;
    m_vecPending.push_back(p);
    ArmSweep();
    REV_LOG(4, "request for channel [%u] to [%s:%u], back to [%s:%u]", channel_id, host.c_str(),
            port, backIP.c_str(), backPort);
    SendOnChannel(packet);
}

// ---- connect back (answering side) ----

bool CVZReverseTcpMgr::ConnectBack(uint32_t channel_id, const char* ip, uint16_t port) {
    return ConnectBackFrom(channel_id, ip, port, nullptr);
}

bool CVZReverseTcpMgr::ConnectBackFrom(uint32_t channel_id, const char* ip, uint16_t port,
                                       const char* bind_ip) {
    if (!OnOwnerTask()) {
        REV_LOG(1, "ConnectBack: not on the manager's task");
        return false;
    }
    if (m_eRole != kAnswering || !ip || !*ip || port == 0) {
        REV_LOG(1, "ConnectBack: channel [%u] to [%s:%u] not possible here", channel_id,
                ip ? ip : "(null)", port);
        return false;
    }
    uint64_t now = vz_gettickcount();
    auto it = std::find_if(m_dqIncoming.begin(), m_dqIncoming.end(), [&](const IncomingRequest& r) {
        return r.msg.channel_id == channel_id && r.deadline > now;
    });
    if (it == m_dqIncoming.end()) {
        REV_LOG(2, "ConnectBack: no request waits for channel [%u]", channel_id);
        return false;
    }
    ReverseMessage req = it->msg;
    m_dqIncoming.erase(it);
    Relay* r = new Relay(this, req, ip, port, bind_ip);
    if (!r->Start()) {
        REV_LOG(2, "ConnectBack: target [%s:%u] cannot be reached", req.target_host.c_str(),
                req.target_port);
        delete r;
        SendOnChannel(vz::detail::BuildReverseRefused(req.channel_id, req.token));
        return false;
    }
    m_vecRelays.push_back(r);
    return true;
}

void CVZReverseTcpMgr::OnRelayResult(Relay* relay, bool ok) {
    if (ok) return;
    // The relay failed before it was established: the asking side hears it at once.
    const ReverseMessage& req = relay->Request();
    SendOnChannel(vz::detail::BuildReverseRefused(req.channel_id, req.token));
    OnRelayEnded(relay);
}

void CVZReverseTcpMgr::OnRelayEnded(Relay* relay) {
    auto it = std::find(m_vecRelays.begin(), m_vecRelays.end(), relay);
    if (it == m_vecRelays.end()) return;
    m_vecRelays.erase(it);
    m_oDeferred.Later(relay);
    ArmSweep();
}

// ---- timers ----

void CVZReverseTcpMgr::ArmSweep() {
    if (m_bSweepArmed) return;
    m_bSweepArmed = true;
    SetTimer(kTimerSweep, kSweepIntervalMs);
}

void CVZReverseTcpMgr::Sweep() {
    uint64_t now = vz_gettickcount();
    std::vector<PendingRequest> expired;
    for (size_t i = 0; i < m_vecPending.size();) {
        if (m_vecPending[i].deadline <= now) {
            expired.push_back(m_vecPending[i]);
            m_vecPending.erase(m_vecPending.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    for (const PendingRequest& p : expired) {
        REV_LOG(2, "request for channel [%u] timed out", p.channel_id);
        SendOnChannel(vz::detail::BuildReverseRefused(p.channel_id, p.token));
        Deliver(p.creator_id, VZREVERSE_TIMEOUT, vzsocket_makeinvalid(), vz::strutf8(""), 0);
    }
    for (size_t i = 0; i < m_vecHello.size();) {
        HelloConn* h = m_vecHello[i];
        if (h->m_nDeadline <= now) {
            REV_LOG(2, "connection from [%s:%u] closed: no hello in time", h->m_strIP.c_str(),
                    h->m_wPort);
            h->Close();
            m_oDeferred.Later(h);
            m_vecHello.erase(m_vecHello.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    while (!m_dqIncoming.empty() && m_dqIncoming.front().deadline <= now) m_dqIncoming.pop_front();
    m_oDeferred.ReleaseNow();
    if (m_vecPending.empty() && m_vecHello.empty() && m_dqIncoming.empty()) {
        KillTimer(kTimerSweep);
        m_bSweepArmed = false;
    }
}

void CVZReverseTcpMgr::OnTimer(unsigned int id) {
    if (id == kTimerSweep) {
        Sweep();
        return;
    }
    if (id != kTimerKeepAlive || !m_bReady) return;
    m_oDeferred.ReleaseNow();
    unsigned iv = m_uKeepAliveMs.load();
    if (m_eRole == kAnswering && m_uPeerKeepAliveMs) iv = m_uPeerKeepAliveMs;
    uint64_t now = vz_gettickcount();
    if (now - m_nLastRecv > static_cast<uint64_t>(iv) * kKeepAliveMisses) {
        ChannelLost("keep-alive lost", true);
        return;
    }
    if (m_eRole == kAsking) {
        SendOnChannel(vz::detail::BuildReversePing(iv, ++m_nPingSeq));
        if (m_bReady) SetTimer(kTimerKeepAlive, iv);  // picks up a changed interval
    }
}

// =================================================================================================
// Factory
// =================================================================================================

CVZIReverseTcpMgr* vz::detail::NewReverseTcpMgr() {
    if (!CVZTaskIO::GetFevent()) {
        REV_LOG(1, "VZCreateReverseTCPMgr: the calling thread runs no I/O task");
        return nullptr;
    }
    return new CVZReverseTcpMgr();
}
