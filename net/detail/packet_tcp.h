// CVZCombineTCPSocket: whole packets over a TCP stream, in both directions (behind
// CVZICombineTCPSocket; made by VZCreateCombineTCPSocket and
// VZCreateCombineTCPSocket_MutilThread).
//
// The caller describes its packet format with SetPacketInfo: a fixed head length and a
// function that reads the total packet length (head included) from a head. Incoming packets of
// any size below MAX_PACKET_LEN (1 MiB) are reassembled and delivered whole to OnRecv; the
// receive buffer grows to total + 128 for a packet larger than the configured maximum. A head
// whose length the function rejects, or that announces less than a head or 1 MiB or more,
// closes the connection (OnClose). Nothing is received before SetPacketInfo.
//
// Sending: Send accepts a whole packet whose length function reports exactly its length, or
// refuses it (0). What the stream does not take at once is kept (one packet at most) and sent
// when the stream is writable again; while it is kept, Send refuses further packets, and
// OnSend tells the caller when it may send again.
//
// Thread rule: owner task only (the task that created the socket), except Send and Close of
// the multi-thread variant, which may be called from any thread. A Send from another thread
// never touches the stream itself: the packet is kept under the lock and the owner task sends
// it, so a stream closed (and its descriptor reused) on the owner task cannot receive it.
#pragma once

#include <cstdint>
#include <functional>

#include "base/refcount.h"
#include "base/sync.h"
#include "net/detail/tcpsocket.h"
#include "net/socket_interfaces.h"

class CVZTaskBase;

namespace vz::detail {

// A packet-length function that may carry state (the interface's plain function pointer
// converts to it).
using PacketLenFn = std::function<bool(const unsigned char* data, unsigned len, unsigned* total)>;

// Receive-side reassembly of one packet at a time: where the next bytes go, how many are
// wanted, and what the bytes so far amount to. The buffer is sized from what is needed, never
// from the configured maximum alone.
class PacketReassembler {
public:
    enum Result {
        kNeedMore = 0,   // wanted bytes remain
        kPacket = 1,     // a whole packet: Packet()/PacketLen(); counters are back at 0
        kBadLength = 2,  // the length function failed or announced less than a head
        kTooLarge = 3,   // the announced total is MAX_PACKET_LEN or more
    };

    PacketReassembler() = default;
    ~PacketReassembler();
    PacketReassembler(const PacketReassembler&) = delete;
    PacketReassembler& operator=(const PacketReassembler&) = delete;

    void Configure(unsigned head_len, PacketLenFn fn, unsigned max_packet);
    bool Configured() const { return m_uHeadLen != 0 && m_pfn != nullptr && m_uMax != 0; }
    // Bytes wanted for the current step (rest of the head, else rest of the packet).
    unsigned Wanted() const;
    // Where Wanted() bytes may be written; null when memory cannot be had.
    unsigned char* WritePtr();
    // n bytes were written at WritePtr(). grew_from/grew_to: set when the maximum grew.
    Result Commit(unsigned n, unsigned* grew_from = nullptr, unsigned* grew_to = nullptr);
    const unsigned char* Packet() const { return m_pBuf; }
    unsigned PacketLen() const { return m_uLastLen; }
    unsigned Received() const { return m_uReceived; }
    unsigned TotalLen() const { return m_uTotal; }
    unsigned MaxPacket() const { return m_uMax; }
    unsigned Capacity() const { return m_uCap; }
    void Reset() { m_uReceived = m_uTotal = 0; }

private:
    bool Reserve(unsigned n);

    unsigned m_uHeadLen = 0;
    PacketLenFn m_pfn;
    unsigned m_uMax = 0;
    unsigned char* m_pBuf = nullptr;
    unsigned m_uCap = 0;
    unsigned m_uReceived = 0;
    unsigned m_uTotal = 0;
    unsigned m_uLastLen = 0;
};

}  // namespace vz::detail

class CVZCombineTCPSocket : public CVZICombineTCPSocket, public CVZITCPSocketSink {
public:
    // No packet of this size or larger is sent or received.
    static constexpr unsigned MAX_PACKET_LEN = 0x100000;

    explicit CVZCombineTCPSocket(bool multithread);
    ~CVZCombineTCPSocket() override;
    CVZCombineTCPSocket(const CVZCombineTCPSocket&) = delete;
    CVZCombineTCPSocket& operator=(const CVZCombineTCPSocket&) = delete;

    void SetSink(CVZICombineTCPSocketSink* sink) override { m_pSink = sink; }
    void SetSafeSink(CVZICombineTCPSocketSinkSafe* sink) override;
    bool SetPacketInfo(unsigned head_len, VZGetPacketLenFunc fn, unsigned max_packet) override;
    // The same with a length function that carries state (owner task only).
    bool SetPacketInfoFn(unsigned head_len, vz::detail::PacketLenFn fn, unsigned max_packet);
    bool Attach(vzsocket_t s) override;
    vzsocket_t Detach() override;
    unsigned Send(const unsigned char* packet, unsigned len) override;
    int GetUnreadDataLen() override { return m_stream.GetUnreadDataLen(); }
    bool SetSendBufSize(int bytes) override { return m_stream.SetSendBufSize(bytes); }
    bool SetRecvBufSize(int bytes) override { return m_stream.SetRecvBufSize(bytes); }
    bool SetNoDelay(bool on) override { return m_stream.SetNoDelay(on); }
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override {
        return m_stream.GetLocalAddr6(ip, port);
    }
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override {
        return m_stream.GetLocalAddr(ip, port);
    }
    bool GetPeerAddr6(vz::strutf8& ip, uint16_t* port) override {
        return m_stream.GetPeerAddr6(ip, port);
    }
    bool GetPeerAddr(uint32_t* ip, uint16_t* port) override {
        return m_stream.GetPeerAddr(ip, port);
    }
    bool Select(unsigned events, bool remove) override { return m_stream.Select(events, remove); }
    // Any thread for the multi-thread variant (queued to the owner task from elsewhere).
    bool Close() override;

    // The guard of calls queued to the owner task.
    CRefCount* SafeInstance() { return m_pHolder; }
    // Sizes as they stand (for diagnostics and tests).
    unsigned MaxRecvPacketSize() const { return m_rx.MaxPacket(); }
    unsigned MaxSendPacketSize() const { return m_uMaxSendPacketSize; }
    bool HasPendingSend();

private:
    void OnRecv(CVZITCPSocket* socket) override;
    void OnSend(CVZITCPSocket* socket) override;
    void OnClose(CVZITCPSocket* socket) override;

    // Owner task only: re-arms interest (and sends what a foreign Send left pending).
    void FlushOnTask();
    void CloseOnTask();
    bool OnOwnerTask() const;
    // Sends more of the pending packet; lock held. True when nothing is pending afterwards.
    bool SendPendingLocked();
    // Makes the pending buffer hold len bytes (enlarging the maximum as needed); lock held.
    bool ReservePendingLocked(unsigned len);
    void ClearPendingLocked();
    void EnsureSystemRecvBuf(unsigned size, int level);
    void EnsureSystemSendBuf(unsigned size, int level);
    template <class F>
    void CallSink(F&& f);

    CVZICombineTCPSocketSink* m_pSink = nullptr;
    CVZICombineTCPSocketSinkSafe* m_pSafeSink = nullptr;
    unsigned m_uMaxSendPacketSize = 0;
    unsigned m_uPacketHeadLen = 0;
    vz::detail::PacketLenFn m_pgetpklenfun;
    vz::detail::PacketReassembler m_rx;
    bool m_bMultiThread;
    CVZLock m_lock;  // pending-send state (taken only by the multi-thread variant)
    unsigned char* m_pSendBuf = nullptr;
    unsigned m_uSendBufCap = 0;
    unsigned m_uSendLen = 0;
    unsigned m_uSendDone = 0;
    bool m_bAttached = false;  // guarded by m_lock: foreign Sends need a stream to go to
    CVZTCPSocket m_stream;
    CVZTaskBase* m_pTask;
    CScopeHolder<CVZCombineTCPSocket, 0, CRefCountSafe>* m_pHolder;
};
