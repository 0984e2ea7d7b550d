// The UDP channel behind IVZUdpChannel (internal).
//
// Sources by role:
//   udp_channel.cpp       construction, Create/Close, socket hand-over, addresses, sink maps
//   udp_channel_send.cpp  Send, SendRaw, Discover, EncodeHead, rebind, pending table, timer
//   udp_channel_recv.cpp  receive path: auto-ack, duplicates, routing, answers
//   udp_channel_dup.cpp   the two duplicate lists and sender address normalisation
//
// Locks, always taken in this order (a later one may be taken while holding an earlier one,
// never the reverse): m_createMutex, m_pendingLock, m_sinkLock, m_sockLock. Pending is held
// with sink only to mark a response sink as "being called" in the same step that takes its
// record out, so RemoveResponseSink either removes the record or waits for the call.
//   m_createMutex   serialises Create and Close (and the rebind inside Send)
//   m_sockLock      the socket handle: every send and the hand-over of a new handle hold it, so
//                   no datagram goes to a descriptor number that was closed and reused
//   m_pendingLock   the pending table and the timer-running flag
//   m_sinkLock      the four sink maps and the "sink being called" marks
// The duplicate lists and the socket object are used on the task thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "net/socket_interfaces.h"
#include "net/vzsocket.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "udp/detail/udp_channel_batch.h"
#include "udp/udp_channel.h"
#include "udp/udp_packet.h"

namespace vz::detail {

// A sender or destination address in one comparable form: 16 bytes, IPv4 as ::ffff:a.b.c.d.
struct UdpAddr {
    unsigned char bytes[16] = {};
    bool valid = false;

    bool operator==(const UdpAddr& o) const;
    bool operator!=(const UdpAddr& o) const { return !(*this == o); }
};

// Parses an IPv4 or IPv6 text (a '%' zone is ignored); invalid text gives valid == false.
UdpAddr udp_addr_parse(const char* text);
// The text shown to sinks: IPv4 (plain or mapped) as a dotted quad, IPv6 in canonical form;
// text that does not parse is returned as it is.
vz::strutf8 udp_addr_display(const char* text);

// The two lists of recently seen flagged packets, keyed by (seq, cmd, sender).
class UdpDuplicateFilter {
public:
    static constexpr size_t kMaxEntries = 100;

    // True when the packet was seen (drop it); otherwise records it, evicting the oldest entry
    // of its list beyond 100. isAnswer selects the list of answers.
    bool SeenOrRecord(bool isAnswer, uint32_t seq, uint32_t cmd, const UdpAddr& addr,
                      uint16_t port);
    void Clear();
    size_t Size(bool isAnswer) const { return isAnswer ? m_answerSeen.size() : m_otherSeen.size(); }

private:
    struct Entry {
        uint32_t seq;
        uint32_t cmd;
        uint16_t port;
        UdpAddr addr;
    };
    std::deque<Entry> m_answerSeen;
    std::deque<Entry> m_otherSeen;
};

}  // namespace vz::detail

class CVZUdpChannel : public IVZUdpChannel,
                      public vz::detail::IVZUdpChnBatchSend,
                      public CVZTimer_MultiThread,
                      public CVZIUDPSocketSink6 {
public:
    CVZUdpChannel();
    ~CVZUdpChannel() override;
    CVZUdpChannel(const CVZUdpChannel&) = delete;
    CVZUdpChannel& operator=(const CVZUdpChannel&) = delete;

    // IVZUdpChannel (thread rules in udp/udp_channel.h)
    bool Create(uint16_t port, const vz::strutf8& localIp) override;
    void Close() override;
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    bool AddRecvSink(IVZUdpChnRecvSink* sink, uint32_t cmd, uint32_t subCmd,
                     uint64_t sessionId) override;
    void RemoveRecvSink(IVZUdpChnRecvSink* sink) override;
    bool Send(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
              IVZUdpChnResponseSink* sink, const CVZUdpChnRetryInfo* retry) override;
    void RemoveResponseSink(IVZUdpChnResponseSink* sink) override;
    void Discover(const vz::strutf8& ip, uint16_t port) override;
    unsigned GetHeadLen() override { return VZUDP_CHN_HEAD_LEN; }
    bool EncodeHead(CVZUdpChnPacket* pk, vz::stream& buf, uint32_t bodyLen) override;
    bool SendRaw(const vz::strutf8& ip, uint16_t port, const vz::stream& data) override;
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override;
    vz::detail::IVZUdpChnBatchSend* InternalBatchSend() override { return this; }

    // vz::detail::IVZUdpChnBatchSend (udp/detail/udp_channel_batch.h)
    bool SendRawSegments(const vz::strutf8& ip, uint16_t port, const unsigned char* data,
                         uint32_t len, uint32_t segSize) override;
    bool SendPacketRun(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
                       unsigned char* buf, uint32_t count, uint32_t stride,
                       uint32_t lastBodyLen) override;

    // Guard of the calls queued to the task.
    CRefCount* SafeInstance() { return m_pHolder; }

    // Timer 100: retransmission (task thread).
    void OnTimer(unsigned int id) override;

    // CVZIUDPSocketSink6 (task thread)
    void OnBind(bool ok, const vz::strutf8& ip, uint16_t port, CVZIUDPSocket* socket) override;
    void OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip, uint16_t port,
                CVZIUDPSocket* socket) override;

    // Datagrams read by one OnRecv beyond the one the socket object delivered: the socket object
    // wakes the pump once per datagram, which costs a poll per datagram on a busy link. The
    // socket buffer holds only some tens of datagrams, so it is emptied in batches of
    // kRecvBatch per system call (up to kRecvDrainMax datagrams before the pump runs again).
    static constexpr int kRecvDrainMax = 256;
    static constexpr unsigned kRecvBatch = 32;
    static constexpr unsigned kRecvDatagramMax = 10240;
    // A segmented send carries at most one UDP datagram's bytes and 64 segments (the kernel's
    // limit on older systems).
    static constexpr uint32_t kSegmentCallMax = 65507;
    static constexpr uint32_t kSegmentsPerCallMax = 64;

    // Tests: the counter from which the next number is taken, and table sizes.
    void SetSeqCounterForTest(uint32_t value) { m_seqCounter.store(value); }
    uint32_t GetSeqCounterForTest() const { return m_seqCounter.load(); }
    size_t PendingCountForTest();
    // Tests: makes the next send fail as on a descriptor that was closed underneath.
    void BreakSendHandleForTest();
    vzsocket_t SocketForTest() {
        std::lock_guard<std::mutex> guard(m_sockLock);
        return m_hSock;
    }
    CVZTaskBase* GetTaskForTest() const { return m_pTask.load(); }
    // Tests: the lock every send holds through its system call.
    std::mutex& SendLockForTest() { return m_sockLock; }
    // Tests: the retransmission timer's period while it runs, else 0.
    unsigned RetryTimerPeriodForTest() {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        return m_bTimerOn ? m_nTimerPeriodMs : 0;
    }

    static constexpr unsigned kRetryTimerId = 100;
    // The retransmission timer ticks every kRetryTimerPeriodMs, or at the shortest interval
    // of the pending records when that is shorter (not below kRetryTimerMinPeriodMs): a
    // record that asked for 200 ms between copies must not wait for a one-second tick.
    static constexpr unsigned kRetryTimerPeriodMs = 1000;
    static constexpr unsigned kRetryTimerMinPeriodMs = 10;

private:
    struct PendingKey {
        uint32_t seq;
        uint32_t cmd;
        bool operator<(const PendingKey& o) const {
            return seq != o.seq ? seq < o.seq : cmd < o.cmd;
        }
    };
    struct PendingRecord {
        IVZUdpChnResponseSink* sink = nullptr;
        vz::strutf8 ip;
        uint16_t port = 0;
        vz::detail::UdpAddr addr;       // ip in comparable form, for matching answers
        CVZUdpChnPacket* pk = nullptr;  // referenced
        CVZUdpChnRetryInfo retry;
        int remaining = 0;
        vz::stream datagram;
        uint64_t nextTime = 0;
        // A record whose copies are less than a tick apart sends them at its own interval, but
        // its time-out is not reported before the moment the one-second tick gave it
        // (retryTimes ticks after it was queued): a slow peer (a round trip of seconds) keeps
        // the time it always had to answer.
        uint64_t reportNotBefore = 0;
        ~PendingRecord();
    };

    // Owner task only: installs s in the socket object (created on first use).
    int InternalCreateOnTask(vzsocket_t s);
    // Owner task only: deletes the socket object and stops the timer.
    void InternalCloseOnTask();
    // Owner task only: picks up a handle that the socket object replaced by itself after its
    // own socket broke (it recovers without our lock; the sends must follow it). It runs for
    // every datagram received and takes m_sockLock only when the handle changed: a sender
    // holds that lock through each system call, and waiting for it here on every
    // acknowledgement made the two threads wake each other.
    void SyncHandleOnTask();
    // Owner task only: starts the retransmission timer, or restarts it with a new period.
    void StartRetrySendTimerOnTask();
    // The tick a record with this interval needs (see kRetryTimerPeriodMs).
    static unsigned RetryPeriodFor(long long intervalMs);
    // The period the pending records need. Under m_pendingLock.
    unsigned RetryPeriodLocked() const;

    uint32_t NextSeq();
    bool IsOnTask() const;
    // Sends the datagram count times under m_sockLock. Returns whether any copy went out
    // whole (true for count <= 0); err gets the errno of a failure, generation the hand-over
    // generation of the handle used.
    bool SendCopies(const vz::strutf8& ip, uint16_t port, const unsigned char* data, uint32_t len,
                    int count, int* nret, int* err, uint64_t* generation);
    // Rebinds the port after a broken send (not on the task thread) unless another thread
    // already replaced the handle since generation; true when a usable handle is in place.
    bool Rebind(const vz::strutf8& ip, uint16_t port, int nret, uint64_t generation);
    void DropAllPending();

    // Receive path pieces (udp_channel_recv.cpp).
    // One datagram through decode, auto-ack, duplicate filter and routing. False when a sink
    // destroyed the channel (nothing of it may be touched then).
    bool HandleDatagram(const unsigned char* data, unsigned len, const char* ipText, uint16_t port);
    // Reads the datagrams already waiting on the socket (at most kRecvDrainMax) and handles them.
    void DrainWaitingDatagrams();
    void SendAutoAck(const CVZUdpChnPacket& pk, const vz::strutf8& ip, uint16_t port);
    IVZUdpChnRecvSink* FindRecvSink(const CVZUdpChnPacket& pk);
    void DeliverAnswer(CVZUdpChnPacket& answer, const unsigned char* body, uint32_t bodyLen,
                       const vz::detail::UdpAddr& from, const vz::strutf8& ip, uint16_t port);
    // Marks the sink about to be called (under m_sinkLock); EndCall clears the mark and wakes
    // removers waiting for it.
    void BeginCallLocked(IVZUdpChnRecvSink* recv, IVZUdpChnResponseSink* response);
    void EndCall();
    // Calls the response sink of each expiring record (timer path).
    void ReportTimeOuts();
    // From another thread than the task: waits until no call into the sink is running.
    void WaitRecvSinkIdle(std::unique_lock<std::mutex>& lock, IVZUdpChnRecvSink* sink);
    void WaitResponseSinkIdle(std::unique_lock<std::mutex>& lock, IVZUdpChnResponseSink* sink);
    void ClearSinkMaps();

    CScopeHolder<CVZUdpChannel, 0, CRefCountSafe>* m_pHolder;

    std::mutex m_createMutex;
    vz::strutf8 m_strLocalIp;  // guarded by m_createMutex
    uint16_t m_wPort = 0;      // guarded by m_createMutex
    std::atomic<CVZTaskIO*> m_pTask{nullptr};

    CVZIUDPSocket* m_pSocket = nullptr;  // task thread only

    std::mutex m_sockLock;
    vzsocket_t m_hSock;          // guarded by m_sockLock; the handle the socket object holds
    vzsocket_t m_hSockOnTask;    // task thread only: the handle the task last put in m_hSock
    bool m_bNoSegments = false;  // guarded by m_sockLock; the path refused segmentation
    std::atomic<uint64_t> m_nSockGeneration{0};  // changes with every hand-over
    // Some handle of this channel joins arriving datagrams (UDP GRO): the socket object then
    // reads them in bulk itself, and the channel's own batch reads (small buffers) stay off.
    std::atomic<bool> m_bCoalescedRecv{false};

    std::atomic<uint32_t> m_seqCounter;

    std::mutex m_pendingLock;
    std::map<PendingKey, PendingRecord*> m_pending;
    // Records whose budget is spent, taken out of m_pending and waiting for OnSendTimeOut;
    // RemoveResponseSink drops them from here too.
    std::vector<PendingRecord*> m_expiring;
    bool m_bTimerOn = false;        // guarded by m_pendingLock
    unsigned m_nTimerPeriodMs = 0;  // guarded by m_pendingLock: the period it was started with

    vz::detail::UdpDuplicateFilter m_dupFilter;  // task thread only
    // Task thread only: the last sender's text as the socket gave it, with its display form and
    // parsed form (a transfer hears one peer; formatting it per datagram is wasted work).
    std::string m_lastFromText;
    vz::strutf8 m_lastFromDisplay;
    vz::detail::UdpAddr m_lastFromAddr;
    std::vector<unsigned char> m_drainBuf;        // task thread only
    std::vector<vzsocket_datagram> m_drainSlots;  // task thread only: views into m_drainBuf

    std::mutex m_sinkLock;
    std::condition_variable m_sinkIdle;
    std::map<uint32_t, IVZUdpChnRecvSink*> m_sinksByCmd;
    std::map<std::pair<uint32_t, uint32_t>, IVZUdpChnRecvSink*> m_sinksByCmdSub;
    std::map<uint32_t, std::map<uint64_t, IVZUdpChnRecvSink*>> m_sinksByCmdSession;
    std::map<std::pair<uint32_t, uint32_t>, std::map<uint64_t, IVZUdpChnRecvSink*>>
        m_sinksByCmdSubSession;
    IVZUdpChnRecvSink* m_pCallingRecvSink = nullptr;          // guarded by m_sinkLock
    IVZUdpChnResponseSink* m_pCallingResponseSink = nullptr;  // guarded by m_sinkLock
    std::thread::id m_callingThread;                          // guarded by m_sinkLock
};

namespace vz::detail {

// Sends the datagrams of segSize bytes laid back to back in data (the last may be shorter) to
// one destination: batched where the channel has the batch path, one SendRaw each elsewhere.
bool udp_channel_send_segments(IVZUdpChannel* chn, const vz::strutf8& ip, uint16_t port,
                               const unsigned char* data, uint32_t len, uint32_t segSize);

}  // namespace vz::detail
