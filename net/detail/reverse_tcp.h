// The reverse TCP facility behind CVZIReverseTcpMgr, CVZIReverseTcpSocketCreater and
// VZCreateReverseCnnTCPSocket (internal declarations; design in docs/reverse_tcp.md).
//
// One manager class plays either end of a keep-alive channel:
//   asking side      Start(peer_host, peer_port, listen_ip, listen_port): connects the
//                    channel to the peer and listens on listen_ip:listen_port for the
//                    connections the peer opens back. Creators (one per channel id) send
//                    requests through the channel; a connection back is handed to the
//                    creator's sink only when its hello carries the channel id and the
//                    unguessable token of an outstanding request and comes from the channel
//                    peer's address. Anything else is closed; a connection that sends no
//                    hello within the request time-out is closed too.
//   answering side   Start(null or "", 0, listen_ip, listen_port): waits for one channel on
//                    listen_ip:listen_port. Each request reaches the sink as
//                    OnConnectRequest; the client answers with ConnectBack, which connects to
//                    the request's target (host and port named by the asking side), then
//                    connects back, sends the hello and relays bytes both ways. Nothing is
//                    connected unless the client calls ConnectBack.
//
// Threads: the manager belongs to the I/O task that created it; Start, Stop, ConnectBack and
// SetSink/SetSink6 are owner task only. IsReady, GetListenAddr6, SetKeepAliveInterval and
// SetRequestTimeout may be called from any thread. A creator may be used (RequestSocket,
// SetSink, destruction) from any thread; its sink is called on the manager's task. Destroy
// creators before their manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/detail/deferred_release.h"
#include "base/refcount.h"
#include "base/strutf8.h"
#include "base/sync.h"
#include "net/detail/reverse_tcp_protocol.h"
#include "net/socket_interfaces.h"
#include "runtime/timer.h"

class CVZTaskBase;
class CVZCombineTCPSocket;
class CVZTCPListenSocket;
class CVZReverseTcpMgr;

namespace vz::detail {

// A creator sink that the registry holds with a reference, so that a result on the
// manager's task can never reach a sink that another thread has just destroyed.
class ReverseSafeSink : public CRefCountSafe, public CVZIReverseTcpSocketCreaterSink6 {};

// The creators of one manager, shared (counted) between the manager and its creators so that
// a creator outliving its manager by mistake fails cleanly instead of touching freed memory.
class ReverseCreatorRegistry : public CRefCountSafe {
public:
    struct Entry {
        uint32_t channel_id = 0;
        CVZIReverseTcpSocketCreaterSink* sink = nullptr;
        CVZIReverseTcpSocketCreaterSink6* sink6 = nullptr;
        ReverseSafeSink* safe = nullptr;  // referenced
    };

    ~ReverseCreatorRegistry() override;
    uint32_t Add(uint32_t channel_id);
    void Remove(uint32_t creator_id);
    void SetSinks(uint32_t creator_id, CVZIReverseTcpSocketCreaterSink* sink,
                  CVZIReverseTcpSocketCreaterSink6* sink6, ReverseSafeSink* safe);
    // A copy of the entry with its safe sink referenced (the caller releases it).
    bool Get(uint32_t creator_id, Entry& out);

    // The manager (null once it is gone) and its task; written under the lock.
    CVZReverseTcpMgr* m_pMgr = nullptr;
    CVZTaskBase* m_pTask = nullptr;
    CRefCount* m_pGuard = nullptr;  // the manager's holder, referenced
    CVZLock m_lock;

private:
    std::map<uint32_t, Entry> m_entries;
    uint32_t m_nNextId = 1;
};

// What VZCreateReverseCnnTCPSocket and VZCreateReverseTCPMgr make (null, with a log line,
// when the creator or the calling thread's I/O task is missing).
CVZITCPCnnSocket* NewReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater, CVZTaskIO* task);
CVZIReverseTcpMgr* NewReverseTcpMgr();

}  // namespace vz::detail

// A handle for one channel id; everything it needs lives in the shared registry.
class CVZReverseTcpSocketCreater : public CVZIReverseTcpSocketCreater {
public:
    CVZReverseTcpSocketCreater(vz::detail::ReverseCreatorRegistry* registry, uint32_t channel_id);
    ~CVZReverseTcpSocketCreater() override;

    void SetSink(CVZIReverseTcpSocketCreaterSink* sink,
                 CVZIReverseTcpSocketCreaterSink6* sink6) override;
    bool RequestSocket(const char* host, uint16_t port, unsigned timeout_ms) override;

    // Any thread: a counted sink (replaces the plain ones); null clears it.
    void SetSafeSink(vz::detail::ReverseSafeSink* sink);
    uint32_t ChannelId() const { return m_nChannelId; }

private:
    vz::detail::ReverseCreatorRegistry* m_pRegistry;  // referenced
    uint32_t m_nCreatorId;
    uint32_t m_nChannelId;
};

class CVZReverseTcpMgr : public CVZIReverseTcpMgr,
                         public CVZICombineTCPSocketSink,
                         public CVZITCPCnnSocketSink,
                         public CVZITCPListenSocketSink6,
                         public CVZTimer {
public:
    static constexpr unsigned kDefaultKeepAliveMs = 10000;
    static constexpr unsigned kDefaultRequestTimeoutMs = 5000;
    static constexpr unsigned kChannelConnectTimeoutMs = 5000;
    // A channel with nothing received for this many intervals is lost.
    static constexpr unsigned kKeepAliveMisses = 3;
    // Connections back that have not yet sent their hello, at most.
    static constexpr size_t kMaxUnidentified = 16;
    // Requests the answering side keeps waiting for ConnectBack, at most.
    static constexpr size_t kMaxIncomingRequests = 64;

    CVZReverseTcpMgr();
    ~CVZReverseTcpMgr() override;
    CVZReverseTcpMgr(const CVZReverseTcpMgr&) = delete;
    CVZReverseTcpMgr& operator=(const CVZReverseTcpMgr&) = delete;

    // ---- CVZIReverseTcpMgr ----
    void SetSink(CVZIReverseTcpMgrSink* sink) override;
    void SetSink6(CVZIReverseTcpMgrSink6* sink) override;
    bool Start(const char* host, uint16_t port, const char* listen_ip,
               uint16_t listen_port) override;
    bool Stop() override;
    bool IsReady() override { return m_bReady.load(std::memory_order_acquire); }
    CVZIReverseTcpSocketCreater* CreateSocketCreater(uint32_t channel_id) override;
    bool ConnectBack(uint32_t channel_id, const char* ip, uint16_t port) override;
    void SetKeepAliveInterval(unsigned ms) override;
    void SetRequestTimeout(unsigned ms) override;
    bool GetListenAddr6(vz::strutf8& ip, uint16_t* port) override;

    // Owner task only: ConnectBack whose connection back is bound to bind_ip first (a host
    // with several addresses; tests use it to connect back from an unexpected address).
    bool ConnectBackFrom(uint32_t channel_id, const char* ip, uint16_t port, const char* bind_ip);

    CRefCount* SafeInstance() { return m_pHolder; }

    // Owner task only: a request of a creator (queued from RequestSocket).
    void RequestOnTask(uint32_t creator_id, uint32_t channel_id, const std::string& host,
                       uint16_t port, unsigned timeout_ms);

    // ---- internal parts (defined in reverse_tcp_mgr.cpp) ----
    class HelloConn;
    class Relay;
    // Owner task only, from the parts.
    void OnHelloDone(HelloConn* conn, bool ok, const vz::detail::ReverseMessage& hello);
    void OnRelayResult(Relay* relay, bool ok);
    void OnRelayEnded(Relay* relay);

private:
    enum Role { kIdle, kAsking, kAnswering };

    struct PendingRequest {
        uint32_t creator_id = 0;
        uint32_t channel_id = 0;
        vz::detail::ReverseToken token;
        uint64_t deadline = 0;
    };
    struct IncomingRequest {
        vz::detail::ReverseMessage msg;
        uint64_t deadline = 0;
    };

    // CVZICombineTCPSocketSink (the channel)
    void OnRecv(const unsigned char* packet, unsigned len, CVZICombineTCPSocket* socket) override;
    void OnSend(CVZICombineTCPSocket* socket) override;
    void OnClose(CVZICombineTCPSocket* socket) override;
    // CVZITCPCnnSocketSink (the channel's connect attempt)
    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override;
    // CVZITCPListenSocketSink6
    void OnBind(const vz::strutf8& ip, uint16_t port, CVZITCPListenSocket* socket) override;
    void OnAccept(CVZITCPListenSocket* socket) override;
    void OnClose(CVZITCPListenSocket* socket) override;
    // CVZTimer
    void OnTimer(unsigned int id) override;

    bool OnOwnerTask() const;
    bool AttachChannel(vzsocket_t s);
    void ChannelUp();
    // The channel is gone: pending work fails; report says whether the sink hears of it.
    void ChannelLost(const char* why, bool report);
    void SendOnChannel(const std::string& packet);
    void FlushChannel();
    void HandleMessage(const vz::detail::ReverseMessage& m);
    void AcceptHello(vzsocket_t s);
    void AcceptChannel(vzsocket_t s);
    // Reports one result to a creator (closing the socket when nobody takes it).
    void Deliver(uint32_t creator_id, VZReverseTcpResult result, vzsocket_t s,
                 const vz::strutf8& ip, uint16_t port);
    void FailAllRequests(VZReverseTcpResult result);
    void Sweep();
    void ArmSweep();
    void StopAll(bool report);
    void ReportReady(bool ok, const vz::strutf8& ip, uint16_t port);
    void ReportClosed();
    static bool SameAddress(const vz::strutf8& a, const vz::strutf8& b);

    CScopeHolder<CVZReverseTcpMgr, 0, CRefCountSafe>* m_pHolder;
    CVZTaskBase* m_pTask;  // referenced
    vz::detail::ReverseCreatorRegistry* m_pRegistry;
    CVZIReverseTcpMgrSink* m_pSink = nullptr;
    CVZIReverseTcpMgrSink6* m_pSink6 = nullptr;
    Role m_eRole = kIdle;
    std::atomic<bool> m_bReady{false};
    std::atomic<unsigned> m_uKeepAliveMs{kDefaultKeepAliveMs};
    std::atomic<unsigned> m_uRequestTimeoutMs{kDefaultRequestTimeoutMs};

    vz::strutf8 m_strPeerHost;
    uint16_t m_wPeerPort = 0;
    vz::strutf8 m_strPeerIP;    // the channel peer's address once connected
    vz::strutf8 m_strListenIP;  // as given to Start
    CVZLock m_lockAddr;         // guards the two below (GetListenAddr6 from any thread)
    vz::strutf8 m_strBoundIP;
    uint16_t m_wBoundPort = 0;

    std::unique_ptr<CVZITCPCnnSocket> m_pChannelCnn;
    std::unique_ptr<CVZCombineTCPSocket> m_pChannel;
    std::unique_ptr<CVZTCPListenSocket> m_pListen;
    std::deque<std::string> m_outq;  // channel packets not yet taken by the socket
    uint64_t m_nLastRecv = 0;
    unsigned m_uPeerKeepAliveMs = 0;  // answering side: the interval the peer announced
    uint32_t m_nPingSeq = 0;

    std::vector<PendingRequest> m_vecPending;  // asking side
    std::vector<HelloConn*> m_vecHello;        // asking side
    std::deque<IncomingRequest> m_dqIncoming;  // answering side
    std::vector<Relay*> m_vecRelays;           // answering side
    vz::CVZDeferredRelease m_oDeferred;        // finished parts, deleted outside their calls
    bool m_bSweepArmed = false;
};

// The connect socket of VZCreateReverseCnnTCPSocket: Connect asks the creator for a
// connection; the result comes back on the socket's own task as OnConnected. One attempt at a
// time. Thread rule: owner task only (the task given at creation).
class CVZReverseCnnTCPSocket : public CVZITCPCnnSocket {
public:
    CVZReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater, CVZTaskBase* task);
    ~CVZReverseCnnTCPSocket() override;
    CVZReverseCnnTCPSocket(const CVZReverseCnnTCPSocket&) = delete;
    CVZReverseCnnTCPSocket& operator=(const CVZReverseCnnTCPSocket&) = delete;

    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    // timeout_ms 0: the manager's request time-out.
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    vzsocket_t Detach() override;

    CRefCount* SafeInstance() { return m_pHolder; }
    // Owner task only: the creator's result (queued by the bridge). Takes s.
    void ResultOnTask(VZReverseTcpResult result, vzsocket_t s, const vz::strutf8& ip,
                      uint16_t port);

    class Bridge;

private:
    CVZIReverseTcpSocketCreater* m_pCreater;
    CVZTaskBase* m_pTask;  // referenced
    CVZITCPCnnSocketSink* m_pSink = nullptr;
    CScopeHolder<CVZReverseCnnTCPSocket, 0, CRefCountSafe>* m_pHolder;
    Bridge* m_pBridge;  // referenced
    bool m_bPending = false;
    vzsocket_t m_sock;
    vz::strutf8 m_strPeerIP;
    uint16_t m_wPeerPort = 0;
};
