// CHttpServerChannel: one accepted connection of the embedded HTTP server.
//
// A channel reads one request head (at most 4096 bytes, 25000 ms timer re-armed by each
// read), checks it, reports it to its sink (the server) and then carries out the caller's
// answer: a refusal, a file or buffer sent as the response body (resumed from the request's
// range start), or the request body received into a file or memory (plain or
// multipart/form-data). Log tag "HttpSvrChn"; every line starts with "Id [%llu]".
//
// When an exchange ends with code 0 and both sides keep the connection alive, the channel
// reads the next request on the same connection under a fresh id (ids are never reused, so
// a late call for the finished exchange cannot act on the next one: every operation names
// the exchange it is meant for and is dropped when that exchange is over).
//
// Thread rule: constructed on any thread, bound to one worker task; the public operations may
// be called from any thread and are queued to the worker task ("any thread; queued to the
// worker task"); the queries and IsClosed may be called from any thread. The channel is
// destroyed on its worker task only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "base/vzfile.h"
#include "http/data_reader.h"
#include "http/detail/chunk_decoder.h"
#include "http/detail/multipart_parser.h"
#include "http/httpserver.h"
#include "http/response_writer.h"
#include "net/socket_interfaces.h"
#include "runtime/timer.h"

class CVZTLSContext;

class CHttpServerTask;
class CHttpServerChannel;

// Events of a channel, called on the channel's worker task. The implementation copies what it
// keeps (the server queues each event to its own task).
class CHttpServerChannelSink {
public:
    virtual ~CHttpServerChannelSink() {}
    virtual void OnRequest(uint64_t channelId, const vz::strutf8& head,
                           const tagHttpSvrRequestInfo& info) = 0;
    virtual void OnProgress(uint64_t channelId, uint64_t total, uint64_t done, uint64_t speed) = 0;
    virtual void OnComplete(uint64_t channelId, const vz::strutf8& head,
                            const vz::strutf8& description, const tagHttpSvrResult& result) = 0;
    // The exchange oldId ended and the connection stays open: the channel now waits for the
    // next request as newId (after OnComplete of oldId).
    virtual void OnKeepAlive(uint64_t oldId, uint64_t newId) = 0;
};

namespace vz::detail {

// Outcome of the framing checks of a complete request head.
enum RequestHeadCheck {
    kRequestHeadOk = 0,
    kRequestLineBad,         // not "METHOD SP TARGET SP HTTP/1.x"
    kRequestHeaderLineBad,   // a header line without name and colon, folded, or with NUL
    kRequestLengthRepeated,  // more than one Content-Length
    kRequestTransferCoding,  // Transfer-Encoding together with Content-Length
    kRequestCodingUnknown,   // a Transfer-Encoding other than one "chunked"
};

// Checks the HTTP head in head[0, length) (up to and including its CR LF CR LF; a multipart
// part head after it is not looked at) and extracts the method and the target.
// chunked (when given) tells whether the body comes in the chunked coding.
RequestHeadCheck CheckRequestHead(const char* head, uint32_t length, vz::strutf8& method,
                                  vz::strutf8& target, bool* chunked = nullptr);
const char* RequestHeadCheckText(RequestHeadCheck check);

// End of the request head in p[0, n) (the index after its empty line), accepting CR LF and
// lone LF line ends; 0 while the empty line has not arrived. bareLf tells whether a line of
// the head ends in a lone LF.
uint32_t FindHeadEnd(const char* p, uint32_t n, bool& bareLf);
// head[0, n) with every lone LF turned into CR LF.
std::string WithCrLf(const char* head, uint32_t n);
// False when the bytes so far can no longer begin a request head: a request line "METHOD SP
// TARGET SP HTTP/1.x" ending in (CR) LF, then header lines "name: value" (no NUL); true while
// they still may (a prefix of one included).
bool RequestHeadCanBeValid(const char* p, uint32_t n);
// An absolute-form target ("http://host:port/path?q") as its origin form ("/path?q", "/"
// without a path); any other target unchanged.
vz::strutf8 OriginFormTarget(const vz::strutf8& target);

// The standard reason phrase of a status code ("Not Found"), "Unknown" for codes without one.
const char* StatusReason(uint32_t status);
// head with its status line replaced by "HTTP/1.1 STATUS REASON" CR LF.
vz::strutf8 WithStandardReason(const vz::strutf8& head, uint32_t status);

// A copy of a head for a log line, secret header values replaced (http/detail/head_redact.h).
vz::strutf8 RedactHeadForLog(const char* head, uint32_t length);

// The largest receive-buffer size of the ladder that the socket object accepts.
int ApplySocketBufLadder(CVZITCPSocket* socket, bool sendBuffer);

}  // namespace vz::detail

class CHttpServerChannel : public CVZITCPSocketSink, public CVZTimer {
public:
    // Receive buffer: 102400 bytes, 102399 usable; the head must fit in the first 4096 (the
    // default head limit; SetHeadLimit raises it up to kHeadLimitMax).
    static constexpr uint32_t kRecvBufSize = 102400;
    static constexpr uint32_t kMaxHeadSize = 4096;
    static constexpr uint32_t kHeadLimitMin = 1024;
    static constexpr uint32_t kHeadLimitMax = 65536;
    static constexpr unsigned kHeadTimeoutMs = 25000;
    // Heads and small bodies waiting to go out (Refuse text, raw buffers up to this size).
    static constexpr uint32_t kSendBufMax = 1024 * 1024;
    // A received file is handed to the disk in steps of this many bytes while it arrives.
    static constexpr uint64_t kWriteBehindBytes = 8 * 1024 * 1024;

    // Any thread. Takes a reference to task and counts itself as one of its users until it
    // is closed (a busy-answer channel counts as one of its busy answers instead). The id is
    // new for the process and never reused.
    CHttpServerChannel(CHttpServerTask* task, uint16_t listenPort, CHttpServerChannelSink* sink,
                       bool busyAnswer = false);
    // Worker task only.
    ~CHttpServerChannel() override;
    CHttpServerChannel(const CHttpServerChannel&) = delete;
    CHttpServerChannel& operator=(const CHttpServerChannel&) = delete;

    CRefCount* SafeInstance() { return m_pHolder; }
    // Any thread: the id of the current exchange.
    uint64_t GetId() const { return m_nId.load(std::memory_order_acquire); }
    CHttpServerTask* GetTask() const { return m_pTask; }
    uint16_t GetListenPort() const { return m_wListenPort; }
    // A channel made only to give the busy answer.
    bool IsBusyAnswer() const { return m_bBusyAnswer; }
    // Any thread: no more socket work will be done.
    bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
    // Any thread: the current exchange's request head is complete.
    bool HasHead() const { return m_bHasHead.load(std::memory_order_acquire); }
    // Any thread: tick of the last byte read from or written to the socket.
    uint64_t LastActivity() const { return m_nLastActivity.load(std::memory_order_relaxed); }

    // Before Attach, on the thread that made the channel: the largest request head (bytes,
    // kHeadLimitMin-kHeadLimitMax) and whether status lines carry the standard reason phrase.
    void SetHeadLimit(uint32_t bytes);
    void SetStandardReasons(bool on) { m_bStandardReasons = on; }
    // Before Attach: Date on every answer; Content-Type, Last-Modified, ETag and the
    // conditional answers (304, 412) on file answers (IHttpServer::SetFileMetadata).
    void SetFileMetadata(bool on) { m_bFileMetadata = on; }
    // Before Attach: a stored upload is answered 201 (new file) or 200 (replaced) instead of
    // 206 (IHttpServer::SetUploadAnswers).
    void SetUploadAnswers(bool on) { m_bUploadAnswers = on; }
    // Before Attach: the connection speaks TLS with ctx (referenced; null: plain).
    void SetTlsContext(CVZTLSContext* ctx);

    // Any thread; queued to the worker task. Takes over a connected socket; pending bytes
    // are handled as if they had just been received.
    void Attach(vzsocket_t s, const vz::stream& pending);
    // The busy answer's body, and the whole answer (head and body) as AttachBusy sends it.
    static constexpr char kBusyText[] = "server busy, retry later\n";
    static vz::strutf8 BusyAnswer(uint32_t retryAfterSec, bool standardReasons);

    // Any thread; queued to the worker task. Takes over a connected socket only to answer
    // "503 Service Unavailable" with "Retry-After: retryAfterSec" and close it (the request,
    // whatever it is, is not read; it is drained so the close sends no reset).
    void AttachBusy(vzsocket_t s, uint32_t retryAfterSec);
    // Any thread; queued to the worker task. id names the exchange the call is for; a call
    // for an exchange that is over is dropped (logged).
    void Refuse(uint64_t id, const vz::strutf8& text, uint32_t status);
    void Accept_SendBuf(uint64_t id, const vz::stream& buffer);
    void Accept_SendRawBuf(uint64_t id, const vz::stream& buffer);
    void Accept_SendFile(uint64_t id, const vz::strutf8& path, bool progress, uint32_t openFlags);
    // flags: VZ_HTTPSVR_RECVFILE_*.
    void Accept_RecvFile(uint64_t id, const vz::strutf8& path, bool progress, uint32_t flags = 0);
    void Accept_RecvBuff(uint64_t id, bool progress);
    void AddHead(uint64_t id, const vz::strutf8& lines);
    void Post(uint64_t id, const vz::stream& data);
    void SetMaxSendSpeed(uint64_t id, uint64_t bytesPerSecond);
    // Closes the socket (the pool's sweep); a running transfer completes with code 2.
    void Close(uint64_t id, unsigned char reason);
    // Ends the exchange with code 2 (the caller gave up).
    void Cancel(uint64_t id);

    // Any thread. Values read when the socket was attached / the head arrived.
    bool GetLocalIP(vz::strutf8& ip);
    bool GetPeerIP(vz::strutf8& ip, uint16_t& port);
    uint64_t GetRequestContentLen();
    uint64_t GetRangeStart();

    // CVZITCPSocketSink (worker task).
    void OnRecv(CVZITCPSocket* socket) override;
    void OnSend(CVZITCPSocket* socket) override;
    void OnClose(CVZITCPSocket* socket) override;
    // CVZTimer (worker task).
    void OnTimer(unsigned int id) override;

private:
    enum Phase {
        kPhaseIdle = 0,   // not attached yet
        kPhaseHead,       // reading the request head
        kPhaseWaiting,    // head reported, waiting for the caller
        kPhaseSending,    // response going out
        kPhaseReceiving,  // request body coming in
        kPhaseDone,       // exchange complete; a "Connection: close" end is drained
    };

    // Twins of the queued operations (worker task only).
    void AttachOnTask(vzsocket_t s, const vz::stream& pending);
    void AttachBusyOnTask(vzsocket_t s, uint32_t retryAfterSec);
    // Takes over s and reads its addresses; false (s closed, channel closed) on failure.
    bool TakeSocket(vzsocket_t s);
    void RefuseOnTask(uint64_t id, const vz::strutf8& text, uint32_t status);
    void Accept_SendBufOnTask(uint64_t id, const vz::stream& buffer);
    void Accept_SendRawBufOnTask(uint64_t id, const vz::stream& buffer);
    void Accept_SendFileOnTask(uint64_t id, const vz::strutf8& path, bool progress,
                               uint32_t openFlags);
    void Accept_RecvFileOnTask(uint64_t id, const vz::strutf8& path, bool progress, uint32_t flags);
    void Accept_RecvBuffOnTask(uint64_t id, bool progress);
    void AddHeadOnTask(uint64_t id, const vz::strutf8& lines);
    void PostOnTask(uint64_t id, const vz::stream& data);
    void SetMaxSendSpeedOnTask(uint64_t id, uint64_t bytesPerSecond);
    void CloseOnTask(uint64_t id, unsigned char reason);
    void CancelOnTask(uint64_t id);
    // Whether id names the current exchange (logs a stale call otherwise).
    bool IsCurrent(uint64_t id, const char* op);

    // Head reading (server_channel_recv.cpp).
    bool AllocRecvBuf();
    void HandleHeadBytes();
    void ReportHead(uint32_t headLength, uint64_t contentLength, const vz::strutf8& boundary);
    void RefuseHead(uint32_t status, const char* reason);
    // A form whose first part is a field: the head is extended to the head of its first file
    // part (true), or left at the first part (true), or more bytes are needed (false).
    bool ReachFormFilePart(uint32_t& headLength, uint64_t& contentLength,
                           const vz::strutf8& boundary);
    // An answer the channel makes itself (400, 431, 503): status, a short text/plain body,
    // "Connection: close", then the close; extra lines go into the head. Completes with code
    // when sent.
    void SendOwnAnswer(uint32_t status, const char* text, const vz::strutf8& extra, int code);
    // Body receiving (server_channel_recv.cpp).
    void StartReceiving();
    void ConsumeBody();
    // A chunked request body: decoded into the sink; a malformed one is answered 400.
    void ConsumeChunkedBody();
    // The whole request body has been read (its length, or its last chunk and trailers).
    bool BodyAllRead();
    bool WriteBody(const unsigned char* data, uint32_t length);
    static bool MultipartData(void* context, const unsigned char* data, size_t length);
    void FinishReceiving();
    // Receiving into a file (server_channel_recv.cpp): the held part of a file at the target
    // copied into the partial file, the partial file put in the target's place, the answer
    // to a body that could not be stored, and the end of the claim on the target's name.
    bool CopyHeldTarget(const std::string& target, uint64_t held);
    bool CommitReceivedFile();
    void FailStorage(int err, const char* what);
    void AnswerStoreFailure();
    void ReleaseUploadClaim();

    // Sending (server_channel_send.cpp).
    bool AppendSendData(const char* data, uint32_t length);
    void StartSending(int codeWhenSent, bool keepAlive);
    void PumpSend();
    bool SendSendBuf(bool& blocked);
    bool SendFileBlock(bool& blocked, uint64_t& sent);
    // One Send: true with taken bytes (0 and blocked when the socket is full); false when
    // the peer is gone (the exchange completed with code 2).
    bool SendSome(const void* data, unsigned length, bool& blocked, int& taken);
    bool SendReaderBlock(bool& blocked, uint64_t& sent);
    void ThrottleAfter(uint64_t bytes);
    void SetSocketBufSize(bool sendBuffer);
    void ReportProgress(bool force);
    // A response head; its Connection line is keep-alive only when WillKeepAlive(keepAlive).
    vz::strutf8 BuildHead(uint32_t status, uint64_t total, bool keepAlive, int64_t rangeStart,
                          const vz::strutf8& extra);
    bool WillKeepAlive(bool wanted) const;
    // The status that confirms a stored upload: 206, or with upload answers 201 / 200.
    uint32_t StoredStatus() const;
    // The current request is a HEAD: its answers carry their head alone.
    bool IsHeadRequest() const;
    // With file metadata on: the validator lines of the file being sent, or a conditional
    // answer (304/412) already started instead of the file (true).
    bool AnswerConditionally(const vz::strutf8& path, vz::strutf8& lines);
    // Completion (server_channel.cpp).
    void Complete(int code);
    // After a kept-alive completion: a fresh exchange on the same connection.
    void StartNextExchange();
    void ResetExchange();
    void CloseSocket();
    void MarkClosed();
    bool CanStartAnswer(const char* op);
    const char* IdText() const { return m_szId; }
    // After the last response byte was handed over: a plain connection is half-closed and
    // drained until the peer closes; a TLS one is closed (its close_notify and any queued
    // bytes still go out, net/tls_socket.h).
    void EndSending();

    // ---- TLS (https_server_channel.cpp) ----
    // Puts the TLS layer over the attached socket and starts the server handshake.
    bool WrapTls();
    // One block of the file read and written through the TLS stream (no sendfile).
    bool SendFileBlockByRead(uint32_t count, bool& blocked, uint64_t& sent);
    void ReleaseTls();
    class TlsSink;
    // File bytes read ahead for a TLS connection: [off, size) are the file's bytes from
    // m_nFilePos on.
    struct TlsBlock {
        std::string bytes;
        size_t off = 0;
        void clear() { bytes.clear(), off = 0; }
    } m_oTlsBlock;
    CVZTLSContext* m_pTlsCtx = nullptr;
    TlsSink* m_pTlsSink = nullptr;

    CScopeHolder<CHttpServerChannel, 0, CRefCountSafe>* m_pHolder;
    CHttpServerTask* m_pTask;
    CHttpServerChannelSink* m_pSink;
    std::atomic<uint64_t> m_nId;
    char m_szId[32];
    const uint16_t m_wListenPort;
    CVZITCPSocket* m_pSocket = nullptr;
    Phase m_ePhase = kPhaseIdle;
    std::atomic<bool> m_bClosed{false};
    std::atomic<bool> m_bCounted{false};
    const bool m_bBusyAnswer;
    uint32_t m_nHeadLimit = kMaxHeadSize;
    bool m_bStandardReasons = false;
    bool m_bFileMetadata = false;
    bool m_bUploadAnswers = false;
    bool m_bTargetExisted = false;  // the file to receive into was there at Accept_RecvFile
    std::atomic<bool> m_bHasHead{false};
    std::atomic<uint64_t> m_nLastActivity{0};
    void Touch();
    bool m_bCompleted = false;

    // Values also read by other threads (queries), under m_infoLock.
    std::mutex m_infoLock;
    vz::strutf8 m_strLocalIP;
    vz::strutf8 m_strPeerIP;
    uint16_t m_wPeerPort = 0;
    uint64_t m_nContentLen = 0;
    uint64_t m_nRangeStart = 0;

    // Request.
    unsigned char* m_pRecvBuf = nullptr;
    uint32_t m_nRecvLen = 0;
    vz::strutf8 m_strHead;
    uint32_t m_nHttpHeadLen = 0;  // HTTP head only (before a multipart part head)
    vz::strutf8 m_strBoundary;
    bool m_bClientKeepAlive = true;
    bool m_bExpectContinue = false;
    vz::strutf8 m_strExtraHead;

    // Receiving.
    HttpResponseDataWriter m_oWriter;
    bool m_bWriterOpen = false;
    vz::detail::MultipartBodyParser m_oMultipart;
    bool m_bMultipart = false;
    bool m_bChunked = false;  // the request body comes in the chunked coding
    vz::detail::CHttpChunkDecoder m_oChunks;
    uint64_t m_nBodyReceived = 0;     // request body bytes consumed (content-length count)
    uint64_t m_nBodyWritten = 0;      // bytes written to the sink
    bool m_bBodyConsumed = false;     // the request body has been read whole
    std::string m_strPartPath;        // the partial file a body is received into
    std::string m_strClaimKey;        // the target name this exchange holds (empty: none)
    uint64_t m_nStoredAtStart = 0;    // bytes the partial file held before this body
    bool m_bStoreFailed = false;      // the body sink refused a block
    uint32_t m_nStoreFailStatus = 0;  // the answer to a body that cannot be stored (0: none)

    // Sending.
    std::string m_strSendBuf;
    size_t m_nSendPos = 0;
    CDataReader m_oReader;
    bool m_bReaderActive = false;
    vz::io::CFile m_oFile;  // a plain file sent with sendfile
    int m_nFileFd = -1;
    uint64_t m_nFilePos = 0;
    uint64_t m_nFileEnd = 0;
    uint64_t m_nFileLen = 0;
    std::string m_strPostTail;  // Post data waiting behind the body
    int m_nCodeWhenSent = VZ_HTTPSVR_CODE_DONE;
    bool m_bKeepAliveResponse = false;
    bool m_bAllSent = false;
    uint64_t m_nBodySent = 0;

    // Common transfer state.
    vz::strutf8 m_strFilePath;
    bool m_bProgress = false;
    uint64_t m_nAcceptTick = 0;
    uint64_t m_nTransStartTick = 0;
    uint64_t m_nLastProgressTick = 0;
    uint64_t m_nLastProgressBytes = 0;
    uint64_t m_nMaxSendSpeed = 0;
    uint64_t m_nSpeedWindowStart = 0;
    uint64_t m_nSpeedWindowBytes = 0;
    unsigned m_nSendTimeout = kHeadTimeoutMs;
};
