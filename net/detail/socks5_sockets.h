// The socket objects behind the factories for VZPROXY_SOCKS5. Each owns a SOCKS5 engine
// (net/detail/socks5_engine.h) and implements the interface of its direct counterpart.
//
// CVZSocks5ProxyTCPCnnSocket (CONNECT): Connect asks the proxy for a connection to the target;
// OnConnected(true) when the proxy reports it, then Detach hands over the stream. Failures end
// in one OnConnected(false, this, error) with error true when the proxy could not be reached
// or broke the exchange, false for a time-out.
//
// CVZSocks5ProxyTCPListenSocket (BIND): Listen asks the proxy to listen for one incoming
// connection. The first BIND reply makes OnBind with the address and port the proxy listens
// on (the proxy's own address when it reports 0.0.0.0); the second reply, when the peer has
// connected, makes OnAccept, and Accept then hands over that stream (once). A failure before
// or between the replies, or no peer within the listen time-out, makes OnClose. Unlike the
// direct socket, OnBind comes after Listen has returned true.
//
// CVZSocks5ProxyUDPSocket (UDP ASSOCIATE): Create binds a local UDP socket and asks the proxy
// for a relay; OnBind(true) reports the relay's address and port (where peers' datagrams
// arrive), OnBind(false) a failed association; both come after Create returned true. SendTo
// wraps each datagram in the relay header (address type 1, 4 or 3 for a name); datagrams are
// accepted only from the relay's address and port, unwrapped, and reported with the original
// sender. Fragmented relay datagrams are dropped. When the proxy closes the association,
// SendTo fails from then on.
//
// Thread rule: owner task only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/strutf8.h"
#include "net/detail/proxy_settings.h"
#include "net/detail/socks5_engine.h"
#include "net/socket_interfaces.h"

class CVZSocks5ProxyTCPCnnSocket : public CVZITCPCnnSocket, private CVZSock5ProxyTCPSink {
public:
    explicit CVZSocks5ProxyTCPCnnSocket(const vz::detail::ProxyEndpoint& proxy);
    ~CVZSocks5ProxyTCPCnnSocket() override;

    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    // timeout_ms is the deadline of each step of the exchange (0: 30000).
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    vzsocket_t Detach() override { return m_engine.Detach(); }
    uint32_t GetFailReason() const override;

    CVZSock5ProxyTCP& Engine() { return m_engine; }

private:
    void OnSock5Connect(bool ok) override;

    CVZSock5ProxyTCP m_engine;
    CVZITCPCnnSocketSink* m_pSink = nullptr;
};

class CVZSocks5ProxyTCPListenSocket : public CVZITCPListenSocket, private CVZSock5ProxyTCPSink {
public:
    explicit CVZSocks5ProxyTCPListenSocket(const vz::detail::ProxyEndpoint& proxy);
    ~CVZSocks5ProxyTCPListenSocket() override;

    void SetSink6(CVZITCPListenSocketSink6* sink) override {
        m_pSink6 = sink;
        m_pSink = nullptr;
    }
    void SetSink(CVZITCPListenSocketSink* sink) override {
        m_pSink = sink;
        m_pSink6 = nullptr;
    }
    // ip: the expected peer when it is a dotted quad (DST.ADDR of the request), else any;
    // port and backlog do not apply (the proxy picks its port, one connection). timeout_ms:
    // deadline for the peer (VZ_LISTEN_NO_TIMEOUT: none); the exchange steps take 30000.
    bool Listen(const vz::strutf8& ip, uint16_t port, unsigned timeout_ms, int backlog) override;
    bool Listen(uint32_t ip, uint16_t port, unsigned timeout_ms, int backlog) override;
    // The address and port the proxy listens on (after OnBind).
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    // A listening socket cannot be handed to a proxy: always false.
    bool Attach(vzsocket_t s, unsigned timeout_ms) override;
    // The stream of the connected peer, once, after OnAccept; fd -1 otherwise.
    vzsocket_t Accept() override;
    bool Close() override;

    CVZSock5ProxyTCP& Engine() { return m_engine; }

private:
    void OnSock5BindListen(bool ok) override;
    void OnSock5BindAccept(bool ok) override;
    void OnSock5Closed() override;
    void ReportClose();

    CVZSock5ProxyTCP m_engine;
    CVZITCPListenSocketSink* m_pSink = nullptr;
    CVZITCPListenSocketSink6* m_pSink6 = nullptr;
    uint32_t m_uIP = 0;  // where the proxy listens (network order)
    uint16_t m_wPort = 0;
    bool m_bAccepted = false;
};

class CVZSocks5ProxyUDPSocket : public CVZIUDPSocket,
                                private CVZSock5ProxyTCPSink,
                                private CVZIUDPSocketSink6 {
public:
    explicit CVZSocks5ProxyUDPSocket(const vz::detail::ProxyEndpoint& proxy);
    ~CVZSocks5ProxyUDPSocket() override;

    bool Create(const vz::strutf8& ip, uint16_t port, int family) override;
    bool Create(uint32_t ip, uint16_t port) override;
    void SetSink6(CVZIUDPSocketSink6* sink) override {
        m_pSink6 = sink;
        m_pSink = nullptr;
    }
    void SetSink(CVZIUDPSocketSink* sink) override {
        m_pSink = sink;
        m_pSink6 = nullptr;
    }
    // A bound socket cannot be handed to a proxy association: always false.
    bool Attach(vzsocket_t s) override;
    // Hands over the local UDP socket and ends the association.
    vzsocket_t Detach() override;
    vzsocket_t GetSocket() override;
    // Payload bytes sent (len), 0 for bad arguments, -1 without an association or on error.
    int SendTo(const void* buf, unsigned len, uint32_t ip, uint16_t port) override;
    int SendTo6(const void* buf, unsigned len, const char* ip, uint16_t port) override;
    // One relayed datagram (unwrapped) with its original sender; datagrams from elsewhere are
    // skipped. -1 when none is waiting.
    int RecvFrom6(void* buf, unsigned len, vz::strutf8& ip, uint16_t* port) override;
    int RecvFrom(void* buf, unsigned len, uint32_t* ip, uint16_t* port) override;
    bool SetSendBufSize(int bytes) override;
    bool SetRecvBufSize(int bytes) override;
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    bool Select(unsigned events, bool remove) override;
    bool Close() override;
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override;

    // The relay (empty text / 0 until the association is up).
    const vz::strutf8& RelayIP() const { return m_strRelayIP; }
    uint16_t RelayPort() const { return m_wRelayPort; }
    CVZSock5ProxyTCP& Engine() { return m_engine; }

private:
    void OnSock5UdpAssociate(bool ok, uint32_t relay_ip, uint16_t relay_port) override;
    void OnSock5Closed() override;
    // Datagrams of the local socket.
    void OnBind(bool ok, const vz::strutf8& ip, uint16_t port, CVZIUDPSocket* socket) override;
    void OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip, uint16_t port,
                CVZIUDPSocket* socket) override;
    bool FromRelay(const vz::strutf8& ip, uint16_t port) const;
    void Deliver(const unsigned char* data, unsigned len, const std::string& src, uint16_t port);
    void ReportBind(bool ok);

    CVZSock5ProxyTCP m_engine;
    std::unique_ptr<CVZIUDPSocket> m_pUdp;  // the local socket (direct)
    CVZIUDPSocketSink* m_pSink = nullptr;
    CVZIUDPSocketSink6* m_pSink6 = nullptr;
    uint16_t m_wLocalPort = 0;
    vz::strutf8 m_strRelayIP;
    uint16_t m_wRelayPort = 0;
    std::vector<uint8_t> m_wrap;  // reused send buffer
};
