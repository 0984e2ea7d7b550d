// The dual-stack connector: CVZTCPCnnSocket_IPV4orV6Sel (behind
// CVZITCPCnnSocket_IPV4orV6Sel) resolves the host into unique IPv4 and IPv6 addresses and
// races one sub-connector per family. Each sub-connector walks its own address list, one
// connect attempt at a time, until an attempt succeeds or the list is exhausted.
//
// The first success wins: the other family's attempt is destroyed (its socket unregistered
// and closed, so it can never call back), and the client hears OnConnected(true, this, false)
// once. When both families are exhausted it hears OnConnected(false, this, false) once.
//
// Thread rule: owner task only (the connector, its sub-connectors and their connect sockets
// all live on the task that created the connector).
#pragma once

#include <memory>
#include <vector>

#include "base/strutf8.h"
#include "net/socket_interfaces.h"

class CVZSubTCPConnector_IPV4orV6Sel;

class CVZSubTCPConnector_IPV4orV6SelSink {
public:
    virtual ~CVZSubTCPConnector_IPV4orV6SelSink() {}
    // The sub-connector's result: a connected socket (handed over) or, after the last address
    // failed, false with an invalid socket.
    virtual void OnConnected(CVZSubTCPConnector_IPV4orV6Sel* sub, bool success,
                             vzsocket_t socket) = 0;
};

// One address of a sub-connector's list.
struct tagVZCnnAddr {
    vz::strutf8 ip;
    uint16_t port = 0;
};

class CVZSubTCPConnector_IPV4orV6Sel : private CVZITCPCnnSocketSink {
public:
    CVZSubTCPConnector_IPV4orV6Sel(CVZSubTCPConnector_IPV4orV6SelSink* owner, bool use_proxy);
    ~CVZSubTCPConnector_IPV4orV6Sel() override;

    void SetIpAndPort2Bind(const char* ip, uint16_t port) override;
    // Starts with the first address of list that can be started; timeout_ms (0: 5000) per
    // attempt. False when the list is empty or no attempt could start (no callback then).
    bool Connect(const std::vector<tagVZCnnAddr>& list, unsigned timeout_ms);
    // Destroys the attempt in flight and forgets the list: no callback follows.
    void Abandon();

private:
    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override;
    // One attempt at the first entry of the list.
    bool InternalConnect();
    // Attempts entries from the front, dropping those that cannot start.
    bool ConnectFromFront(bool first);

    unsigned m_uTimeout = VZ_DEFAULT_CONNECT_TIMEOUT_MS;
    std::vector<tagVZCnnAddr> m_list;  // the first entry is the attempt in progress
    vz::strutf8 m_strBindIP;
    uint16_t m_wBindPort = 0;
    bool m_bBindSet = false;
    const bool m_bUseProxy;
    CVZSubTCPConnector_IPV4orV6SelSink* m_pOwner;
    std::unique_ptr<CVZITCPCnnSocket> m_pCnn;
};

class CVZTCPCnnSocket_IPV4orV6Sel : public CVZITCPCnnSocket_IPV4orV6Sel,
                                    public CVZSubTCPConnector_IPV4orV6SelSink {
public:
    explicit CVZTCPCnnSocket_IPV4orV6Sel(bool use_proxy);
    ~CVZTCPCnnSocket_IPV4orV6Sel() override;

    void SetIpAndPort2Bind(const char* ip, uint16_t port) override;
    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    vzsocket_t Detach() override;
    bool ConnectList(const std::vector<tagVZHostPort>& list, unsigned timeout_ms) override;

private:
    void OnConnected(CVZSubTCPConnector_IPV4orV6Sel* sub, bool success,
                     vzsocket_t socket) override;
    // Resolves host into the two lists; false when the lookup ran and found nothing.
    static bool Resolve(const char* host, uint16_t port, std::vector<tagVZCnnAddr>& v4,
                        std::vector<tagVZCnnAddr>& v6);
    bool Start(const std::vector<tagVZCnnAddr>& v4, const std::vector<tagVZCnnAddr>& v6,
               unsigned timeout_ms);
    void Reset();

    CVZITCPCnnSocketSink* m_pSink = nullptr;
    std::unique_ptr<CVZSubTCPConnector_IPV4orV6Sel> m_pSubV4;
    std::unique_ptr<CVZSubTCPConnector_IPV4orV6Sel> m_pSubV6;
    bool m_bV4Failed = true;
    bool m_bV6Failed = true;
    bool m_bReported = true;  // no race in progress
    vzsocket_t m_sock;        // the winner's socket until Detach
};
