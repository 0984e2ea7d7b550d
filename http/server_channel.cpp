// Server channel: construction, the queued operations and completion. Head and body reading
// are in server_channel_recv.cpp, sending in server_channel_send.cpp.
#include "http/detail/server_channel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/vztime.h"
#include "http/detail/server_pool.h"
#include "http/http_log_impl.h"
#include "http/httpinfo_parser.h"
#include "http/server_channel_impl.h"
#include "net/vzsocket_sendfile.h"
#include "runtime/task_call.h"

namespace {
// Runs an accepted HTTP connection through one or more exchanges, each with its own id. Public
// operations are queued to the worker task, where their OnTask twins first check that the id still
// names the running exchange. A request head is awaited, an answer is started once the phase is
// kPhaseWaiting, and Complete ends the exchange, closes its files and reports to the sink.
// Complete then either ends the connection or calls StartNextExchange, which resets the state and
// takes a new id. m_ePhase, m_bCompleted and the closed flag together decide which calls still
// have an effect.
std::atomic<uint64_t> s_nNextChannelId{0};
std::atomic<int> s_nChnCount{0};
}  // namespace

// Ids start at 1, because the counter begins at 0 and 1 is added to the value fetched. The
// reference on the task is held until the end of the destructor, so the task can still be used by
// everything that runs there.
CHttpServerChannel::CHttpServerChannel(CHttpServerTask* task, uint16_t listenPort,
                                       CHttpServerChannelSink* sink, bool busyAnswer)
    : CVZTimer(0, task),
      m_pHolder(new CScopeHolder<CHttpServerChannel, 0, CRefCountSafe>(this)),
      m_pTask(task),
      m_pSink(sink),
      m_nId(s_nNextChannelId.fetch_add(1, std::memory_order_relaxed) + 1),
      m_wListenPort(listenPort),
      m_bBusyAnswer(busyAnswer),
      m_oWriter(0),
      m_oReader(0) {
    std::snprintf(m_szId, sizeof m_szId, "Id [%llu]", static_cast<unsigned long long>(GetId()));
    m_oWriter.SetRequestId(GetId());
    m_oReader.SetRequestId(GetId());
    if (m_pTask) {
        m_pTask->AddRef();
        // A channel that only delivers a busy answer is counted apart from real users. MarkClosed
        // reads the same flag to undo the matching count, so m_bBusyAnswer must not change in
        // between.
        if (m_bBusyAnswer) {
            m_pTask->AddBusy();
        } else {
            m_pTask->AddUser();
        }
        // Records that a count is owed to the task; MarkClosed swaps the flag to false and so
        // gives the count back once.
        m_bCounted.store(true, std::memory_order_release);
    }
    const int count = s_nChnCount.fetch_add(1, std::memory_order_relaxed) + 1;
    HTTP_LOG(DEBUG, kChnTag, "Chn Construct[%llu], s_nChnCount [%d]",
             static_cast<unsigned long long>(GetId()), count);
}

// Timers and the socket's sink go first so that neither can call into a channel being taken apart.
// MarkClosed still needs m_pTask, which is why the task's reference is released last.
CHttpServerChannel::~CHttpServerChannel() {
    m_pHolder->Invalidate();
    KillTimer(VZ_TIMER_ALL);
    if (m_pSocket) {
        m_pSocket->SetSink(nullptr);
        delete m_pSocket;
        m_pSocket = nullptr;
    }
#ifdef VZKIT_HAS_TLS
    ReleaseTls();
#endif
    MarkClosed();
    m_oWriter.Close();
    ReleaseUploadClaim();
    m_oReader.Close();
    m_oFile.Close();
    std::free(m_pRecvBuf);
    m_pRecvBuf = nullptr;
    const int count = s_nChnCount.fetch_sub(1, std::memory_order_relaxed) - 1;
    HTTP_LOG(DEBUG, kChnTag, "Chn Destory Id[%s], s_nChnCount [%d]", m_szId, count);
    m_pHolder->Release();
    if (m_pTask) m_pTask->Release();
}

// ---- public operations: queued to the worker task ----

void CHttpServerChannel::SetHeadLimit(uint32_t bytes) {
    // Values out of range are pulled to the nearest limit instead of being refused, and the caller
    // is not told.
    if (bytes < kHeadLimitMin) bytes = kHeadLimitMin;
    if (bytes > kHeadLimitMax) bytes = kHeadLimitMax;
    m_nHeadLimit = bytes;
}

// The channel takes over the socket with this call. If the call cannot be queued, no twin will run
// to own the handle, so it is closed here.
void CHttpServerChannel::Attach(vzsocket_t s, const vz::stream& pending) {
    if (!VZ_TASK_CALL(m_pTask, CHttpServerChannel, Attach, s, pending)) vzsocket_close(s);
}
void CHttpServerChannel::AttachBusy(vzsocket_t s, uint32_t retryAfterSec) {
    if (!VZ_TASK_CALL(m_pTask, CHttpServerChannel, AttachBusy, s, retryAfterSec)) vzsocket_close(s);
}
// The operations from here to Cancel carry the id of the exchange they are meant for, since that
// exchange may be over by the time the queued call runs. If queuing fails the call is dropped
// without a report.
void CHttpServerChannel::Refuse(uint64_t id, const vz::strutf8& text, uint32_t status) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Refuse, id, text, status);
}
void CHttpServerChannel::Accept_SendBuf(uint64_t id, const vz::stream& buffer) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Accept_SendBuf, id, buffer);
}
void CHttpServerChannel::Accept_SendRawBuf(uint64_t id, const vz::stream& buffer) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Accept_SendRawBuf, id, buffer);
}
void CHttpServerChannel::Accept_SendFile(uint64_t id, const vz::strutf8& path, bool progress,
                                         uint32_t openFlags) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Accept_SendFile, id, path, progress, openFlags);
}
void CHttpServerChannel::Accept_RecvFile(uint64_t id, const vz::strutf8& path, bool progress,
                                         uint32_t flags) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Accept_RecvFile, id, path, progress, flags);
}
void CHttpServerChannel::Accept_RecvBuff(uint64_t id, bool progress) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Accept_RecvBuff, id, progress);
}
void CHttpServerChannel::AddHead(uint64_t id, const vz::strutf8& lines) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, AddHead, id, lines);
}
void CHttpServerChannel::Post(uint64_t id, const vz::stream& data) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Post, id, data);
}
void CHttpServerChannel::SetMaxSendSpeed(uint64_t id, uint64_t bytesPerSecond) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, SetMaxSendSpeed, id, bytesPerSecond);
}
void CHttpServerChannel::Close(uint64_t id, unsigned char reason) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Close, id, reason);
}
void CHttpServerChannel::Cancel(uint64_t id) {
    VZ_TASK_CALL(m_pTask, CHttpServerChannel, Cancel, id);
}

// OnTimer measures idle time from this stamp while sending. Relaxed order is enough because no
// other data is published with it.
void CHttpServerChannel::Touch() {
    m_nLastActivity.store(vz_gettickcount(), std::memory_order_relaxed);
}

// Example: exchange 7 ends on a kept connection and the next one gets id 12. A Close for 7 that
// was still queued is logged and dropped here, so it cannot cut off exchange 12.
bool CHttpServerChannel::IsCurrent(uint64_t id, const char* op) {
    if (id == GetId()) return true;
    HTTP_LOG(WARNING, kChnTag, "%s %s for Id [%llu], an exchange that is over", IdText(), op,
             static_cast<unsigned long long>(id));
    return false;
}

// ---- queries (any thread) ----

bool CHttpServerChannel::GetLocalIP(vz::strutf8& ip) {
    // The strings are written on the worker task while callers may read from other threads, so
    // they are copied under the lock. The result is false until TakeSocket has stored an address.
    std::lock_guard<std::mutex> g(m_infoLock);
    ip = m_strLocalIP;
    return !m_strLocalIP.empty();
}
bool CHttpServerChannel::GetPeerIP(vz::strutf8& ip, uint16_t& port) {
    std::lock_guard<std::mutex> g(m_infoLock);
    ip = m_strPeerIP;
    port = m_wPeerPort;
    return !m_strPeerIP.empty();
}
uint64_t CHttpServerChannel::GetRequestContentLen() {
    // Belongs to the current exchange: ResetExchange sets it back to 0 under the same lock before
    // the next request.
    std::lock_guard<std::mutex> g(m_infoLock);
    return m_nContentLen;
}
uint64_t CHttpServerChannel::GetRangeStart() {
    std::lock_guard<std::mutex> g(m_infoLock);
    return m_nRangeStart;
}

// ---- twins ----

bool CHttpServerChannel::TakeSocket(vzsocket_t s) {
    // A channel serves one connection in its life. A second socket, or one that arrives after
    // closing, is closed here because the caller has already given it away.
    if (m_pSocket || IsClosed()) {
        vzsocket_close(s);
        return false;
    }
    m_pSocket = VZCreateTCPSocket();
    m_pSocket->SetSink(this);
    vz::strutf8 local, peer;
    uint16_t localPort = 0, peerPort = 0;
    // Without a peer address the connection is given up. MarkClosed also takes the channel off the
    // worker's load, so a failed start does not keep counting.
    if (!vzsocket_getpeername6(s, peer, &peerPort) || peer.empty()) {
        HTTP_LOG(ERROR, kChnTag, "%s getpeername fail ??? let it close", IdText());
        vzsocket_close(s);
        MarkClosed();
        return false;
    }
    vzsocket_getsockname6(s, local, &localPort);
    if (!m_pSocket->Attach(s)) {
        HTTP_LOG(ERROR, kChnTag, "%s Attach fail, let it close", IdText());
        MarkClosed();
        return false;
    }
    // A response head and its body go out in separate writes: without this the second waits
    // for the peer's delayed acknowledgement.
    m_pSocket->SetNoDelay(true);
#ifdef VZKIT_HAS_TLS
    // A TLS context makes the connection usable only once it is wrapped, so a failure here ends it
    // before the addresses are published and before any head is read.
    if (m_pTlsCtx && !WrapTls()) {
        MarkClosed();
        return false;
    }
#endif
    {
        // The addresses were gathered in local variables, so the lock is held only for the copies.
        std::lock_guard<std::mutex> g(m_infoLock);
        m_strLocalIP = local;
        m_strPeerIP = peer;
        m_wPeerPort = peerPort;
    }
    Touch();
    HTTP_LOG(DEBUG, kChnTag, "%s Start [%s:%d],set timeout[%d]", IdText(), peer.c_str(),
             static_cast<int>(peerPort), static_cast<int>(kHeadTimeoutMs));
    return true;
}

// Answers 503 without waiting for a request: the phase is not set to kPhaseHead and no head timer
// is started here. When TakeSocket fails it has already marked the channel closed or refused the
// socket.
void CHttpServerChannel::AttachBusyOnTask(vzsocket_t s, uint32_t retryAfterSec) {
    if (!TakeSocket(s)) return;
    vz::strutf8 extra;
    extra.format("Retry-After: %u\r\n", retryAfterSec);
    m_strFilePath = "[busy]";
    SendOwnAnswer(503, kBusyText, extra, VZ_HTTPSVR_CODE_DONE);
}

// Builds the complete answer, head and body, as one string and uses no state of a channel. The
// reason phrase is exchanged before the body is appended, so that only the head is passed through
// WithStandardReason. A retryAfterSec of 5 gives the line "Retry-After: 5".
vz::strutf8 CHttpServerChannel::BusyAnswer(uint32_t retryAfterSec, bool standardReasons) {
    // The same lines as SendOwnAnswer makes for AttachBusy.
    vz::strutf8 extra;
    extra.format("Retry-After: %u\r\nContent-Type: text/plain\r\n", retryAfterSec);
    const uint32_t length = static_cast<uint32_t>(std::strlen(kBusyText));
    vz::strutf8 answer = CHttpInfoParser::MakeSvrResHead(503, extra, length, 0, 0, 0);
    if (standardReasons) answer = vz::detail::WithStandardReason(answer, 503);
    answer.append(kBusyText, length);
    return answer;
}

void CHttpServerChannel::AttachOnTask(vzsocket_t s, const vz::stream& pending) {
    if (!TakeSocket(s)) return;
    m_ePhase = kPhaseHead;
    // Started before the pending bytes are looked at, so a peer that sends only part of a head
    // runs into OnTimer.
    SetTimer(1, kHeadTimeoutMs);
    if (!pending.empty()) {
        if (!AllocRecvBuf()) return;
        // Pending bytes are what was already read from the socket before the channel got it. They
        // are placed as if received here, with one byte of the buffer left free, and take the same
        // path as pipelined bytes in StartNextExchange.
        const uint32_t n = pending.size() < kRecvBufSize - 1 ? pending.size() : kRecvBufSize - 1;
        std::memcpy(m_pRecvBuf, pending.data(), n);
        m_nRecvLen = n;
        HandleHeadBytes();
    }
}

// The tests go from ended to closed to wrong phase. A closed connection is completed here so that
// the sink still hears of the end, while an answer in the wrong phase is only logged, so a second
// answer cannot disturb the one already running. After false the caller must just return.
bool CHttpServerChannel::CanStartAnswer(const char* op) {
    if (m_bCompleted) {
        HTTP_LOG(WARNING, kChnTag, "%s %s, but the exchange already ended", IdText(), op);
        return false;
    }
    if (IsClosed() || m_pSocket == nullptr) {
        HTTP_LOG(WARNING, kChnTag, "%s %s, but the connection is closed", IdText(), op);
        Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
        return false;
    }
    if (m_ePhase != kPhaseWaiting) {
        HTTP_LOG(WARNING, kChnTag, "%s %s, but no request is waiting [%d]", IdText(), op,
                 static_cast<int>(m_ePhase));
        return false;
    }
    return true;
}

void CHttpServerChannel::RefuseOnTask(uint64_t id, const vz::strutf8& text, uint32_t status) {
    if (!IsCurrent(id, "Refuse") || !CanStartAnswer("Refuse")) return;
    // The text is the body: say what it is, unless the caller's own lines do.
    vz::strutf8 extra = m_strExtraHead;
    // The search runs on a copy with a line break in front, so the first of the caller's lines
    // follows one just as the later lines do.
    vz::strutf8 lines("\n");
    lines.append(extra);
    vz::strutf8 ignored;
    if (!text.empty() && !CHttpInfoParser::QueryInfo(lines, "Content-Type", ignored))
        extra.append("Content-Type: text/plain\r\n");
    vz::strutf8 head = BuildHead(status, text.size(), false, 0, extra);
    // Only the copy for the log is redacted; the head that is sent stays as built.
    vz::strutf8 logged = vz::detail::RedactHeadForLog(head.c_str(), head.size());
    HTTP_LOG(NOTICE, kChnTag, "%s Refuse \r\n%s%s", IdText(), logged.c_str(), text.c_str());
    // A HEAD answer names its body's length but never carries it.
    const bool body = !text.empty() && !IsHeadRequest();
    // Head and text are both queued before sending starts. If either fails, nothing has gone out
    // yet, and Complete closes the socket instead of half-closing it.
    if (!AppendSendData(head.c_str(), head.size()) ||
        (body && !AppendSendData(text.c_str(), text.size()))) {
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return;
    }
    StartSending(VZ_HTTPSVR_CODE_DONE, false);
}

void CHttpServerChannel::Accept_SendBufOnTask(uint64_t id, const vz::stream& buffer) {
    if (!IsCurrent(id, "Accept_SendBuf") || !CanStartAnswer("Accept_SendBuf")) return;
    m_strFilePath = "[buffer]";
    // Takes the full buffer size even for a HEAD request; only the reader, which supplies the
    // body, is left inactive in that case.
    vz::strutf8 head = BuildHead(200, buffer.size(), false, 0, m_strExtraHead);
    vz::strutf8 logged = vz::detail::RedactHeadForLog(head.c_str(), head.size());
    HTTP_LOG(NOTICE, kChnTag, "%s Accept_SendBuf \r\n%s", IdText(), logged.c_str());
    HTTP_LOG(DEBUG, kChnTag, "SendBufferSize is %d", static_cast<int>(buffer.size()));
    if (!AppendSendData(head.c_str(), head.size())) {
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return;
    }
    if (!buffer.empty() && !IsHeadRequest()) {
        m_oReader.SetBuffer(buffer.data(), buffer.size());
        m_bReaderActive = true;
    }
    SetSocketBufSize(true);
    StartSending(VZ_HTTPSVR_CODE_DONE, false);
}

// No head is built: the buffer must hold the whole response as it goes on the wire. Lines added
// with AddHead do not get into it, and a HEAD request is not treated differently.
void CHttpServerChannel::Accept_SendRawBufOnTask(uint64_t id, const vz::stream& buffer) {
    if (!IsCurrent(id, "Accept_SendRawBuf") || !CanStartAnswer("Accept_SendRawBuf")) return;
    m_strFilePath = "[raw buffer]";
    HTTP_LOG(NOTICE, kChnTag, "%s Accept_SendRawBuf size=%u", IdText(),
             static_cast<unsigned>(buffer.size()));
    if (!buffer.empty()) {
        m_oReader.SetBuffer(buffer.data(), buffer.size());
        m_bReaderActive = true;
    }
    SetSocketBufSize(true);
    // The caller's head decides the connection's fate: never reuse it.
    StartSending(VZ_HTTPSVR_CODE_DONE, false);
}

void CHttpServerChannel::AddHeadOnTask(uint64_t id, const vz::strutf8& lines) {
    if (lines.empty() || !IsCurrent(id, "AddHead")) return;
    // Lines pile up until an answer builds its head, so AddHead has to be queued before that
    // answer. The closing line break keeps a later line from running into this one: "X-A: 1" is
    // stored as "X-A: 1\r\n". ResetExchange clears them, so they serve one exchange.
    m_strExtraHead.append(lines);
    if (!m_strExtraHead.endswith("\r\n")) m_strExtraHead.append("\r\n");
}

// The first Post of an exchange starts the answer with its data as the raw response; further ones
// join m_strPostTail while sending goes on. Once everything has been sent, CanStartAnswer turns a
// Post away because the phase is no longer kPhaseWaiting.
void CHttpServerChannel::PostOnTask(uint64_t id, const vz::stream& data) {
    if (data.empty() || !IsCurrent(id, "Post")) return;
    if (m_ePhase == kPhaseSending && !m_bAllSent) {
        // A block that would pass the limit is dropped whole and the exchange goes on. With 15
        // times kSendBufMax queued, a block of exactly kSendBufMax is still taken, and one byte
        // more is refused.
        if (m_strPostTail.size() + data.size() > 16u * kSendBufMax) {
            HTTP_LOG(ERROR, kChnTag, "%s Post fail, %u bytes already queued", IdText(),
                     static_cast<unsigned>(m_strPostTail.size()));
            return;
        }
        m_strPostTail.append(data.tos8(), data.size());
        return;
    }
    if (!CanStartAnswer("Post")) return;
    m_strFilePath = "[post]";
    m_oReader.SetBuffer(data.data(), data.size());
    m_bReaderActive = true;
    StartSending(VZ_HTTPSVR_CODE_DONE, false);
}

void CHttpServerChannel::SetMaxSendSpeedOnTask(uint64_t id, uint64_t bytesPerSecond) {
    if (!IsCurrent(id, "SetMaxSendSpeed")) return;
    m_nMaxSendSpeed = bytesPerSecond;
    // The window restarts so that bytes sent before the change do not count against the new limit.
    m_nSpeedWindowStart = vz_gettickcount();
    m_nSpeedWindowBytes = 0;
}

// Outside a transfer the socket is closed without OnComplete. Use Cancel when the sink must be
// told: it completes an unfinished exchange in every phase. The reason only goes to the log.
void CHttpServerChannel::CloseOnTask(uint64_t id, unsigned char reason) {
    if (!IsCurrent(id, "Close")) return;
    HTTP_LOG(DEBUG, kChnTag, "[%s] UI call Close[%hhu]", IdText(), reason);
    if (!m_bCompleted && (m_ePhase == kPhaseSending || m_ePhase == kPhaseReceiving)) {
        // A transfer a caller is waiting for: it hears of the end.
        Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
        return;
    }
    KillTimer(VZ_TIMER_ALL);
    CloseSocket();
}

void CHttpServerChannel::CancelOnTask(uint64_t id) {
    if (!IsCurrent(id, "Cancel")) return;
    // The sink already has its report, so all that remains is to end a connection that may still
    // be draining after EndSending.
    if (m_bCompleted) {
        CloseSocket();
        return;
    }
    HTTP_LOG(NOTICE, kChnTag, "%s Cancel", IdText());
    Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
}

// ---- socket events ----

void CHttpServerChannel::OnClose(CVZITCPSocket* socket) {
    (void)socket;
    // The peer closed after the exchange was reported, for example while a half-closed connection
    // was draining. The channel is marked closed and nothing is reported twice.
    if (m_bCompleted || m_ePhase == kPhaseDone) {
        KillTimer(VZ_TIMER_ALL);
        MarkClosed();
        return;
    }
    if (m_ePhase == kPhaseSending && m_bAllSent) {
        HTTP_LOG(DEBUG, kChnTag, "%s OnClose,is ok because the data already send all !!!!",
                 IdText());
        // Must precede Complete, which would otherwise see an open connection and try to
        // half-close it or keep it for another request. The same order holds for the failure
        // below.
        MarkClosed();
        Complete(VZ_HTTPSVR_CODE_DONE);
        return;
    }
    HTTP_LOG(NOTICE, kChnTag, "%s OnClose !!!!", IdText());
    MarkClosed();
    Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
}

void CHttpServerChannel::OnTimer(unsigned int id) {
    if (id != 1 || m_bCompleted) return;
    if (m_ePhase == kPhaseSending) {
        // The send time-out counts from the last block that went out. The blocks do not
        // re-arm the timer each (every change of a timer wakes the worker's pump once more);
        // the deadline is moved on here instead, by what has passed since that block.
        const uint64_t idle = vz_gettickcount() - LastActivity();
        // With a time-out of 30000 ms and the last block 12000 ms ago, the timer is set for
        // another 18000 ms. The strict comparison keeps the new interval at 1 ms or more. In
        // phases other than kPhaseSending, the timer firing is itself the time-out.
        if (idle < m_nSendTimeout) {
            SetTimer(1, static_cast<unsigned>(m_nSendTimeout - idle));
            return;
        }
    }
    HTTP_LOG(WARNING, kChnTag, "%s OnTimer out, send timeout interval:%u !!!", IdText(),
             m_nSendTimeout);
    Complete(VZ_HTTPSVR_CODE_TIMEOUT);
}

// ---- completion ----

void CHttpServerChannel::MarkClosed() {
    // May be called repeatedly, as CloseSocket, OnClose and the destructor do: the exchange below
    // yields true once, so the worker's count drops by one only.
    m_bClosed.store(true, std::memory_order_release);
    // A closed channel no longer loads its worker (it only waits for its delayed destruction).
    if (m_bCounted.exchange(false, std::memory_order_acq_rel) && m_pTask) {
        if (m_bBusyAnswer) {
            m_pTask->RemoveBusy();
        } else {
            m_pTask->RemoveUser();
        }
    }
}

// Callers must have checked that m_pSocket is set. A plain connection closes only its sending side
// and goes on waiting for read events, so that the peer's own close is noticed through OnClose. A
// connection with a TLS context is closed entirely.
void CHttpServerChannel::EndSending() {
    if (m_pTlsCtx) {
        CloseSocket();
        return;
    }
    vzsocket_shutdown_send(m_pSocket->GetSocket());
    m_pSocket->Select(VZSOCK_EVENT_READ, false);
}

void CHttpServerChannel::CloseSocket() {
    if (m_pSocket) {
        // Detached before Close so that closing from this side does not come back as OnClose. The
        // socket object stays until the destructor deletes it, so a set m_pSocket does not mean
        // the connection is open; IsClosed has to be asked too.
        m_pSocket->SetSink(nullptr);
        m_pSocket->Close();
    }
    m_ePhase = kPhaseDone;
    MarkClosed();
}

// Ends an exchange once, whatever path leads here first: sending finished, time-out, close or
// cancel. Files are closed before the sink is told, so it finds the stored data complete on disk
// or in the result.
void CHttpServerChannel::Complete(int code) {
    if (m_bCompleted) return;
    // Set before any other step, so that a call coming back here during the clean-up or from the
    // sink returns at once.
    m_bCompleted = true;
    // A body that could not be stored ends as that failure, even when the peer then closed
    // or went quiet while the rest of it was dropped.
    if (m_nStoreFailStatus != 0 && code != VZ_HTTPSVR_CODE_DONE)
        code = VZ_HTTPSVR_CODE_WRITE_FAILED;
    KillTimer(1);

    // Taken now because m_bWriterOpen and the phase are changed below, while the length and the
    // description still depend on the direction.
    const bool wasReceiving = m_ePhase == kPhaseReceiving || m_bWriterOpen;
    const uint64_t now = vz_gettickcount();
    tagHttpSvrResult result;
    result.code = code;
    result.length = wasReceiving ? m_nBodyWritten : m_nBodySent;
    // 1. Files and streams.
    if (m_bWriterOpen) {
        // The writer's cache has to be emptied before GetStoredLength is read. The writer keeps
        // its mode after Close, so the tests below still work.
        m_oWriter.Flush();
        m_oWriter.Close();
        if (m_oWriter.GetMode() == HttpResponseDataWriter::kModeFile) {
            // What reached the file, not what was handed to the writer's cache.
            const uint64_t stored = m_oWriter.GetStoredLength();
            // An upload continued at 1000 stored bytes that ends with 5000 in the file reports
            // 4000. Should the file have become shorter than at the start, the result is 0 instead
            // of a wrapped number.
            result.length = stored > m_nStoredAtStart ? stored - m_nStoredAtStart : 0;
        }
        if (m_oWriter.GetMode() == HttpResponseDataWriter::kModeMemory) {
            uint32_t len = 0;
            // The memory body moves to the result without being copied. An empty one gives null
            // and leaves result.body as it was.
            unsigned char* body = m_oWriter.DetachBuffer(len);
            if (body) {
                result.body.attach(body, len);
            }
        }
        m_bWriterOpen = false;
    }
    m_oReader.Close();
    m_bReaderActive = false;
    m_oFile.Close();
    m_nFileFd = -1;
    ReleaseUploadClaim();
    // 2. Statistics; no time passed means no speed figure.
    result.acceptMs = m_nAcceptTick ? now - m_nAcceptTick : 0;
    result.transferMs = m_nTransStartTick ? now - m_nTransStartTick : 0;
    // Multiplying before dividing keeps the fraction of short transfers: 10485760 bytes in 2000 ms
    // give 5242880 bytes per second, reported as 5120.
    result.speedKBs = result.transferMs
                          ? static_cast<uint32_t>(result.length * 1000 / result.transferMs / 1024)
                          : 0;
    // 3. Description.
    vz::strutf8 desc;
    desc.format(wasReceiving ? "recv file[%s]" : "send file[%s]", m_strFilePath.c_str());
    // 4. Log and socket.
    bool handOver = false;
    if (code == VZ_HTTPSVR_CODE_DONE) {
        HTTP_LOG(NOTICE, kChnTag,
                 "%s Complete len[%u] Accept[%llu]ms Trans[%llu]ms Speed[%u]k/s \r\n%s", IdText(),
                 static_cast<unsigned>(result.length),
                 static_cast<unsigned long long>(result.acceptMs),
                 static_cast<unsigned long long>(result.transferMs), result.speedKBs, desc.c_str());
        // Both sides must agree to keep the connection, and the request body must have been read
        // to its end; leftover body bytes would otherwise be taken for the next request's head.
        handOver = m_bKeepAliveResponse && m_bClientKeepAlive && m_bBodyConsumed &&
                   m_pSocket != nullptr && !IsClosed();
        if (!handOver && m_pSocket && !IsClosed()) {
            // The response ended the connection (the pool closes a drained one at the latest
            // after 15 s).
            EndSending();
        }
    } else {
        HTTP_LOG(NOTICE, kChnTag,
                 "%s $$$$$$$ Notify Complete Code[%d] size[%u] Accept [%llu]ms "
                 "Transfer[%llu]ms Speed[%u]k(byte)/s \r\n%s",
                 IdText(), code, static_cast<unsigned>(result.length),
                 static_cast<unsigned long long>(result.acceptMs),
                 static_cast<unsigned long long>(result.transferMs), result.speedKBs, desc.c_str());
        if (m_bAllSent && m_pSocket && !IsClosed()) {
            // An error answer went out (400, 416): half-close so the peer can read it
            // before the connection ends, instead of a reset that may discard it.
            EndSending();
        } else {
            CloseSocket();
        }
    }
    m_ePhase = kPhaseDone;
    // 5. Report, then go on with the next request of a kept connection.
    vz::strutf8 head = m_strHead;
    m_strHead.clear();
    m_strBoundary.clear();
    // On a kept connection the receive buffer stays, since it may already hold the start of the
    // next request.
    if (!handOver) {
        std::free(m_pRecvBuf);
        m_pRecvBuf = nullptr;
        m_nRecvLen = 0;
    }
    // Reported under the old id, because the new one is assigned only in StartNextExchange. The
    // channel must outlive this call: on a kept connection its members are used right after it.
    if (m_pSink) m_pSink->OnComplete(GetId(), head, desc, result);
    if (handOver) StartNextExchange();
}

// Puts the state of one exchange back to its starting values. A member added for a single request
// belongs here too, or its value leaks into the next request on the connection. The socket, the
// peer address, the head limit and the received bytes belong to the connection and are left alone.
void CHttpServerChannel::ResetExchange() {
    m_bCompleted = false;
    m_bHasHead.store(false, std::memory_order_release);
    m_strHead.clear();
    m_nHttpHeadLen = 0;
    m_strBoundary.clear();
    m_bClientKeepAlive = true;
    m_bExpectContinue = false;
    m_strExtraHead.clear();
    m_bWriterOpen = false;
    m_bMultipart = false;
    m_bChunked = false;
    m_nBodyReceived = 0;
    m_nBodyWritten = 0;
    m_bBodyConsumed = false;
    m_strPartPath.clear();
    m_nStoredAtStart = 0;
    m_bStoreFailed = false;
    m_nStoreFailStatus = 0;
    m_strSendBuf.clear();
    m_nSendPos = 0;
    m_bReaderActive = false;
    m_nFileFd = -1;
    m_nFilePos = 0;
    m_nFileEnd = 0;
    m_nFileLen = 0;
    m_strPostTail.clear();
    m_nCodeWhenSent = VZ_HTTPSVR_CODE_DONE;
    m_bKeepAliveResponse = false;
    m_bAllSent = false;
    m_nBodySent = 0;
    m_strFilePath.clear();
    m_bProgress = false;
    m_nAcceptTick = 0;
    m_nTransStartTick = 0;
    m_nLastProgressTick = 0;
    m_nLastProgressBytes = 0;
    m_nMaxSendSpeed = 0;
    m_nSpeedWindowStart = 0;
    m_nSpeedWindowBytes = 0;
    m_nSendTimeout = kHeadTimeoutMs;
    // Guards only the two values that the queries read from other threads. The lock lasts to the
    // end of the method, so a reset that does not need it belongs above this line.
    std::lock_guard<std::mutex> g(m_infoLock);
    m_nContentLen = 0;
    m_nRangeStart = 0;
}

void CHttpServerChannel::StartNextExchange() {
    const uint64_t oldId = GetId();
    ResetExchange();
    // Ids come from the counter shared by all channels, so consecutive exchanges of a connection
    // need not have neighbouring ids: after 7 the next may be 12.
    const uint64_t newId = s_nNextChannelId.fetch_add(1, std::memory_order_relaxed) + 1;
    m_nId.store(newId, std::memory_order_release);
    std::snprintf(m_szId, sizeof m_szId, "Id [%llu]", static_cast<unsigned long long>(newId));
    m_oWriter.SetRequestId(newId);
    m_oReader.SetRequestId(newId);
    HTTP_LOG(DEBUG, kChnTag, "%s keep-alive, next request after Id [%llu]", IdText(),
             static_cast<unsigned long long>(oldId));
    // Waiting for a head starts again with a fresh timer, exactly as after AttachOnTask.
    m_ePhase = kPhaseHead;
    m_pSocket->Select(VZSOCK_EVENT_READ, false);
    SetTimer(1, kHeadTimeoutMs);
    // The sink learns the new id before the buffered bytes are parsed; otherwise a request could
    // be reported under an id it does not know yet.
    if (m_pSink) m_pSink->OnKeepAlive(oldId, newId);
    // Bytes of a pipelined request that arrived with the previous one.
    if (m_nRecvLen > 0 && m_pRecvBuf) HandleHeadBytes();
}
