// CBIUDPChannel: the BI request channel over UDP. It offers the operations and callbacks of
// CBIIChannel with the same cookie-keyed send table, retries at each record's interval and
// time-out reports as the TCP channel.
//
// Framing: every datagram is one whole packet of the channel's packet format (the same
// length function, head length and defaults as the TCP channel); a datagram whose length
// function does not report exactly its size is dropped. Only datagrams from the connected
// peer's address and port are delivered.
//
// Connect resolves the peer, creates a UDP socket through the process-wide proxy settings
// (a SOCKS5 proxy relays the datagrams) on a system-chosen local port and reports OnConnect
// when the socket is bound (before returning for a direct socket). Due records are sent from
// a timer pass. When a send fails, the socket is created once more on the same local port
// and the send is tried again; when that does not help, the pass stops and the record waits
// for its next turn. A socket that cannot be re-created makes OnClose.
//
// The largest packet is the socket's receive buffer (10240 bytes); SendData refuses longer
// ones. Threads: see channel/bi_channel.h. Log tag "udpchannel".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/bi_channel.h"
#include "net/socket_interfaces.h"
#include "runtime/timer.h"

namespace vz::detail {
class BIChannelCommon;
}

class VZ_API CBIUDPChannel : public CBIIChannel, public CVZIUDPSocketSink6, public CVZTimer {
public:
    // Largest datagram the channel sends or receives.
    static constexpr unsigned kMaxDatagram = 10240;

    // As CBITCPChannel::CreateInstance.
    static bool CreateInstance(CBIIChannel** channel, CBIUDPChannel** udp);

    bool Release() override;
    CRefCount* SafeInstance() override { return m_pHolder; }

    void SetSink(CBIIChannelSink* sink) override;
    void Connect(const vz::strutf8& host, uint16_t port) override;
    void Connect(uint32_t ip, uint16_t port) override;
    bool SendData(unsigned char* data, unsigned len, unsigned& cookie, unsigned tries,
                  unsigned interval_ms, bool notify,
                  vzstl::list<vz::strutf8*>* extra = nullptr) override;
    bool CancelSend(unsigned cookie) override;
    void ForceAllTimeOut(int reason) override;
    vzsocket_t NativeSocket() override;
    // Owner task; take effect at the next Connect.
    void SetGetPacketLength(BIGetPacketLengthFunc fn);
    void SetMaxPacketLength(unsigned len);
    void SetHeadLength(unsigned len);

    size_t PendingCount();
    // The socket's local port (0 before Connect).
    uint16_t LocalPort() const { return m_wLocalPort; }

private:
    CBIUDPChannel();
    ~CBIUDPChannel() override;

    // Owner task only.
    void ConnectOnTask(const vz::strutf8& host, uint16_t port);
    void KickOnTask();
    void ForceDoneOnTask(const std::vector<unsigned>& cookies, int reason);
    void SendPass();
    bool SendOne(const unsigned char* data, unsigned len);
    // A new socket on the local port; false when none could be made.
    bool CreateSocket(uint16_t local_port);
    bool FromPeer(const vz::strutf8& ip, uint16_t port) const;

    void OnBind(bool ok, const vz::strutf8& ip, uint16_t port, CVZIUDPSocket* socket) override;
    void OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip, uint16_t port,
                CVZIUDPSocket* socket) override;
    void OnTimer(unsigned int id) override;

    // The sink, the send table and the owner task, shared with the sibling channel.
    std::unique_ptr<vz::detail::BIChannelCommon> m_common;
    CScopeHolder<CBIUDPChannel, 0, CRefCountSafe>* m_pHolder;
    vz::strutf8 m_strPeerIP;  // resolved address text
    uint16_t m_wPeerPort = 0;
    CVZIUDPSocket* m_pSocket = nullptr;
    uint16_t m_wLocalPort = 0;
    bool m_bBound = false;
    bool m_bQuietBind = false;  // a re-created socket reports no OnConnect
    bool m_bRebindFailed = false;
    bool m_bConnectReported = false;  // OnConnect of the current attempt was made
    BIGetPacketLengthFunc m_pfnGetLength;
    unsigned m_uMaxPacketLength = 5120;
    unsigned m_uHeadLength = 2;
};
