// The receiver of one UDP file transfer. Channel callbacks arrive on "udpchn": they check the
// sender and the block's head, copy the bytes (the channel's buffer is reused after the call)
// and queue them. Everything else - the writer, the bitmap, acknowledgements, timers and
// reports - runs on the receiver's task "udpftrecv".
#include "udp/udpft_recv.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/detail/file_commit.h"
#include "base/vztime.h"
#include "net/vznet.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"
#include "udp/detail/udpft_blockqueue.h"
#include "udp/detail/udpft_filewriter.h"
#include "udp/detail/udpft_session.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_messages.h"
#include "udp/udpft_target_impl.h"

namespace {

using vz::detail::CVZUdpFtBlockQueue;
using vz::detail::CVZUdpFtFileWriter;
using vz::detail::UdpFtQueuedBlock;

// The receiver's own timer (the data check and the request retry are the session core's).
enum : unsigned {
    kTimerProcess = 2000,  // 5 ms: write what arrived, acknowledge
};
constexpr uint32_t kProcessMs = 5;
// Drain early when this many blocks wait, so that acknowledgements keep pace with fast links:
// the sender's pacing lets about as many go in one burst.
constexpr size_t kEarlyDrainBlocks = 32;

}  // namespace

class CVZUdpTransferReceiver final : public IVZUdpTransferReceiver,
                                     public vz::detail::CVZUdpFtSession {
public:
    CVZUdpTransferReceiver() : CVZUdpFtSession(Side::kReceiver) {}
    ~CVZUdpTransferReceiver() override;

    bool Init(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn, uint32_t peerIp,
              uint16_t peerPort, uint64_t sessionId) override;
    bool ReceiveByPeerPost(const CVZUdpTransferPostRequest* req,
                           const vz::strutf16& localPath) override;
    void RefuseByPeerPost(uint32_t code) override;
    bool ReceiveSelfGet(const vz::stream& requestData, const vz::strutf16& localPath) override;
    bool InitByAddr(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn,
                    const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sessionId) override;
    uint64_t GetSessionId() override { return m_nSessionId; }
    void Cancel() override;

    // Owner task only.
    int ReceiveByPeerPostOnTask(uint64_t fileSize, uint32_t seq, const vz::strutf16& path);
    int ReceiveSelfGetOnTask(const vz::stream& data, const vz::strutf16& path);
    void GetAnswerOnTask(bool decoded, uint64_t fileSize, uint32_t code, const vz::strutf16& desc);
    void GetTimeoutOnTask();
    void TrialOnTask(uint32_t pkSeq, uint64_t extData, uint32_t blockSize, uint64_t fileSize,
                     const vz::stream& data);
    void PeerPostAgainOnTask(uint32_t seq);
    void StartProcessingOnTask();
    void DrainOnTask();

private:
    // The session core's parts.
    // Settles the part file, gives the name back and drops what is still queued.
    void OnFinished(uint32_t code) override;
    void NotifySink(const vz::detail::UdpFtProgress* progress, uint32_t code,
                    const vz::strutf8& desc) override;
    void OnRequestUnanswered(VZUdpFtMessage msg) override;  // as the get request's time-out
    void OnSideTimer(unsigned int id) override;             // the processing pass
    // Trial and data blocks, and a repeated post request.
    bool OnSideData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len) override;
    void OnSideAnswer(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer) override;  // get

    // A write, flush or sync failed: the transfer ends with 6.
    void WriteFailed();
    // 0, or the code that ends the transfer: 4 the part file does not open, 8 another
    // transfer is writing this name.
    uint32_t OpenWriter(const vz::strutf16& path);
    // Puts the part file in its final place (after a complete, synced write).
    bool InstallPart();
    // At the end: a part file that never got a byte goes; one with data stays for a resume.
    void SettleFiles(uint32_t code);
    bool Announce(uint64_t fileSize);
    void StartReceiving();
    // 0 ok, else a reason to drop (logged); on a fatal error the transfer is reported.
    bool EnsureWriter(uint32_t blockSize, uint64_t fileSize);
    void ProcessQueue();
    void SendAck(uint32_t ackSeq);
    // For each block in m_far still beyond the bitmap's reach, the last acknowledgement again
    // with that block as the one that prompted it.
    void SendFarAcks();
    void SendAckBody();
    void Complete(const char* desc);

    IVZUdpTransferReceiverSink* m_pSink = nullptr;
    uint32_t m_nPeerIp = 0;
    std::atomic<bool> m_bProcessArmed{false};
    // Keeps at most one early drain waiting on the task, however many blocks ask for one.
    std::atomic<bool> m_bDrainPosted{false};
    std::atomic<bool> m_bConfirmedSeen{false};  // the block size is confirmed: trials are stale
    // Channel task only (atomics for the sanitizer's sake): what was queued last.
    std::atomic<bool> m_bAnyQueued{false};
    // Highest block number queued so far, used only to notice gaps and resends. It is not the
    // writer's highest block, as a queued block may still be rejected.
    std::atomic<uint32_t> m_nHighestQueued{0};
    std::atomic<uint64_t> m_nLastEarlyUs{0};

    // Shared with the channel's task.
    CVZUdpFtBlockQueue m_queue;

    // Owner task state.
    CVZUdpFtFileWriter m_writer;
    std::string m_strTarget;      // the file the transfer ends in
    std::string m_strPart;        // where it arrives
    std::string m_strClaim;       // the claimed name (empty when none is held)
    bool m_bSeedPending = false;  // the resume prefix is still in the target, not the part
    bool m_bInstalled = false;
    bool m_bViaGet = false;
    bool m_bRecvGetAck = false;
    bool m_bAnnounced = false;
    bool m_bConfirmed = false;
    bool m_bReceiving = false;
    uint64_t m_nFileSize = 0;
    uint64_t m_nStartLen = 0;
    CVZUdpChnPacket* m_pPostAnswer = nullptr;
    CVZUdpChnPacket* m_pAckPk = nullptr;
    vz::stream m_ackBody;
    vz::stream m_ackBuf;
    std::vector<UdpFtQueuedBlock> m_work;
    std::vector<uint32_t> m_far;  // blocks taken this pass that an acknowledgement's bitmap
                                  // might not reach
};

CVZUdpTransferReceiver::~CVZUdpTransferReceiver() {
    Detach();
    m_writer.Close();
    if (!m_bFinished) SettleFiles(VZUDP_FT_ERR_CANCEL);
    if (!m_strClaim.empty()) vz::detail::udpft_release_target(m_strClaim);
    if (m_pPostAnswer) m_pPostAnswer->Release();
    if (m_pAckPk) m_pAckPk->Release();
}

bool CVZUdpTransferReceiver::Init(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn,
                                  uint32_t peerIp, uint16_t peerPort, uint64_t sessionId) {
    char text[32] = {0};
    if (peerIp == 0 || vznet_inet_ntop4(&peerIp, text, sizeof(text)) < 0) {
        UDP_LOG(ERROR, vz::logtag::udpfrecv, "%s", "Init Param Error");
        return false;
    }
    m_nPeerIp = peerIp;
    return InitByAddr(sink, chn, vz::strutf8(text), peerPort, sessionId);
}

bool CVZUdpTransferReceiver::InitByAddr(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn,
                                        const vz::strutf8& peerAddr, uint16_t peerPort,
                                        uint64_t sessionId) {
    if (!Attach(sink != nullptr, chn, peerAddr, peerPort, sessionId)) return false;
    m_pSink = sink;
    m_pAckPk = VZUdpTransferNewPacket(VZUDP_FT_MSG_DATA_ACK, sessionId);
    Register();
    return true;
}

void CVZUdpTransferReceiver::NotifySink(const vz::detail::UdpFtProgress* p, uint32_t code,
                                        const vz::strutf8& desc) {
    if (!p) return m_pSink->OnRecvComplete(this, code, desc);
    m_pSink->OnRecvProgress(this, p->doneBytes, p->totalBytes, p->elapsedMs, p->bytesPerSecond);
}

void CVZUdpTransferReceiver::WriteFailed() {
    SendOver(VZUDP_FT_ERR_WRITE, "write fail");
    Report(VZUDP_FT_ERR_WRITE, "recvdata");
}

bool CVZUdpTransferReceiver::ReceiveByPeerPost(const CVZUdpTransferPostRequest* req,
                                               const vz::strutf16& localPath) {
    if (!req) return false;
    // Waits for the task's verdict. False means the receive did not start; if the local file
    // failed to open, OnRecvComplete is posted as well, while a second start on the same object
    // gives just false.
    return VZ_TASK_CALL_WAIT(m_pTask, CVZUdpTransferReceiver, ReceiveByPeerPost, req->fileSize,
                             req->seq, localPath) == 1;
}

void CVZUdpTransferReceiver::RefuseByPeerPost(uint32_t code) {
    VZ_TASK_CALL(m_pTask, CVZUdpTransferReceiver, Refuse, code);
}

bool CVZUdpTransferReceiver::ReceiveSelfGet(const vz::stream& requestData,
                                            const vz::strutf16& localPath) {
    return VZ_TASK_CALL_WAIT(m_pTask, CVZUdpTransferReceiver, ReceiveSelfGet, requestData,
                             localPath) == 1;
}

void CVZUdpTransferReceiver::Cancel() { VZ_TASK_CALL(m_pTask, CVZUdpTransferReceiver, Cancel); }

uint32_t CVZUdpTransferReceiver::OpenWriter(const vz::strutf16& path) {
    if (path.empty()) return VZUDP_FT_ERR_OPEN;
    const std::string target = vz::strutf8(path).c_str();
    const std::string key = vz::detail::udpft_target_key(target);
    if (!vz::detail::udpft_claim_target(key)) {
        UDP_LOG(ERROR, vz::logtag::udpfrecv,
                "sid[%" PRIu64 "] [%s] is being received by another transfer", m_nSessionId,
                target.c_str());
        return VZUDP_FT_ERR_REFUSED;  // its files belong to that transfer: touch nothing
    }
    m_strClaim = key;
    m_strTarget = target;
    m_strPart = vz::detail::udpft_part_path(target);
    // The resume point: an unfinished part file, else the target itself (read, never cut: its
    // bytes are copied into the part file once the sender has agreed to go on from there).
    struct stat st;
    const bool partThere = stat(m_strPart.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    uint64_t targetLen = 0;
    if (!partThere && stat(m_strTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        targetLen = static_cast<uint64_t>(st.st_size);
    if (!m_writer.Open(vz::strutf16(m_strPart.c_str()))) return VZUDP_FT_ERR_OPEN;
    const long long len = m_writer.LocalLength();
    if (len < 0) {
        m_writer.Close();
        return VZUDP_FT_ERR_OPEN;
    }
    m_nStartLen = partThere ? static_cast<uint64_t>(len) : targetLen;
    m_bSeedPending = !partThere && targetLen > 0;
    return 0;
}

bool CVZUdpTransferReceiver::InstallPart() {
    if (!vz::io::CFile::Move(m_strPart.c_str(), m_strTarget.c_str())) {
        UDP_LOG(ERROR, vz::logtag::udpfilewriter, "write fail rename [%s] to [%s] errno[%d]",
                m_strPart.c_str(), m_strTarget.c_str(), errno);
        return false;
    }
    m_bInstalled = true;
    // The new name must outlive a crash as the bytes (synced before the rename) do.
    if (!vz::detail::sync_folder_of(m_strTarget)) {
        UDP_LOG(ERROR, vz::logtag::udpfilewriter, "sync folder of [%s] fail errno[%d]",
                m_strTarget.c_str(), errno);
    }
    return true;
}

void CVZUdpTransferReceiver::SettleFiles(uint32_t code) {
    m_writer.Close();
    if (m_strPart.empty() || m_bInstalled) return;
    struct stat st;
    const bool partThere = stat(m_strPart.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // The peer says the copy held is already complete ("locallenok") before any block came:
    // the part file, when it is what was offered as the resume point, is the finished file.
    if (code == VZUDP_FT_OK && !m_writer.IsSetUp() && !m_bSeedPending && m_nStartLen > 0 &&
        partThere && static_cast<uint64_t>(st.st_size) == m_nStartLen) {
        InstallPart();
        return;
    }
    if (partThere && st.st_size == 0) vz::io::CFile::Remove(m_strPart.c_str());
}

int CVZUdpTransferReceiver::ReceiveSelfGetOnTask(const vz::stream& data, const vz::strutf16& path) {
    if (!BeginOnce()) return 0;
    m_bViaGet = true;
    const vz::strutf8 path8(path);
    UDP_LOG(NOTICE, vz::logtag::udpfrecv, "sid [%" PRIu64 "] ReceiveSelfGet [%s]", m_nSessionId,
            path8.c_str());
    if (const uint32_t rc = OpenWriter(path)) {
        Report(rc, rc == VZUDP_FT_ERR_OPEN ? "ReceiveSelfGet" : "busy");
        return 0;
    }
    SendOpeningRequest(VZUDP_FT_MSG_GET_REQUEST, m_nStartLen, data);
    UDP_LOG(NOTICE, vz::logtag::udpfrecv, "sid[%" PRIu64 "] SendFileGet to [%s:%d]...",
            m_nSessionId, m_strPeerAddr.c_str(), m_nPeerPort);
    return 1;
}

int CVZUdpTransferReceiver::ReceiveByPeerPostOnTask(uint64_t fileSize, uint32_t seq,
                                                    const vz::strutf16& path) {
    if (!BeginOnce()) return 0;
    const vz::strutf8 path8(path);
    UDP_LOG(NOTICE, vz::logtag::udpfrecv, "sid [%" PRIu64 "] ReceiveByPeerPost [%s]", m_nSessionId,
            path8.c_str());
    if (const uint32_t rc = OpenWriter(path)) {
        // A name that another transfer is writing is refused while that one runs.
        SendOver(rc, rc == VZUDP_FT_ERR_OPEN ? "open file fail" : "busy");
        Report(rc, rc == VZUDP_FT_ERR_OPEN ? "ReceiveByPeerPost" : "busy");
        return 0;
    }
    if (m_nStartLen == fileSize) {
        SendOver(VZUDP_FT_OK, "locallenok");
        Report(VZUDP_FT_OK, "locallenok");
        return 1;
    }
    if (!Announce(fileSize)) return 1;
    m_pPostAnswer = VZUdpTransferNewPacket(VZUDP_FT_MSG_POST_ANSWER, m_nSessionId, seq);
    VZUdpTransferEncodeFilePostAck(m_nStartLen, VZUDP_FT_OK, vz::strutf16("ok"),
                                   m_pPostAnswer->body);
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_POST_ANSWER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, m_pPostAnswer, nullptr, &retry);
    UDP_LOG(NOTICE, vz::logtag::udpfrecv, "sid[%" PRIu64 "] SendFilePostAck...", m_nSessionId);
    StartReceiving();
    return 1;
}

bool CVZUdpTransferReceiver::Announce(uint64_t fileSize) {
    m_nFileSize = fileSize;
    m_bAnnounced = true;
    if (m_nStartLen > fileSize) {
        UDP_LOG(WARNING, vz::logtag::udpfrecv,
                "sid[%" PRIu64 "] file too big set it zero [%" PRIu64 "]>[%" PRIu64 "]",
                m_nSessionId, m_nStartLen, fileSize);
        // Only the part file is emptied; a longer target stays until the new one is complete.
        if (!m_bSeedPending && !m_writer.Truncate(0)) {
            SendOver(VZUDP_FT_ERR_WRITE, "file too big");
            Report(VZUDP_FT_ERR_WRITE, "file too big");
            return false;
        }
        m_bSeedPending = false;
        m_nStartLen = 0;
    }
    if (m_bSeedPending) {
        // Resuming from the target: its prefix goes into the part file first.
        m_bSeedPending = false;
        if (!m_writer.SeedFrom(vz::strutf16(m_strTarget.c_str()), m_nStartLen)) {
            WriteFailed();
            return false;
        }
    }
    return true;
}

void CVZUdpTransferReceiver::StartReceiving() {
    if (m_bReceiving || m_bFinished) return;
    m_bReceiving = true;
    const uint64_t now = vz_gettickcount();
    BeginProgress(now);
    ArmDataCheck(now);
    StartProcessingOnTask();
}

void CVZUdpTransferReceiver::StartProcessingOnTask() {
    if (m_bFinished) return;
    if (!m_bProcessArmed.exchange(true)) SetTimer(kTimerProcess, kProcessMs);
}

void CVZUdpTransferReceiver::GetAnswerOnTask(bool decoded, uint64_t fileSize, uint32_t code,
                                             const vz::strutf16& desc) {
    if (m_bFinished || m_bRecvGetAck || !m_bViaGet) return;
    const vz::strutf8 text(desc);
    if (!decoded) {
        UDP_LOG(ERROR, vz::logtag::udpfrecv,
                "sid[%" PRIu64 "] OnResponse VZUdpTransferDecodeFileGetAck fail", m_nSessionId);
        Report(VZUDP_FT_ERR_PEER, "decodegetackfail");
        return;
    }
    if (code != 0) {
        UDP_LOG(ERROR, vz::logtag::udpfrecv, "sid[%" PRIu64 "] OnResponse uCode[%u] strDisc[%s]",
                m_nSessionId, code, text.c_str());
        Report(code, vz::strutf8("getack-") + text);
        return;
    }
    UDP_LOG(NOTICE, vz::logtag::udpfrecv,
            "sid[%" PRIu64 "] OnResponse OK uCode[%u] strDisc[%s] uFileSize[%" PRIu64 "]",
            m_nSessionId, code, text.c_str(), fileSize);
    m_bRecvGetAck = true;
    if (m_bAnnounced) return;  // the data got here first and announced the size
    if (!Announce(fileSize)) return;
    StartReceiving();
}

void CVZUdpTransferReceiver::GetTimeoutOnTask() {
    if (m_bFinished || m_bRecvGetAck) return;
    UDP_LOG(ERROR, vz::logtag::udpfrecv,
            "sid[%" PRIu64 "] onSendTimeout VZUDP_CMD_FILE_GET m_bRecvGetAck[%d]", m_nSessionId,
            m_bRecvGetAck ? 1 : 0);
    Report(VZUDP_FT_ERR_PEER, "sendgettimeout");
}

bool CVZUdpTransferReceiver::EnsureWriter(uint32_t blockSize, uint64_t fileSize) {
    if (!m_bAnnounced) {
        if (!m_bViaGet || !m_bStarted) return false;
        // Every copy of the get answer was lost but the peer's data shows it accepted: the
        // block's file size is the announcement (the sender has been checked).
        m_bRecvGetAck = true;
        if (!Announce(fileSize)) return false;
        StartReceiving();
    }
    if (fileSize != m_nFileSize) {
        UDP_LOG(WARNING, vz::logtag::udpfrecv,
                "sid[%" PRIu64 "] drop block, fileSize[%" PRIu64 "] != announced[%" PRIu64 "]",
                m_nSessionId, fileSize, m_nFileSize);
        return false;
    }
    if (!m_writer.IsSetUp()) {
        const int rc = m_writer.SetFileInfo(fileSize, blockSize);
        if (rc == 6) {
            WriteFailed();
            return false;
        }
        if (rc != 0) {
            UDP_LOG(WARNING, vz::logtag::udpfrecv,
                    "sid[%" PRIu64 "] drop block, BlockSize[%u] fileSize[%" PRIu64 "] unusable",
                    m_nSessionId, blockSize, fileSize);
            return false;
        }
    }
    return blockSize == m_writer.BlockSize();
}

void CVZUdpTransferReceiver::TrialOnTask(uint32_t pkSeq, uint64_t extData, uint32_t blockSize,
                                         uint64_t fileSize, const vz::stream& data) {
    if (m_bFinished || !m_bStarted) return;
    if (m_bConfirmed) {
        UDP_LOG(WARNING, vz::logtag::udpfrecv,
                "sid[%" PRIu64 "]PreProcessData isBlockTry but already confirm", m_nSessionId);
        return;
    }
    if (!EnsureWriter(blockSize, fileSize)) return;
    // The trial carries the first block from the resume point, whatever its number says.
    const uint32_t seq = m_writer.FirstBlock();
    const CVZUdpFtFileWriter::PutResult r = m_writer.PutBlock(seq, data.data(), data.size());
    if (r == CVZUdpFtFileWriter::kPutWriteFailed) {
        WriteFailed();
        return;
    }
    if (r != CVZUdpFtFileWriter::kPutStored && r != CVZUdpFtFileWriter::kPutDuplicate) return;
    // Answer only what was taken: the answer tells the sender the block is here.
    CVZUdpChnPacket* ans = VZUdpTransferNewPacket(VZUDP_FT_MSG_TRIAL_ANSWER, m_nSessionId, pkSeq);
    ans->extData = extData;
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(VZUDP_FT_MSG_TRIAL_ANSWER);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, ans, nullptr, &retry);
    ans->Release();
    NoteProgress(vz_gettickcount());
    if (m_writer.IsComplete()) {
        // The whole rest of the file came in the trial.
        Complete("trySize");
        return;
    }
    if (!m_writer.Flush()) WriteFailed();
}

void CVZUdpTransferReceiver::DrainOnTask() {
    // Cleared before the queue is taken. Cleared afterwards, a block queued in between would find
    // the flag still set and wait for the next timer tick.
    m_bDrainPosted = false;
    ProcessQueue();
}

void CVZUdpTransferReceiver::ProcessQueue() {
    if (m_bFinished) return;
    m_queue.TakeAll(m_work);
    bool took = false;
    uint32_t lastTaken = 0;
    m_far.clear();
    for (UdpFtQueuedBlock& b : m_work) {
        if (m_bFinished) return;
        if (!EnsureWriter(b.blockSize, b.fileSize)) continue;
        if (!m_bConfirmed) {
            m_bConfirmed = true;
            m_bConfirmedSeen = true;
            UDP_LOG(NOTICE, vz::logtag::udpfrecv, "sid[%" PRIu64 "]  ^^^^^^^^ ConfirmBlockSize[%u]",
                    m_nSessionId, b.blockSize);
        }
        const uint32_t len = static_cast<uint32_t>(b.data.size());
        switch (m_writer.PutBlock(b.seq, b.data.data(), len)) {
            case CVZUdpFtFileWriter::kPutStored:
                took = true;
                lastTaken = b.seq;
                if (b.seq > m_writer.FirstMissing() + VZUDP_FT_DATAACK_MAX_SPAN)
                    m_far.push_back(b.seq);
                break;
            case CVZUdpFtFileWriter::kPutDuplicate:
                UDP_LOG(DEBUG, vz::logtag::udpfilewriter, "@_@ @_@ @_@ Recv again [%u] uCount[%u]",
                        b.seq, m_writer.BlockCount());
                // Tell the sender again: its acknowledgement may have been lost.
                took = true;
                lastTaken = b.seq;
                if (b.seq > m_writer.FirstMissing() + VZUDP_FT_DATAACK_MAX_SPAN)
                    m_far.push_back(b.seq);
                break;
            case CVZUdpFtFileWriter::kPutRejected:
                UDP_LOG(WARNING, vz::logtag::udpfilewriter,
                        "drop block dwSeq[%u] len[%u] outside the file (dwBlockCount[%u])", b.seq,
                        len, m_writer.BlockCount());
                break;
            case CVZUdpFtFileWriter::kPutWriteFailed:
                WriteFailed();
                return;
        }
    }
    m_queue.Recycle(m_work);  // the buffers carry the next blocks
    if (!took) return;
    const uint64_t now = vz_gettickcount();
    NoteProgress(now);
    if (!m_writer.Flush()) {
        WriteFailed();
        return;
    }
    if (m_writer.IsComplete()) {
        Complete("data");
        return;
    }
    SendAck(lastTaken);
    SendFarAcks();
    ProgressMaybe(now, m_writer.HeldBytes(), m_nFileSize);
}

void CVZUdpTransferReceiver::SendAck(uint32_t ackSeq) {
    const uint32_t from = m_writer.FirstMissing();
    uint32_t to = m_writer.HasHighest() ? m_writer.Highest() : 0;
    if (!m_writer.HasHighest() || to < from) to = from - 1;  // nothing above: no bitmap
    if (!VZUdpTransferEncodeFileDataAck(ackSeq, from, to, m_writer.Bitmap(), m_ackBody)) return;
    SendAckBody();
}

void CVZUdpTransferReceiver::SendFarAcks() {
    // A data acknowledgement's bitmap reaches 800 blocks past the first missing one. A block
    // held further ahead is acknowledged on its own: the same acknowledgement, naming it as
    // the block that prompted it. Only while a hole lies that far behind the newest blocks.
    const uint32_t from = m_writer.FirstMissing();
    for (uint32_t seq : m_far) {
        if (seq <= from + VZUDP_FT_DATAACK_MAX_SPAN || m_ackBody.size() < VZUDP_FT_DATAACK_HEAD_LEN)
            continue;
        unsigned char* p = m_ackBody.data() + 4;  // ackSeq, big-endian
        p[0] = static_cast<unsigned char>(seq >> 24);
        p[1] = static_cast<unsigned char>(seq >> 16);
        p[2] = static_cast<unsigned char>(seq >> 8);
        p[3] = static_cast<unsigned char>(seq);
        SendAckBody();
    }
    m_far.clear();
}

void CVZUdpTransferReceiver::SendAckBody() {
    const uint32_t total = VZUDP_CHN_HEAD_LEN + m_ackBody.size();
    if (m_ackBuf.resize(total) != total) return;
    m_pChannel->EncodeHead(m_pAckPk, m_ackBuf, m_ackBody.size());
    memcpy(m_ackBuf.data() + VZUDP_CHN_HEAD_LEN, m_ackBody.data(), m_ackBody.size());
    m_pChannel->SendRaw(m_strPeerAddr, m_nPeerPort, m_ackBuf);
}

void CVZUdpTransferReceiver::Complete(const char* desc) {
    // "recv OK" only once the bytes are synced and the file is in its place.
    if (!m_writer.Close() || !InstallPart()) {
        WriteFailed();
        return;
    }
    // A last acknowledgement of everything, then the file over.
    SendAck(m_writer.BlockCount() ? m_writer.BlockCount() - 1 : 0);
    SendOver(VZUDP_FT_OK, "^_^ recv OK");
    Report(VZUDP_FT_OK, desc);
}

void CVZUdpTransferReceiver::PeerPostAgainOnTask(uint32_t seq) {
    // The post answer went missing and the peer asked again (perhaps under a new number):
    // answer again under the number of this request.
    if (m_bFinished || !m_pPostAnswer) return;
    AnswerAgain(m_pPostAnswer, VZUDP_FT_MSG_POST_ANSWER, seq);
}

void CVZUdpTransferReceiver::OnSideTimer(unsigned int id) {
    if (id == kTimerProcess) ProcessQueue();
}

void CVZUdpTransferReceiver::OnRequestUnanswered(VZUdpFtMessage) { GetTimeoutOnTask(); }

void CVZUdpTransferReceiver::OnFinished(uint32_t code) {
    SettleFiles(code);
    if (!m_strClaim.empty()) {
        vz::detail::udpft_release_target(m_strClaim);
        m_strClaim.clear();
    }
    m_queue.Clear();
}

// ---- channel callbacks ("udpchn"): check, copy, queue -----------------------------------------

bool CVZUdpTransferReceiver::OnSideData(CVZUdpChnPacket* pk, const unsigned char* body,
                                        uint32_t len) {
    switch (pk->subCmd) {
        case VZUDP_CMD_FILE_TRYSIZE:
        case VZUDP_CMD_FILE_DATA: {
            tagVZUdpFtBlock blk;
            if (!VZUdpTransferDecodeFileData(body, len, &blk) || blk.dataLen == 0) {
                UDP_LOG(WARNING, vz::logtag::udpfrecv,
                        "sid[%" PRIu64 "]ProcessFileData recv VZUDP_CMD_FILE_DATA but decode fail",
                        m_nSessionId);
                return true;
            }
            // A block size of 0 would divide by zero, one above the datagram room or shorter
            // than its data is not a block of ours.
            if (blk.blockSize == 0 || blk.blockSize > vz::detail::kUdpFtMaxBlockSize ||
                blk.dataLen > blk.blockSize) {
                UDP_LOG(WARNING, vz::logtag::udpfrecv,
                        "sid[%" PRIu64 "] drop block BlockSize[%u] DataLen[%u]", m_nSessionId,
                        blk.blockSize, blk.dataLen);
                return true;
            }
            if (pk->subCmd == VZUDP_CMD_FILE_TRYSIZE || blk.isBlockTry) {
                if (m_bConfirmedSeen.load(std::memory_order_relaxed)) {
                    UDP_LOG(WARNING, vz::logtag::udpfrecv,
                            "sid[%" PRIu64 "]PreProcessData isBlockTry but already confirm",
                            m_nSessionId);
                    return true;
                }
                vz::stream data(blk.data, blk.dataLen);
                vz::task_post<&CVZUdpTransferReceiver::TrialOnTask>(
                    m_pTask, this, pk->seq, pk->extData, blk.blockSize, blk.fileSize, data);
                return true;
            }
            const size_t queued =
                m_queue.Push(blk.blockSeq, blk.blockSize, blk.fileSize, blk.data, blk.dataLen);
            if (queued == 0) return true;
            if (!m_bProcessArmed.load(std::memory_order_relaxed))
                vz::task_post<&CVZUdpTransferReceiver::StartProcessingOnTask>(m_pTask, this);
            // A gap (a block skipped) or a resent block filling one is news for the sender's
            // loss recovery: acknowledge soon instead of at the next tick, at most once a ms.
            const uint32_t seq = blk.blockSeq;
            const uint32_t highest = m_nHighestQueued.load(std::memory_order_relaxed);
            const bool news =
                m_bAnyQueued.exchange(true) ? (seq > highest + 1 || seq < highest) : false;
            if (seq > highest) m_nHighestQueued.store(seq, std::memory_order_relaxed);
            bool early = queued >= kEarlyDrainBlocks;
            if (!early && news) {
                const uint64_t now = vz::detail::udpft_now_us();
                if (now - m_nLastEarlyUs.load(std::memory_order_relaxed) >= 500) {
                    m_nLastEarlyUs.store(now, std::memory_order_relaxed);
                    early = true;
                }
            }
            if (early && !m_bDrainPosted.exchange(true))
                vz::task_post<&CVZUdpTransferReceiver::DrainOnTask>(m_pTask, this);
            return true;
        }
        case VZUDP_CMD_FILE_POST:
            vz::task_post<&CVZUdpTransferReceiver::PeerPostAgainOnTask>(m_pTask, this, pk->seq);
            return true;
        default:
            return false;
    }
}

void CVZUdpTransferReceiver::OnSideAnswer(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer) {
    if (sent->subCmd != VZUDP_CMD_FILE_GET) return;
    if (!answer) {
        vz::task_post<&CVZUdpTransferReceiver::GetTimeoutOnTask>(m_pTask, this);
        return;
    }
    tagVZUdpFtGetAck ack;
    const bool ok = VZUdpTransferDecodeFileGetAck(answer->body.data(), answer->body.size(), &ack);
    vz::task_post<&CVZUdpTransferReceiver::GetAnswerOnTask>(m_pTask, this, ok, ack.fileSize,
                                                            ack.code, ack.desc);
}

// The object is unusable until Init or InitByAddr has returned true, as the task and the channel
// are set there. One object serves one transfer: after the first start or the end, further starts
// are refused.
IVZUdpTransferReceiver* CreateUdpTransferReceiver() { return new CVZUdpTransferReceiver(); }
