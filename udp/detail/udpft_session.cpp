#include "udp/detail/udpft_session.h"

#include <algorithm>
#include <cinttypes>

#include "base/vztime.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_service.h"
#include "udp/udpft_tasks_impl.h"

namespace vz::detail {

CVZUdpFtSession::CVZUdpFtSession(Side side)
    : CVZTimer(1), m_side(side), m_pHolder(new CScopeHolder<CVZUdpFtSession>(this)) {}

CVZUdpFtSession::~CVZUdpFtSession() {
    Detach();
    if (m_pRetryPk) m_pRetryPk->Release();
    m_pHolder->Release();
}

const char* CVZUdpFtSession::LogTag() const {
    return m_side == Side::kSender ? vz::logtag::udpfsend : vz::logtag::udpfrecv;
}

bool CVZUdpFtSession::Attach(bool sinkGiven, IVZUdpChannel* chn, const vz::strutf8& peerAddr,
                             uint16_t peerPort, uint64_t sessionId) {
    if (!sinkGiven || !chn || peerPort == 0 || peerAddr.empty() || sessionId == 0 ||
        sessionId == ~0ull || m_pTask) {
        UDP_LOG(ERROR, LogTag(), "%s", "Init Param Error");
        return false;
    }
    m_pChannel = chn;
    m_strPeerAddr = peerAddr;
    m_nPeerPort = peerPort;
    m_nSessionId = sessionId;
    m_pTask = udpft_task_acquire(m_side == Side::kSender ? "udpftsend" : "udpftrecv");
    if (!m_pTask) return false;
    SetTimerTask(m_pTask);
    return true;
}

void CVZUdpFtSession::Register() {
    m_bRegistered = true;
    m_pChannel->AddRecvSink(this, VZUDP_CMD_FILETRANSFER, VZUDP_ANY_SUBCMD, m_nSessionId);
    udpft_service_session_claim(m_strPeerAddr, m_nPeerPort, m_nSessionId);
}

void CVZUdpFtSession::Detach() {
    // No channel callback may start after this, and none is running when these return.
    if (m_pChannel && m_bRegistered.exchange(false)) {
        m_pChannel->RemoveRecvSink(this);
        m_pChannel->RemoveResponseSink(this);
    }
    if (m_pChannel) udpft_service_session_end(m_strPeerAddr, m_nPeerPort, m_nSessionId);
    KillTimer(VZ_TIMER_ALL);
    m_pHolder->Invalidate();
    if (m_pTask) {
        // The task is shared: wait out a call of ours that may be running on it right now.
        udpft_task_barrier(m_pTask);
        udpft_task_release(m_pTask);
        m_pTask = nullptr;
    }
    m_pChannel = nullptr;
}

bool CVZUdpFtSession::BeginOnce() {
    if (m_bStarted || m_bFinished) return false;
    m_bStarted = true;
    return true;
}

void CVZUdpFtSession::EndWithoutReport(uint32_t code) {
    m_bFinished = true;
    m_bDone = true;
    KillTimer(VZ_TIMER_ALL);
    if (m_bRegistered.exchange(false)) {
        m_pChannel->RemoveRecvSink(this);
        m_pChannel->RemoveResponseSink(this);
    }  // The session no longer counts against the service's limits.
    udpft_service_session_end(m_strPeerAddr, m_nPeerPort, m_nSessionId);
    OnFinished(code);
}

void CVZUdpFtSession::Report(uint32_t code, const vz::strutf8& desc) {
    const char* side = m_side == Side::kSender ? "send" : "recv";
    if (code != 0)
        UDP_LOG(ERROR, LogTag(), "sid[%" PRIu64 "] @_@ %s fail Code[%u][%s]", m_nSessionId, side,
                code, desc.c_str());
    else
        UDP_LOG(NOTICE, LogTag(), "sid[%" PRIu64 "] ^_^ %s Success [%s]", m_nSessionId, side,
                desc.c_str());
    if (m_bFinished) return;  // only the first report counts
    EndWithoutReport(code);
    // Posted, so that the sink may delete the transfer from inside the call.
    vz::task_post_fn(m_pTask, SafeInstance(),
                     [this, code, desc] { NotifySink(nullptr, code, desc); });
}

void CVZUdpFtSession::RefuseOnTask(uint32_t code) {
    if (m_bFinished) return;
    const uint32_t sent = code ? code : VZUDP_FT_ERR_REFUSED;
    SendOver(sent, "refuse");
    EndWithoutReport(sent);
}

void CVZUdpFtSession::CancelOnTask() {
    if (m_bFinished) return;
    SendOver(VZUDP_FT_ERR_CANCEL, "user cancel");
    Report(VZUDP_FT_ERR_CANCEL, "user cancel");
}

void CVZUdpFtSession::PeerOverOnTask(uint32_t code, const vz::strutf16& desc) {
    if (m_bFinished) return;
    const vz::strutf8 text(desc);
    UDP_LOG(NOTICE, LogTag(), "Recv file Over uCode = %u %s", code, text.c_str());
    Report(code, vz::strutf8(m_side == Side::kSender ? "PeerOver-" : "peerOver-") + text);
}

void CVZUdpFtSession::SendOver(uint32_t code, const char* desc) {
    const VZUdpFtMessage msg =
        m_side == Side::kSender ? VZUDP_FT_MSG_OVER_FROM_SENDER : VZUDP_FT_MSG_OVER_FROM_RECEIVER;
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(msg, m_nSessionId);
    VZUdpTransferEncodeFileOver(code, vz::strutf16(desc), pk->body);
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(msg);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, pk, nullptr, &retry);
    pk->Release();
}

void CVZUdpFtSession::SendRequest(CVZUdpChnPacket* pk, VZUdpFtMessage msg) {
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(msg);
    if (m_pChannel->Send(m_strPeerAddr, m_nPeerPort, pk, this, &retry)) return;
    // The socket refused the datagram (a full buffer, a local filter): the channel keeps no
    // record then, so no answer and no time-out would ever come. Try again ourselves.
    if (m_pRetryPk) m_pRetryPk->Release();
    pk->AddRef();
    m_pRetryPk = pk;
    m_retryMsg = msg;
    m_nRetryLeft = retry.retryTimes > 1 ? retry.retryTimes - 1 : 1;
    SetTimer(kTimerRetrySend, static_cast<unsigned>(retry.interval > 0 ? retry.interval : 200), 1);
}

void CVZUdpFtSession::SendOpeningRequest(VZUdpFtMessage msg, uint64_t value,
                                         const vz::stream& data) {
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(msg, m_nSessionId);
    if (msg == VZUDP_FT_MSG_GET_REQUEST)
        VZUdpTransferEncodeFileGet(value, data.data(), data.size(), pk->body);
    else
        VZUdpTransferEncodeFilePost(value, data.data(), data.size(), pk->body);
    SendRequest(pk, msg);
    pk->Release();
}

void CVZUdpFtSession::RetryRequestOnTimer() {
    CVZUdpChnPacket* pk = m_pRetryPk;
    if (!pk) return;
    m_pRetryPk = nullptr;
    const VZUdpFtMessage msg = m_retryMsg;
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
        SetTimer(kTimerRetrySend, static_cast<unsigned>(retry.interval > 0 ? retry.interval : 200),
                 1);
        return;
    }
    pk->Release();
    OnRequestUnanswered(msg);
}

void CVZUdpFtSession::AnswerAgain(const CVZUdpChnPacket* answered, VZUdpFtMessage msg,
                                  uint32_t seq) {
    CVZUdpChnPacket* ans = VZUdpTransferNewPacket(msg, m_nSessionId, seq);
    ans->body = answered->body;
    const CVZUdpChnRetryInfo retry = VZUdpTransferRetryInfo(msg);
    m_pChannel->Send(m_strPeerAddr, m_nPeerPort, ans, nullptr, &retry);
    ans->Release();
}

void CVZUdpFtSession::ArmDataCheck(uint64_t nowMs) {
    m_nLastProgressMs = nowMs;
    SetTimer(kTimerDataCheck, kDataCheckMs, 1);
}

void CVZUdpFtSession::OnTimer(unsigned int id) {
    if (m_bFinished) return;
    if (id == kTimerDataCheck) {
        const uint64_t now = vz_gettickcount();
        if (now - m_nLastProgressMs < kDataCheckMs) {
            SetTimer(kTimerDataCheck,
                     static_cast<unsigned>(kDataCheckMs - (now - m_nLastProgressMs)), 1);
            return;
        }
        SendOver(VZUDP_FT_ERR_PEER, "OnTimer");
        Report(VZUDP_FT_ERR_PEER, "OnTimer");
    } else if (id == kTimerRetrySend) {
        RetryRequestOnTimer();
    } else {
        OnSideTimer(id);
    }
}

void CVZUdpFtSession::BeginProgress(uint64_t nowMs) {
    m_nProgressStartMs = nowMs;
    m_nLastReportMs = nowMs;
}

void CVZUdpFtSession::ProgressMaybe(uint64_t nowMs, uint64_t doneBytes, uint64_t totalBytes) {
    if (nowMs - m_nLastReportMs < 1000) return;
    const uint64_t rate = (doneBytes - std::min(doneBytes, m_nLastReportBytes)) * 1000 /
                          std::max<uint64_t>(nowMs - m_nLastReportMs, 1);
    m_nLastReportMs = nowMs;
    m_nLastReportBytes = doneBytes;
    const UdpFtProgress progress{doneBytes, totalBytes,
                                 static_cast<uint32_t>(nowMs - m_nProgressStartMs), rate};
    // Posted, so that the sink may delete the transfer from inside the call.
    vz::task_post_fn(m_pTask, SafeInstance(), [this, progress] {
        if (!m_bFinished) NotifySink(&progress, 0, vz::strutf8());
    });
}

void CVZUdpFtSession::OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                                    const vz::strutf8& ip, uint16_t port, IVZUdpChannel*) {
    if (!pk || IsDone()) return;
    if (port != m_nPeerPort || ip != m_strPeerAddr) {
        UDP_LOG(WARNING, LogTag(), "sid[%" PRIu64 "] drop subcmd[%u] from [%s:%d], not the peer",
                m_nSessionId, pk->subCmd, ip.c_str(), port);
        return;
    }
    if (pk->subCmd == VZUDP_CMD_FILE_OVER) {
        tagVZUdpFtOver over;
        if (!VZUdpTransferDecodeFileOver(body, len, &over)) {
            UDP_LOG(WARNING, LogTag(), "sid[%" PRIu64 "] decode File Over Fail", m_nSessionId);
            return;
        }
        vz::task_post<&CVZUdpFtSession::PeerOverOnTask>(m_pTask, this, over.code, over.desc);
        return;
    }
    if (!OnSideData(pk, body, len))
        UDP_LOG(WARNING, LogTag(), "sid[%" PRIu64 "] recv unkown subcmd[%u]", m_nSessionId,
                pk->subCmd);
}

void CVZUdpFtSession::OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel*) {
    if (sent && answer && !IsDone()) OnSideAnswer(sent, answer);
}

void CVZUdpFtSession::OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel*) {
    if (sent && !IsDone()) OnSideAnswer(sent, nullptr);
}

}  // namespace vz::detail
