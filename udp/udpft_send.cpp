// The sender of one UDP file transfer. Channel callbacks arrive on "udpchn"; they copy what
// they need and hop to the sender's task "udpftsend", where reading, sending and every state
// change happen. Runs of consecutive blocks leave in batches of up to 16 datagrams per system
// call (segmentation offload where the path allows it, one call per datagram elsewhere).
#include "udp/udpft_send.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "base/vzfile.h"
#include "base/vztime.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"
#include "udp/detail/udp_channel_batch.h"
#include "udp/detail/udpft_blockreader.h"
#include "udp/detail/udpft_filewriter.h"
#include "udp/detail/udpft_session.h"
#include "udp/detail/udpft_window.h"
#include "udp/detail/udpft_windowlog.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_messages.h"

namespace {

using vz::detail::CVZUdpFtBlockReader;
using vz::detail::CVZUdpTransferSliderwin;

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The session's own timers (the data check and the request retry are the session core's).
enum : unsigned {
    kTimerResend = 1,    // 50 ms: resend blocks whose time-out passed
    kTimerStat = 2,      // 500 ms: window figures, progress
    kTimerPace = 3,      // 1 ms: paced sending
    kTimerValidate = 5,  // a peer that asked for a file must acknowledge within this
};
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
// One batch of consecutive blocks goes out in one segmented send: at most kBatchBlocks
// datagrams and one UDP datagram's limit in bytes. Larger batches arrive as one burst that
// overflows the receiver's socket buffer.
constexpr uint32_t kBatchBlocks = 16;
constexpr uint32_t kBatchBytesMax = 65507;
// A pacing wait up to this long is spent polling the task's queue rather than a timer tick.
constexpr uint64_t kShortPaceWaitUs = 500;

}  // namespace

class CVZUdpTransferSender final : public IVZUdpTransferSender, public vz::detail::CVZUdpFtSession {
public:
    CVZUdpTransferSender() : CVZUdpFtSession(Side::kSender) {}
    ~CVZUdpTransferSender() override;

    bool Init(IVZUdpTransferSenderSink* sink, IVZUdpChannel* chn, uint16_t peerPort,
              const vz::strutf8& peerAddr, uint64_t sessionId) override;
    bool SendBySelfPost(const vz::stream& requestData, const vz::strutf16& localPath) override;
    bool AcceptByPeerGet(const CVZUdpTransferGetRequest* req,
                         const vz::strutf16& localPath) override;
    void RefuseByPeerGet(uint32_t code) override;
    uint64_t GetSessionId() override { return m_nSessionId; }
    void Cancel() override;
    bool SetWindowLog(const vz::strutf16& path, uint32_t intervalMs) override;

    // Owner task only: the twins of the public operations and of the channel callbacks.
    int SendBySelfPostOnTask(const vz::stream& data, const vz::strutf16& path);
    int AcceptByPeerGetOnTask(uint64_t range, uint32_t seq, uint32_t requestBytes,
                              const vz::strutf16& path);
    void PostAnswerOnTask(bool decoded, uint64_t range, uint32_t code, const vz::strutf16& desc);
    void PostTimeoutOnTask();
    void TrialAnswerOnTask(bool decoded, uint32_t blockSize, uint32_t dataLen);
    void TrialTimeoutOnTask();
    void DataAckOnTask(uint32_t ackSeq, uint32_t fromSeq, uint32_t toSeq, const vz::stream& bits);
    void AutoAckOnTask(uint32_t seq);
    void PeerGetAgainOnTask(uint32_t seq, uint32_t len);
    int SetWindowLogOnTask(const vz::strutf16& path, uint32_t intervalMs);

private:
    // The session core's parts.
    // Stops streaming, closes the file and, after a success, saves the quick-start figures.
    void OnFinished(uint32_t code) override;
    void NotifySink(const vz::detail::UdpFtProgress* progress, uint32_t code,
                    const vz::strutf8& desc) override;
    void OnRequestUnanswered(VZUdpFtMessage msg) override;  // as the post's or trial's time-out
    void OnSideTimer(unsigned int id) override;             // pacing, resend, figures, validation
    // Data acknowledgements, automatic ones and a repeated get request.
    bool OnSideData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len) override;
    void OnSideAnswer(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer) override;  // post, trial

    bool OpenFile(const vz::strutf16& path);
    // The resume offset the peer named; one past the end of the file restarts from 0 (logged
    // with the step that got it).
    void SetRange(uint64_t range, const char* step);
    // Every block is acknowledged: the transfer succeeded.
    void AllAckedMaybe(const char* desc);
    void StartSend();
    void SendTrySize();
    void StartWindow(uint32_t startBlock);
    void SendSome();
    bool SendBlock(uint32_t seq);
    // Sends the staged batch: the channel writes the packet heads in front of the bodies.
    void FlushBatch();
    // Writes the block head in front of the n data bytes in the batch slot and stages it.
    void StageBlock(uint32_t seq, uint32_t n);
    // The rest of a burst that SendSome cut off.
    void ContinueSendOnTask();
    bool m_bContinuePosted = false;  // owner task only
    // Only a transfer that completed teaches the next one to this peer.
    void SaveQuickStart();
    void ProgressMaybe(uint64_t nowMs);
    // The peer has shown that it receives what is sent to its address.
    void PeerValidated() {
        m_bValidated = true;
        m_reader.SetReadAhead(true);
    }
    // Whether one more data datagram may go out before the peer is validated.
    bool MayAmplify(uint64_t bytes) const;

    IVZUdpTransferSenderSink* m_pSink = nullptr;
    // The channel's batch path (null on a channel of another implementation).
    vz::detail::IVZUdpChnBatchSend* m_pBatch = nullptr;

    // Owner task state.
    CVZUdpFtBlockReader m_reader;
    uint64_t m_nFileSize = 0;
    uint64_t m_nRange = 0;
    uint32_t m_nBlockSize = 0;
    bool m_bStreaming = false;
    bool m_bSaved = false;
    std::unique_ptr<CVZUdpTransferSliderwin> m_pWindow;
    std::unique_ptr<vz::detail::CVZUdpFtWindowLog> m_pWindowLog;  // null unless asked for
    // Blocks go out in batches of consecutive blocks: m_sendBuf holds up to m_nBatchMax whole
    // datagrams back to back, sent in one segmented call where the system allows it.
    vz::stream m_sendBuf;
    uint32_t m_nDatagramSize = 0;  // channel head + block head + block size
    uint32_t m_nBatchMax = 1;
    uint32_t m_nBatchCount = 0;
    uint32_t m_nBatchLastBody = 0;  // body length of the last staged datagram
    uint32_t m_nBatchNextSeq = 0;
    CVZUdpChnPacket* m_pDataPk = nullptr;
    CVZUdpChnPacket* m_pGetAnswer = nullptr;
    CSliderWinParam* m_pQuickStart = nullptr;
    uint32_t m_nTrialBlock = 0;
    bool m_bValidated = true;         // false from a peer's get request until it acknowledges
    uint64_t m_nPeerBytes = 0;        // bytes that came from the peer before it was validated
    uint64_t m_nUnvalidatedSent = 0;  // data bytes sent before it was validated
    uint64_t m_nProbeBytes = 0;       // allowance the probe timer added
    uint64_t m_nLastProbeMs = 0;
};

CVZUdpTransferSender::~CVZUdpTransferSender() {
    Detach();
    m_reader.Close();
    if (m_pDataPk) m_pDataPk->Release();
    if (m_pGetAnswer) m_pGetAnswer->Release();
    if (m_pQuickStart) m_pQuickStart->Release();
}

bool CVZUdpTransferSender::Init(IVZUdpTransferSenderSink* sink, IVZUdpChannel* chn,
                                uint16_t peerPort, const vz::strutf8& peerAddr,
                                uint64_t sessionId) {
    if (!Attach(sink != nullptr, chn, peerAddr, peerPort, sessionId)) return false;
    m_pSink = sink;
    m_pBatch = chn->InternalBatchSend();
    CSliderWinParam* qs = nullptr;
    if (vz::detail::udpft_service_get_param(peerAddr, peerPort, &qs)) {
        // Unusable saved figures would divide by zero or overrun a datagram.
        if (qs->blockSize == 0 || qs->blockSize > vz::detail::kUdpFtMaxBlockSize) {
            qs->Release();
        } else {
            m_pQuickStart = qs;
            UDP_LOG(NOTICE, vz::logtag::udpfsend,
                    "sid[%" PRIu64
                    "] ^^^^^^^^^ Init Get SilderWin Param BlockSize[%u] "
                    "SliderWinCount[%u]",
                    sessionId, qs->blockSize, qs->sliderWinCount);
        }
    }
    m_pDataPk = VZUdpTransferNewPacket(VZUDP_FT_MSG_DATA_BLOCK, sessionId);
    Register();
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
    VZ_TASK_CALL(m_pTask, CVZUdpTransferSender, Refuse, code);
}

void CVZUdpTransferSender::Cancel() { VZ_TASK_CALL(m_pTask, CVZUdpTransferSender, Cancel); }

bool CVZUdpTransferSender::SetWindowLog(const vz::strutf16& path, uint32_t intervalMs) {
    // errno is the task thread's there: the call hands it back as a negative result.
    const int r = VZ_TASK_CALL_WAIT(m_pTask, CVZUdpTransferSender, SetWindowLog, path, intervalMs);
    if (r == 1) return true;
    errno = r < 0 ? -r : ECANCELED;  // 9: the task is gone
    return false;
}

int CVZUdpTransferSender::SetWindowLogOnTask(const vz::strutf16& path, uint32_t intervalMs) {
    if (m_pWindowLog) m_pWindowLog->Close(m_pWindow.get(), NowUs());
    m_pWindowLog.reset();
    if (path.empty()) return 1;
    if (m_bStreaming || m_bFinished) return -EBUSY;
    auto log = std::make_unique<vz::detail::CVZUdpFtWindowLog>();
    if (!log->Open(path, intervalMs)) return errno ? -errno : -EIO;
    m_pWindowLog = std::move(log);
    return 1;
}

bool CVZUdpTransferSender::OpenFile(const vz::strutf16& path) {
    if (!m_reader.Open(path)) return false;
    m_nFileSize = m_reader.Size();
    return true;
}

void CVZUdpTransferSender::NotifySink(const vz::detail::UdpFtProgress* p, uint32_t code,
                                      const vz::strutf8& desc) {
    if (!p) return m_pSink->OnSendComplete(this, code, desc);
    m_pSink->OnSendProgress(this, p->doneBytes, p->totalBytes, p->elapsedMs, p->bytesPerSecond);
}

int CVZUdpTransferSender::SendBySelfPostOnTask(const vz::stream& data, const vz::strutf16& path) {
    if (!BeginOnce()) return 0;
    if (!OpenFile(path)) {
        UDP_LOG(ERROR, vz::logtag::udpfsend, "sid[%" PRIu64 "] SendBySelfPost but open file fail",
                m_nSessionId);
        Report(VZUDP_FT_ERR_OPEN, "SendBySelfPost");
        return 0;
    }
    SendOpeningRequest(VZUDP_FT_MSG_POST_REQUEST, m_nFileSize, data);
    UDP_LOG(NOTICE, vz::logtag::udpfsend, "sid[%" PRIu64 "] send post to [%s:%d] [%s]...",
            m_nSessionId, m_strPeerAddr.c_str(), m_nPeerPort, vz::strutf8(path).c_str());
    // The peer may stay silent after the post is answered; the data check ends it then.
    ArmDataCheck(vz_gettickcount());
    return 1;
}

int CVZUdpTransferSender::AcceptByPeerGetOnTask(uint64_t range, uint32_t seq, uint32_t requestBytes,
                                                const vz::strutf16& path) {
    if (!BeginOnce()) return 0;
    if (!OpenFile(path)) {
        SendOver(VZUDP_FT_ERR_OPEN, "open file fail");
        Report(VZUDP_FT_ERR_OPEN, "AcceptByPeerGet");
        return 0;
    }
    m_bValidated = false;
    m_reader.SetReadAhead(false);
    m_nPeerBytes = requestBytes;
    SetRange(range, "AcceptByPeerGet");
    if (m_nRange == m_nFileSize) {
        SendOver(VZUDP_FT_OK, "locallenok");
        Report(VZUDP_FT_OK, "locallenok");
        return 1;
    }
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] AcceptByPeerGet m_uRange[%" PRIu64 "] TotalLen[%" PRIu64 "] [%s]",
            m_nSessionId, m_nRange, m_nFileSize, vz::strutf8(path).c_str());
    m_pGetAnswer = VZUdpTransferNewPacket(VZUDP_FT_MSG_GET_ANSWER, m_nSessionId, seq);
    VZUdpTransferEncodeFileGetAck(m_nFileSize, VZUDP_FT_OK, vz::strutf16("ok"), m_pGetAnswer->body);
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_GET_ANSWER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, m_pGetAnswer, nullptr, &retry);
    m_nLastProbeMs = vz_gettickcount();
    ArmDataCheck(m_nLastProbeMs);
    SetTimer(kTimerValidate, kValidateMs, 1);
    StartSend();
    return 1;
}

void CVZUdpTransferSender::SetRange(uint64_t range, const char* step) {
    m_nRange = range;
    if (m_nRange <= m_nFileSize) return;
    // A resume offset past the end would read beyond the file: start over.
    UDP_LOG(WARNING, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] %s m_uRange[%" PRIu64 "] > uFileLen[%" PRIu64 "],let's range to 0",
            m_nSessionId, step, m_nRange, m_nFileSize);
    m_nRange = 0;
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
    AnswerAgain(m_pGetAnswer, VZUDP_FT_MSG_GET_ANSWER, seq);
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
    if (!m_reader.ReadAt(m_nRange, n, data.data())) {
        SendOver(VZUDP_FT_ERR_READ, "read file fail");
        Report(VZUDP_FT_ERR_READ, "SendTrySize");
        return;
    }
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] SendTrySize BlockSize[%u] m_uRange[%" PRIu64 "]", m_nSessionId, b,
            m_nRange);
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(VZUDP_FT_MSG_TRIAL_BLOCK, m_nSessionId);
    VZUdpTransferEncodeFileData(b, m_nFileSize, 0, 1, data.data(), n, pk->body);
    if (!m_bValidated) m_nUnvalidatedSent += kTrialCopies * (VZUDP_CHN_HEAD_LEN + pk->body.size());
    SendRequest(pk, VZUDP_FT_MSG_TRIAL_BLOCK);
    pk->Release();
}

void CVZUdpTransferSender::OnRequestUnanswered(VZUdpFtMessage msg) {
    if (msg == VZUDP_FT_MSG_POST_REQUEST)
        PostTimeoutOnTask();
    else
        TrialTimeoutOnTask();
}

void CVZUdpTransferSender::TrialAnswerOnTask(bool decoded, uint32_t blockSize, uint32_t dataLen) {
    if (m_bFinished || m_bStreaming) return;
    if (!decoded) {
        UDP_LOG(ERROR, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] recv trysize response but decode fail", m_nSessionId);
        Report(VZUDP_FT_ERR_PEER, "trySizeResDecode");
        return;
    }
    if (blockSize == 0 || dataLen > blockSize) {
        UDP_LOG(WARNING, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] recv trysize response but uFileDataLen[%u] > m_uBlockSize[%u]",
                m_nSessionId, dataLen, blockSize);
        return;
    }
    if (m_nRange + dataLen >= m_nFileSize) {
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] recv trysize response direct success!!!", m_nSessionId);
        Report(VZUDP_FT_OK, "trySize");
        return;
    }
    PeerValidated();
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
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
    UDP_LOG(WARNING, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] trysize no response, stream with BlockSize[%u]", m_nSessionId,
            VZUDP_FT_TRIAL_BLOCK_SIZE);
    m_nBlockSize = VZUDP_FT_TRIAL_BLOCK_SIZE;
    StartWindow(m_nTrialBlock);
}

void CVZUdpTransferSender::StartWindow(uint32_t startBlock) {
    UDP_LOG(NOTICE, vz::logtag::udpfsend, "sid[%" PRIu64 "] Send StartSlidWnd BlockSize[%u]",
            m_nSessionId, m_nBlockSize);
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
    m_sendBuf.resize(m_nDatagramSize * m_nBatchMax);
    // The data packet's sequence number is given once, by the first run sent, for every block
    // of the transfer.
    const uint64_t now = vz_gettickcount();
    BeginProgress(now);
    NoteProgress(now);
    SetTimer(kTimerResend, 50);
    SetTimer(kTimerStat, 500);
    SetTimer(kTimerPace, 1);
    SendSome();
}

bool CVZUdpTransferSender::SendBlock(uint32_t seq) {
    const uint32_t n = m_reader.BlockLength(seq, m_nBlockSize);
    if (n == 0) return false;
    // Only a block right after the staged ones joins the batch.
    if (m_nBatchCount && (seq != m_nBatchNextSeq || m_nBatchCount >= m_nBatchMax)) FlushBatch();
    unsigned char* data = m_sendBuf.data() + static_cast<size_t>(m_nBatchCount) * m_nDatagramSize +
                          VZUDP_CHN_HEAD_LEN + VZUDP_FT_BLOCK_HEAD_LEN;
    if (!m_reader.ReadBlock(seq, m_nBlockSize, data)) return false;
    StageBlock(seq, n);
    return true;
}

void CVZUdpTransferSender::StageBlock(uint32_t seq, uint32_t n) {
    unsigned char* dg = m_sendBuf.data() + static_cast<size_t>(m_nBatchCount) * m_nDatagramSize;
    VZUdpTransferEncodeFileDataHead(dg + VZUDP_CHN_HEAD_LEN, m_nBlockSize, m_nFileSize, seq, 0, n);
    ++m_nBatchCount;
    m_nBatchLastBody = VZUDP_FT_BLOCK_HEAD_LEN + n;
    m_nBatchNextSeq = seq + 1;
    // A short block (the file's last) can only end a batch.
    if (n != m_nBlockSize || m_nBatchCount >= m_nBatchMax) FlushBatch();
}

void CVZUdpTransferSender::FlushBatch() {
    if (m_nBatchCount == 0) return;
    if (m_pBatch) {
        m_pBatch->SendPacketRun(m_strPeerAddr, m_nPeerPort, m_pDataPk, m_sendBuf.data(),
                                m_nBatchCount, m_nDatagramSize, m_nBatchLastBody);
    } else {
        // A channel without the batch path: its own head in front of each body, one by one.
        vz::stream one;
        for (uint32_t i = 0; i < m_nBatchCount; ++i) {
            const uint32_t body =
                i + 1 == m_nBatchCount ? m_nBatchLastBody : m_nDatagramSize - VZUDP_CHN_HEAD_LEN;
            one.assign(m_sendBuf.data() + static_cast<size_t>(i) * m_nDatagramSize,
                       VZUDP_CHN_HEAD_LEN + body);
            if (m_pChannel->EncodeHead(m_pDataPk, one, body))
                m_pChannel->SendRaw(m_strPeerAddr, m_nPeerPort, one);
        }
    }
    m_nBatchCount = 0;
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
    if (m_pWindow->OnAck(ack, now) > 0) NoteProgress(vz_gettickcount());
    AllAckedMaybe("dataack");
}

void CVZUdpTransferSender::AllAckedMaybe(const char* desc) {
    if (m_pWindow->AllAcked()) {
        UDP_LOG(NOTICE, vz::logtag::udpfsend, "sid[%" PRIu64 "] send success Yes!!", m_nSessionId);
        Report(VZUDP_FT_OK, desc);
        return;
    }
    SendSome();
}

void CVZUdpTransferSender::AutoAckOnTask(uint32_t seq) {
    if (m_bFinished || !m_pWindow) return;
    PeerValidated();
    if (m_pWindow->OnAutoAck(seq, NowUs()) > 0) NoteProgress(vz_gettickcount());
    AllAckedMaybe("dataautoack");
}

void CVZUdpTransferSender::PostAnswerOnTask(bool decoded, uint64_t range, uint32_t code,
                                            const vz::strutf16& desc) {
    if (m_bFinished || m_bStreaming) return;
    const vz::strutf8 text(desc);
    if (!decoded) {
        UDP_LOG(ERROR, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] ProcessPostResponse VZUdpTransferDecodeFileGetAck fail",
                m_nSessionId);
        Report(VZUDP_FT_ERR_PEER, "DecodePostAckfail");
        return;
    }
    if (code != 0) {
        UDP_LOG(ERROR, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] ProcessPostResponse uCode[%u] strDisc[%s]", m_nSessionId, code,
                text.c_str());
        Report(VZUDP_FT_ERR_PEER, vz::strutf8("PostRes-") + text);
        return;
    }
    SetRange(range, "ProcessPostResponse");
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] ProcessPostResponse OK uCode[%u] strDisc[%s] ^^^^^^^^ uRange[%" PRIu64
            "]",
            m_nSessionId, code, text.c_str(), m_nRange);
    if (m_nRange == m_nFileSize) {
        Report(VZUDP_FT_OK, "locallenok");
        return;
    }
    NoteProgress(vz_gettickcount());
    StartSend();
}

void CVZUdpTransferSender::PostTimeoutOnTask() {
    if (m_bFinished || m_bStreaming) return;
    UDP_LOG(ERROR, vz::logtag::udpfsend, "sid[%" PRIu64 "] onSendTimeout VZUDP_CMD_FILE_POST",
            m_nSessionId);
    Report(VZUDP_FT_ERR_PEER, "PostTimeOut");
}

void CVZUdpTransferSender::OnSideTimer(unsigned int id) {
    switch (id) {
        case kTimerPace:
            if (m_pWindow) {
                m_pWindow->OnTick(NowUs());
                SendSome();
                if (m_pWindowLog) m_pWindowLog->Maybe(*m_pWindow, NowUs());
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
            UDP_LOG(WARNING, vz::logtag::udpfsend,
                    "sid[%" PRIu64 "] peer [%s:%d] acknowledged nothing in %u ms", m_nSessionId,
                    m_strPeerAddr.c_str(), m_nPeerPort, kValidateMs);
            SendOver(VZUDP_FT_ERR_PEER, "OnTimer");
            Report(VZUDP_FT_ERR_PEER, "OnTimer");
            break;
        case kTimerStat:
            if (m_pWindow) m_pWindow->OnStatTimer(NowUs());
            ProgressMaybe(vz_gettickcount());
            break;
        default:
            break;
    }
}

void CVZUdpTransferSender::ProgressMaybe(uint64_t nowMs) {
    if (m_pWindow) CVZUdpFtSession::ProgressMaybe(nowMs, m_pWindow->AckedBytes(), m_nFileSize);
}

void CVZUdpTransferSender::SaveQuickStart() {
    if (m_bSaved || !m_pWindow || !m_pWindow->IsStarted()) return;
    m_bSaved = true;
    const uint64_t now = NowUs();
    if (m_pWindow->IsLowSpeed(now)) {
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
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
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64
            "] SaveSilderWinQuickStartParam BlockSize[%u] SliderWinCount[%u] "
            "uMaxThreshold[%u]",
            m_nSessionId, p->blockSize, p->sliderWinCount, p->maxThreshold);
    vz::detail::udpft_service_save_param(m_strPeerAddr, m_nPeerPort, p);
    p->Release();
}

void CVZUdpTransferSender::OnFinished(uint32_t code) {
    m_bStreaming = false;
    if (m_pWindowLog) {
        if (!m_pWindowLog->Close(m_pWindow.get(), NowUs()))
            UDP_LOG(WARNING, vz::logtag::udpfsend, "sid[%" PRIu64 "] window trace incomplete",
                    m_nSessionId);
        m_pWindowLog.reset();
    }
    if (code == VZUDP_FT_OK) SaveQuickStart();
    m_reader.Close();
}

// ---- channel callbacks ("udpchn"): check, copy, hop -------------------------------------------

bool CVZUdpTransferSender::OnSideData(CVZUdpChnPacket* pk, const unsigned char* body,
                                      uint32_t len) {
    switch (pk->subCmd) {
        case VZUDP_CMD_FILE_DATAACK: {
            tagVZUdpFtDataAck ack;
            if (!VZUdpTransferDecodeFileDataAck(body, len, &ack)) {
                UDP_LOG(WARNING, vz::logtag::udpfsend,
                        "sid[%" PRIu64
                        "] ProcessFileDataAck but VZUdpTransferDecodeFileDataAck "
                        "fail",
                        m_nSessionId);
                return true;
            }
            vz::stream bits(ack.bitmap, ack.bitmapLen);
            vz::task_post<&CVZUdpTransferSender::DataAckOnTask>(m_pTask, this, ack.ackSeq,
                                                                ack.fromSeq, ack.toSeq, bits);
            return true;
        }
        case VZUDP_CMD_FILE_DATA:
            if (!pk->isChnAutoAck) {
                UDP_LOG(WARNING, vz::logtag::udpfsend,
                        "sid[%" PRIu64 "] recv Data but not ChnAutoAck", m_nSessionId);
                return true;
            }
            vz::task_post<&CVZUdpTransferSender::AutoAckOnTask>(m_pTask, this,
                                                                static_cast<uint32_t>(pk->extData));
            return true;
        case VZUDP_CMD_FILE_GET:
            vz::task_post<&CVZUdpTransferSender::PeerGetAgainOnTask>(m_pTask, this, pk->seq, len);
            return true;
        default:
            return false;
    }
}

void CVZUdpTransferSender::OnSideAnswer(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer) {
    if (sent->subCmd == VZUDP_CMD_FILE_POST) {
        if (!answer) {
            vz::task_post<&CVZUdpTransferSender::PostTimeoutOnTask>(m_pTask, this);
            return;
        }
        tagVZUdpFtPostAck ack;
        const bool ok =
            VZUdpTransferDecodeFilePostAck(answer->body.data(), answer->body.size(), &ack);
        vz::task_post<&CVZUdpTransferSender::PostAnswerOnTask>(m_pTask, this, ok, ack.range,
                                                               ack.code, ack.desc);
    } else if (sent->subCmd == VZUDP_CMD_FILE_TRYSIZE) {
        if (!answer) {
            vz::task_post<&CVZUdpTransferSender::TrialTimeoutOnTask>(m_pTask, this);
            return;
        }
        // The answer is an empty copy of the trial's head: it only signals arrival. What was
        // delivered is what we sent.
        tagVZUdpFtBlock blk;
        const bool ok = VZUdpTransferDecodeFileData(sent->body.data(), sent->body.size(), &blk);
        vz::task_post<&CVZUdpTransferSender::TrialAnswerOnTask>(m_pTask, this, ok, blk.blockSize,
                                                                blk.dataLen);
    }
}

IVZUdpTransferSender* CreateUdpTransferSender() { return new CVZUdpTransferSender(); }
