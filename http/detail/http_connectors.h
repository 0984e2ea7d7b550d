// Connections of the HTTP client.
//
// CHttpTCPConnector is the HTTP client's user of the library's connector (net/detail/connector.h):
// it resolves a host list into IPv4 and IPv6 addresses (each address once over the whole
// list), races one attempt chain per family, and hands the first connected stream socket
// object to its CHttpTCPConnectorSink; when both families fail, the sink gets one failure.
// CHttpSubTCPConnector is one family's chain as the HTTP client logs it.
//
// What an attempt is comes from the socket maker: in use-proxy mode a connect socket of the
// process-wide proxy settings (HTTP CONNECT or SOCKS5 as configured), otherwise a direct one;
// the reverse-connection client gives a maker that asks its creator for each connection.
//
// Log tag "Http". Thread rule: owner task only (an I/O task); all events arrive there.
// Destroying a connector drops its attempts; its sink is never called after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "net/detail/connector.h"
#include "net/socket_interfaces.h"

// Implemented by the HTTP client.
class CHttpTCPConnectorSink {
public:
    virtual ~CHttpTCPConnectorSink() {}
    // success: socket is a connected stream socket object owned by the sink from now on
    // (its sink is to be set before returning), address the peer's address text. Otherwise
    // socket is null. Called once per successful Connect; the sink may destroy the connector.
    virtual void OnConnected(bool success, CVZITCPSocket* socket, const vz::strutf8& address) = 0;
};

// One family's attempt chain as the HTTP client logs it ("Start Connect To", "Connect To
// Next IP", the ReConnect lines after a failed attempt).
class CHttpSubTCPConnector : public vz::CVZConnectFamilyLog {
public:
    explicit CHttpSubTCPConnector(uint64_t requestId) : m_nId(requestId) {}
    void OnAttempt(const tagVZCnnAddr& a, bool first, bool after_failure) override;
    void OnAttemptNotStarted(const tagVZCnnAddr& a, bool after_failure) override;

private:
    uint64_t m_nId;
};

class CHttpTCPConnector : private vz::CVZConnectorSink {
public:
    // useProxy: attempts through the process-wide proxy settings; reverse: kept for the
    // reverse-connection client, which gives its own maker instead (alone it means direct).
    CHttpTCPConnector(uint64_t requestId, bool useProxy, bool reverse, CHttpTCPConnectorSink* sink);
    // Attempts made by maker.
    CHttpTCPConnector(uint64_t requestId, vz::SocketMakerPtr maker, CHttpTCPConnectorSink* sink);
    ~CHttpTCPConnector() override;
    CHttpTCPConnector(const CHttpTCPConnector&) = delete;
    CHttpTCPConnector& operator=(const CHttpTCPConnector&) = delete;

    void SetIpAndPort2Bind(const vz::strutf8& ip, uint16_t port);
    // Resolves hosts (names or address texts) and starts both families. False (no callback)
    // for an empty list, port 0, or when neither family could start. timeoutMs per address,
    // 0 meaning 5000.
    bool Connect(const std::vector<std::string>& hosts, uint16_t port, unsigned timeoutMs);

    // The address lists of the last Connect (tests, logs).
    const std::vector<std::string>& GetIPv4List() const { return m_v4; }
    const std::vector<std::string>& GetIPv6List() const { return m_v6; }
    // After a failure: no host of the list resolved to an address.
    bool NoAddress() const { return m_v4.empty() && m_v6.empty(); }
    // After a failure: the most telling reason an attempt gave (VZCnnFailReason).
    uint32_t GetFailReason() const { return m_oConnector.GetFailReason(); }

private:
    void OnConnectorDone(vz::CVZConnector* connector, CVZITCPSocket* stream,
                         const tagVZCnnAddr& winner) override;
    void OnFamilyDone(vz::CVZConnector* connector, vz::ConnectFamily family, bool success) override;
    void OnResolving(const char* host) override;
    void OnResolveFailed(const char* host) override;

    uint64_t m_nId;
    CHttpTCPConnectorSink* m_pSink;
    CHttpSubTCPConnector m_oV4Log;
    CHttpSubTCPConnector m_oV6Log;
    vz::CVZConnector m_oConnector;
    std::vector<std::string> m_v4, m_v6;
};
