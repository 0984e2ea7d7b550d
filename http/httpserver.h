// The embedded HTTP server: one per process, handing files to peers and receiving theirs.
//
// The server listens on one or more ports. Each accepted connection becomes a server channel
// (one request/response exchange on one socket) that runs on one of at most 10 worker task
// threads ("HttpServerTask01" ...), at most 20 channels each (both settable: SetWorkerPool). When a
// channel's request head is complete the server routes it by listening port and request path to the
// CHttpRequestNotify of the first registered type, in ascending byte order, that matches (the type
// "*.*" matches everything; any other type matches when the path starts with it, ASCII case
// ignored). A request nobody registered is refused with status 400. The notify then answers through
// the channel operations (Refuse, Accept_*), naming the channel by its id.
//
// Channel ids are opaque 64-bit numbers taken from a process-wide counter: they are never
// reused, so a late call for a finished exchange finds nothing ("..., but channel is not
// exist" is logged) instead of acting on another peer's connection.
//
// Time limits callers must know:
//   - a caller must answer OnRequest (Refuse or one of the Accept_* operations) within 8
//     seconds: channels still waiting for their caller are closed by the pool's sweep;
//   - a connection whose head is not complete within 8 seconds of accept is closed;
//   - a transfer that moves no byte for 25 s (longer with large socket buffers) ends with
//     code 1;
//   - with all places taken (200 by default: 10 workers x 20 channels, see SetWorkerPool),
//     a new connection takes the place of one that holds it without using it (an ended
//     exchange still draining, no complete head after 1 s, or a transfer that moved no byte
//     for 2 s; that transfer ends with code 2); when there is none, the new connection gets
//     the busy answer (503 with Retry-After, below) and is closed. The same answer goes to a
//     connection whose peer address already holds its cap (SetMaxConnectionsPerPeer).
//
// Notify lifetime: registration changes are queued to the server task, so a
// CHttpRequestNotify can still be called shortly after UnRegisterRequest returns; a
// CHttpNotify handed to an Accept_* operation must live until that channel's OnComplete.
// Callers normally keep their notifies for the life of the process.
//
// Thread rule: every IHttpServer operation may be called from any thread. Operations that
// change state are queued to the server task ("HttpSvr") and return at once; the queries
// (IsListening, GetLocalIP, GetPeerIP, GetRequestRange, GetRequestContentLen, Listen) return
// their answer (the channel queries wait for the server task when called elsewhere). Every
// notify is called on the server task; a notify may call back into the server.
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "net/vzsocket.h"

// What a channel knows about its request when the head is complete.
struct VZ_API tagHttpSvrRequestInfo {
    uint16_t listenPort = 0;     // the port the connection came in on
    vz::strutf8 localIp;         // local address of the connection
    vz::strutf8 peerIp;          // peer address
    uint16_t peerPort = 0;       // peer port (host order)
    vz::strutf8 method;          // request method as sent ("GET", "PUT", ...)
    vz::strutf8 path;            // request target as sent (not decoded); an absolute-form
                                 // target ("http://host/x") is given as its path ("/x")
    uint64_t contentLength = 0;  // body length (multipart: from the file part's data on;
                                 // 0 for a chunked body, which ends at its last chunk)
    uint64_t rangeStart = 0;     // start of "Range: bytes=N-", 0 when absent
    vz::strutf8 boundary;        // multipart boundary, empty for other bodies
};

// How a channel ended: tagHttpSvrResult::code. The numbers are the interface (callers and
// logs see them) and never change.
enum VZHttpSvrCode : int {
    VZ_HTTPSVR_CODE_DONE = 0,              // done (also an answered resume mismatch)
    VZ_HTTPSVR_CODE_TIMEOUT = 1,           // the channel's timer expired
    VZ_HTTPSVR_CODE_PEER_CLOSED = 2,       // the peer closed before the transfer ended
    VZ_HTTPSVR_CODE_BAD_HEAD = 3,          // bad or over-long head, or a malformed chunked body
    VZ_HTTPSVR_CODE_WRITE_FAILED = 4,      // writing the received body failed
    VZ_HTTPSVR_CODE_READ_FAILED = 5,       // reading or positioning the file to send failed
                                           // (also a range start past its end)
    VZ_HTTPSVR_CODE_SEND_OPEN_FAILED = 6,  // the file to send did not open
    VZ_HTTPSVR_CODE_RECV_OPEN_FAILED = 7,  // the file to receive into did not open
    VZ_HTTPSVR_CODE_UPLOAD_BUSY = 8,       // another upload of the same file was running
                                           // (answered 409 Conflict)
};

// The outcome of a channel, reported once through CHttpNotify::OnComplete.
struct VZ_API tagHttpSvrResult {
    int code = VZ_HTTPSVR_CODE_DONE;  // a VZHttpSvrCode
    uint64_t length = 0;              // bytes moved in this exchange: body bytes sent, or received
                                      // bytes that reached the file (never bytes still in a cache)
    uint64_t acceptMs = 0;            // ms from the head's arrival to completion
    uint64_t transferMs = 0;          // ms from the transfer's start to completion
    uint32_t speedKBs = 0;            // KiB/s over the transfer (0 when no time passed)
    vz::stream body;                  // the body received by Accept_RecvBuff (empty otherwise)
};

// Slot 0 is the destructor; never reorder.
class VZ_API CHttpRequestNotify {
public:
    virtual ~CHttpRequestNotify() {}
    // A request head arrived whose type this notify registered. head: the whole request head
    // (CR LF CR LF included); type: the registered type that matched. Answer within 8 s.
    virtual void OnRequest(uint64_t channelId, const vz::strutf8& head, const vz::strutf8& type,
                           const tagHttpSvrRequestInfo& info) = 0;
};

class VZ_API CHttpNotify {
public:
    virtual ~CHttpNotify() {}
    // At most once a second while a transfer runs (and once at its end). total: the file's or
    // buffer's length (sending) or the sink's length (receiving); done: bytes held or sent so
    // far; speed: bytes per second since the previous report (0 when unknown).
    virtual void OnProgress(uint64_t channelId, uint64_t total, uint64_t done, uint64_t speed) = 0;
    // The channel ended. head: its request head; description: "send file[...]" or
    // "recv file[...]". Called once; the channel id is dead afterwards.
    virtual void OnComplete(uint64_t channelId, const vz::strutf8& head,
                            const vz::strutf8& description, const tagHttpSvrResult& result) = 0;
};

class VZ_API CHttpListenSocketNotify {
public:
    virtual ~CHttpListenSocketNotify() {}
    // The listening port closed (it failed, or StopListen ran).
    virtual void OnClose(uint16_t port) = 0;
};

// Accept_SendFile open flags.
enum : uint32_t {
    // Answer with the head alone (a HEAD request): status, Content-Length and Content-Range
    // as for the body, but no body bytes.
    VZ_HTTPSVR_SENDFILE_HEADONLY = 1,
};

// Accept_RecvFileEx flags.
enum : uint32_t {
    // A request without a Range header starts afresh: a partial file left by an earlier,
    // broken upload of the name is dropped and a file already at the path does not count as
    // held, so the completed body replaces it (PUT as web servers do it).
    VZ_HTTPSVR_RECVFILE_REPLACE = 1,
};

// Slot 0 is the destructor; slots 1-27 follow in this order. Never reorder.
class VZ_API IHttpServer {
public:
    virtual ~IHttpServer() {}
    // 1. Whether a listening socket holds port.
    virtual bool IsListening(uint16_t port) = 0;
    // 2. Binds ip (IPv4, network order; 0 = any) at the first free port from lowPort to
    // highPort, listens (backlog 300) and hands the socket to the listening object. actualPort
    // gets the bound port. False (no socket left open) when no port could be bound.
    virtual bool Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort, uint32_t ip) = 0;
    // 3. The same on any address.
    virtual bool Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort) = 0;
    // 4. Drops the port's request registry and closes the port. reserved is unused.
    virtual void StopListen(uint16_t port, uint32_t reserved) = 0;
    // 5. Stores (null: removes) the port's listen notify.
    virtual void RegisterListenSocketNotify(uint16_t port, CHttpListenSocketNotify* notify) = 0;
    // 6. Routes requests for type on port to notify; a type already there keeps its notify.
    virtual void RegisterRequest(const vz::strutf8& type, uint16_t port,
                                 CHttpRequestNotify* notify) = 0;
    // 7. Removes type; the port closes when its last type goes.
    virtual void UnRegisterRequest(const vz::strutf8& type, uint16_t port) = 0;
    // 8. Answers with status and text as body ("Connection: close") and ends the channel.
    // A HEAD request gets the head alone (8 and 9). reserved is unused.
    virtual void Refuse(uint64_t channelId, uint32_t status, const vz::strutf8& text,
                        uint32_t reserved) = 0;
    // 9. Answers 200 with a copy of the buffer as body.
    virtual void Accept_SendBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                                CHttpNotify* notify) = 0;
    // 10. Stores the request body as path. The body is written into the hidden partial file
    // ".NAME.part" beside path and renamed over path only when the whole body is on the disk
    // (flushed and synced), so path never holds a part of a body. What the receiver holds is
    // the partial file's length, or without one the length of the file at path; the body is
    // taken (appended to what is held) only when "Range: bytes=N-" names exactly that, else
    // the resume response names what it holds. A completed upload is confirmed with 206,
    // Content-Length 0 and "Range: bytes=LEN-" (201/200 with SetUploadAnswers). A file that
    // cannot be stored (disk full, a write error) is answered 507 (no room) or 500 once the
    // rest of the body has been read and dropped, and ends with code 4 (its length: the bytes
    // in the file), the partial file kept for a resume; one that cannot be opened is answered
    // 500 and ends with code 7; while one upload of a path runs, another one for it is
    // answered 409 and ends with code 8.
    virtual void Accept_RecvFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                                 bool progress) = 0;
    // 11. Keeps the request body in memory; OnComplete carries it (at most 102400000 bytes).
    virtual void Accept_RecvBuff(uint64_t channelId, CHttpNotify* notify, bool progress) = 0;
    // 12. Answers with the file (200, or 206 with Content-Range from the request's range
    // start; a start at or past the end is answered 416 and ends with code 5). openFlags:
    // VZ_HTTPSVR_SENDFILE_*.
    virtual void Accept_SendFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                                 bool progress, uint32_t openFlags) = 0;
    // 13. Sends the bytes unchanged after whatever the channel has queued; when no transfer
    // is running the channel completes once they are out.
    virtual void Post(uint64_t channelId, const unsigned char* data, uint32_t length,
                      CHttpNotify* notify) = 0;
    // 14. Ends the channel: its socket is closed; a caller's notify gets OnComplete code 2.
    virtual void Cancel(uint64_t channelId) = 0;
    // 15-18. Queries; false for an unknown channel.
    virtual bool GetLocalIP(uint64_t channelId, vz::strutf8& ip) = 0;
    virtual bool GetPeerIP(uint64_t channelId, vz::strutf8& ip, uint16_t& port) = 0;
    // 17. The request's range start (0 without a Range header).
    virtual bool GetRequestRange(uint64_t channelId, uint64_t& rangeStart) = 0;
    // 18. The request's Content-Length (for multipart bodies counted from the first part's
    // data, so it also covers the closing delimiter).
    virtual bool GetRequestContentLen(uint64_t channelId, uint64_t& length) = 0;
    // 19. Extra response header lines (complete lines ending in CR LF), put before the blank
    // line of the channel's response head.
    virtual void AddHead(uint64_t channelId, const vz::strutf8& lines) = 0;
    // 20. Serves an already connected socket (the server owns it from now on) as if it had
    // been accepted on listenPort.
    virtual bool AddNewCnnSocket(vzsocket_t socket, uint16_t listenPort) = 0;
    // 21. The channel's send limit in bytes per second (0: none).
    virtual void SetMaxSendSpeed(uint64_t channelId, uint64_t bytesPerSecond) = 0;
    // 22. Sends the buffer unchanged (it carries its own head) and completes.
    virtual void Accept_SendRawBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                                   CHttpNotify* notify) = 0;

    // Settings (slots 23-26, 28 and 29). Any thread; they apply to connections accepted
    // afterwards.
    //
    // 23. The worker pool: at most `workers` worker threads (1-64) serving at most
    // `channelsPerWorker` connections each (1-60: a worker's pump keeps at most 63
    // registrations, and the last ones are room for short "busy" answers). Defaults 10 and
    // 20. False (nothing changed) for values out of range.
    virtual bool SetWorkerPool(uint32_t workers, uint32_t channelsPerWorker) = 0;
    // 24. At most `count` concurrent connections from one peer address; a connection beyond
    // it gets the busy answer. 0 (the default): half of the pool (workers x channels), so one
    // host cannot take every place; UINT32_MAX: no cap.
    virtual void SetMaxConnectionsPerPeer(uint32_t count) = 0;
    // 25. The largest request head in bytes (1024-65536, default 4096). A longer head is
    // answered "431 Request Header Fields Too Large" and the connection closes. False for a
    // value out of range.
    virtual bool SetMaxHeadSize(uint32_t bytes) = 0;
    // 26. Status lines with the standard reason phrase ("404 Not Found") instead of the
    // library's own "OK" (200, 206) and "Error" (all others), the default.
    virtual void SetStandardReasons(bool on) = 0;

    // 27. Accept_RecvFile with flags (VZ_HTTPSVR_RECVFILE_*); flags 0 is Accept_RecvFile.
    virtual void Accept_RecvFileEx(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                                   bool progress, uint32_t flags) = 0;
    // 28. File answers as web clients use them (off by default): every answer carries Date;
    // Accept_SendFile adds Content-Type by the file's extension (the system's mime.types,
    // "; charset=utf-8" for text), Last-Modified and a strong ETag (size, modification time,
    // inode), and evaluates the request's conditions: a GET or HEAD whose If-None-Match names
    // the file's tag, or (without If-None-Match) whose If-Modified-Since is not older than the
    // file, is answered "304 Not Modified" without a body; a failed If-Match or
    // If-Unmodified-Since is answered "412 Precondition Failed". Both end the exchange with
    // code 0 and keep the connection. A Content-Type line given by AddHead wins.
    virtual void SetFileMetadata(bool on) = 0;
    // 29. Completed uploads answered as web servers answer a PUT (off by default): an
    // Accept_RecvFile whose whole body is stored is answered "201 Created" when the file was
    // not there when the upload was accepted and "200 OK" when it replaced or extended one,
    // instead of 206; both keep Content-Length 0 and the "Range: bytes=LEN-" line. The resume
    // answer to a range that does not match what is held stays 206.
    virtual void SetUploadAnswers(bool on) = 0;

    // TLS ports (slots 30-31; a build with TLS). Any thread; connections accepted on port
    // afterwards speak TLS 1.2 or newer with this certificate before any HTTP: everything
    // above (routes, ranges, uploads, resume, speed limits, the pool) is as on a plain port,
    // file bodies go out by read and encrypted write instead of sendfile. A connection whose
    // handshake fails (garbage instead of a ClientHello, no common protocol) is closed and
    // reported nowhere; the handshake counts against the 8 s a request head may take. The
    // setting stays with the port number across StopListen and Listen.
    //
    // 30. Certificate chain (PEM, the server's certificate first) and private key (PEM) from
    // files; an empty certChainFile makes the port plain again. False with error (nothing
    // changed) when a file cannot be read or the key does not belong to the certificate.
    virtual bool SetPortTls(uint16_t port, const vz::strutf8& certChainFile,
                            const vz::strutf8& keyFile, vz::strutf8& error) = 0;
    // 31. The same from PEM text in memory (a throw-away certificate never written to disk).
    virtual bool SetPortTlsPem(uint16_t port, const vz::strutf8& certChainPem,
                               const vz::strutf8& keyPem, vz::strutf8& error) = 0;
};

// The busy answer: a connection that finds every place of the pool taken (or its peer
// address at its cap) gets "503 Service Unavailable" with "Retry-After: 1",
// "Content-Type: text/plain" and "Connection: close", and is then closed.

// Any thread. The process's server, created (with its "HttpSvr" task) on the first call.
VZ_API IHttpServer* GetHttpServerInstance();
