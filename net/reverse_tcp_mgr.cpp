// The reverse TCP manager: the keep-alive channel, requests and their time-outs, the check of
// connections back (asking side), and the connect-back relays it runs (answering side). The
// relay itself is in reverse_tcp_relay.cpp, the creator registry in reverse_tcp_registry.cpp.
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
#include "net/detail/listensocket.h"
#include "net/detail/packet_tcp.h"
#include "net/detail/reverse_tcp.h"
#include "net/detail/tcpsocket.h"
#include "net/net_log_impl.h"
#include "net/reverse_tcp_relay_impl.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

using vz::detail::ReverseMessage;

namespace {

constexpr unsigned kTimerKeepAlive = 1;
constexpr unsigned kTimerSweep = 2;
constexpr unsigned kSweepIntervalMs = 50;
constexpr unsigned kMinIntervalMs = 20;
constexpr unsigned kMaxTimeoutMs = 600000;
constexpr size_t kMaxChannelQueue = 256;

// A socket that is closed unless someone takes it: results travel through queued calls that
// may be dropped.
struct OwnedSocket {
    explicit OwnedSocket(vzsocket_t s) : sock(s) {}
    ~OwnedSocket() {
        if (vzsocket_isvalid(sock)) vzsocket_close(sock);
    }
    // Hands the socket to the caller, who must close it from then on. The member becomes invalid,
    // so the destructor leaves the socket alone and a second Take yields an invalid one.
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
    // Each copy of a lambda takes a reference of its own, so the target lives until the last copy
    // is gone. Assignment is deleted below, which leaves construction and destruction as the only
    // places where the count changes.
    Ref(const Ref& o) : ptr(o.ptr) {
        if (ptr) ptr->AddRef();
    }
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (ptr) ptr->Release();
    }
    T* ptr;
};

// True for an address that names no particular interface and so cannot be given to a peer as a
// place to connect to; an empty string counts as one too.
bool IsAnyAddress(const vz::strutf8& ip) {
    std::string s = ip.c_str();
    return s.empty() || s == "0.0.0.0" || s == "::" || s == "[::]";
}

// Zero means "use the default", and the cap applies to the default as well. With a default of
// 5000, 0 gives 5000, 200 stays 200 and 900000 becomes 600000.
unsigned ClampTimeout(unsigned ms, unsigned dflt) {
    if (ms == 0) ms = dflt;
    return std::min(ms, kMaxTimeoutMs);
}

}  // namespace

// =================================================================================================
// A connection back waiting for its hello
// =================================================================================================

// Asking side: an accepted connection that must identify itself with a hello.
class CVZReverseTcpMgr::HelloConn : public CVZITCPSocketSink {
public:
    HelloConn(CVZReverseTcpMgr* mgr, vzsocket_t s, uint64_t deadline)
        : m_pMgr(mgr), m_nDeadline(deadline) {
        // The sink is set before the socket is attached, so that no event is raised while nobody
        // listens for it.
        m_sock.SetSink(this);
        m_sock.Attach(s);
        vzsocket_getpeername6(s, m_strIP, &m_wPort);
    }
    ~HelloConn() override { m_sock.SetSink(nullptr); }

    // Collects the fixed-length hello, which may arrive in several pieces, and reports it to the
    // manager exactly once.
    void OnRecv(CVZITCPSocket*) override {
        if (m_bDone) return;
        // Asks for no more than the hello still lacks. The relay sends the target's bytes right
        // behind the hello; those must stay unread in the socket for whoever takes it over.
        int n = m_sock.Recv(m_buf + m_nGot, vz::detail::kReverseHelloLen - m_nGot);
        if (n <= 0) return;  // nothing yet; a close arrives as OnClose
        m_nGot += static_cast<unsigned>(n);
        if (m_nGot < vz::detail::kReverseHelloLen) return;
        // Set before the manager is told, so that events raised while it closes or takes the
        // socket are ignored.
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
    // Releases the raw socket for delivery to a creator. The object itself stays behind without a
    // socket, because it is usually still inside its own OnRecv, and is deleted later from the
    // parked list.
    vzsocket_t Take() {
        m_bDone = true;
        m_sock.SetSink(nullptr);
        return m_sock.Detach();
    }

    CVZReverseTcpMgr* m_pMgr;
    // Tick count by which the hello must be complete; Sweep compares it with the clock.
    uint64_t m_nDeadline;
    vz::strutf8 m_strIP;
    uint16_t m_wPort = 0;
    // True once a result was reported or the connection was closed or taken. Later events do
    // nothing.
    bool m_bDone = false;

private:
    CVZTCPSocket m_sock;
    unsigned char m_buf[vz::detail::kReverseHelloLen] = {};
    unsigned m_nGot = 0;
};

// =================================================================================================
// Manager
// =================================================================================================

CVZReverseTcpMgr::CVZReverseTcpMgr()
    : CVZTimer(0, CVZTaskBase::GetCurrentTask()),
      m_pHolder(new CScopeHolder<CVZReverseTcpMgr, 0, CRefCountSafe>(this)),
      m_pTask(CVZTaskBase::GetCurrentTask()),
      m_pRegistry(new vz::detail::ReverseCreatorRegistry()) {
    // Two references to the task are taken, one for the manager and one for the registry, because
    // each releases its own and the registry can live longer. The same holds for the holder below.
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
    // Setting one kind of sink clears the other, so a report goes to one sink only. Reports look
    // the sink up when they run, so a change also affects those already queued.
    m_pSink = sink;
    m_pSink6 = nullptr;
}

void CVZReverseTcpMgr::SetSink6(CVZIReverseTcpMgrSink6* sink) {
    m_pSink6 = sink;
    m_pSink = nullptr;
}

void CVZReverseTcpMgr::SetKeepAliveInterval(unsigned ms) {
    // Zero selects the default, and 5 becomes 20. The keep-alive timer picks up a new value at its
    // next pass on the asking side.
    if (ms == 0) ms = kDefaultKeepAliveMs;
    m_uKeepAliveMs = std::max(ms, kMinIntervalMs);
}

void CVZReverseTcpMgr::SetRequestTimeout(unsigned ms) {
    m_uRequestTimeoutMs = ClampTimeout(ms, kDefaultRequestTimeoutMs);
}

bool CVZReverseTcpMgr::GetListenAddr6(vz::strutf8& ip, uint16_t* port) {
    // The address is written on the manager's task but may be read from elsewhere, hence the lock.
    // A port of 0 means that nothing is bound; ip and port are then left untouched.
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
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Start: not on the manager's I/O task");
        return false;
    }
    if (m_eRole != kIdle) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Start: already started");
        return false;
    }
    m_oDeferred.ReleaseNow();
    bool asking = host && *host;
    if (asking && port == 0) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Start: peer [%s] without port", host);
        return false;
    }
    m_strListenIP = listen_ip ? listen_ip : "";
    m_pListen.reset(new CVZTCPListenSocket());
    m_pListen->SetSink6(this);
    if (!m_pListen->Listen(m_strListenIP, listen_port, VZ_LISTEN_NO_TIMEOUT, 16)) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Start: cannot listen on [%s:%u]",
                m_strListenIP.c_str(), listen_port);
        m_pListen.reset();
        return false;
    }
    if (!asking) {
        m_eRole = kAnswering;
        NET_LOG(NOTICE, vz::logtag::reverse_tcp, "Start: waiting for a channel on [%s:%u]",
                m_strBoundIP.c_str(), m_wBoundPort);
        return true;
    }
    m_strPeerHost = host;
    m_wPeerPort = port;
    m_pChannelCnn.reset(VZCreateNoneProxyCnnTCPSocket());
    if (m_pChannelCnn) m_pChannelCnn->SetSink(this);
    if (!m_pChannelCnn || !m_pChannelCnn->Connect(host, port, kChannelConnectTimeoutMs)) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Start: cannot connect the channel to [%s:%u]",
                host, port);
        m_pChannelCnn.reset();
        m_pListen.reset();
        return false;
    }
    m_eRole = kAsking;
    NET_LOG(NOTICE, vz::logtag::reverse_tcp,
            "Start: channel to [%s:%u], connections back to [%s:%u]", host, port,
            m_strBoundIP.c_str(), m_wBoundPort);
    return true;
}

bool CVZReverseTcpMgr::Stop() {
    if (!OnOwnerTask()) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "Stop: not on the manager's task");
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
    // The caller owns the new creator. It works through the registry, so it need not be destroyed
    // before the manager.
    return new CVZReverseTcpSocketCreater(m_pRegistry, channel_id);
}

// ---- reports (always queued, see the top of the file) ----

void CVZReverseTcpMgr::ReportReady(bool ok, const vz::strutf8& ip, uint16_t port) {
    // Copied, because the lambda runs after the caller's string may have changed or gone.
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
                NET_LOG(WARNING, vz::logtag::reverse_tcp,
                        "a connection back for a creator without sink is closed");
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
    if (id == 0)
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "Deliver: the result for creator [%u] could not be queued", creator_id);
}

void CVZReverseTcpMgr::FailAllRequests(VZReverseTcpResult result) {
    std::vector<PendingRequest> pending;
    // The list is emptied before results go out, so no request can be answered twice.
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
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "channel to [%s:%u] %s", m_strPeerHost.c_str(),
                m_wPeerPort, success ? "could not be attached" : (error ? "refused" : "timed out"));
        vz::strutf8 host = m_strPeerHost;
        uint16_t port = m_wPeerPort;
        StopAll(false);
        ReportReady(false, host, port);
        return;
    }
    ChannelUp();
}

// Takes over the socket: on failure it is closed here, so callers only have to return. On success
// the peer's address is noted, which later decides whose connections back are accepted.
bool CVZReverseTcpMgr::AttachChannel(vzsocket_t s) {
    m_pChannel.reset(new CVZCombineTCPSocket(false));
    m_pChannel->SetSink(this);
    // The packet rules have to be known before the socket is attached, because OnRecv expects
    // whole messages and not pieces of the stream.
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
    NET_LOG(NOTICE, vz::logtag::reverse_tcp, "channel up with [%s:%u] (%s side)",
            m_strPeerIP.c_str(), m_wPeerPort, m_eRole == kAsking ? "asking" : "answering");
    // The first ping tells the answering side the interval to expect.
    if (m_eRole == kAsking) SendOnChannel(vz::detail::BuildReversePing(iv, ++m_nPingSeq));
    ReportReady(true, m_strPeerIP, m_wPeerPort);
}

void CVZReverseTcpMgr::ChannelLost(const char* why, bool report) {
    NET_LOG(WARNING, vz::logtag::reverse_tcp, "channel with [%s:%u] lost: %s", m_strPeerIP.c_str(),
            m_wPeerPort, why);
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

// Queues a packet and sends what it can. A full queue drops the channel within this call, so
// callers must not assume afterwards that the channel, or on the asking side the role, is still
// there.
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
        // A packet leaves the queue only when it was taken completely; otherwise it stays at the
        // front and the order holds.
        if (n != p.size()) break;  // kept back until OnSend
        m_outq.pop_front();
    }
}

void CVZReverseTcpMgr::OnSend(CVZICombineTCPSocket*) { FlushChannel(); }

void CVZReverseTcpMgr::OnClose(CVZICombineTCPSocket*) { ChannelLost("closed by the peer", true); }

void CVZReverseTcpMgr::OnRecv(const unsigned char* packet, unsigned len, CVZICombineTCPSocket*) {
    // Any packet counts as a sign of life, not just pings and pongs, so a busy channel is not lost
    // for want of a pong.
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
                NET_LOG(WARNING, vz::logtag::reverse_tcp,
                        "a request from the answering side is ignored");
                break;
            }
            uint64_t now = vz_gettickcount();
            while (!m_dqIncoming.empty() && m_dqIncoming.front().deadline <= now)
                m_dqIncoming.pop_front();
            if (m_dqIncoming.size() >= kMaxIncomingRequests) {
                NET_LOG(WARNING, vz::logtag::reverse_tcp,
                        "request for channel [%u] refused: too many waiting", m.channel_id);
                SendOnChannel(vz::detail::BuildReverseRefused(m.channel_id, m.token));
                break;
            }
            IncomingRequest in;
            in.msg = m;
            in.deadline = now + ClampTimeout(m.timeout_ms, m_uRequestTimeoutMs.load());
            m_dqIncoming.push_back(in);
            ArmSweep();
            NET_LOG(DEBUG, vz::logtag::reverse_tcp,
                    "request for channel [%u]: back to [%s:%u], target [%s:%u]", m.channel_id,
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
                    NET_LOG(WARNING, vz::logtag::reverse_tcp,
                            "request for channel [%u] refused by the peer", m.channel_id);
                    Deliver(creator, VZREVERSE_FAILED, vzsocket_makeinvalid(), m_strPeerIP, 0);
                    break;
                }
            }
            break;
        }
        default:
            NET_LOG(WARNING, vz::logtag::reverse_tcp,
                    "message type [%u] is not expected on the channel", m.type);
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
    // Takes up to 16 connections per event so that a burst cannot hold the task. The condition
    // looks at m_pListen again on each pass, so the loop ends if the listener goes away meanwhile.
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
    NET_LOG(ERROR, vz::logtag::reverse_tcp, "the listening socket failed");
    ChannelLost("listening socket failed", true);
    if (m_eRole == kAnswering) StopAll(false);
}

void CVZReverseTcpMgr::AcceptChannel(vzsocket_t s) {
    if (m_pChannel) {
        vz::strutf8 ip;
        uint16_t port = 0;
        vzsocket_getpeername6(s, ip, &port);
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "second channel from [%s:%u] refused", ip.c_str(),
                port);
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
        NET_LOG(WARNING, vz::logtag::reverse_tcp,
                "connection from [%s:%u] closed: no request outstanding", ip.c_str(), port);
        vzsocket_close(s);
        return;
    }
    if (m_vecHello.size() >= kMaxUnidentified) {
        NET_LOG(WARNING, vz::logtag::reverse_tcp,
                "connection from [%s:%u] closed: too many without hello", ip.c_str(), port);
        vzsocket_close(s);
        return;
    }
    uint64_t deadline = vz_gettickcount() + m_uRequestTimeoutMs.load();
    m_vecHello.push_back(new HelloConn(this, s, deadline));
    ArmSweep();
}

void CVZReverseTcpMgr::OnHelloDone(HelloConn* conn, bool ok, const ReverseMessage& hello) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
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
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "connection from [%s:%u] closed: %s",
                conn->m_strIP.c_str(), conn->m_wPort, why);
        conn->Close();
        return;
    }
    PendingRequest p = m_vecPending[match];
    m_vecPending.erase(m_vecPending.begin() + static_cast<long>(match));
    NET_LOG(NOTICE, vz::logtag::reverse_tcp, "connection back from [%s:%u] for channel [%u]",
            conn->m_strIP.c_str(), conn->m_wPort, p.channel_id);
    Deliver(p.creator_id, VZREVERSE_OK, conn->Take(), conn->m_strIP, conn->m_wPort);
}

bool CVZReverseTcpMgr::SameAddress(const vz::strutf8& a, const vz::strutf8& b) {
    // An IPv4 peer seen through a dual-stack socket appears as ::ffff:a.b.c.d.
    auto norm = [](const vz::strutf8& s) {
        std::string t = s.c_str();
        // The prefix is 7 characters long, so ::ffff:a.b.c.d becomes a.b.c.d. The test for a dot
        // leaves forms without a dotted IPv4 part as they are.
        if (t.rfind("::ffff:", 0) == 0 && t.find('.') != std::string::npos) t = t.substr(7);
        return t;
    };
    std::string x = norm(a), y = norm(b);
    // An address that could not be determined matches nothing, not even another empty one.
    return !x.empty() && x == y;
}

// ---- requests (asking side) ----

void CVZReverseTcpMgr::RequestOnTask(uint32_t creator_id, uint32_t channel_id,
                                     const std::string& host, uint16_t port, unsigned timeout_ms) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (m_eRole != kAsking || !m_bReady || !m_pChannel) {
        NET_LOG(WARNING, vz::logtag::reverse_tcp,
                "request for channel [%u]: the channel is not ready", channel_id);
        Deliver(creator_id, VZREVERSE_FAILED, vzsocket_makeinvalid(), vz::strutf8(""), 0);
        return;
    }
    PendingRequest p;
    p.creator_id = creator_id;
    p.channel_id = channel_id;
    if (!vz::detail::NewReverseToken(p.token)) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "request for channel [%u]: no random token could be had", channel_id);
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
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "request for channel [%u]: cannot be encoded",
                channel_id);
        Deliver(creator_id, VZREVERSE_FAILED, vzsocket_makeinvalid(), vz::strutf8(""), 0);
        return;
    }
    p.deadline = vz_gettickcount() + timeout;
    m_vecPending.push_back(p);
    ArmSweep();
    NET_LOG(DEBUG, vz::logtag::reverse_tcp, "request for channel [%u] to [%s:%u], back to [%s:%u]",
            channel_id, host.c_str(), port, backIP.c_str(), backPort);
    SendOnChannel(packet);
}

// ---- connect back (answering side) ----

bool CVZReverseTcpMgr::ConnectBack(uint32_t channel_id, const char* ip, uint16_t port) {
    // A null bind address leaves the local address to the system.
    return ConnectBackFrom(channel_id, ip, port, nullptr);
}

bool CVZReverseTcpMgr::ConnectBackFrom(uint32_t channel_id, const char* ip, uint16_t port,
                                       const char* bind_ip) {
    if (!OnOwnerTask()) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp, "ConnectBack: not on the manager's task");
        return false;
    }
    if (m_eRole != kAnswering || !ip || !*ip || port == 0) {
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "ConnectBack: channel [%u] to [%s:%u] not possible here", channel_id,
                ip ? ip : "(null)", port);
        return false;
    }
    uint64_t now = vz_gettickcount();
    auto it = std::find_if(m_dqIncoming.begin(), m_dqIncoming.end(), [&](const IncomingRequest& r) {
        return r.msg.channel_id == channel_id && r.deadline > now;
    });
    if (it == m_dqIncoming.end()) {
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "ConnectBack: no request waits for channel [%u]",
                channel_id);
        return false;
    }
    ReverseMessage req = it->msg;
    m_dqIncoming.erase(it);
    Relay* r = new Relay(this, req, ip, port, bind_ip);
    if (!r->Start()) {
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "ConnectBack: target [%s:%u] cannot be reached",
                req.target_host.c_str(), req.target_port);
        delete r;
        SendOnChannel(vz::detail::BuildReverseRefused(req.channel_id, req.token));
        return false;
    }
    m_vecRelays.push_back(r);
    return true;
}

void CVZReverseTcpMgr::OnRelayResult(Relay* relay, bool ok) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (ok) return;
    // The relay failed before it was established: the asking side hears it at once.
    const ReverseMessage& req = relay->Request();
    SendOnChannel(vz::detail::BuildReverseRefused(req.channel_id, req.token));
    OnRelayEnded(relay);
}

void CVZReverseTcpMgr::OnRelayEnded(Relay* relay) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    auto it = std::find(m_vecRelays.begin(), m_vecRelays.end(), relay);
    if (it == m_vecRelays.end()) return;
    m_vecRelays.erase(it);
    m_oDeferred.Later(relay);
    ArmSweep();
}

// ---- timers ----

void CVZReverseTcpMgr::ArmSweep() {
    // Called by everything that adds a deadline or a parked part; a sweep that is already running
    // is left as it is.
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
        NET_LOG(WARNING, vz::logtag::reverse_tcp, "request for channel [%u] timed out",
                p.channel_id);
        SendOnChannel(vz::detail::BuildReverseRefused(p.channel_id, p.token));
        Deliver(p.creator_id, VZREVERSE_TIMEOUT, vzsocket_makeinvalid(), vz::strutf8(""), 0);
    }
    for (size_t i = 0; i < m_vecHello.size();) {
        HelloConn* h = m_vecHello[i];
        if (h->m_nDeadline <= now) {
            NET_LOG(WARNING, vz::logtag::reverse_tcp,
                    "connection from [%s:%u] closed: no hello in time", h->m_strIP.c_str(),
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
        NET_LOG(ERROR, vz::logtag::reverse_tcp,
                "VZCreateReverseTCPMgr: the calling thread runs no I/O task");
        return nullptr;
    }
    return new CVZReverseTcpMgr();
}
