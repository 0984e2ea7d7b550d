// CBITCPChannel: a BI request channel over one TCP connection (made through the process-wide
// proxy settings), framed by the packet-framed socket.
//
// Queued packets are sent from the send pass, which runs whenever the connection is writable
// after SendData or when a record falls due: records in cookie order, each due record sent
// whole; a record whose budget is spent is removed and, with notify, reported through
// OnSendTimeOut(cookie, 0) after the pass. Intervals are milliseconds of the monotonic tick.
// Records survive a lost connection and a reconnect; packets are sent only while connected.
//
// Threads: see channel/bi_channel.h. Log tag "tcpchannel".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/bi_channel.h"
#include "net/socket_interfaces.h"
#include "runtime/timer.h"

class CVZCombineTCPSocket;

namespace vz::detail {
class BIChannelCommon;
}

class VZ_API CBITCPChannel : public CBIITCPChannel,
                             public CVZICombineTCPSocketSink,
                             public CVZITCPCnnSocketSink,
                             public CVZTimer {
public:
    // False when channel is null; otherwise a new channel (count 1) in both outputs (the second
    // when not null). Call on the task that will own the channel (an I/O task).
    static bool CreateInstance(CBIIChannel** channel, CBIITCPChannel** tcp);

    bool Release() override;
    CRefCount* SafeInstance() override { return m_pHolder; }

    // Any thread.
    void SetSink(CBIIChannelSink* sink) override;
    // Any thread; queued to the owner task from elsewhere. On the owner task a failure is
    // reported before returning.
    void Connect(const vz::strutf8& host, uint16_t port) override;
    void Connect(uint32_t ip, uint16_t port) override;
    // Any thread; socket and timer work is queued to the owner task.
    bool SendData(unsigned char* data, unsigned len, unsigned& cookie, unsigned tries,
                  unsigned interval_ms, bool notify,
                  vzstl::list<vz::strutf8*>* extra = nullptr) override;
    // Any thread.
    bool CancelSend(unsigned cookie) override;
    // Any thread; the reports and the socket destruction run on the owner task.
    void ForceAllTimeOut(int reason) override;
    vzsocket_t NativeSocket() override { return m_sock; }
    // Owner task; take effect at the next connection.
    void SetGetPacketLength(BIGetPacketLengthFunc fn) override;
    void SetMaxPacketLength(unsigned len) override;
    void SetHeadLength(unsigned len) override;

    // For tests: queued records.
    size_t PendingCount();

private:
    CBITCPChannel();
    ~CBITCPChannel() override;

    // Owner task only.
    void ConnectOnTask(const vz::strutf8& host, uint16_t port);
    void KickOnTask();
    void ForceDoneOnTask(const std::vector<unsigned>& cookies, int reason);
    void SendPass();
    void DropSockets();

    void OnRecv(const unsigned char* packet, unsigned len, CVZICombineTCPSocket* socket) override;
    void OnSend(CVZICombineTCPSocket* socket) override;
    void OnClose(CVZICombineTCPSocket* socket) override;
    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override;
    void OnTimer(unsigned int id) override;

    // The sink, the send table and the owner task, shared with the sibling channel.
    std::unique_ptr<vz::detail::BIChannelCommon> m_common;
    CScopeHolder<CBITCPChannel, 0, CRefCountSafe>* m_pHolder;
    vz::strutf8 m_strHost;
    uint16_t m_wPort = 0;
    vzsocket_t m_sock;
    CVZITCPCnnSocket* m_pCnn = nullptr;
    CVZCombineTCPSocket* m_pSock = nullptr;
    BIGetPacketLengthFunc m_pfnGetLength;
    unsigned m_uMaxPacketLength = 5120;
    unsigned m_uHeadLength = 2;
};
