// Connections of the HTTP client.
//
// CHttpTCPConnector resolves a host list into IPv4 and IPv6 addresses (each address once)
// and races one CHttpSubTCPConnector per family; each sub-connector tries its addresses one
// after the other. The first family that connects wins, the other attempt is dropped, and the
// connected socket goes to the CHttpTCPConnectorSink; when both families fail, the sink gets
// one failure.
//
// In use-proxy mode each attempt is made with a connect socket of the process-wide proxy
// settings (VZCreateCnnTCPSocket: HTTP CONNECT or SOCKS5 as configured), otherwise directly.
// The reverse flag is kept for the reverse-connection client; this build has no reverse
// connector and treats the flag as direct.
//
// Log tag "Http". Thread rule: owner task only (an I/O task); all events arrive there.
// Destroying a connector drops its attempts; its sink is never called after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "net/socket_interfaces.h"

class CHttpSubTCPConnector;

// Implemented by the HTTP client.
class CHttpTCPConnectorSink {
public:
    virtual ~CHttpTCPConnectorSink() {}
    // success: s is a connected socket owned by the sink from now on, address the peer's
    // address text. Otherwise s is invalid. Called once per successful Connect.
    virtual void OnConnected(bool success, vzsocket_t s, const vz::strutf8& address) = 0;
};

// Implemented by CHttpTCPConnector.
class CHttpSubTCPConnectorSink {
public:
    virtual ~CHttpSubTCPConnectorSink() {}
    virtual void OnSubConnected(CHttpSubTCPConnector* sub, bool success, vzsocket_t s,
                                const std::string& address) = 0;
};

// Tries a list of addresses of one family, one at a time.
class CHttpSubTCPConnector : public CVZITCPCnnSocketSink {
public:
    CHttpSubTCPConnector(uint64_t requestId, bool useProxy, CHttpSubTCPConnectorSink* sink);
    ~CHttpSubTCPConnector() override;
    CHttpSubTCPConnector(const CHttpSubTCPConnector&) = delete;
    CHttpSubTCPConnector& operator=(const CHttpSubTCPConnector&) = delete;

    void SetIpAndPort2Bind(const char* ip, uint16_t port) override;
    // False for an empty list, port 0, or when no address could be started (no callback);
    // otherwise exactly one OnSubConnected follows. timeoutMs 0 means 5000 per address.
    bool Connect(const std::vector<std::string>& addresses, uint16_t port, unsigned timeoutMs);

private:
    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override;
    // Starts the attempt at m_index or later; false when the list is exhausted.
    bool StartFrom(size_t index, bool reconnect);
    CVZITCPCnnSocket* NewSocket();
    void Bury(CVZITCPCnnSocket* s);

    uint64_t m_nId;
    bool m_bUseProxy;
    CHttpSubTCPConnectorSink* m_pSink;
    std::vector<std::string> m_addrs;
    size_t m_index = 0;
    uint16_t m_wPort = 0;
    unsigned m_nTimeout = 5000;
    std::string m_strBindIP;
    uint16_t m_wBindPort = 0;
    bool m_bBind = false;
    CVZITCPCnnSocket* m_pCnn = nullptr;
    // The attempt that just reported: deleted later, never inside its own callback.
    CVZITCPCnnSocket* m_pDead = nullptr;
};

class CHttpTCPConnector : public CHttpSubTCPConnectorSink {
public:
    CHttpTCPConnector(uint64_t requestId, bool useProxy, bool reverse, CHttpTCPConnectorSink* sink);
    ~CHttpTCPConnector() override;
    CHttpTCPConnector(const CHttpTCPConnector&) = delete;
    CHttpTCPConnector& operator=(const CHttpTCPConnector&) = delete;

    void SetIpAndPort2Bind(const vz::strutf8& ip, uint16_t port);
    // Resolves hosts (names or address texts) and starts both families. False (no callback)
    // for an empty list, port 0, or when neither family could start.
    bool Connect(const std::vector<std::string>& hosts, uint16_t port, unsigned timeoutMs);

    // The address lists of the last Connect (tests, logs).
    const std::vector<std::string>& GetIPv4List() const { return m_v4; }
    const std::vector<std::string>& GetIPv6List() const { return m_v6; }

private:
    void OnSubConnected(CHttpSubTCPConnector* sub, bool success, vzsocket_t s,
                        const std::string& address) override;

    uint64_t m_nId;
    bool m_bUseProxy;
    bool m_bReverse;
    CHttpTCPConnectorSink* m_pSink;
    CHttpSubTCPConnector* m_pV4 = nullptr;
    CHttpSubTCPConnector* m_pV6 = nullptr;
    bool m_bV4Failed = false;
    bool m_bV6Failed = false;
    bool m_bReported = false;
    std::string m_strBindIP;
    uint16_t m_wBindPort = 0;
    std::vector<std::string> m_v4, m_v6;
};
