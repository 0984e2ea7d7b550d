// The part of a UDP file transfer that its sender and its receiver share: one session of one
// peer on one channel, from Init to the single completion report.
//
// A session holds the channel, the peer (address and port), the session id, the shared task it
// runs on and the registration with the channel; it owns the lifecycle both sides follow:
//   - the first report ends the transfer: it stops every timer, unregisters from the channel
//     and the service, lets the side release what it held (OnFinished), then posts the sink's
//     completion call, so that the sink may delete the transfer from inside it; later reports
//     are only logged;
//   - a refusal ends it the same way without a report; a cancel sends file over 7
//     "user cancel" and reports the same; a file over from the peer reports the peer's code
//     with the side's prefix ("PeerOver-" on the sender, "peerOver-" on the receiver);
//   - the data check (timer 1000, 12 s, one-shot): no progress for 12 s sends file over 3
//     "OnTimer" and reports the same; progress reports go to the sink at most once a second;
//   - a request the socket refused (the channel keeps no record then, so neither an answer nor
//     a time-out would come) is tried again on the session's own timer, under a new number,
//     up to its retry budget; then the side hears OnRequestUnanswered.
// The side (udp/udpft_send.cpp, udp/udpft_recv.cpp) adds its messages, its file and its timers.
//
// Threads: the channel callbacks run on "udpchn"; they check the sender, copy what they need
// and post to the session's task, where every state change happens ("owner task only").
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "runtime/timer.h"
#include "udp/udp_channel.h"
#include "udp/udpft_messages.h"

class CVZTaskBase;

namespace vz::detail {

// What a progress report tells the sink: bytes held or acknowledged (the resumed part
// included), the file size, milliseconds since the data began and the recent rate.
struct UdpFtProgress {
    uint64_t doneBytes;
    uint64_t totalBytes;
    uint32_t elapsedMs;
    uint64_t bytesPerSecond;
};

class CVZUdpFtSession : public IVZUdpChnRecvSink, public IVZUdpChnResponseSink, public CVZTimer {
public:
    static constexpr unsigned kTimerDataCheck = 1000;  // 12 s without progress ends the transfer
    static constexpr unsigned kTimerRetrySend = 3000;  // a request the socket refused, again
    static constexpr uint32_t kDataCheckMs = 12000;

    CRefCount* SafeInstance() { return m_pHolder; }

    // Owner task only; the twins of Cancel and Refuse, and the peer's file over.
    void CancelOnTask();
    void RefuseOnTask(uint32_t code);
    void PeerOverOnTask(uint32_t code, const vz::strutf16& desc);

    // The data check and the request retry; any other timer goes to OnSideTimer.
    void OnTimer(unsigned int id) final;
    // Channel callback ("udpchn"): drops what comes late or from another address, takes the
    // peer's file over, and hands the rest to OnSideData.
    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) final;
    // Channel callbacks ("udpchn") of the session's requests: dropped once the transfer is over,
    // else handed to OnSideAnswer.
    void OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel* chn) final;
    void OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel* chn) final;

protected:
    enum class Side { kSender, kReceiver };

    explicit CVZUdpFtSession(Side side);
    ~CVZUdpFtSession() override;

    // Any thread, from Init. Checks the arguments (logs "Init Param Error" when one is missing
    // or a session id is 0 or all ones, or the session is attached already), stores them, and
    // takes a task of the side's kind. Register next, once the side is ready for packets.
    bool Attach(bool sinkGiven, IVZUdpChannel* chn, const vz::strutf8& peerAddr, uint16_t peerPort,
                uint64_t sessionId);
    // Registers for the session's packets on the channel and with the service.
    void Register();
    // The first step of every destructor of a side: after it no callback of the channel and no
    // call on the task runs, so the side may free its members.
    void Detach();

    // Owner task only. False when the transfer was started already (or is over); marks it
    // started otherwise.
    bool BeginOnce();
    // Owner task only. Logs the result; the first one ends the transfer (see the top).
    void Report(uint32_t code, const vz::strutf8& desc);
    // Owner task only. A file over with code and desc to the peer.
    void SendOver(uint32_t code, const char* desc);
    // Owner task only. Sends a request with the session as its response sink; one the socket
    // refused is tried again on the session's timer.
    void SendRequest(CVZUdpChnPacket* pk, VZUdpFtMessage msg);
    // Owner task only. The opening request of the transfer: a get (value: the length held
    // already) or a post (value: the file size), with the application's request data.
    void SendOpeningRequest(VZUdpFtMessage msg, uint64_t value, const vz::stream& data);
    // Owner task only. The answer of msg again, under the number of the request that asked
    // again (its first answer went missing); the body is the one answered before.
    void AnswerAgain(const CVZUdpChnPacket* answered, VZUdpFtMessage msg, uint32_t seq);
    // Owner task only. Marks progress for the data check; ArmDataCheck also starts the check.
    void NoteProgress(uint64_t nowMs) { m_nLastProgressMs = nowMs; }
    void ArmDataCheck(uint64_t nowMs);
    // Owner task only. Progress reports count from nowMs.
    void BeginProgress(uint64_t nowMs);
    // Owner task only. Posts a progress report unless one went out in the last second.
    void ProgressMaybe(uint64_t nowMs, uint64_t doneBytes, uint64_t totalBytes);

    // Whether the transfer is over, for callbacks that come late.
    bool IsDone() const { return m_bDone.load(std::memory_order_relaxed); }

    // The side's parts.
    // After the end (timers stopped, unregistered): release what the transfer held.
    virtual void OnFinished(uint32_t code) = 0;
    // The sink's calls, on the task (the session posts them): a progress report when progress
    // is given, else the completion with code and desc.
    virtual void NotifySink(const UdpFtProgress* progress, uint32_t code,
                            const vz::strutf8& desc) = 0;
    // A request that the socket kept refusing.
    virtual void OnRequestUnanswered(VZUdpFtMessage msg) = 0;
    virtual void OnSideTimer(unsigned int id) = 0;
    // Channel callback ("udpchn"): a packet of the peer's for this session other than a file
    // over. False for a sub-command the side does not take (logged by the session).
    virtual bool OnSideData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len) = 0;
    // Channel callback ("udpchn"): the answer to a request of the side's (answer null: the
    // request's budget is spent without one).
    virtual void OnSideAnswer(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer) = 0;

    const char* LogTag() const;

    IVZUdpChannel* m_pChannel = nullptr;
    vz::strutf8 m_strPeerAddr;
    uint16_t m_nPeerPort = 0;
    uint64_t m_nSessionId = 0;
    CVZTaskBase* m_pTask = nullptr;
    bool m_bFinished = false;  // owner task only
    bool m_bStarted = false;   // owner task only

private:
    void RetryRequestOnTimer();
    void EndWithoutReport(uint32_t code);

    const Side m_side;
    CScopeHolder<CVZUdpFtSession>* m_pHolder;
    std::atomic<bool> m_bRegistered{false};
    std::atomic<bool> m_bDone{false};  // read by the channel callbacks to drop late packets

    // Owner task only.
    CVZUdpChnPacket* m_pRetryPk = nullptr;  // a request whose send failed, tried again
    VZUdpFtMessage m_retryMsg = VZUDP_FT_MSG_GET_REQUEST;
    int m_nRetryLeft = 0;
    uint64_t m_nLastProgressMs = 0;
    uint64_t m_nProgressStartMs = 0;
    uint64_t m_nLastReportMs = 0;
    uint64_t m_nLastReportBytes = 0;
};

}  // namespace vz::detail
