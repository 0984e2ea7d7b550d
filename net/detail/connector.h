// Outgoing stream connections: the one connector every caller uses.
//
// vz::CVZConnector takes a host list (names and address texts, each with its port), a
// per-attempt time-out, an optional local bind address and a socket maker, and hands its sink
// one connected stream socket object (CVZITCPSocket) or one failure:
//
//   1. Each host is resolved into unique IPv4 and IPv6 addresses (the dual-stack lookup of
//      net/vznet.h). A maker that takes host names (a reverse connection, a proxy that
//      resolves) gets the hosts as they are instead.
//   2. One attempt chain per family starts at once, IPv6 first. A chain tries its addresses
//      one at a time: an attempt that cannot start is skipped, a started attempt that fails
//      (refused, error, time-out) is followed by the next address.
//   3. The first connected attempt wins: the other family's attempt is destroyed (it can never
//      call back), the maker turns the winner into a stream object, and the sink gets it.
//      When both chains are exhausted the sink gets one failure.
//
// The socket maker decides what an attempt is: a direct connect socket, one that tunnels
// through an HTTP CONNECT or SOCKS5 proxy, a reverse connection, or a layer over any of them
// (a maker that wraps another maker's attempt and stream, e.g. for an encrypted stream, only
// overrides the two calls). The users of the connector keep their own log texts through the
// sink's hooks and the per-family logs.
//
// Also here: CVZTCPCnnSocket_IPV4orV6Sel, the dual-stack connect socket of the factories
// (VZCreateCnnTCPSocket_IPV4orV6Sel), a user of the connector that keeps the connect-socket
// interface (its Detach hands over the descriptor, as that interface promises).
//
// Thread rule: owner task only. The connector, its attempts and the stream it hands over live
// on the task that created the connector; every callback arrives there. Attempts that ended
// inside their own callback are destroyed at the next attempt's callback or with the
// connector, so a sink may start the connector again, or destroy it, inside OnConnectorDone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/detail/deferred_release.h"
#include "base/strutf8.h"
#include "net/socket_interfaces.h"

// One address of an attempt chain: an address text (or, for makers that take host names, the
// host as given) and its port.
struct tagVZCnnAddr {
    vz::strutf8 ip;
    uint16_t port = 0;
};

namespace vz {

enum class ConnectFamily { kIPv4, kIPv6 };

// Makes the socket of one connection attempt and turns a connected attempt into the stream
// object the connector hands over. Shared by all attempts of a connector (and by connectors).
class CVZSocketMaker {
public:
    virtual ~CVZSocketMaker() {}
    // A new connect socket, or null when none can be made (the attempt is skipped).
    virtual CVZITCPCnnSocket* MakeCnnSocket() = 0;
    // True when an attempt resolves host names itself (or has them resolved on the far
    // side): the connector then passes the hosts on without looking them up.
    virtual bool TakesHostNames() const { return false; }
    // The stream of an attempt that reported success, or null when it cannot be had. The
    // attempt keeps being owned by the connector (and is destroyed later). Default: a TCP
    // stream socket (VZCreateTCPSocket) that takes over the attempt's connected socket.
    virtual CVZITCPSocket* TakeStream(CVZITCPCnnSocket* connected);
};

using SocketMakerPtr = std::shared_ptr<CVZSocketMaker>;

// Direct connections (VZCreateNoneProxyCnnTCPSocket).
SocketMakerPtr DirectSocketMaker();
// Through the process-wide proxy settings as they are at each attempt (VZCreateCnnTCPSocket).
// proxy_resolves_names: while a proxy is set, host names go to the proxy as they are (the
// CONNECT line, a SOCKS5 request of address type 3) instead of being resolved here first;
// address texts stay addresses either way.
SocketMakerPtr GlobalProxySocketMaker(bool proxy_resolves_names = false);
// Through the given proxy (VZCreateProxyCnnTCPSocket); texts are copied.
SocketMakerPtr ProxySocketMaker(VZProxyType type, const char* host, uint16_t port, const char* user,
                                const char* password, bool proxy_resolves_names = false);
// Connections asked for through a reverse-connection creator (VZCreateReverseCnnTCPSocket);
// the peer that connects back resolves the host, so host names are passed on as they are.
SocketMakerPtr ReverseSocketMaker(CVZIReverseTcpSocketCreater* creater, CVZTaskIO* task);

// Log hooks of one family's attempt chain (default: silent).
class CVZConnectFamilyLog {
public:
    virtual ~CVZConnectFamilyLog() {}
    // An attempt at a is made. first: the first address of this walk; after_failure: the walk
    // goes on because a started attempt failed.
    virtual void OnAttempt(const tagVZCnnAddr& a, bool first, bool after_failure) {
        (void)a, (void)first, (void)after_failure;
    }
    // The attempt at a could not be started (no socket, or its Connect returned false).
    virtual void OnAttemptNotStarted(const tagVZCnnAddr& a, bool after_failure) {
        (void)a, (void)after_failure;
    }
};

class CVZConnector;

class CVZConnectorSink {
public:
    virtual ~CVZConnectorSink() {}
    // The one result of a started connection. Success: stream is connected and owned by the
    // sink from now on (it has no sink yet: set one before returning, events wait for it), and
    // winner is the address it reached. Failure: stream is null. The sink may destroy the
    // connector here.
    virtual void OnConnectorDone(CVZConnector* connector, CVZITCPSocket* stream,
                                 const tagVZCnnAddr& winner) = 0;
    // A family's chain ended (before the OnConnectorDone it may decide).
    virtual void OnFamilyDone(CVZConnector* connector, ConnectFamily family, bool success) {
        (void)connector, (void)family, (void)success;
    }
    // Resolution, per host: before the lookup, a lookup that found nothing, each address found
    // (slot: its index in the lookup's result).
    virtual void OnResolving(const char* host) { (void)host; }
    virtual void OnResolveFailed(const char* host) { (void)host; }
    virtual void OnResolvedAddress(const char* host, int slot, const char* address) {
        (void)host, (void)slot, (void)address;
    }
};

struct tagVZConnectorOptions {
    // An address already listed for an earlier host is not tried again (otherwise addresses
    // are unique within one host's lookup only).
    bool unique_across_hosts = false;
    // An empty host text is tried as it is, in the IPv4 chain (otherwise it fails like a
    // name that resolves to nothing).
    bool empty_host_is_literal = false;
};

class CVZConnector {
public:
    CVZConnector(SocketMakerPtr maker, CVZConnectorSink* sink, tagVZConnectorOptions options = {});
    ~CVZConnector();
    CVZConnector(const CVZConnector&) = delete;
    CVZConnector& operator=(const CVZConnector&) = delete;

    // Local address and port every attempt binds before connecting (empty and 0: none).
    void SetIpAndPort2Bind(const char* ip, uint16_t port);
    // Log hooks of one family's chain (null: silent); the log must outlive the connector.
    void SetFamilyLog(ConnectFamily family, CVZConnectFamilyLog* log);

    // The address lists of hosts (step 1 above), appended to v4 and v6.
    void Resolve(const std::vector<tagVZHostPort>& hosts, std::vector<tagVZCnnAddr>& v4,
                 std::vector<tagVZCnnAddr>& v6);
    // Starts both chains for lists already made (a family with an empty list counts as failed
    // from the start). timeout_ms per attempt, 0 meaning 5000. True when either family
    // started; then exactly one OnConnectorDone follows. A connection still running is
    // abandoned first.
    bool Start(const std::vector<tagVZCnnAddr>& v4, const std::vector<tagVZCnnAddr>& v6,
               unsigned timeout_ms);
    // Resolve + Start.
    bool Connect(const std::vector<tagVZHostPort>& hosts, unsigned timeout_ms);
    // Drops the connection in progress: no callback follows. Safe inside OnConnectorDone.
    void Abandon();
    bool IsRunning() const { return m_bRunning; }
    // After a failure: the most telling reason an attempt gave (VZCnnFailReason).
    uint32_t GetFailReason() const { return m_nFailReason; }

private:
    class Chain;
    friend class Chain;

    void OnChainDone(Chain* chain, CVZITCPCnnSocket* connected, const tagVZCnnAddr& winner);

    SocketMakerPtr m_pMaker;
    CVZConnectorSink* m_pSink;
    const tagVZConnectorOptions m_oOptions;
    vz::strutf8 m_strBindIP;
    uint16_t m_wBindPort = 0;
    std::unique_ptr<Chain> m_pV4;
    std::unique_ptr<Chain> m_pV6;
    bool m_bRunning = false;  // a result is still to come
    uint32_t m_nFailReason = VZCNN_FAIL_NONE;
    void NoteFailure(uint32_t reason);
    bool m_bV4Running = false;
    bool m_bV6Running = false;
    CVZDeferredRelease m_oDeferred;  // attempts that ended inside their own callback
};

}  // namespace vz

// The dual-stack connect socket of the factories, a user of vz::CVZConnector (log tag
// "TCPCNNV6"): OnConnected(true, this, false) once for the first family that connects,
// OnConnected(false, this, false) once when both are exhausted; Detach then hands over the
// connected descriptor.
class CVZTCPCnnSocket_IPV4orV6Sel : public CVZITCPCnnSocket_IPV4orV6Sel,
                                    private vz::CVZConnectorSink {
public:
    explicit CVZTCPCnnSocket_IPV4orV6Sel(bool use_proxy);
    ~CVZTCPCnnSocket_IPV4orV6Sel() override;

    void SetIpAndPort2Bind(const char* ip, uint16_t port) override;
    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    vzsocket_t Detach() override;
    bool ConnectList(const std::vector<tagVZHostPort>& list, unsigned timeout_ms) override;

private:
    // The per-family log lines of the chains.
    class FamilyLog : public vz::CVZConnectFamilyLog {
    public:
        void OnAttempt(const tagVZCnnAddr& a, bool first, bool after_failure) override;
        void OnAttemptNotStarted(const tagVZCnnAddr& a, bool after_failure) override;
    };

    void OnConnectorDone(vz::CVZConnector* connector, CVZITCPSocket* stream,
                         const tagVZCnnAddr& winner) override;
    void OnFamilyDone(vz::CVZConnector* connector, vz::ConnectFamily family, bool success) override;
    void OnResolveFailed(const char* host) override;
    void OnResolvedAddress(const char* host, int slot, const char* address) override;
    void Reset();

    CVZITCPCnnSocketSink* m_pSink = nullptr;
    FamilyLog m_oLog;
    vz::CVZConnector m_oConnector;
    std::unique_ptr<CVZITCPSocket> m_pStream;  // the winner until Detach
};
