// Server channel: sending responses (head, buffers, files with sendfile), the speed limit,
// socket buffers and progress.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/numtext.h"
#include "base/vztime.h"
#include "http/byte_range_impl.h"
#include "http/detail/conditional.h"
#include "http/detail/http_date.h"
#include "http/detail/mime_types.h"
#include "http/detail/server_channel.h"
#include "http/http_log_impl.h"
#include "http/httpinfo_parser.h"
#include "http/server_channel_impl.h"
#include "net/vznet.h"
#include "net/vzsocket_sendfile.h"
#include "net/wsa_errors.h"

namespace {

// Bytes moved per pump pass before other channels of the worker get their turn.
constexpr uint64_t kPassBudget = 8u * 1024 * 1024;
// The send-buffer size the time-out is reckoned from where the kernel sizes the buffer
// itself (the socket-buffer ladder's first size).
constexpr int kSendBufNominal = 524288;
// Largest sendfile call without a speed limit.
constexpr uint32_t kFileBlock = 4 * 1024 * 1024;

// Would-block or an interrupted call: wait for the next readiness event and try again.
bool WouldBlock() { return vz_wsa_is_retry(vznet_getlasterror()); }

}  // namespace

uint32_t CHttpServerChannel::StoredStatus() const {
    if (!m_bUploadAnswers) return 206;
    return m_bTargetExisted ? 200 : 201;
}

bool CHttpServerChannel::IsHeadRequest() const {
    return m_strHead.size() > 5 && std::memcmp(m_strHead.c_str(), "HEAD ", 5) == 0;
}

bool CHttpServerChannel::WillKeepAlive(bool wanted) const {
    // The Connection line says what the server will do: the connection is reused only when
    // the answer allows it, the client asked for it and no unread body stands in the way.
    return wanted && m_bClientKeepAlive && m_bBodyConsumed;
}

vz::strutf8 CHttpServerChannel::BuildHead(uint32_t status, uint64_t total, bool keepAlive,
                                          int64_t rangeStart, const vz::strutf8& extra) {
    vz::strutf8 lines = extra;
    if (m_bFileMetadata) {
        vz::strutf8 date;
        date.format("Date: %s\r\n", vz::detail::FormatHttpDate(vz_time()).c_str());
        lines = date;
        lines.append(extra);
    }
    vz::strutf8 head = CHttpInfoParser::MakeSvrResHead(
        status, lines, total, WillKeepAlive(keepAlive) ? 1 : 0, 0, rangeStart);
    return m_bStandardReasons ? vz::detail::WithStandardReason(head, status) : head;
}

void CHttpServerChannel::SendOwnAnswer(uint32_t status, const char* text, const vz::strutf8& extra,
                                       int code) {
    KillTimer(1);
    m_pSocket->Select(VZSOCK_EVENT_READ, true);
    m_nRecvLen = 0;
    vz::strutf8 lines = extra;
    lines.append("Content-Type: text/plain\r\n");
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    vz::strutf8 head = BuildHead(status, length, false, 0, lines);
    if (!AppendSendData(head.c_str(), head.size()) || !AppendSendData(text, length)) {
        Complete(code != VZ_HTTPSVR_CODE_DONE ? code : VZ_HTTPSVR_CODE_READ_FAILED);
        return;
    }
    StartSending(code, false);
}

bool CHttpServerChannel::AppendSendData(const char* data, uint32_t length) {
    if (m_nSendPos >= m_strSendBuf.size()) {
        m_strSendBuf.clear();
        m_nSendPos = 0;
    }
    const size_t left = kSendBufMax - (m_strSendBuf.size() - m_nSendPos);
    if (length > left) {
        HTTP_LOG(ERROR, kChnTag, "%s AppendSendData fail left[%u] < ulen[%u]", IdText(),
                 static_cast<unsigned>(left), length);
        return false;
    }
    m_strSendBuf.append(data, length);
    return true;
}

void CHttpServerChannel::Accept_SendFileOnTask(uint64_t id, const vz::strutf8& path, bool progress,
                                               uint32_t openFlags) {
    if (!IsCurrent(id, "Accept_SendFile") || !CanStartAnswer("Accept_SendFile")) return;
    m_strFilePath = path;
    m_bProgress = progress;
    struct stat st;
    if (vz::io::CFile::Stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !m_oFile.Open(path.c_str(), "rb")) {
        HTTP_LOG(ERROR, kChnTag, "%s OpenFile Fail FileName[%s]", IdText(), path.c_str());
        Complete(VZ_HTTPSVR_CODE_SEND_OPEN_FAILED);
        return;
    }
    const long long size = m_oFile.GetSize();
    if (size < 0) {
        Complete(VZ_HTTPSVR_CODE_SEND_OPEN_FAILED);
        return;
    }
    m_nFileLen = static_cast<uint64_t>(size);
    vz::strutf8 metadata;
    if (m_bFileMetadata && AnswerConditionally(path, metadata)) return;
    // The whole Range header decides (a suffix, an end, several ranges, If-Range); the range
    // start callers see (GetRequestRange) stays the "bytes=N-" reading.
    uint64_t start = 0;
    uint64_t last = m_nFileLen > 0 ? m_nFileLen - 1 : 0;
    vz::detail::ByteRangeResult range = vz::detail::kRangeWhole;
    vz::strutf8 value;
    if (CHttpInfoParser::QueryInfo(m_strHead, "Range", value)) {
        range = vz::detail::ParseByteRange(value, m_nFileLen, start, last);
        vz::strutf8 ifRange;
        vz::detail::FileValidator validator;
        if (range != vz::detail::kRangeWhole &&
            CHttpInfoParser::QueryInfo(m_strHead, "If-Range", ifRange) &&
            (!vz::detail::ReadFileValidator(path.c_str(), validator) ||
             !vz::detail::IfRangeAllowsRange(std::string(ifRange.c_str(), ifRange.size()),
                                             validator))) {
            range = vz::detail::kRangeWhole;  // the file changed: all of it, not a piece
        }
        // A range that covers the whole file is answered as the file itself (200), as for
        // a request without Range.
        if (range == vz::detail::kRangePartial && start == 0 && last + 1 == m_nFileLen)
            range = vz::detail::kRangeWhole;
        if (range == vz::detail::kRangeWhole) {
            start = 0;
            last = m_nFileLen > 0 ? m_nFileLen - 1 : 0;
        }
    }
    if (range == vz::detail::kRangeUnsatisfiable) {
        HTTP_LOG(WARNING, kChnTag, "%s MoveSendPos[%llu] len[%llu]fail,let's err", IdText(),
                 static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(m_nFileLen));
        vz::strutf8 extra;
        extra.format("Accept-Ranges: bytes\r\nContent-Range: bytes */%llu\r\n",
                     static_cast<unsigned long long>(m_nFileLen));
        extra.append(metadata);
        extra.append(m_strExtraHead);
        vz::strutf8 head = BuildHead(416, 0, false, 0, extra);
        m_oFile.Close();
        if (!AppendSendData(head.c_str(), head.size())) {
            Complete(VZ_HTTPSVR_CODE_READ_FAILED);
            return;
        }
        StartSending(5, false);
        return;
    }
    const bool partial = range == vz::detail::kRangePartial;
    const uint32_t status = partial ? 206 : 200;
    vz::strutf8 extra("Accept-Ranges: bytes\r\n");
    extra.append(metadata);
    if (partial) {
        // Content-Range and Content-Length name exactly the bytes sent (peers that fetch a
        // file in pieces refuse anything else).
        vz::strutf8 line;
        line.format("Content-Range: bytes %llu-%llu/%llu\r\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(last),
                    static_cast<unsigned long long>(m_nFileLen));
        extra.append(line);
    }
    extra.append(m_strExtraHead);
    // Built as a head for a body of (last - start + 1) bytes starting at 0.
    vz::strutf8 head = BuildHead(status, m_nFileLen > 0 ? last - start + 1 : 0, true, 0, extra);
    HTTP_LOG(NOTICE, kChnTag, "%s Accept_SendFile Head Code[%d]", IdText(),
             static_cast<int>(status));
    vz::strutf8 logged = vz::detail::RedactHeadForLog(head.c_str(), head.size());
    HTTP_LOG(DEBUG, kChnTag, "http response header: %s", logged.c_str());
    if (!AppendSendData(head.c_str(), head.size())) {
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return;
    }
    if (openFlags & VZ_HTTPSVR_SENDFILE_HEADONLY) {
        m_oFile.Close();
    } else {
        m_nFileFd = fileno(static_cast<FILE*>(m_oFile));
        m_nFilePos = start;
        m_oTlsBlock.clear();  // bytes read ahead for a TLS connection belong to the old file
        m_nFileEnd = m_nFileLen > 0 ? last + 1 : 0;
    }
    SetSocketBufSize(true);
    StartSending(VZ_HTTPSVR_CODE_DONE, true);
}

bool CHttpServerChannel::AnswerConditionally(const vz::strutf8& path, vz::strutf8& lines) {
    vz::detail::FileValidator validator;
    if (!vz::detail::ReadFileValidator(fileno(static_cast<FILE*>(m_oFile)), validator)) {
        lines.clear();
        return false;
    }
    // The caller's own Content-Type (AddHead) wins over the one the extension gives.
    vz::strutf8 callerLines("\n");
    callerLines.append(m_strExtraHead);
    vz::strutf8 ignored;
    if (!CHttpInfoParser::QueryInfo(callerLines, "Content-Type", ignored))
        lines.format("Content-Type: %s\r\n", vz::detail::ContentTypeForPath(path.c_str()).c_str());
    vz::strutf8 validators;
    validators.format("Last-Modified: %s\r\nETag: %s\r\n",
                      vz::detail::LastModified(validator).c_str(),
                      vz::detail::StrongETag(validator).c_str());
    lines.append(validators);

    const std::string head(m_strHead.c_str(), m_nHttpHeadLen);
    const bool safeMethod = head.compare(0, 4, "GET ") == 0 || head.compare(0, 5, "HEAD ") == 0;
    const vz::detail::ConditionOutcome outcome = vz::detail::EvaluateConditions(
        vz::detail::ReadRequestConditions(head), safeMethod, validator);
    if (outcome == vz::detail::ConditionOutcome::kProceed) return false;
    m_oFile.Close();
    vz::strutf8 head2;
    if (outcome == vz::detail::ConditionOutcome::kNotModified) {
        // No body; Content-Length names what a 200 would carry, as a cache expects.
        vz::strutf8 extra(validators);
        extra.append(m_strExtraHead);
        head2 = BuildHead(304, m_nFileLen, true, 0, extra);
        HTTP_LOG(NOTICE, kChnTag, "%s Accept_SendFile Head Code[304]", IdText());
        if (!AppendSendData(head2.c_str(), head2.size())) {
            Complete(VZ_HTTPSVR_CODE_READ_FAILED);
            return true;
        }
    } else {
        static const char kText[] = "precondition failed\n";
        vz::strutf8 extra(validators);
        extra.append("Content-Type: text/plain\r\n");
        extra.append(m_strExtraHead);
        head2 = BuildHead(412, sizeof(kText) - 1, true, 0, extra);
        HTTP_LOG(NOTICE, kChnTag, "%s Accept_SendFile Head Code[412]", IdText());
        if (!AppendSendData(head2.c_str(), head2.size()) ||
            !AppendSendData(kText, sizeof(kText) - 1)) {
            Complete(VZ_HTTPSVR_CODE_READ_FAILED);
            return true;
        }
    }
    StartSending(VZ_HTTPSVR_CODE_DONE, true);
    return true;
}

void CHttpServerChannel::StartSending(int codeWhenSent, bool keepAlive) {
    m_ePhase = kPhaseSending;
    m_nCodeWhenSent = codeWhenSent;
    m_bKeepAliveResponse = WillKeepAlive(keepAlive);
    m_bAllSent = false;
    if (m_nTransStartTick == 0) m_nTransStartTick = vz_gettickcount();
    m_nLastProgressTick = vz_gettickcount();
    Touch();  // the send time-out counts from the start of the answer
    SetTimer(1, m_nSendTimeout);
    PumpSend();
}

void CHttpServerChannel::OnSend(CVZITCPSocket* socket) {
    if (socket != m_pSocket || m_ePhase != kPhaseSending || m_bCompleted) return;
    PumpSend();
}

bool CHttpServerChannel::SendSome(const void* data, unsigned length, bool& blocked, int& taken) {
    taken = m_pSocket->Send(data, length);
    if (taken >= 0) return true;
    taken = 0;
    if (WouldBlock()) {
        blocked = true;
        return true;
    }
    HTTP_LOG(NOTICE, kChnTag, "%s Send fail [%d], peer gone", IdText(), vznet_getlasterror());
    Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
    return false;
}

bool CHttpServerChannel::SendSendBuf(bool& blocked) {
    const size_t left = m_strSendBuf.size() - m_nSendPos;
    int n = 0;
    if (!SendSome(m_strSendBuf.data() + m_nSendPos, static_cast<unsigned>(left), blocked, n))
        return false;
    if (blocked) return true;
    m_nSendPos += static_cast<size_t>(n);
    Touch();
    if (m_nSendPos >= m_strSendBuf.size()) {
        m_strSendBuf.clear();
        m_nSendPos = 0;
    }
    return true;
}

bool CHttpServerChannel::SendFileBlock(bool& blocked, uint64_t& sent) {
    uint64_t block = kFileBlock;
    if (m_nMaxSendSpeed) {
        // Blocks of about a tenth of a second keep the limited rate smooth.
        block = m_nMaxSendSpeed / 10;
        if (block < 1024) block = 1024;
        if (block > 65536) block = 65536;
    }
    const uint64_t left = m_nFileEnd - m_nFilePos;
    const uint32_t count = static_cast<uint32_t>(left < block ? left : block);
#ifdef VZKIT_HAS_TLS
    if (m_pTlsCtx) return SendFileBlockByRead(count, blocked, sent);
#endif
    const int64_t n = vzsocket_sendfile(m_pSocket->GetSocket(), m_nFileFd, &m_nFilePos, count);
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            blocked = true;
            m_pSocket->Select(VZSOCK_EVENT_WRITE, false);
            return true;
        }
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
            HTTP_LOG(NOTICE, kChnTag, "%s Send fail [%d], peer gone", IdText(), err);
            Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
            return false;
        }
        HTTP_LOG(ERROR, kChnTag, "%s SendData Read Fail [%d]", IdText(), err);
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return false;
    }
    if (n == 0) {
        // The file became shorter than its announced length.
        HTTP_LOG(ERROR, kChnTag, "%s SendData Read Fail", IdText());
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return false;
    }
    sent = static_cast<uint64_t>(n);
    m_nBodySent += sent;
    return true;
}

bool CHttpServerChannel::SendReaderBlock(bool& blocked, uint64_t& sent) {
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    if (!m_oReader.GetData(data, length) || length == 0) {
        HTTP_LOG(ERROR, kChnTag, "%s SendData Read Fail", IdText());
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return false;
    }
    if (m_nMaxSendSpeed) {
        uint64_t block = m_nMaxSendSpeed / 10;
        if (block < 1024) block = 1024;
        if (length > block) length = static_cast<uint32_t>(block);
    }
    int n = 0;
    if (!SendSome(data, length, blocked, n)) return false;
    if (blocked) return true;
    m_oReader.MoveSendPos(static_cast<uint64_t>(n));
    sent = static_cast<uint64_t>(n);
    m_nBodySent += sent;
    return true;
}

void CHttpServerChannel::PumpSend() {
    uint64_t budget = kPassBudget;
    while (!m_bCompleted && m_pSocket != nullptr && !IsClosed()) {
        bool blocked = false;
        uint64_t sent = 0;
        if (m_nSendPos < m_strSendBuf.size()) {
            if (!SendSendBuf(blocked) || blocked) return;
            continue;
        }
        bool socketFull = false;
        if (m_nFileFd >= 0 && m_nFilePos < m_nFileEnd) {
            const uint64_t left = m_nFileEnd - m_nFilePos;
            if (!SendFileBlock(blocked, sent)) return;
            // A short send means the socket buffer is full: wait for room instead of asking
            // again for a would-block answer.
            socketFull = !blocked && sent < (left < kFileBlock ? left : kFileBlock);
        } else if (m_bReaderActive && !m_oReader.IsEnd()) {
            if (!SendReaderBlock(blocked, sent)) return;
        } else if (!m_strPostTail.empty()) {
            m_strSendBuf.swap(m_strPostTail);
            m_strPostTail.clear();
            m_nSendPos = 0;
            continue;
        } else {
            m_bAllSent = true;
            ReportProgress(true);
            Complete(m_nCodeWhenSent);
            return;
        }
        if (blocked) return;
        Touch();  // the send time-out counts from here (see OnTimer)
        ThrottleAfter(sent);
        ReportProgress(false);
        const bool moreToSend = m_nSendPos < m_strSendBuf.size() ||
                                (m_nFileFd >= 0 && m_nFilePos < m_nFileEnd) ||
                                (m_bReaderActive && !m_oReader.IsEnd()) || !m_strPostTail.empty();
        // With the last byte out, complete now: a peer that has its whole body may close
        // before the next writable event, which must not turn a full send into a failure.
        if (!moreToSend) continue;
        if (m_nMaxSendSpeed != 0 || sent >= budget || socketFull) {
            // Let the worker's other channels run; continue on the next writable event.
            m_pSocket->Select(VZSOCK_EVENT_WRITE, false);
            return;
        }
        budget -= sent;
    }
}

void CHttpServerChannel::ThrottleAfter(uint64_t bytes) {
    if (m_nMaxSendSpeed == 0 || bytes == 0) return;
    const uint64_t now = vz_gettickcount();
    if (m_nSpeedWindowStart == 0) m_nSpeedWindowStart = now;
    m_nSpeedWindowBytes += bytes;
    const uint64_t need = m_nSpeedWindowBytes * 1000 / m_nMaxSendSpeed;
    const uint64_t elapsed = now - m_nSpeedWindowStart;
    if (need <= elapsed) return;
    uint64_t wait = need - elapsed;
    if (wait > 300) wait = 300;
    HTTP_LOG(DEBUG, kChnTag, "wait adjust speed maxSpeed =[%lld]",
             static_cast<long long>(m_nMaxSendSpeed));
    const uint64_t deadline = now + wait;
    while (vz_gettickcount() < deadline) vz_msleep(1);
    m_nSpeedWindowStart = vz_gettickcount();
    m_nSpeedWindowBytes = 0;
}

void CHttpServerChannel::SetSocketBufSize(bool sendBuffer) {
#ifdef __linux__
    // Linux grows a connection's send buffer with its flight (up to net.ipv4.tcp_wmem's
    // maximum, 4 MiB by default), and setting SO_SNDBUF stops that for good: a fixed 512 KiB
    // buffer means more wake-ups and sendfile calls per GiB and a slower fast link. The send
    // buffer is left to the kernel there; the time-out is reckoned from the ladder's top size.
    const int size =
        sendBuffer ? kSendBufNominal : vz::detail::ApplySocketBufLadder(m_pSocket, sendBuffer);
#else
    const int size = vz::detail::ApplySocketBufLadder(m_pSocket, sendBuffer);
#endif
    const unsigned byBuffer = static_cast<unsigned>(static_cast<uint64_t>(size) * 1000 / 10240);
    m_nSendTimeout = byBuffer > kHeadTimeoutMs ? byBuffer : kHeadTimeoutMs;
    HTTP_LOG(DEBUG, kChnTag, "%s SetSocketBufSize [%d] isSendBuf[%d], send timeout interval:%u.",
             IdText(), size, sendBuffer ? 1 : 0, m_nSendTimeout);
}

// Reports total, position and current speed to the sink, at most once a second unless forced.
// Nothing happens without a sink or when the caller did not ask for progress.
void CHttpServerChannel::ReportProgress(bool force) {
    if (!m_bProgress || m_pSink == nullptr) return;
    const uint64_t now = vz_gettickcount();
    if (!force && now - m_nLastProgressTick < 1000) return;
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t moved = 0;
    // The open writer is tested first, so the confirmation sent after a receive still reports the
    // received body.
    if (m_bWriterOpen) {
        total = GetRangeStart() + GetRequestContentLen();
        done = m_oWriter.GetLength();
        moved = m_nBodyWritten;
    } else if (m_nFileLen) {
        total = m_nFileLen;
        // m_nFilePos counts from the start of the file, so a resumed download begins at its range
        // start, while moved covers only this transfer.
        done = m_nFilePos;
        moved = m_nBodySent;
    } else {
        total = m_oReader.GetLength();
        done = m_oReader.GetPos();
        moved = m_nBodySent;
    }
    const uint64_t elapsed = now - m_nLastProgressTick;
    // Speed covers the time since the last report: 300000 bytes in 1500 ms give 200000 a second. A
    // forced report in the same millisecond gives 0 and avoids a division by zero.
    const uint64_t speed = elapsed ? (moved - m_nLastProgressBytes) * 1000 / elapsed : 0;
    m_nLastProgressTick = now;
    m_nLastProgressBytes = moved;
    m_pSink->OnProgress(GetId(), total, done, speed);
}
