// CVZUDPSocket: a direct UDP socket (behind CVZIUDPSocket).
//
// Create picks the family from the address text unless one is given, binds, registers for
// readable events, makes sure both system buffers hold at least 10240 bytes and reports the
// address it really got through OnBind before returning.
//
// Receiving: one datagram per readable event into a 10240-byte buffer, handed to the sink
// (a handle attached with coalesced receive on is read into 65535-byte buffers,
// kCoalescedBuffersPerRead per system call and up to kCoalescedReadsPerEvent per event, and
// the datagrams the system joined are handed on one by one in order; RecvFrom/RecvFrom6 must then
// not be used, as they cannot tell joined datagrams apart) (one sink at a time). An empty datagram
// is dropped (it is no close and no error), as are over-long datagrams (never delivered cut) and
// the transient errors of an unconnected UDP socket (would-block, interrupted, ICMP refused/reset).
// Only a receive that shows the socket itself is broken (bad descriptor, not a socket), or an error
// reported by the pump, makes the object close it and create a new one bound to the same address
// and port.
//
// Thread rule: owner task only.
#pragma once

#include "net/detail/fesocket.h"
#include "net/socket_interfaces.h"

class CVZUDPSocket : public CVZIUDPSocket, public CVZFESocketSink {
public:
    CVZUDPSocket();
    ~CVZUDPSocket() override;

    bool Create(const vz::strutf8& ip, uint16_t port, int family) override;
    bool Create(uint32_t ip, uint16_t port) override;
    void SetSink6(CVZIUDPSocketSink6* sink) override;
    void SetSink(CVZIUDPSocketSink* sink) override;
    bool Attach(vzsocket_t s) override;
    vzsocket_t Detach() override;
    vzsocket_t GetSocket() override { return m_sock; }
    int SendTo(const void* buf, unsigned len, uint32_t ip, uint16_t port) override;
    int SendTo6(const void* buf, unsigned len, const char* ip, uint16_t port) override;
    int RecvFrom6(void* buf, unsigned len, vz::strutf8& ip, uint16_t* port) override;
    int RecvFrom(void* buf, unsigned len, uint32_t* ip, uint16_t* port) override;
    bool SetSendBufSize(int bytes) override;
    bool SetRecvBufSize(int bytes) override;
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    bool Select(unsigned events, bool remove) override;
    bool Close() override;
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override;

    // Size of the receive buffer and the minimum of both system buffers.
    static constexpr unsigned kRecvBufSize = 10240;
    // Reads per readable event on a handle with coalesced receive on.
    static constexpr unsigned kCoalescedReadsPerEvent = 16;
    // Coalesced reads taken by one system call (a divisor of kCoalescedReadsPerEvent).
    static constexpr unsigned kCoalescedBuffersPerRead = 4;
    static_assert(kCoalescedReadsPerEvent % kCoalescedBuffersPerRead == 0);

private:
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;
    // Creates a socket of family bound to ip:port with the minimum buffers; invalid on failure.
    static vzsocket_t MakeBound(const vz::strutf8& ip, uint16_t port, int family);
    bool RecoverSocket();
    void ReadCoalesced();

    CVZIUDPSocketSink* m_pSink = nullptr;
    vzsocket_t m_sock;
    CVZFESocket m_fe;
    unsigned char* m_pRecvBuf = nullptr;
    unsigned m_uRecvBufSize = kRecvBufSize;
    uint16_t m_wPort = 0;        // bound port
    vz::strutf8 m_strLocalIP;    // reported local address
    vz::strutf8 m_strBoundIP;    // address the socket is bound to (for re-creation)
    int m_nFamily = VZ_AF_INET;  // family of the bound socket (for re-creation)
    bool m_bCoalesced = false;   // the handle has coalesced receive (UDP GRO) on
    bool* m_pAlive = nullptr;    // set to false on destruction (delivery loop on the stack)
    CVZIUDPSocketSink6* m_pSink6 = nullptr;
};
