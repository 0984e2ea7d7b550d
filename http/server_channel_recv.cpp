// Server channel: reading the request head and receiving request bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/detail/file_commit.h"
#include "base/detail/receive_target.h"
#include "base/errno_text_impl.h"
#include "base/vzfile.h"
#include "base/vztime.h"
#include "http/detail/form_file_part.h"
#include "http/detail/server_channel.h"
#include "http/http_log_impl.h"
#include "http/httpinfo_parser.h"
#include "http/server_channel_impl.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"

namespace {

// The text of a 500 answer to an upload that could not be stored.
constexpr const char* kCannotStore = "the upload could not be stored\n";

// Would-block or an interrupted call: wait for the next readiness event and try again.
bool WouldBlock() { return vz_wsa_is_retry(vznet_getlasterror()); }

// Whether a comma-separated header value (Connection, Expect) holds the token want (ASCII
// case ignored, blanks around tokens allowed).
bool ValueHasToken(const vz::strutf8& value, const char* want) {
    vz::strutf8 v = value;
    v.tolower();
    const std::string text(v.c_str(), v.size());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        size_t a = start, b = end;
        while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        if (text.compare(a, b - a, want) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool CHttpServerChannel::AllocRecvBuf() {
    if (m_pRecvBuf) return true;
    m_pRecvBuf = static_cast<unsigned char*>(std::malloc(kRecvBufSize));
    if (m_pRecvBuf == nullptr) {
        HTTP_LOG(ERROR, kChnTag, "%s GetCanRecvLen malloc[%u] fail  ??????", IdText(),
                 kRecvBufSize);
        Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
        return false;
    }
    m_nRecvLen = 0;
    return true;
}

void CHttpServerChannel::OnRecv(CVZITCPSocket* socket) {
    if (IsClosed() || socket != m_pSocket || m_pSocket == nullptr) return;
    // One read step of the head and body phases: read up to `space` bytes behind what is held,
    // re-arm the idle timer and hand the bytes on. A full buffer goes straight to the handler;
    // a closed peer or a read error ends the channel with code 2.
    auto readStep = [this](uint32_t space, unsigned timeoutMs,
                           void (CHttpServerChannel::*handle)()) {
        if (space == 0) {
            (this->*handle)();
            return;
        }
        const int n = m_pSocket->Recv(m_pRecvBuf + m_nRecvLen, space);
        if (n <= 0) {
            if (n < 0 && WouldBlock()) return;
            HTTP_LOG(NOTICE, kChnTag, "%s OnClose !!!!", IdText());
            Complete(VZ_HTTPSVR_CODE_PEER_CLOSED);
            return;
        }
        m_nRecvLen += static_cast<uint32_t>(n);
        Touch();
        SetTimer(1, timeoutMs);
        (this->*handle)();
    };
    switch (m_ePhase) {
        case kPhaseHead: {
            if (!AllocRecvBuf()) return;
            // While the head is incomplete, never hold more than the head limit.
            const uint32_t space = m_nRecvLen < m_nHeadLimit ? m_nHeadLimit - m_nRecvLen : 0;
            readStep(space, kHeadTimeoutMs, &CHttpServerChannel::HandleHeadBytes);
            return;
        }
        case kPhaseReceiving: {
            if (!AllocRecvBuf()) return;
            readStep(kRecvBufSize - 1 - m_nRecvLen, m_nSendTimeout,
                     &CHttpServerChannel::ConsumeBody);
            return;
        }
        case kPhaseDone: {
            // Draining a connection that our response ended: discard until the peer closes.
            unsigned char sink[4096];
            for (int i = 0; i < 16; ++i) {
                const int n = m_pSocket->Recv(sink, sizeof sink);
                if (n > 0) continue;
                if (n < 0 && WouldBlock()) return;
                CloseSocket();
                return;
            }
            return;
        }
        default:
            // Not reading now (waiting for the caller or sending): stop readable events until
            // the channel reads again; a peer close shows up as a failed send.
            m_pSocket->Select(VZSOCK_EVENT_READ, true);
            return;
    }
}

void CHttpServerChannel::HandleHeadBytes() {
    char* raw = reinterpret_cast<char*>(m_pRecvBuf);
    // Empty lines before a request line are ignored (some clients end a body with an extra
    // CR LF).
    uint32_t lead = 0;
    while (lead < m_nRecvLen && (raw[lead] == '\r' || raw[lead] == '\n')) ++lead;
    if (lead > 0) {
        std::memmove(raw, raw + lead, m_nRecvLen - lead);
        m_nRecvLen -= lead;
        if (m_nRecvLen == 0) return;
    }
    bool bareLf = false;
    const uint32_t rawEnd = vz::detail::FindHeadEnd(raw, m_nRecvLen, bareLf);
    if (rawEnd == 0 && !vz::detail::RequestHeadCanBeValid(raw, m_nRecvLen)) {
        // No request can start like this (a TLS hello, a stray protocol, a broken header
        // line): say so now instead of waiting for the time-out.
        RefuseHead(400, "bad request head");
        return;
    }
    if (rawEnd != 0 && rawEnd > m_nHeadLimit) {
        RefuseHead(431, "request head too large");
        return;
    }
    if (rawEnd != 0 && bareLf) {
        // Line ends of a lone LF are accepted: the head is rewritten with CR LF so every later
        // step sees one form.
        const std::string head = vz::detail::WithCrLf(raw, rawEnd);
        const uint32_t rest = m_nRecvLen - rawEnd;
        if (head.size() + rest > kRecvBufSize - 1) {
            RefuseHead(431, "request head too large");
            return;
        }
        std::memmove(raw + head.size(), raw + rawEnd, rest);
        std::memcpy(raw, head.data(), head.size());
        m_nRecvLen = static_cast<uint32_t>(head.size()) + rest;
    }
    uint32_t headOffset = 0;
    uint32_t headLength = 0;
    uint64_t contentLength = 0;
    vz::strutf8 boundary;
    const CHttpInfoParser::HeadStatus status =
        CHttpInfoParser::ParseHttpHead(reinterpret_cast<const char*>(m_pRecvBuf), m_nRecvLen,
                                       headOffset, headLength, contentLength, boundary);
    if (status == CHttpInfoParser::kHeadInvalid) {
        RefuseHead(400, "invalid request head");
        return;
    }
    if (status == CHttpInfoParser::kHeadComplete && !boundary.empty() &&
        !ReachFormFilePart(headLength, contentLength, boundary))
        return;  // the fields before a file part have not all arrived
    // A multipart head also holds the first part's head; the whole must fit the head limit.
    if (status == CHttpInfoParser::kHeadComplete && headLength <= m_nRecvLen &&
        headLength <= m_nHeadLimit) {
        ReportHead(headLength, contentLength, boundary);
        return;
    }
    if (m_nRecvLen >= m_nHeadLimit) {
        vz::strutf8 logged = vz::detail::RedactHeadForLog(raw, m_nRecvLen);
        HTTP_LOG(WARNING, kChnTag,
                 "%s already recv len[%u],but yet not recv Head Complete,let it Error\r\n%s",
                 IdText(), m_nRecvLen, logged.c_str());
        RefuseHead(431, "request head too large");
    }
}

bool CHttpServerChannel::ReachFormFilePart(uint32_t& headLength, uint64_t& contentLength,
                                           const vz::strutf8& boundary) {
    size_t fileHeadEnd = 0;
    const vz::detail::FilePartSearch found =
        vz::detail::FindFormFilePart(reinterpret_cast<const char*>(m_pRecvBuf), m_nRecvLen,
                                     std::string(boundary.c_str(), boundary.size()), fileHeadEnd);
    if (found == vz::detail::FilePartSearch::kFound && fileHeadEnd > headLength &&
        fileHeadEnd <= m_nHeadLimit && fileHeadEnd - headLength <= contentLength) {
        // The fields before the file part are passed over: its data is the body.
        contentLength -= fileHeadEnd - headLength;
        headLength = static_cast<uint32_t>(fileHeadEnd);
        return true;
    }
    // Fields still arriving within the head limit: wait for them. Without a file part there
    // (or beyond the limit) the first part is the body, as for any form.
    return found != vz::detail::FilePartSearch::kNeedMore || m_nRecvLen >= m_nHeadLimit;
}

void CHttpServerChannel::RefuseHead(uint32_t status, const char* reason) {
    HTTP_LOG(WARNING, kChnTag, "%s refuse request head [%s]", IdText(), reason);
    // The answer goes out, then the close (completion code 3); whatever else the peer sent
    // is drained so the close is not a reset that could discard the answer.
    std::string text(reason);
    text.push_back('\n');
    SendOwnAnswer(status, text.c_str(), vz::strutf8(), VZ_HTTPSVR_CODE_BAD_HEAD);
}

void CHttpServerChannel::ReportHead(uint32_t headLength, uint64_t contentLength,
                                    const vz::strutf8& boundary) {
    const char* raw = reinterpret_cast<const char*>(m_pRecvBuf);
    vz::strutf8 method, target;
    bool chunked = false;
    const vz::detail::RequestHeadCheck check =
        vz::detail::CheckRequestHead(raw, headLength, method, target, &chunked);
    if (check != vz::detail::kRequestHeadOk) {
        RefuseHead(check == vz::detail::kRequestCodingUnknown ? 501 : 400,
                   vz::detail::RequestHeadCheckText(check));
        return;
    }
    m_bChunked = chunked;
    // An absolute-form target (a request written for a proxy) is routed by its path.
    target = vz::detail::OriginFormTarget(target);
    m_strHead.assign(raw, headLength);
    m_strBoundary = boundary;
    m_bMultipart = !boundary.empty();
    const int32_t httpEnd = m_strHead.find("\r\n\r\n");
    m_nHttpHeadLen = httpEnd >= 0 ? static_cast<uint32_t>(httpEnd) + 4 : headLength;

    vz::strutf8 logged = vz::detail::RedactHeadForLog(raw, headLength);
    vz::strutf8 peer;
    uint16_t peerPort = 0;
    GetPeerIP(peer, peerPort);
    HTTP_LOG(NOTICE, kChnTag, "%s Recv Head \r\n%s from %s", IdText(), logged.c_str(),
             peer.c_str());

    uint64_t rangeStart = 0;
    if (!CHttpInfoParser::GetRange(m_strHead, rangeStart)) rangeStart = 0;
    vz::strutf8 value;
    const int32_t lineEnd = m_strHead.find("\r\n");
    const bool http10 =
        lineEnd >= 8 && std::memcmp(m_strHead.c_str() + lineEnd - 8, "HTTP/1.0", 8) == 0;
    m_bClientKeepAlive = !http10;
    if (CHttpInfoParser::QueryInfo(m_strHead, "Connection", value)) {
        if (ValueHasToken(value, "keep-alive")) m_bClientKeepAlive = true;
        if (ValueHasToken(value, "close")) m_bClientKeepAlive = false;
    }
    m_bExpectContinue = CHttpInfoParser::QueryInfo(m_strHead, "Expect", value) &&
                        ValueHasToken(value, "100-continue");
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        m_nContentLen = contentLength;
        m_nRangeStart = rangeStart;
    }
    m_bBodyConsumed = contentLength == 0 && !m_bMultipart && !m_bChunked;
    // What follows the head is body (or, without a body, the next request).
    std::memmove(m_pRecvBuf, m_pRecvBuf + headLength, m_nRecvLen - headLength);
    m_nRecvLen -= headLength;
    m_pSocket->Select(VZSOCK_EVENT_READ, true);
    KillTimer(1);
    m_nAcceptTick = vz_gettickcount();
    m_ePhase = kPhaseWaiting;
    m_bHasHead.store(true, std::memory_order_release);

    tagHttpSvrRequestInfo info;
    info.listenPort = m_wListenPort;
    info.method = method;
    info.path = target;
    info.contentLength = contentLength;
    info.rangeStart = rangeStart;
    info.boundary = boundary;
    GetLocalIP(info.localIp);
    info.peerIp = peer;
    info.peerPort = peerPort;
    if (m_pSink) m_pSink->OnRequest(GetId(), m_strHead, info);
}

void CHttpServerChannel::Accept_RecvFileOnTask(uint64_t id, const vz::strutf8& path, bool progress,
                                               uint32_t flags) {
    if (!IsCurrent(id, "Accept_RecvFile") || !CanStartAnswer("Accept_RecvFile")) return;
    m_strFilePath = path;
    m_bProgress = progress;
    const std::string target = path.c_str();
    // One writer per name: a second upload of a name being received would interleave with
    // the first or replace it behind its back.
    const std::string key = vz::detail::receive_target_key(target);
    if (!vz::detail::claim_receive_target(key)) {
        HTTP_LOG(WARNING, kChnTag, "%s Accept_RecvFile [%s], but another upload of it is running",
                 IdText(), path.c_str());
        SendOwnAnswer(409, "another upload of this file is running\n", vz::strutf8(),
                      VZ_HTTPSVR_CODE_UPLOAD_BUSY);
        return;
    }
    m_strClaimKey = key;
    m_strPartPath = vz::detail::partial_file_path(target);
    vz::strutf8 rangeValue;
    const bool fresh = (flags & VZ_HTTPSVR_RECVFILE_REPLACE) != 0 &&
                       !CHttpInfoParser::QueryInfo(m_strHead, "Range", rangeValue);
    if (fresh && ::unlink(m_strPartPath.c_str()) != 0 && errno != ENOENT) {
        HTTP_LOG(ERROR, kChnTag, "%s remove stale [%s] fail, errno[%d]", IdText(),
                 m_strPartPath.c_str(), errno);
        SendOwnAnswer(500, kCannotStore, vz::strutf8(), VZ_HTTPSVR_CODE_RECV_OPEN_FAILED);
        return;
    }
    // What is held: a partial file of an earlier upload, else a file already at the target.
    struct stat st;
    const bool havePart = ::lstat(m_strPartPath.c_str(), &st) == 0;
    if (havePart && !S_ISREG(st.st_mode)) {
        // Never write through a link or into something else someone put under that name.
        HTTP_LOG(ERROR, kChnTag, "%s [%s] is not a plain file", IdText(), m_strPartPath.c_str());
        SendOwnAnswer(500, kCannotStore, vz::strutf8(), VZ_HTTPSVR_CODE_RECV_OPEN_FAILED);
        return;
    }
    int64_t held = 0;
    if (havePart) {
        held = static_cast<int64_t>(st.st_size);
    } else if (!fresh && vz::io::CFile::Stat(target.c_str(), &st) == 0) {
        held = static_cast<int64_t>(st.st_size);
    }
    struct stat targetStat;
    m_bTargetExisted = vz::io::CFile::Stat(target.c_str(), &targetStat) == 0;
    const int64_t rangeStart = static_cast<int64_t>(GetRangeStart());
    if (held != rangeStart) {
        HTTP_LOG(NOTICE, kChnTag, "range not match curFileLength:%lld , m_uSendBeginRange:%lld",
                 static_cast<long long>(held), static_cast<long long>(rangeStart));
        ReleaseUploadClaim();  // nothing is written: the name is free at once
        vz::strutf8 extra;
        extra.format("Range: bytes=%lld-\r\n", static_cast<long long>(held));
        extra.append(m_strExtraHead);
        vz::strutf8 head = BuildHead(206, 0, true, 0, extra);
        if (!AppendSendData(head.c_str(), head.size())) {
            Complete(VZ_HTTPSVR_CODE_READ_FAILED);
            return;
        }
        // An unread body must not be taken for the next request: the connection ends.
        StartSending(VZ_HTTPSVR_CODE_DONE, m_bBodyConsumed);
        return;
    }
    if (!m_oWriter.Open(1, m_strPartPath.c_str())) {
        HTTP_LOG(ERROR, kChnTag, "%s open file to receive fail [%s]", IdText(),
                 m_strPartPath.c_str());
        SendOwnAnswer(500, kCannotStore, vz::strutf8(), VZ_HTTPSVR_CODE_RECV_OPEN_FAILED);
        return;
    }
    m_bWriterOpen = true;
    // The file is synced before the upload is confirmed: writing it out while the body
    // arrives keeps that final wait short.
    m_oWriter.SetWriteBehind(kWriteBehindBytes);
    if (!havePart && held > 0 && !CopyHeldTarget(target, static_cast<uint64_t>(held))) return;
    m_nStoredAtStart = m_oWriter.GetStoredLength();
    StartReceiving();
}

bool CHttpServerChannel::CopyHeldTarget(const std::string& target, uint64_t held) {
    // The body continues the file at the target; the target itself stays as it is until the
    // whole body is stored, so it is copied into the partial file first.
    vz::io::CFile source;
    if (!source.Open(target.c_str(), "rb")) {
        FailStorage(errno, "open held file");
        return false;
    }
    static constexpr uint32_t kChunk = 512000;
    std::string chunk(kChunk, '\0');
    unsigned char* buf = reinterpret_cast<unsigned char*>(&chunk[0]);
    uint64_t copied = 0;
    while (copied < held) {
        const uint64_t want = held - copied < kChunk ? held - copied : kChunk;
        errno = 0;
        const long long got = source.Read(buf, static_cast<long long>(want));
        if (got != static_cast<long long>(want)) {
            FailStorage(errno ? errno : EIO, "read held file");
            return false;
        }
        if (!m_oWriter.Write(buf, static_cast<uint32_t>(got))) {
            FailStorage(m_oWriter.GetLastErrno(), "copy held file");
            return false;
        }
        copied += static_cast<uint64_t>(got);
    }
    if (!m_oWriter.Flush()) {
        FailStorage(m_oWriter.GetLastErrno(), "copy held file");
        return false;
    }
    return true;
}

bool CHttpServerChannel::CommitReceivedFile() {
    if (!m_oWriter.Sync()) {
        FailStorage(m_oWriter.GetLastErrno(), "sync");
        return false;
    }
    m_oWriter.Close();
    const std::string target = m_strFilePath.c_str();
    if (::rename(m_strPartPath.c_str(), target.c_str()) != 0) {
        FailStorage(errno, "rename");
        return false;
    }
    // The name is free for the next upload before this one's answer goes out.
    ReleaseUploadClaim();
    // The new name must outlive a crash as the data does.
    if (!vz::detail::sync_folder_of(target)) {
        HTTP_LOG(ERROR, kChnTag, "%s sync folder of [%s] fail, errno[%d]", IdText(), target.c_str(),
                 errno);
    }
    return true;
}

void CHttpServerChannel::FailStorage(int err, const char* what) {
    // A full disk or an over-large file is "no room" (507); anything else is a plain server
    // error. The partial file stays for a resume.
    const bool noRoom = err == ENOSPC || err == EDQUOT || err == EFBIG;
    m_oWriter.Close();
    ReleaseUploadClaim();
    HTTP_LOG(ERROR, kChnTag, "%s store [%s] FAIL at %s, errno[%d] (%s), stored[%llu]", IdText(),
             m_strFilePath.c_str(), what, err, err ? vz::detail::ErrnoText(err).c_str() : "-",
             static_cast<unsigned long long>(m_oWriter.GetStoredLength()));
    m_nStoreFailStatus = noRoom ? 507 : 500;
    // A client may read the answer only once it has sent its whole body, and a connection
    // closed under unread bytes ends in a reset that can take the answer with it: the rest
    // of the body is read (and dropped) first.
    if (m_ePhase == kPhaseReceiving) {
        if (BodyAllRead()) AnswerStoreFailure();
        return;  // ConsumeBody drops the rest, then answers
    }
    StartReceiving();
}

void CHttpServerChannel::AnswerStoreFailure() {
    m_bBodyConsumed = true;
    SendOwnAnswer(m_nStoreFailStatus,
                  m_nStoreFailStatus == 507 ? "insufficient storage: the file could not be stored\n"
                                            : kCannotStore,
                  vz::strutf8(), VZ_HTTPSVR_CODE_WRITE_FAILED);
}

void CHttpServerChannel::ReleaseUploadClaim() {
    if (m_strClaimKey.empty()) return;
    vz::detail::release_receive_target(m_strClaimKey);
    m_strClaimKey.clear();
}

void CHttpServerChannel::Accept_RecvBuffOnTask(uint64_t id, bool progress) {
    if (!IsCurrent(id, "Accept_RecvBuff") || !CanStartAnswer("Accept_RecvBuff")) return;
    m_strFilePath = "[memory]";
    m_bProgress = progress;
    if (!m_oWriter.Open(0, vz::strutf8())) {
        Complete(VZ_HTTPSVR_CODE_WRITE_FAILED);
        return;
    }
    m_bWriterOpen = true;
    StartReceiving();
}

void CHttpServerChannel::StartReceiving() {
    m_ePhase = kPhaseReceiving;
    m_nTransStartTick = vz_gettickcount();
    m_nLastProgressTick = m_nTransStartTick;
    m_nBodyReceived = 0;
    m_nBodyWritten = 0;
    if (m_bMultipart) m_oMultipart.Reset(m_strBoundary.c_str(), m_strBoundary.size());
    if (m_bChunked) m_oChunks.Reset();
    SetSocketBufSize(false);
    if (m_bExpectContinue && m_nRecvLen == 0 && (GetRequestContentLen() > 0 || m_bChunked)) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        m_pSocket->Send(kContinue, sizeof kContinue - 1);
    }
    m_pSocket->Select(VZSOCK_EVENT_READ, false);
    SetTimer(1, m_nSendTimeout);
    ConsumeBody();
}

bool CHttpServerChannel::WriteBody(const unsigned char* data, uint32_t length) {
    if (length == 0) return true;
    if (!m_oWriter.Write(data, length)) {
        HTTP_LOG(ERROR, kChnTag, "%s Write Content Len[%u] FAIL", IdText(), length);
        m_bStoreFailed = true;
        return false;
    }
    m_nBodyWritten += length;
    return true;
}

// Static callback for the multipart parser; context is the channel that ConsumeBody passed to
// Feed. A false return reports a failed write.
bool CHttpServerChannel::MultipartData(void* context, const unsigned char* data, size_t length) {
    auto* self = static_cast<CHttpServerChannel*>(context);
    return self->WriteBody(data, static_cast<uint32_t>(length));
}

bool CHttpServerChannel::BodyAllRead() {
    return m_bChunked ? m_oChunks.IsDone() : m_nBodyReceived >= GetRequestContentLen();
}

void CHttpServerChannel::ConsumeChunkedBody() {
    size_t used = 0;
    const vz::detail::CHttpChunkDecoder::Result r = m_oChunks.Feed(
        m_pRecvBuf, m_nRecvLen,
        [this](const unsigned char* data, size_t length) {
            // Once the body can no longer be stored, the rest is decoded and dropped.
            if (m_nStoreFailStatus == 0 && !WriteBody(data, static_cast<uint32_t>(length)))
                FailStorage(m_oWriter.GetLastErrno(), "write");
            return true;
        },
        used);
    m_nBodyReceived += used;
    std::memmove(m_pRecvBuf, m_pRecvBuf + used, m_nRecvLen - used);
    m_nRecvLen -= static_cast<uint32_t>(used);
    if (r == vz::detail::CHttpChunkDecoder::kError) {
        HTTP_LOG(WARNING, kChnTag, "%s bad chunked body [%d]", IdText(),
                 static_cast<int>(m_oChunks.GetError()));
        SendOwnAnswer(400, "bad chunked body\n", vz::strutf8(), VZ_HTTPSVR_CODE_BAD_HEAD);
        return;
    }
    const bool done = r == vz::detail::CHttpChunkDecoder::kDone;
    if (m_nStoreFailStatus != 0) {
        if (done) AnswerStoreFailure();
        return;
    }
    ReportProgress(false);
    // The last chunk and the trailers are read: what follows is the next request.
    if (done) FinishReceiving();
}

void CHttpServerChannel::ConsumeBody() {
    if (m_bChunked) {
        ConsumeChunkedBody();
        return;
    }
    const uint64_t contentLength = GetRequestContentLen();
    const uint64_t remaining = contentLength - m_nBodyReceived;
    // Never more than the content length: surplus bytes belong to the next request.
    const uint32_t take = remaining < m_nRecvLen ? static_cast<uint32_t>(remaining) : m_nRecvLen;
    if (take > 0) {
        if (m_nStoreFailStatus != 0) {
            // The body can no longer be stored: the rest is read and dropped.
        } else if (m_bMultipart) {
            if (!m_oMultipart.IsDone()) {
                m_oMultipart.Feed(m_pRecvBuf, take, &CHttpServerChannel::MultipartData, this);
                if (m_oMultipart.Failed()) {
                    HTTP_LOG(ERROR, kChnTag, "%s WriteContent fail", IdText());
                    if (!m_bStoreFailed) {
                        Complete(VZ_HTTPSVR_CODE_WRITE_FAILED);
                        return;
                    }
                    FailStorage(m_oWriter.GetLastErrno(), "write");
                }
            }
        } else if (!WriteBody(m_pRecvBuf, take)) {
            FailStorage(m_oWriter.GetLastErrno(), "write");
        }
        m_nBodyReceived += take;
        std::memmove(m_pRecvBuf, m_pRecvBuf + take, m_nRecvLen - take);
        m_nRecvLen -= take;
    }
    const bool allRead = m_nBodyReceived >= contentLength;
    if (m_nStoreFailStatus != 0) {
        if (allRead) AnswerStoreFailure();
        return;
    }
    ReportProgress(false);
    if (m_bMultipart) {
        if (m_oMultipart.IsDone()) {
            FinishReceiving();
        } else if (allRead) {
            HTTP_LOG(ERROR, kChnTag, "%s multipart body ended without its closing delimiter",
                     IdText());
            Complete(VZ_HTTPSVR_CODE_WRITE_FAILED);
        }
        return;
    }
    if (allRead) FinishReceiving();
}

void CHttpServerChannel::FinishReceiving() {
    m_bBodyConsumed = BodyAllRead();
    if (m_oWriter.GetMode() == HttpResponseDataWriter::kModeFile && !CommitReceivedFile()) return;
    HTTP_LOG(NOTICE, kChnTag, "%s OnRecv Complete", IdText());
    ReportProgress(true);
    // Confirm with what the receiver now holds.
    vz::strutf8 extra;
    extra.format("Range: bytes=%lld-\r\n", static_cast<long long>(m_oWriter.GetLength()));
    extra.append(m_strExtraHead);
    vz::strutf8 head = BuildHead(StoredStatus(), 0, true, 0, extra);
    m_pSocket->Select(VZSOCK_EVENT_READ, true);
    if (!AppendSendData(head.c_str(), head.size())) {
        Complete(VZ_HTTPSVR_CODE_READ_FAILED);
        return;
    }
    StartSending(VZ_HTTPSVR_CODE_DONE, true);
}
