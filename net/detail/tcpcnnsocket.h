// CVZTCPCnnSocket: a direct outgoing TCP connection attempt (behind CVZITCPCnnSocket).
//
// Connect resolves the host, creates a non-blocking socket of the address's family, binds it
// when a bind address was set, starts the connect and waits one-shot for it with the given
// deadline. Exactly one OnConnected follows a Connect that returned true:
//   success                  the socket is connected; it stays held, unregistered, until Detach
//   failure, error true      the socket reported an error (refused, unreachable, reset)
//   failure, error false     the deadline passed
// After a failure the socket is closed.
//
// Thread rule: owner task only.
#pragma once

#include "base/strutf8.h"
#include "net/detail/fesocket.h"
#include "net/socket_interfaces.h"

class CVZTCPCnnSocket : public CVZFESocketSink, public CVZITCPCnnSocket {
public:
    CVZTCPCnnSocket();
    ~CVZTCPCnnSocket() override;

    void SetIpAndPort2Bind(const char* ip, uint16_t port) override;
    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    // timeout_ms 0: no deadline of its own (the system's connect time-out ends the attempt,
    // reported as an error).
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    vzsocket_t Detach() override { return m_fe.Detach(); }
    uint32_t GetFailReason() const override { return m_nFailReason; }

private:
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;
    void OnFESocketTimeout(CVZFESocket* holder) override;

    vz::strutf8 m_strBindIP;
    uint16_t m_wBindPort = 0;
    bool m_bBindSet = false;
    CVZFESocket m_fe;
    CVZITCPCnnSocketSink* m_pSink = nullptr;
    uint32_t m_nFailReason = VZCNN_FAIL_NONE;
};
