// The sender of one UDP file transfer. Channel callbacks arrive on "udpchn"; they copy what
// they need and hop to the sender's task "udpftsend", where reading, sending and every state
// change happen. Runs of consecutive blocks leave in batches of up to 16 datagrams per system
// call (segmentation offload where the path allows it, one call per datagram elsewhere).
#include "udp/udpft_send.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "base/syslog.h"
#include "base/vzfile.h"
#include "base/vztime.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"
#include "udp/detail/udpft_filewriter.h"
#include "udp/detail/udpft_window.h"
#include "udp/udp_channel_impl.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_messages.h"
#include "udp/udpft_tasks_impl.h"

namespace {

using vz::detail::CVZUdpTransferSliderwin;

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

enum : unsigned {
    kTimerResend = 1,        // 50 ms: resend blocks whose time-out passed
    kTimerStat = 2,          // 500 ms: window figures, progress
    kTimerPace = 3,          // 1 ms: paced sending
    kTimerDataCheck = 1000,  // 12 s without progress ends the transfer
    kTimerRetrySend = 4,     // a request the socket refused is tried again
    kTimerValidate = 5,      // a peer that asked for a file must acknowledge within this
};
constexpr uint32_t kDataCheckMs = 12000;
// Address validation. A get request may carry a forged source address, so until the peer has
// acknowledged something (a trial answer, a data acknowledgement) a sender answering it sends
// no more than three times the bytes that came from that address, or kInitialWindowDatagrams
// data datagrams when that is more, plus one probe datagram per kProbeIntervalMs (so that a
// lost acknowledgement cannot stall an honest peer). A peer that has acknowledged nothing after
// kValidateMs ends the transfer.
constexpr uint64_t kInitialWindowDatagrams = 12;
constexpr uint64_t kAmplificationFactor = 3;
constexpr uint32_t kProbeIntervalMs = 500;
constexpr uint32_t kValidateMs = 4000;
// The trial block goes out up to this many times (its retry budget) before it is answered.
constexpr uint64_t kTrialCopies = 3;
// Blocks sent per call before the task looks at its queue again: acknowledgements that arrive
// during a long burst would otherwise wait behind it and stretch the round trip the window
// sees. The rest of the burst is queued behind them.
constexpr uint32_t kMaxBurstPerCall = 64;
constexpr size_t kReadAheadBytes = 256 * 1024;
// One batch of consecutive blocks goes out in one segmented send: at most kBatchBlocks
// datagrams and one UDP datagram's limit in bytes. Larger batches arrive as one burst that
// overflows the receiver's socket buffer.
constexpr uint32_t kBatchBlocks = 16;
constexpr uint32_t kBatchBytesMax = 65507;
// A pacing wait up to this long is spent polling the task's queue rather than a timer tick.
constexpr uint64_t kShortPaceWaitUs = 500;

}  // namespace

class CVZUdpTransferSender final : public IVZUdpTransferSender,
                                   public IVZUdpChnRecvSink,
                                   public IVZUdpChnResponseSink,
                                   public CVZTimer {
public:
    CVZUdpTransferSender() : CVZTimer(1), m_pHolder(new CScopeHolder<CVZUdpTransferSender>(this)) {}
    ~CVZUdpTransferSender() override;

    bool Init(IVZUdpTransferSenderSink* sink, IVZUdpChannel* chn, uint16_t peerPort,
              const vz::strutf8& peerAddr, uint64_t sessionId) override;
    bool SendBySelfPost(const vz::stream& requestData, const vz::strutf16& localPath) override;
    bool AcceptByPeerGet(const CVZUdpTransferGetRequest* req,
                         const vz::strutf16& localPath) override;
    void RefuseByPeerGet(uint32_t code) override;
    uint64_t GetSessionId() override { return m_nSessionId; }
    void Cancel() override;

    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override;
    void OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel* chn) override;
    void OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel* chn) override;
    void OnTimer(unsigned int id) override;

    CRefCount* SafeInstance() { return m_pHolder; }

    // Owner task only: the twins of the public operations and of the channel callbacks.
    int SendBySelfPostOnTask(const vz::stream& data, const vz::strutf16& path);
    int AcceptByPeerGetOnTask(uint64_t range, uint32_t seq, uint32_t requestBytes,
                              const vz::strutf16& path);
    void RefuseByPeerGetOnTask(uint32_t code);
    void CancelOnTask();
    void PostAnswerOnTask(bool decoded, uint64_t range, uint32_t code, const vz::strutf16& desc);
    void PostTimeoutOnTask();
    void TrialAnswerOnTask(bool decoded, uint32_t blockSize, uint32_t dataLen);
    void TrialTimeoutOnTask();
    void DataAckOnTask(uint32_t ackSeq, uint32_t fromSeq, uint32_t toSeq, const vz::stream& bits);
    void AutoAckOnTask(uint32_t seq);
    void PeerOverOnTask(uint32_t code, const vz::strutf16& desc);
    void PeerGetAgainOnTask(uint32_t seq, uint32_t len);

private:
    bool OpenFile(const vz::strutf16& path);
    void StartSend();
    void SendTrySize();
    void StartWindow(uint32_t startBlock);
    void SendSome();
    bool SendBlock(uint32_t seq);
    // Copies n bytes at offset from the read-ahead chunk, refilling it when the block is the
    // next one past it. False when the block is not (wholly) there: read it directly.
    bool CopyFromReadAhead(uint64_t offset, uint32_t n, unsigned char* out);
    // Sends the staged batch.
    void FlushBatch();
    // Writes the heads in front of the n data bytes in the batch slot and stages the datagram.
    void EncodeAndSendBlock(uint32_t seq, uint32_t n);
    // The rest of a burst that SendSome cut off.
    void ContinueSendOnTask();
    bool m_bContinuePosted = false;  // owner task only
    void SendOver(uint32_t code, const char* desc);
    void Report(uint32_t code, const vz::strutf8& desc);
    void Unregister();
    // Only a transfer that completed teaches the next one to this peer.
    void SaveQuickStart();
    void ProgressMaybe(uint64_t nowMs);
    void SendRequest(CVZUdpChnPacket* pk, VZUdpFtMessage msg);
    void RetrySendOnTimer();
    bool IsPeer(const vz::strutf8& ip, uint16_t port) const {
        return port == m_nPeerPort && ip == m_strPeerAddr;
    }
    // The peer has shown that it receives what is sent to its address.
    void PeerValidated() { m_bValidated = true; }
    // Whether one more data datagram may go out before the peer is validated.
    bool MayAmplify(uint64_t bytes) const;

    CScopeHolder<CVZUdpTransferSender>* m_pHolder;
    IVZUdpTransferSenderSink* m_pSink = nullptr;
    IVZUdpChannel* m_pChannel = nullptr;
    vz::strutf8 m_strPeerAddr;
    uint16_t m_nPeerPort = 0;
    uint64_t m_nSessionId = 0;
    CVZTaskBase* m_pTask = nullptr;
    std::atomic<bool> m_bRegistered{false};
    std::atomic<bool> m_bDone{false};  // read by the channel callbacks to drop late packets

    // Owner task state.
    vz::io::CFile m_file;
    long long m_nFilePos = -1;
    uint64_t m_nFileSize = 0;
    uint64_t m_nRange = 0;
    uint32_t m_nBlockSize = 0;
    bool m_bStarted = false;
    bool m_bFinished = false;
    bool m_bStreaming = false;
    bool m_bSaved = false;
    std::unique_ptr<CVZUdpTransferSliderwin> m_pWindow;
    // Blocks go out in batches of consecutive blocks: m_sendBuf holds up to m_nBatchMax whole
    // datagrams back to back, sent in one segmented call where the system allows it.
    vz::stream m_sendBuf;
    uint32_t m_nDatagramSize = 0;  // channel head + block head + block size
    uint32_t m_nBatchMax = 1;
    uint32_t m_nBatchCount = 0;
    uint32_t m_nBatchBytes = 0;
    uint32_t m_nBatchNextSeq = 0;
    // Read-ahead of the file for blocks sent in order: one read per chunk instead of one per
    // block. Resends read their block directly and leave the chunk in place.
    std::vector<unsigned char> m_readAhead;
    uint64_t m_nReadAheadOffset = 0;  // file offset of m_readAhead[0]
    size_t m_nReadAheadLen = 0;       // valid bytes in m_readAhead
    CVZUdpChnPacket* m_pDataPk = nullptr;
    CVZUdpChnPacket* m_pGetAnswer = nullptr;
    CSliderWinParam* m_pQuickStart = nullptr;
    CVZUdpChnPacket* m_pRetryPk = nullptr;  // a request whose send failed, tried again
    int m_nRetryLeft = 0;
    uint32_t m_nTrialBlock = 0;
    bool m_bValidated = true;         // false from a peer's get request until it acknowledges
    uint64_t m_nPeerBytes = 0;        // bytes that came from the peer before it was validated
    uint64_t m_nUnvalidatedSent = 0;  // data bytes sent before it was validated
    uint64_t m_nProbeBytes = 0;       // allowance the probe timer added
    uint64_t m_nLastProbeMs = 0;
    uint64_t m_nLastProgressMs = 0;
    uint64_t m_nStreamStartMs = 0;
    uint64_t m_nLastReportMs = 0;
    uint64_t m_nLastReportBytes = 0;
};

CVZUdpTransferSender::~CVZUdpTransferSender() {
    // No channel callback may start after this, and none is running when these return.
    if (m_pChannel && m_bRegistered.exchange(false)) {
        m_pChannel->RemoveRecvSink(this);
        m_pChannel->RemoveResponseSink(this);
    }
    if (m_pChannel) vz::detail::udpft_service_session_end(m_strPeerAddr, m_nPeerPort, m_nSessionId);
    KillTimer(VZ_TIMER_ALL);
    m_pHolder->Invalidate();
    if (m_pTask) {
        // The task is shared: wait out a call of ours that may be running on it right now.
        vz::detail::udpft_task_barrier(m_pTask);
        vz::detail::udpft_task_release(m_pTask);
        m_pTask = nullptr;
    }
    m_file.Close();
    if (m_pDataPk) m_pDataPk->Release();
    if (m_pGetAnswer) m_pGetAnswer->Release();
    if (m_pQuickStart) m_pQuickStart->Release();
    if (m_pRetryPk) m_pRetryPk->Release();
    m_pHolder->Release();
}

bool CVZUdpTransferSender::Init(IVZUdpTransferSenderSink* sink, IVZUdpChannel* chn,
                                uint16_t peerPort, const vz::strutf8& peerAddr,
                                uint64_t sessionId) {
    if (!sink || !chn || peerPort == 0 || peerAddr.empty() || sessionId == 0 ||
        sessionId == ~0ull || m_pTask) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__, "%s", "Init Param Error");
        return false;
    }
    m_pSink = sink;
    m_pChannel = chn;
    m_nPeerPort = peerPort;
    m_strPeerAddr = peerAddr;
    m_nSessionId = sessionId;
    CSliderWinParam* qs = nullptr;
    if (vz::detail::udpft_service_get_param(peerAddr, peerPort, &qs)) {
        // Unusable saved figures would divide by zero or overrun a datagram.
        if (qs->blockSize == 0 || qs->blockSize > vz::detail::kUdpFtMaxBlockSize) {
            qs->Release();
        } else {
            m_pQuickStart = qs;
            vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                     "sid[%" PRIu64
                     "] ^^^^^^^^^ Init Get SilderWin Param BlockSize[%u] "
                     "SliderWinCount[%u]",
                     sessionId, qs->blockSize, qs->sliderWinCount);
        }
    }
    m_pTask = vz::detail::udpft_task_acquire("udpftsend");
    if (!m_pTask) return false;
    SetTimerTask(m_pTask);
    m_pDataPk = VZUdpTransferNewPacket(VZUDP_FT_MSG_DATA_BLOCK, sessionId);
    m_bRegistered = true;
    chn->AddRecvSink(this, VZUDP_CMD_FILETRANSFER, VZUDP_ANY_SUBCMD, sessionId);
    vz::detail::udpft_service_session_claim(m_strPeerAddr, m_nPeerPort, sessionId);
    return true;
}

bool CVZUdpTransferSender::SendBySelfPost(const vz::stream& requestData,
                                          const vz::strutf16& localPath) {
    return VZ_TASK_CALL_WAIT(m_pTask, CVZUdpTransferSender, SendBySelfPost, requestData,
                             localPath) == 1;
}

bool CVZUdpTransferSender::AcceptByPeerGet(const CVZUdpTransferGetRequest* req,
                                           const vz::strutf16& localPath) {
    if (!req) return false;
    // The request as it came over the wire: channel head, body head and request data.
    const uint32_t requestBytes = VZUDP_CHN_HEAD_LEN + 12 + req->data.size();
    return VZ_TASK_CALL_WAIT(m_pTask, CVZUdpTransferSender, AcceptByPeerGet, req->range, req->seq,
                             requestBytes, localPath) == 1;
}

void CVZUdpTransferSender::RefuseByPeerGet(uint32_t code) {
    VZ_TASK_CALL(m_pTask, CVZUdpTransferSender, RefuseByPeerGet, code);
}

void CVZUdpTransferSender::Cancel() { VZ_TASK_CALL(m_pTask, CVZUdpTransferSender, Cancel); }

bool CVZUdpTransferSender::OpenFile(const vz::strutf16& path) {
    if (m_file.IsOpened() || path.empty() || !m_file.Open(path.c_str(), "rb")) return false;
    const long long size = m_file.GetSize();
    if (size < 0) {
        m_file.Close();
        return false;
    }
    m_nFileSize = static_cast<uint64_t>(size);
    m_nFilePos = 0;
    return true;
}

int CVZUdpTransferSender::SendBySelfPostOnTask(const vz::stream& data, const vz::strutf16& path) {
    if (m_bStarted || m_bFinished) return 0;
    m_bStarted = true;
    if (!OpenFile(path)) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] SendBySelfPost but open file fail", m_nSessionId);
        Report(VZUDP_FT_ERR_OPEN, "SendBySelfPost");
        return 0;
    }
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(VZUDP_FT_MSG_POST_REQUEST, m_nSessionId);
    VZUdpTransferEncodeFilePost(m_nFileSize, data.data(), data.size(), pk->body);
    SendRequest(pk, VZUDP_FT_MSG_POST_REQUEST);
    pk->Release();
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] send post to [%s:%d] [%s]...", m_nSessionId, m_strPeerAddr.c_str(),
             m_nPeerPort, vz::strutf8(path).c_str());
    // The peer may stay silent after the post is answered; the data check ends it then.
    m_nLastProgressMs = vz_gettickcount();
    SetTimer(kTimerDataCheck, kDataCheckMs, 1);
    return 1;
}

int CVZUdpTransferSender::AcceptByPeerGetOnTask(uint64_t range, uint32_t seq, uint32_t requestBytes,
                                                const vz::strutf16& path) {
    if (m_bStarted || m_bFinished) return 0;
    m_bStarted = true;
    if (!OpenFile(path)) {
        SendOver(VZUDP_FT_ERR_OPEN, "open file fail");
        Report(VZUDP_FT_ERR_OPEN, "AcceptByPeerGet");
        return 0;
    }
    m_bValidated = false;
    m_nPeerBytes = requestBytes;
    m_nRange = range;
    if (m_nRange > m_nFileSize) {
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] AcceptByPeerGet m_uRange[%" PRIu64 "] > uFileLen[%" PRIu64
                 "],let's range to 0",
                 m_nSessionId, m_nRange, m_nFileSize);
        m_nRange = 0;
    }
    if (m_nRange == m_nFileSize) {
        SendOver(VZUDP_FT_OK, "locallenok");
        Report(VZUDP_FT_OK, "locallenok");
        return 1;
    }
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] AcceptByPeerGet m_uRange[%" PRIu64 "] TotalLen[%" PRIu64 "] [%s]",
             m_nSessionId, m_nRange, m_nFileSize, vz::strutf8(path).c_str());
    m_pGetAnswer = VZUdpTransferNewPacket(VZUDP_FT_MSG_GET_ANSWER, m_nSessionId, seq);
    VZUdpTransferEncodeFileGetAck(m_nFileSize, VZUDP_FT_OK, vz::strutf16("ok"), m_pGetAnswer->body);
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_GET_ANSWER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, m_pGetAnswer, nullptr, &retry);
    m_nLastProgressMs = vz_gettickcount();
    m_nLastProbeMs = m_nLastProgressMs;
    SetTimer(kTimerDataCheck, kDataCheckMs, 1);
    SetTimer(kTimerValidate, kValidateMs, 1);
    StartSend();
    return 1;
}

bool CVZUdpTransferSender::MayAmplify(uint64_t bytes) const {
    if (m_bValidated) return true;
    const uint64_t budget =
        std::max(kAmplificationFactor * m_nPeerBytes, kInitialWindowDatagrams * m_nDatagramSize);
    return m_nUnvalidatedSent + bytes <= budget + m_nProbeBytes;
}

void CVZUdpTransferSender::PeerGetAgainOnTask(uint32_t seq, uint32_t len) {
    // The get answer went missing and the peer asked again (perhaps under a new number):
    // answer again under the number of this request.
    if (m_bFinished || !m_pGetAnswer) return;
    if (!m_bValidated) m_nPeerBytes += VZUDP_CHN_HEAD_LEN + len;
    CVZUdpChnPacket* ans = VZUdpTransferNewPacket(VZUDP_FT_MSG_GET_ANSWER, m_nSessionId, seq);
    ans->body = m_pGetAnswer->body;
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_GET_ANSWER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, ans, nullptr, &retry);
    ans->Release();
}

void CVZUdpTransferSender::RefuseByPeerGetOnTask(uint32_t code) {
    if (m_bFinished) return;
    SendOver(code ? code : VZUDP_FT_ERR_REFUSED, "refuse");
    m_bFinished = true;
    m_bDone = true;
    KillTimer(VZ_TIMER_ALL);
    Unregister();
    m_file.Close();
}

void CVZUdpTransferSender::CancelOnTask() {
    if (m_bFinished) return;
    SendOver(VZUDP_FT_ERR_CANCEL, "user cancel");
    Report(VZUDP_FT_ERR_CANCEL, "user cancel");
}

void CVZUdpTransferSender::StartSend() {
    if (m_bFinished) return;
    if (m_pQuickStart) {
        // The block size is known from the last transfer to this peer: no trial.
        m_nBlockSize = m_pQuickStart->blockSize;
        StartWindow(static_cast<uint32_t>(m_nRange / m_nBlockSize));
        return;
    }
    SendTrySize();
}

void CVZUdpTransferSender::SendTrySize() {
    const uint32_t b = VZUDP_FT_TRIAL_BLOCK_SIZE;
    m_nRange -= m_nRange % b;
    m_nTrialBlock = static_cast<uint32_t>(m_nRange / b);
    const uint64_t left = m_nFileSize - m_nRange;
    const uint32_t n = left < b ? static_cast<uint32_t>(left) : b;
    vz::stream data;
    data.resize(n);
    if (!m_file.Seek(static_cast<long long>(m_nRange), vz::io::eSeekBegin) ||
        m_file.Read(data.data(), n) != n) {
        m_nFilePos = -1;
        SendOver(VZUDP_FT_ERR_READ, "read file fail");
        Report(VZUDP_FT_ERR_READ, "SendTrySize");
        return;
    }
    m_nFilePos = static_cast<long long>(m_nRange + n);
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] SendTrySize BlockSize[%u] m_uRange[%" PRIu64 "]", m_nSessionId, b,
             m_nRange);
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(VZUDP_FT_MSG_TRIAL_BLOCK, m_nSessionId);
    VZUdpTransferEncodeFileData(b, m_nFileSize, 0, 1, data.data(), n, pk->body);
    if (!m_bValidated) m_nUnvalidatedSent += kTrialCopies * (VZUDP_CHN_HEAD_LEN + pk->body.size());
    SendRequest(pk, VZUDP_FT_MSG_TRIAL_BLOCK);
    pk->Release();
}

void CVZUdpTransferSender::SendRequest(CVZUdpChnPacket* pk, VZUdpFtMessage msg) {
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(msg);
    if (m_pChannel->Send(m_strPeerAddr, m_nPeerPort, pk, this, &retry)) return;
    // The socket refused the datagram (a full buffer, a local filter): the channel keeps no
    // record then, so no answer and no time-out would ever come. Try again ourselves.
    if (m_pRetryPk) m_pRetryPk->Release();
    pk->AddRef();
    m_pRetryPk = pk;
    m_nRetryLeft = retry.retryTimes > 1 ? retry.retryTimes - 1 : 1;
    SetTimer(kTimerRetrySend, static_cast<unsigned>(retry.interval > 0 ? retry.interval : 200), 1);
}

void CVZUdpTransferSender::RetrySendOnTimer() {
    CVZUdpChnPacket* pk = m_pRetryPk;
    if (!pk) return;
    m_pRetryPk = nullptr;
    const VZUdpFtMessage msg =
        pk->subCmd == VZUDP_CMD_FILE_POST ? VZUDP_FT_MSG_POST_REQUEST : VZUDP_FT_MSG_TRIAL_BLOCK;
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(msg);
    // A new number: copies of the refused send may have reached the peer, whose duplicate
    // filter would drop this one under the old number.
    pk->seq = 0;
    if (m_pChannel->Send(m_strPeerAddr, m_nPeerPort, pk, this, &retry)) {
        pk->Release();
        return;
    }
    if (--m_nRetryLeft > 0) {
        m_pRetryPk = pk;
        SetTimer(kTimerRetrySend, static_cast<unsigned>(retry.interval), 1);
        return;
    }
    pk->Release();
    if (msg == VZUDP_FT_MSG_POST_REQUEST)
        PostTimeoutOnTask();
    else
        TrialTimeoutOnTask();
}

void CVZUdpTransferSender::TrialAnswerOnTask(bool decoded, uint32_t blockSize, uint32_t dataLen) {
    if (m_bFinished || m_bStreaming) return;
    if (!decoded) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] recv trysize response but decode fail", m_nSessionId);
        Report(VZUDP_FT_ERR_PEER, "trySizeResDecode");
        return;
    }
    if (blockSize == 0 || dataLen > blockSize) {
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] recv trysize response but uFileDataLen[%u] > m_uBlockSize[%u]",
                 m_nSessionId, dataLen, blockSize);
        return;
    }
    if (m_nRange + dataLen >= m_nFileSize) {
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] recv trysize response direct success!!!", m_nSessionId);
        Report(VZUDP_FT_OK, "trySize");
        return;
    }
    PeerValidated();
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] recv trysize response ^^^^^^^^^^ Set BlockSize[%u]", m_nSessionId,
             blockSize);
    m_nBlockSize = blockSize;
    m_nRange = (static_cast<uint64_t>(m_nTrialBlock) + 1) * blockSize;
    StartWindow(m_nTrialBlock + 1);
}

void CVZUdpTransferSender::TrialTimeoutOnTask() {
    if (m_bFinished || m_bStreaming) return;
    // The trial (or every copy of its answer) was lost. Stream from the trial block itself with
    // the trial's size; a peer that is gone ends the transfer through the data check.
    vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] trysize no response, stream with BlockSize[%u]", m_nSessionId,
             VZUDP_FT_TRIAL_BLOCK_SIZE);
    m_nBlockSize = VZUDP_FT_TRIAL_BLOCK_SIZE;
    StartWindow(m_nTrialBlock);
}

void CVZUdpTransferSender::StartWindow(uint32_t startBlock) {
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] Send StartSlidWnd BlockSize[%u]", m_nSessionId, m_nBlockSize);
    m_pWindow.reset(new CVZUdpTransferSliderwin(m_nSessionId));
    if (!m_pWindow->Start(m_nBlockSize, m_nFileSize, startBlock, m_pQuickStart, NowUs())) {
        m_pWindow.reset();
        SendOver(VZUDP_FT_ERR_READ, "read file fail");
        Report(VZUDP_FT_ERR_READ, "StartSlidWnd");
        return;
    }
    m_bStreaming = true;
    m_nDatagramSize = VZUDP_CHN_HEAD_LEN + VZUDP_FT_BLOCK_HEAD_LEN + m_nBlockSize;
    m_nBatchMax =
        std::max<uint32_t>(std::min<uint32_t>(kBatchBytesMax / m_nDatagramSize, kBatchBlocks), 1);
    m_nBatchCount = 0;
    m_nBatchBytes = 0;
    m_sendBuf.resize(m_nDatagramSize * m_nBatchMax);
    // The data packet's sequence number is fixed once, for every block of the transfer.
    m_pChannel->EncodeHead(m_pDataPk, m_sendBuf, 0);
    m_nStreamStartMs = vz_gettickcount();
    m_nLastReportMs = m_nStreamStartMs;
    m_nLastProgressMs = m_nStreamStartMs;
    SetTimer(kTimerResend, 50);
    SetTimer(kTimerStat, 500);
    SetTimer(kTimerPace, 1);
    SendSome();
}

bool CVZUdpTransferSender::SendBlock(uint32_t seq) {
    const uint64_t offset = static_cast<uint64_t>(seq) * m_nBlockSize;
    if (offset >= m_nFileSize) return false;
    const uint64_t left = m_nFileSize - offset;
    const uint32_t n = left < m_nBlockSize ? static_cast<uint32_t>(left) : m_nBlockSize;
    // Only a block right after the staged ones joins the batch.
    if (m_nBatchCount && (seq != m_nBatchNextSeq || m_nBatchCount >= m_nBatchMax)) FlushBatch();
    unsigned char* data = m_sendBuf.data() + static_cast<size_t>(m_nBatchCount) * m_nDatagramSize +
                          VZUDP_CHN_HEAD_LEN + VZUDP_FT_BLOCK_HEAD_LEN;
    if (CopyFromReadAhead(offset, n, data)) {
        EncodeAndSendBlock(seq, n);
        return true;
    }
    if (m_nFilePos != static_cast<long long>(offset) &&
        !m_file.Seek(static_cast<long long>(offset), vz::io::eSeekBegin)) {
        m_nFilePos = -1;
        return false;
    }
    const long long got = m_file.Read(data, n);
    if (got != static_cast<long long>(n)) {
        m_nFilePos = -1;
        if (n == m_nBlockSize)
            vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfreader, __LINE__,
                     "Err: Read Failed .dwReadBytes[%u] != m_dwBlockSize[%u]",
                     static_cast<uint32_t>(got < 0 ? 0 : got), m_nBlockSize);
        else
            vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfreader, __LINE__,
                     "Err: Read Failed .dwSeq[%u]*m_dwBlockSize[%u] + dwReadBytes[%u]) != "
                     "m_u64FileSize[%" PRIu64 "]",
                     seq, m_nBlockSize, static_cast<uint32_t>(got < 0 ? 0 : got), m_nFileSize);
        return false;
    }
    m_nFilePos = static_cast<long long>(offset + n);
    EncodeAndSendBlock(seq, n);
    return true;
}

bool CVZUdpTransferSender::CopyFromReadAhead(uint64_t offset, uint32_t n, unsigned char* out) {
    // Until the peer is validated only a few blocks go: no read-ahead chunk for them, so that a
    // flood of requests costs no memory beyond the sessions' small buffers.
    if (!m_bValidated) return false;
    const uint64_t end = m_nReadAheadOffset + m_nReadAheadLen;
    if (m_nReadAheadLen == 0 || offset < m_nReadAheadOffset || offset + n > end) {
        // Only the block right after the chunk (or the first one) starts a new chunk; a resend
        // elsewhere would throw away blocks still to be sent in order.
        if (m_nReadAheadLen != 0 && offset != end) return false;
        if (m_readAhead.empty()) m_readAhead.resize(kReadAheadBytes);
        const uint64_t left = m_nFileSize - offset;
        const size_t want =
            left < m_readAhead.size() ? static_cast<size_t>(left) : m_readAhead.size();
        m_nReadAheadLen = 0;
        if (m_nFilePos != static_cast<long long>(offset) &&
            !m_file.Seek(static_cast<long long>(offset), vz::io::eSeekBegin)) {
            m_nFilePos = -1;
            return false;
        }
        const long long got = m_file.Read(m_readAhead.data(), want);
        if (got <= 0) {
            m_nFilePos = -1;
            return false;
        }
        m_nFilePos = static_cast<long long>(offset) + got;
        m_nReadAheadOffset = offset;
        m_nReadAheadLen = static_cast<size_t>(got);
        if (offset + n > offset + m_nReadAheadLen)
            return false;  // short: the direct read reports it
    }
    memcpy(out, m_readAhead.data() + (offset - m_nReadAheadOffset), n);
    return true;
}

void CVZUdpTransferSender::EncodeAndSendBlock(uint32_t seq, uint32_t n) {
    unsigned char* dg = m_sendBuf.data() + static_cast<size_t>(m_nBatchCount) * m_nDatagramSize;
    VZUdpTransferEncodeFileDataHead(dg + VZUDP_CHN_HEAD_LEN, m_nBlockSize, m_nFileSize, seq, 0, n);
    const uint32_t bodyLen = VZUDP_FT_BLOCK_HEAD_LEN + n;
    VZUdpChnEncodeHead(m_pDataPk, dg, VZUDP_CHN_HEAD_LEN, bodyLen);
    ++m_nBatchCount;
    m_nBatchBytes += VZUDP_CHN_HEAD_LEN + bodyLen;
    m_nBatchNextSeq = seq + 1;
    // A short block (the file's last) can only end a batch.
    if (n != m_nBlockSize || m_nBatchCount >= m_nBatchMax) FlushBatch();
}

void CVZUdpTransferSender::FlushBatch() {
    if (m_nBatchCount == 0) return;
    vz::detail::udp_channel_send_segments(m_pChannel, m_strPeerAddr, m_nPeerPort, m_sendBuf.data(),
                                          m_nBatchBytes, m_nDatagramSize);
    m_nBatchCount = 0;
    m_nBatchBytes = 0;
}

void CVZUdpTransferSender::SendSome() {
    if (!m_bStreaming || m_bFinished || !m_pWindow) return;
    uint64_t now = NowUs();
    bool capped = true;
    for (uint32_t i = 0; i < kMaxBurstPerCall; ++i) {
        // Before the peer is validated the window waits for it once the budget is spent.
        if (!MayAmplify(m_nDatagramSize)) {
            capped = false;
            break;
        }
        const uint32_t seq = m_pWindow->NextToSend(now);
        if (seq == CVZUdpTransferSliderwin::kNone) {
            capped = false;
            break;
        }
        if (!SendBlock(seq)) {
            // The file can no longer be read where it could before.
            FlushBatch();
            m_pWindow->OnSendFailed(seq);
            SendOver(VZUDP_FT_ERR_READ, "read file fail");
            Report(VZUDP_FT_ERR_READ, "read file fail");
            return;
        }
        m_pWindow->OnSent(seq, now);
        if (!m_bValidated) m_nUnvalidatedSent += m_nDatagramSize;
        if ((i & 31) == 31) now = NowUs();
    }
    FlushBatch();
    if (!capped && m_pWindow->PaceGapUs() * CVZUdpTransferSliderwin::kPaceCreditBlocks < 1000) {
        // Paced out on a fast link: the task's timers tick once a millisecond, and the credit
        // kept between ticks is smaller than a millisecond of sending, so a short wait is spent
        // going round the task's queue (acknowledgements first) instead. Slower links wait
        // for the tick.
        const uint64_t w = m_pWindow->WaitUs(NowUs());
        if (w > 0 && w <= kShortPaceWaitUs) capped = true;
    }
    // The burst cap was reached with blocks still allowed: go on after what is queued.
    if (capped && !m_bContinuePosted) {
        m_bContinuePosted = true;
        vz::task_post<&CVZUdpTransferSender::ContinueSendOnTask>(m_pTask, this);
    }
}

void CVZUdpTransferSender::ContinueSendOnTask() {
    m_bContinuePosted = false;
    SendSome();
}

void CVZUdpTransferSender::DataAckOnTask(uint32_t ackSeq, uint32_t fromSeq, uint32_t toSeq,
                                         const vz::stream& bits) {
    if (m_bFinished || !m_pWindow) return;
    tagVZUdpFtDataAck ack;
    ack.ackSeq = ackSeq;
    ack.fromSeq = fromSeq;
    ack.toSeq = toSeq;
    ack.bitmapLen = bits.size();
    ack.bitmap = bits.empty() ? nullptr : bits.data();
    const uint64_t now = NowUs();
    PeerValidated();
    if (m_pWindow->OnAck(ack, now) > 0) m_nLastProgressMs = vz_gettickcount();
    if (m_pWindow->AllAcked()) {
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] send success Yes!!", m_nSessionId);
        Report(VZUDP_FT_OK, "dataack");
        return;
    }
    SendSome();
}

void CVZUdpTransferSender::AutoAckOnTask(uint32_t seq) {
    if (m_bFinished || !m_pWindow) return;
    PeerValidated();
    if (m_pWindow->OnAutoAck(seq, NowUs()) > 0) m_nLastProgressMs = vz_gettickcount();
    if (m_pWindow->AllAcked()) {
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] send success Yes!!", m_nSessionId);
        Report(VZUDP_FT_OK, "dataautoack");
        return;
    }
    SendSome();
}

void CVZUdpTransferSender::PostAnswerOnTask(bool decoded, uint64_t range, uint32_t code,
                                            const vz::strutf16& desc) {
    if (m_bFinished || m_bStreaming) return;
    const vz::strutf8 text(desc);
    if (!decoded) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] ProcessPostResponse VZUdpTransferDecodeFileGetAck fail",
                 m_nSessionId);
        Report(VZUDP_FT_ERR_PEER, "DecodePostAckfail");
        return;
    }
    if (code != 0) {
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] ProcessPostResponse uCode[%u] strDisc[%s]", m_nSessionId, code,
                 text.c_str());
        Report(VZUDP_FT_ERR_PEER, vz::strutf8("PostRes-") + text);
        return;
    }
    m_nRange = range;
    if (m_nRange > m_nFileSize) {
        // A resume offset past the end would read beyond the file: start over.
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] ProcessPostResponse m_uRange[%" PRIu64 "] > uFileLen[%" PRIu64
                 "],let's range to 0",
                 m_nSessionId, m_nRange, m_nFileSize);
        m_nRange = 0;
    }
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64
             "] ProcessPostResponse OK uCode[%u] strDisc[%s] ^^^^^^^^ uRange[%" PRIu64 "]",
             m_nSessionId, code, text.c_str(), m_nRange);
    if (m_nRange == m_nFileSize) {
        Report(VZUDP_FT_OK, "locallenok");
        return;
    }
    m_nLastProgressMs = vz_gettickcount();
    StartSend();
}

void CVZUdpTransferSender::PostTimeoutOnTask() {
    if (m_bFinished || m_bStreaming) return;
    vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64 "] onSendTimeout VZUDP_CMD_FILE_POST", m_nSessionId);
    Report(VZUDP_FT_ERR_PEER, "PostTimeOut");
}

void CVZUdpTransferSender::PeerOverOnTask(uint32_t code, const vz::strutf16& desc) {
    if (m_bFinished) return;
    const vz::strutf8 text(desc);
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__, "Recv file Over uCode = %u %s", code,
             text.c_str());
    Report(code, vz::strutf8("PeerOver-") + text);
}

void CVZUdpTransferSender::OnTimer(unsigned int id) {
    if (m_bFinished) return;
    switch (id) {
        case kTimerPace:
            if (m_pWindow) {
                m_pWindow->OnTick(NowUs());
                SendSome();
            }
            break;
        case kTimerResend:
            if (m_pWindow) {
                if (!m_bValidated) {
                    const uint64_t ms = vz_gettickcount();
                    if (ms - m_nLastProbeMs >= kProbeIntervalMs) {
                        m_nLastProbeMs = ms;
                        m_nProbeBytes += m_nDatagramSize;
                    }
                }
                m_pWindow->OnResendTimer(NowUs());
                SendSome();
            }
            break;
        case kTimerValidate:
            if (m_bValidated) break;
            vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                     "sid[%" PRIu64 "] peer [%s:%d] acknowledged nothing in %u ms", m_nSessionId,
                     m_strPeerAddr.c_str(), m_nPeerPort, kValidateMs);
            SendOver(VZUDP_FT_ERR_PEER, "OnTimer");
            Report(VZUDP_FT_ERR_PEER, "OnTimer");
            break;
        case kTimerStat:
            if (m_pWindow) m_pWindow->OnStatTimer(NowUs());
            ProgressMaybe(vz_gettickcount());
            break;
        case kTimerRetrySend:
            RetrySendOnTimer();
            break;
        case kTimerDataCheck: {
            const uint64_t now = vz_gettickcount();
            if (now - m_nLastProgressMs < kDataCheckMs) {
                SetTimer(kTimerDataCheck,
                         static_cast<unsigned>(kDataCheckMs - (now - m_nLastProgressMs)), 1);
                break;
            }
            SendOver(VZUDP_FT_ERR_PEER, "OnTimer");
            Report(VZUDP_FT_ERR_PEER, "OnTimer");
            break;
        }
        default:
            break;
    }
}

void CVZUdpTransferSender::ProgressMaybe(uint64_t nowMs) {
    if (!m_pWindow || nowMs - m_nLastReportMs < 1000) return;
    const uint64_t done = m_pWindow->AckedBytes();
    const uint64_t rate = (done - std::min(done, m_nLastReportBytes)) * 1000 /
                          std::max<uint64_t>(nowMs - m_nLastReportMs, 1);
    m_nLastReportMs = nowMs;
    m_nLastReportBytes = done;
    const uint64_t total = m_nFileSize;
    const uint32_t elapsed = static_cast<uint32_t>(nowMs - m_nStreamStartMs);
    IVZUdpTransferSenderSink* sink = m_pSink;
    // Posted, so that the sink may delete the sender from inside the call.
    vz::task_post_fn(m_pTask, SafeInstance(), [this, sink, done, total, elapsed, rate] {
        if (!m_bFinished) sink->OnSendProgress(this, done, total, elapsed, rate);
    });
}

void CVZUdpTransferSender::SendOver(uint32_t code, const char* desc) {
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(VZUDP_FT_MSG_OVER_FROM_SENDER, m_nSessionId);
    VZUdpTransferEncodeFileOver(code, vz::strutf16(desc), pk->body);
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_OVER_FROM_SENDER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, pk, nullptr, &retry);
    pk->Release();
}

void CVZUdpTransferSender::Unregister() {
    if (m_bRegistered.exchange(false)) {
        m_pChannel->RemoveRecvSink(this);
        m_pChannel->RemoveResponseSink(this);
    }  // The session no longer counts against the service's limits.
    vz::detail::udpft_service_session_end(m_strPeerAddr, m_nPeerPort, m_nSessionId);
}

void CVZUdpTransferSender::SaveQuickStart() {
    if (m_bSaved || !m_pWindow || !m_pWindow->IsStarted()) return;
    m_bSaved = true;
    const uint64_t now = NowUs();
    if (m_pWindow->IsLowSpeed(now)) {
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64
                 "] SaveSilderWinQuickStartParam but is lowSpeed ,not use it,"
                 "BlockSize[%u] SliderWinCount[%u] org BlockSize[%u] SliderWinCount[%u]",
                 m_nSessionId, m_pWindow->BlockSize(), m_pWindow->SubSenderCount(),
                 m_pQuickStart ? m_pQuickStart->blockSize : 0,
                 m_pQuickStart ? m_pQuickStart->sliderWinCount : 0);
        return;
    }
    CSliderWinParam* p = new CSliderWinParam();
    p->blockSize = m_pWindow->BlockSize();
    p->sliderWinCount = m_pWindow->SubSenderCount();
    p->maxThreshold = m_pWindow->MaxThreshold();
    p->bandwidth = m_pWindow->BandwidthBps();
    p->minRttMs = m_pWindow->MinRttMs();
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
             "sid[%" PRIu64
             "] SaveSilderWinQuickStartParam BlockSize[%u] SliderWinCount[%u] "
             "uMaxThreshold[%u]",
             m_nSessionId, p->blockSize, p->sliderWinCount, p->maxThreshold);
    vz::detail::udpft_service_save_param(m_strPeerAddr, m_nPeerPort, p);
    p->Release();
}

void CVZUdpTransferSender::Report(uint32_t code, const vz::strutf8& desc) {
    if (code != 0)
        vzsyslog(VZ_LOG_ERROR, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] @_@ send fail Code[%u][%s]", m_nSessionId, code, desc.c_str());
    else
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] ^_^ send Success [%s]", m_nSessionId, desc.c_str());
    if (m_bFinished) return;  // only the first report counts
    m_bFinished = true;
    m_bDone = true;
    m_bStreaming = false;
    KillTimer(VZ_TIMER_ALL);
    Unregister();
    if (code == VZUDP_FT_OK) SaveQuickStart();
    m_file.Close();
    IVZUdpTransferSenderSink* sink = m_pSink;
    // Posted, so that the sink may delete the sender from inside the call.
    vz::task_post_fn(m_pTask, SafeInstance(),
                     [this, sink, code, desc] { sink->OnSendComplete(this, code, desc); });
}

// ---- channel callbacks ("udpchn"): check, copy, hop -------------------------------------------

void CVZUdpTransferSender::OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body,
                                         uint32_t len, const vz::strutf8& ip, uint16_t port,
                                         IVZUdpChannel*) {
    if (!pk || m_bDone.load(std::memory_order_relaxed)) return;
    if (!IsPeer(ip, port)) {
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                 "sid[%" PRIu64 "] drop subcmd[%u] from [%s:%d], not the peer", m_nSessionId,
                 pk->subCmd, ip.c_str(), port);
        return;
    }
    switch (pk->subCmd) {
        case VZUDP_CMD_FILE_DATAACK: {
            tagVZUdpFtDataAck ack;
            if (!VZUdpTransferDecodeFileDataAck(body, len, &ack)) {
                vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                         "sid[%" PRIu64
                         "] ProcessFileDataAck but VZUdpTransferDecodeFileDataAck "
                         "fail",
                         m_nSessionId);
                return;
            }
            vz::stream bits(ack.bitmap, ack.bitmapLen);
            vz::task_post<&CVZUdpTransferSender::DataAckOnTask>(m_pTask, this, ack.ackSeq,
                                                                ack.fromSeq, ack.toSeq, bits);
            break;
        }
        case VZUDP_CMD_FILE_DATA:
            if (!pk->isChnAutoAck) {
                vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                         "sid[%" PRIu64 "] recv Data but not ChnAutoAck", m_nSessionId);
                return;
            }
            vz::task_post<&CVZUdpTransferSender::AutoAckOnTask>(m_pTask, this,
                                                                static_cast<uint32_t>(pk->extData));
            break;
        case VZUDP_CMD_FILE_OVER: {
            tagVZUdpFtOver over;
            if (!VZUdpTransferDecodeFileOver(body, len, &over)) {
                vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                         "sid[%" PRIu64 "] decode File Over Fail", m_nSessionId);
                return;
            }
            vz::task_post<&CVZUdpTransferSender::PeerOverOnTask>(m_pTask, this, over.code,
                                                                 over.desc);
            break;
        }
        case VZUDP_CMD_FILE_GET:
            vz::task_post<&CVZUdpTransferSender::PeerGetAgainOnTask>(m_pTask, this, pk->seq, len);
            break;
        default:
            vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                     "sid[%" PRIu64 "] recv unkown subcmd[%u]", m_nSessionId, pk->subCmd);
            break;
    }
}

void CVZUdpTransferSender::OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer,
                                      IVZUdpChannel*) {
    if (!sent || !answer || m_bDone.load(std::memory_order_relaxed)) return;
    if (sent->subCmd == VZUDP_CMD_FILE_POST) {
        tagVZUdpFtPostAck ack;
        const bool ok =
            VZUdpTransferDecodeFilePostAck(answer->body.data(), answer->body.size(), &ack);
        vz::task_post<&CVZUdpTransferSender::PostAnswerOnTask>(m_pTask, this, ok, ack.range,
                                                               ack.code, ack.desc);
    } else if (sent->subCmd == VZUDP_CMD_FILE_TRYSIZE) {
        // The answer is an empty copy of the trial's head: it only signals arrival. What was
        // delivered is what we sent.
        tagVZUdpFtBlock blk;
        const bool ok = VZUdpTransferDecodeFileData(sent->body.data(), sent->body.size(), &blk);
        vz::task_post<&CVZUdpTransferSender::TrialAnswerOnTask>(m_pTask, this, ok, blk.blockSize,
                                                                blk.dataLen);
    }
}

void CVZUdpTransferSender::OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel*) {
    if (!sent || m_bDone.load(std::memory_order_relaxed)) return;
    if (sent->subCmd == VZUDP_CMD_FILE_POST)
        vz::task_post<&CVZUdpTransferSender::PostTimeoutOnTask>(m_pTask, this);
    else if (sent->subCmd == VZUDP_CMD_FILE_TRYSIZE)
        vz::task_post<&CVZUdpTransferSender::TrialTimeoutOnTask>(m_pTask, this);
}

IVZUdpTransferSender* CreateUdpTransferSender() { return new CVZUdpTransferSender(); }
