// The connect-back relay of the reverse TCP manager's answering side (internal).
//
// A relay connects to the request's target, then back to the asking side, sends the hello
// and copies bytes both ways until either side closes. It is a byte pump of its own: each
// direction holds at most kWindow bytes before the relay stops reading the other side, and
// what a closing side said still reaches the other side before both are closed.
//
// Thread rule: owner task only (the manager's task); it reports to the manager through
// OnRelayResult (established or failed before that) and OnRelayEnded (relayed and closed),
// from inside its own socket callbacks, so the manager parks it instead of deleting it there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/detail/reverse_tcp.h"
#include "net/detail/tcpsocket.h"

class CVZReverseTcpMgr::Relay : public CVZITCPCnnSocketSink, public CVZITCPSocketSink {
public:
    // Time each of the two connects may take.
    static constexpr unsigned kConnectTimeoutMs = 5000;
    // Bytes a relay holds for one direction before it stops reading the other side.
    static constexpr size_t kWindow = 65536;

    Relay(CVZReverseTcpMgr* mgr, const vz::detail::ReverseMessage& req, const char* back_ip,
          uint16_t back_port, const char* bind_ip);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Starts the connect to the target; false when it cannot even be tried.
    bool Start();

    const vz::detail::ReverseMessage& Request() const { return m_req; }
    bool Ended() const { return m_bEnded; }

    // CVZITCPCnnSocketSink: the target's and then the connection back's connect result.
    void OnConnected(bool success, CVZITCPCnnSocket* cnn, bool error) override;
    // CVZITCPSocketSink: stream events of either side.
    void OnRecv(CVZITCPSocket* s) override;
    void OnSend(CVZITCPSocket* s) override;
    void OnClose(CVZITCPSocket* s) override;

private:
    void Flush(CVZITCPSocket* to);
    void End(bool relayed);

    CVZReverseTcpMgr* m_pMgr;
    vz::detail::ReverseMessage m_req;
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
