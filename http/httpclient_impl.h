// The HTTP client engine behind vz::IHttpClient (internal).
//
// Roles by file:
//   httpclient.cpp           factory, life cycle, public operations, notifications
//   httpclient_head.cpp      pure head work: request head, response head, file names, dates
//   httpclient_request.cpp   starting a request, building and sending the head and body
//   httpclient_response.cpp  receiving: response analysis, body, chunked bodies, cookies
//   httpclient_connect.cpp   connecting, redirects, retries, close, timers, completion
//   httpclient_outside.cpp   the client over a caller's connection
//   https_client.cpp         https: the TLS layer over the connector, its handshake, settings
//   detail/http_exchange.*   one request and its response (the client keeps the current one)
//
// Thread rule: every member below the public interface runs on the owner task only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/detail/deferred_release.h"
#include "base/refcount.h"
#include "base/sync.h"
#include "http/data_reader.h"
#include "http/detail/chunk_decoder.h"
#include "http/detail/cookie_store.h"
#include "http/detail/http_connectors.h"
#include "http/detail/http_exchange.h"
#include "http/httpclient.h"
#include "http/response_writer.h"
#include "net/socket_interfaces.h"
#include "runtime/task.h"
#include "runtime/timer.h"

class CVZTLSContext;
class CVZITLSSocket;
enum VZTLSResult : int32_t;

namespace vz::detail {

// ---- pure head work (httpclient_head.cpp) ----

// The User-Agent of request heads unless the caller sets another.
constexpr const char kDefaultUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Everything the request head is built from.
struct RequestHeadInput {
    std::string method = "GET";
    std::string path = "/";
    std::string hostHeader;                      // generated Host value
    std::map<std::string, std::string> special;  // host, accept, user-agent, pragma
    std::string extraHeaders;                    // complete lines with CR LF
    std::string ifModifiedSinceLine;             // complete line or empty
    // The User-Agent line when no special value is set (empty: no line).
    std::string userAgent = kDefaultUserAgent;
    bool haveRange = false;
    uint64_t rangeStart = 0;
    // Not 0: an upload resumed from rangeStart says "Content-Range: bytes S-(T-1)/T" instead of
    // "Range: bytes=S-" (servers that take partial PUTs).
    uint64_t contentRangeTotal = 0;
    std::string cookie;              // cookie text or empty
    std::string proxyAuthorization;  // "Basic ..." for a forwarding proxy, or empty
    bool multipart = false;
    uint64_t bodyLength = 0;  // bytes of the body still to send
    std::string boundary;
    std::string formText;
};
// The request head, lines in the order the server sees them, ended by the empty line (and,
// for a multipart request, followed by the form text).
std::string BuildRequestHead(const RequestHeadInput& in);

// The absolute-form target of a request forwarded by a proxy: "http://" + hostHeader + path.
std::string AbsoluteFormTarget(const std::string& hostHeader, const std::string& path);

// "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", or "" when a field is out of range.
std::string BuildIfModifiedSinceLine(const vz::tagHttpTime& t);

enum class HeadParse {
    kOk,
    kNoHttp,             // the status line has no "HTTP"
    kNoCode,             // no status code between the blanks
    kBadLength,          // Content-Length present but not a 64-bit decimal
    kConflictingLength,  // two different Content-Length values
    kBadRange,           // Content-Range present but unusable
};
// Parses a complete response head (through its empty line).
HeadParse ParseResponseHead(const std::string& head, ResponseHeadInfo& info);

// What a status code means for the request.
enum class StatusAction {
    kBody,                 // 200, 206, 500: read the body
    kRedirect,             // 301, 302, 303, 307, 308
    kNotModified,          // 304: code 1
    kRefused,              // 401, 402: code 3
    kNotFound,             // 404: code 7
    kRangeNotSatisfiable,  // 416
    kUnavailable,          // 503: code 8
    kInterim,              // 1xx except 101: skip this head, the real one follows
    kFail,                 // anything else: code 2
};
StatusAction ClassifyStatus(uint32_t status);

// The SIZE of a 416 answer's "Content-Range: bytes */SIZE"; false when the head has none.
bool UnsatisfiedRangeSize(const std::string& head, uint64_t& size);

// A safe base name for a download: the Content-Disposition file name (filename*= before
// filename=), else the last segment of the URL's path, percent-decoded; either reduced by
// SafeSaveName (no path, no control or direction-override characters, no leading dots).
// False when nothing usable remains.
bool ResponseFileName(const std::string& head, const std::string& url, std::string& name);

// Reads a Last-Modified value by its fixed columns ("Sun, 06 Nov 1994 08:49:37 GMT").
bool ParseLastModified(const std::string& value, vz::tagHttpTime& t);

// Removes the Authorization, Proxy-Authorization and Cookie lines from header lines.
std::string DropCredentialLines(const std::string& lines);

// A header line from a caller is refused when it holds CR, LF or NUL.
bool HasLineBreak(const std::string& text);

}  // namespace vz::detail

namespace vz {

class CVZHttpClient : public IHttpClient,
                      public CHttpTCPConnectorSink,
                      public CVZITCPSocketSink,
                      public CVZTimer,
                      public CRefCountSafe {
public:
    CVZHttpClient();
    ~CVZHttpClient() override;

    // ---- IHttpClient (any thread) ----
    void SetSink(IHttpClientSink* sink) override;
    void SetTimeout(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts) override;
    void SetUseProxy(unsigned char useProxy) override;
    void SetBindAddress(const vz::strutf8& ip, uint16_t port) override;
    void GetBindAddress(vz::strutf8& ip, uint16_t& port) override;
    int32_t AddRef() override { return CRefCountSafe::AddRef(); }
    bool Release() override;
    // Drops a reference and deletes at once at 0 (for callers on the owner task that are not
    // inside one of the client's own calls).
    bool ReleaseNow();
    // With a proxy in use, never fall back to a direct connection: a proxy that cannot be
    // reached (or refuses the credentials) fails the request instead. Set before a request.
    void SetProxyOnly(bool proxyOnly) override { m_bProxyOnly.store(proxyOnly); }
    void SetSendHeadGBK(unsigned char gbk) override;
    void SetUseCookie(unsigned char use) override;
    void SetKeepFileData(unsigned char keep) override;
    void SetCloseConnection(unsigned char close) override;
    void SetNotifyMask(uint32_t mask) override;
    void SetUseIEProxy(unsigned char use) override;
    void SetNotifyTask(CVZTaskBase* task) override;
    unsigned char IsRunning() override { return m_bRunning.load() ? 1 : 0; }
    uint64_t GetRequestId() override { return m_nIdPublic.load(); }
    uint64_t GetContentLength() override;
    uint64_t GetReceivedLength() override;
    bool AddHeader(const vz::strutf16& name, uint64_t value) override;
    bool AddHeader(const vz::strutf16& name, const vz::strutf16& value) override;
    bool AddRawHeader(const vz::strutf16& line) override;
    void ClearHeaders() override;
    bool AddFormField(const vz::strutf8& name, const vz::strutf8& value) override;
    void ClearFormData() override;
    bool GetFormData(vz::strutf8& boundary, vz::strutf8& formText) override;
    bool Download(const vz::strutf16& url, const vz::strutf16& saveFile) override;
    bool Download(const vz::strutf16& url, const vz::strutf16& saveFile,
                  const tagHttpTime* ifModifiedSince, unsigned char keepData) override;
    bool Download(const vz::strutf16& url, const vz::strutf8& address, const vz::strutf16& saveFile,
                  const tagHttpTime* ifModifiedSince, unsigned char keepData) override;
    bool Download(const vz::strutf16& url, const std::vector<vz::strutf8>& hosts,
                  const vz::strutf16& saveFile, const tagHttpTime* ifModifiedSince,
                  unsigned char keepData) override;
    bool DownloadToStream(const vz::strutf16& url, IVZStreamWriter* writer,
                          const std::vector<vz::strutf8>& hosts) override;
    bool HttpRequestToBuffer(const vz::strutf16& url, int32_t method,
                             const vz::stream& body) override;
    bool HttpRequestToBuffer(const vz::strutf16& url, const std::vector<vz::strutf8>& hosts,
                             int32_t method, const vz::stream& body) override;
    bool Post(const tagHttpRequestInfo& request) override;
    bool Upload(const vz::strutf16& url, const vz::strutf16& file) override;
    bool Upload(const vz::strutf16& url, const vz::strutf16& file, uint64_t startOffset,
                const std::vector<vz::strutf8>& hosts) override;
    bool Upload(const vz::strutf16& url, const vz::stream& body) override;
    bool UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                        const vz::strutf16& file) override;
    bool UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                        const vz::strutf16& file, uint64_t startOffset,
                        const std::vector<vz::strutf8>& hosts) override;
    void Cancel() override;
    bool GetResponseHead(vz::strutf16& head) override;
    bool GetDownloadedBuffer(const unsigned char*& data, uint32_t& length) override;
    bool QueryInfo(const char* name, vz::strutf8& value) override;
    bool QueryInfo(const char* name, uint32_t& value) override;
    bool QueryInfo(const vz::strutf16& name, vz::strutf16& value) override;
    bool QueryInfo(const char* name, uint64_t& value) override;
    uint32_t GetStatusCode() override;
    bool GetResponseFileName(vz::strutf16& name) override;
    bool Upload(const vz::strutf16& url, IVZStreamReader* reader, uint64_t startOffset,
                const std::vector<vz::strutf8>& hosts) override;
    bool GetConnectedAddress(vz::strutf8& ip, uint16_t& port) override;
    bool MoveDownloadFile(const vz::strutf16& target, unsigned char deleteSource) override;
    bool GetLastModifyTime(tagHttpTime& time) override;
    void SetRefSink(IHttpClientRefSink* sink) override;
    bool StartHttpThread() override;
    bool StopHttpThread() override;
    // ---- engine steps (owner task only) ----
    void RetryConnect(bool connectFailed) override;
    void ReConnect() override;
    bool Connect(bool noProxy) override;
    bool CanReuseTcp() override;
    uint32_t GetFailReason(vz::strutf8& host, uint16_t& port) override;
    void SetMaxResponseHead(uint32_t bytes) override;
    bool SetUploadMethod(const char* method) override;
    void SetUserAgent(const vz::strutf8& userAgent) override;
    void SetUploadContentRange(unsigned char on) override;
    void SetHttpProxyMode(uint32_t mode) override;
    void SetProxyResolveNames(unsigned char proxyResolves) override;
    void SetTlsOptions(const tagHttpTlsOptions& options) override;
    bool GetTlsFailure(vz::strutf8& reason) override;

    CRefCount* SafeInstance() override { return m_pHolder; }

    // Owner task only: runs a request (queued by the starting operations).
    void RequestOnTask(const tagHttpRequestInfo& request);

protected:
    // ---- events (owner task only) ----
    void OnConnected(bool success, CVZITCPSocket* socket, const vz::strutf8& address) override;
    void OnRecv(CVZITCPSocket* socket) override;
    void OnSend(CVZITCPSocket* socket) override;
    void OnClose(CVZITCPSocket* socket) override;
    void OnTimer(unsigned int id) override;

    // The owner task while it runs, else null (then the caller's thread may act itself).
    CVZTaskBase* OwnerTask() const;

    // ---- the public operations' twins (owner task only; see runtime/task_call.h) ----
    void StopWorkOnTask();
    void SetSinkOnTask(IHttpClientSink* sink);
    void SetRefSinkOnTask(IHttpClientRefSink* sink);  // takes over the caller's reference
    void SetTimeoutOnTask(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts);
    void SetUseProxyOnTask(bool useProxy);
    void SetHttpProxyModeOnTask(uint32_t mode);
    void SetProxyResolveNamesOnTask(bool proxyResolves);
    void SetBindAddressOnTask(const std::string& ip, uint16_t port);
    void GetBindAddressOnTask(vz::strutf8* ip, uint16_t* port);
    void SetSendHeadGBKOnTask(bool gbk);
    void SetUseCookieOnTask(bool use);
    void SetKeepFileDataOnTask(bool keep);
    void SetCloseConnectionOnTask(bool close);
    void SetTlsOptionsOnTask(const tagHttpTlsOptions& options);
    bool GetTlsFailureOnTask(vz::strutf8* reason);
    void SetNotifyMaskOnTask(uint32_t mask);
    void SetNotifyTaskOnTask(CVZTaskBase* task);  // takes over the caller's reference
    void GetContentLengthOnTask(uint64_t* length);
    void GetReceivedLengthOnTask(uint64_t* length);
    void AddHeaderOnTask(const std::string& lower, const std::string& name,
                         const std::string& value);
    void AddRawHeaderOnTask(const std::string& line);
    void ClearHeadersOnTask();
    void AddFormFieldOnTask(const std::string& name, const std::string& value);
    void ClearFormDataOnTask();
    bool GetFormDataOnTask(vz::strutf8* boundary, vz::strutf8* formText);
    void CancelOnTask();
    bool GetResponseHeadOnTask(vz::strutf16* head);
    bool GetDownloadedBufferOnTask(const unsigned char** data, uint32_t* length);
    bool QueryInfoOnTask(const char* name, vz::strutf8* value);
    void GetFailReasonOnTask(uint32_t* reason, vz::strutf8* host, uint16_t* port);
    void SetMaxResponseHeadOnTask(uint32_t bytes);
    void SetUploadMethodOnTask(const std::string& method);
    void SetUserAgentOnTask(const std::string& userAgent);
    void SetUploadContentRangeOnTask(bool on);
    void GetStatusCodeOnTask(uint32_t* status);
    bool GetResponseFileNameOnTask(vz::strutf16* name);
    bool GetConnectedAddressOnTask(vz::strutf8* ip, uint16_t* port);
    bool MoveDownloadFileOnTask(const std::string& target, bool deleteSource);

    // Starts the task when there is none (requests restart a task that was stopped).
    virtual bool EnsureTask();
    // Common start of every request: refuses while running, then queues RequestOnTask.
    bool StartRequest(const tagHttpRequestInfo& request, const char* opName);

    // ---- request side (httpclient_request.cpp) ----
    bool BuildRqHead(std::string& head);
    void SendRequest();
    void SendData();
    void SetSocketRecvBufSize();

    // ---- response side (httpclient_response.cpp) ----
    void AnalyseResp();
    // Feeds body bytes; false when the request ended (completed or reconnecting).
    // inWriterCache: data already lies in the room BodyCacheRoom handed out.
    bool WriteContentData(const unsigned char* data, uint32_t len, bool inWriterCache = false);
    // The room in the file writer's cache for a plain body bound for a file (space becomes
    // its size), or null when the body is read through the body buffer.
    unsigned char* BodyCacheRoom(uint32_t& space);
    void OnBodyComplete();
    HttpResponseDataWriter* BodyWriter();

    // ---- connection side (httpclient_connect.cpp) ----
    void NotifyComplete(uint32_t code);
    void CloseSocket();
    void RestartFromZero(const char* why);
    // closeError: the socket's error at the close (vznet_getlasterror), 0 when orderly.
    void HandleConnectionLost(int closeError);
    bool CrackUrl(const std::string& url, bool useHostList);
    // Destroys the connectors that ended inside their own callback.
    void FlushGraveyard();
    // Makes a fresh connector with maker and starts it for the request's hosts; on a start
    // failure falls back to a direct connection (viaProxy, unless proxy-only) or completes
    // with a connect failure.
    // hosts/port: where to connect instead of the request's hosts and port (a forwarding
    // proxy), when hosts is not empty.
    bool StartConnector(vz::SocketMakerPtr maker, bool viaProxy,
                        const std::vector<std::string>& hosts = {}, uint16_t port = 0);
    // "host:port" of the HTTP proxy that requests are forwarded to under the current settings,
    // or "" when they are not forwarded.
    std::string ForwardingProxy() const;
    // A connected stream becomes the request's connection: the head is sent.
    void AdoptConnection(CVZITCPSocket* stream, const std::string& address);

    // ---- https (https_client.cpp) ----
    // maker as it is for http, its streams wrapped in TLS for https.
    vz::SocketMakerPtr SecureMaker(vz::SocketMakerPtr maker);
    // Starts the client handshake on a fresh https connection (a TLS socket, owned from now
    // on); AdoptConnection follows once it succeeds. Completes the request when it cannot.
    void StartTlsHandshake(CVZITCPSocket* stream, const std::string& address);
    // The outcome of the handshake of m_pTlsPending.
    void OnTlsHandshakeDone(VZTLSResult result, const char* reason);
    // Drops a handshake in progress.
    void DropTlsHandshake();
    // Drops the context (settings changed).
    void DropTlsContext();
    // Everything TLS the client holds (its end).
    void ReleaseTls();

    // ---- notifications (httpclient.cpp) ----
    void NotifyConnecting();
    void NotifyConnected();
    void NotifyDownloadStart(uint64_t start, uint64_t total);
    void NotifyProgress(uint64_t done, uint64_t total);
    void NotifyDownloadComplete(uint32_t code);
    void NotifyRedirected(std::string& url);
    void NotifyReConnect();
    // The notifications' task calls (on the notify task when queued, else at once): each
    // tells s and r, then, when queued, lets go of the references the queued call held.
    void NotifyOnConnectingOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued);
    void NotifyOnConnectedOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued);
    void NotifyOnDownloadStartOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                     uint64_t start, uint64_t total);
    void NotifyOnProgressOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                uint64_t done, uint64_t total);
    void NotifyOnDownloadCompleteOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                        uint32_t code);
    void NotifyOnRedirectedOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                  const std::string& url);
    void NotifyOnReConnectOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued);
    void NotifyDelivered(IHttpClientRefSink* r, bool queued);
    // The deferred end of Release on the client's own task.
    void DeleteOnTask();

    // ---- state ----
    CScopeHolder<CVZHttpClient, 0, CRefCountSafe>* m_pHolder;
    CVZTaskBase* m_pTask = nullptr;  // referenced
    CVZLock m_lockThread;            // start/stop try-lock
    bool m_bOwnTask = true;          // false: a caller's task (outside connection)
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint64_t> m_nIdPublic{0};
    uint64_t m_nId = 0;

    // settings
    IHttpClientSink* m_pSink = nullptr;
    IHttpClientRefSink* m_pRefSink = nullptr;
    CVZTaskBase* m_pNotifyTask = nullptr;  // referenced
    uint32_t m_nConnectTimeout = 5000;
    uint32_t m_nDataTimeout = 60000;
    uint32_t m_nMaxAttempts = 3;
    bool m_bUseProxy = false;
    std::atomic<bool> m_bProxyOnly{false};
    uint32_t m_nProxyMode = HTTP_PROXY_TUNNEL;
    bool m_bProxyResolvesNames = false;
    std::string m_strBindIP;
    uint16_t m_wBindPort = 0;
    bool m_bSendHeadGBK = false;
    bool m_bUseCookie = true;
    bool m_bKeepFileData = false;
    bool m_bCloseConnection = false;
    uint32_t m_nNotifyMask = HTTP_NOTIFY_DEFAULT;
    uint32_t m_nMaxRespHead = kRecvBufSize;
    std::string m_strUploadMethod = "POST";
    std::string m_strUserAgent = detail::kDefaultUserAgent;
    bool m_bUploadContentRange = false;
    std::map<std::string, std::string> m_mapSpecial;
    std::string m_strExtraHeaders;
    std::string m_strBoundary;
    std::string m_strFormText;
    vz::detail::CHttpCookieStore m_oCookies;

    // The current request and its response (the last one's after it ended); never null.
    std::unique_ptr<detail::CHttpExchange> m_pEx;
    uint32_t m_nStep = 0;  // changes whenever the request ends or reconnects
    void SetFailReason(uint32_t reason, bool atProxy = false);

    // The receive buffers of the connection, reused by every response on it.
    // The head (and its first body bytes): m_nRecvBufSize + 1 bytes, kRecvBufSize at first,
    // grown up to m_nMaxRespHead for a longer head.
    unsigned char* m_pRecvBuf = nullptr;
    uint32_t m_nRecvBufSize = 0;
    // Body bytes after the head are read in larger blocks straight for the writer: fewer
    // system calls per megabyte.
    unsigned char* m_pBodyBuf = nullptr;

    // connection
    CVZITCPSocket* m_pSocket = nullptr;
    bool m_bOutsideCnn = false;  // m_pSocket belongs to the caller
    bool m_bSocketDead = false;  // the caller's socket closed
    std::string m_strsockIP;
    std::string m_strsockHost;  // the host name the connection was made for
    uint16_t m_wsockPort = 0;
    std::string m_strsockProxy;     // "host:port" of the forwarding proxy it goes to, or ""
    std::string m_strForwardProxy;  // the same for the connection being made
    CHttpTCPConnector* m_pConnector = nullptr;
    bool m_bsockSecure = false;    // m_pSocket is a TLS connection
    std::string m_strsockTlsHost;  // the name m_pSocket's certificate was checked against

    // https
    tagHttpTlsOptions m_oTlsOptions;
    CVZTLSContext* m_pTlsContext = nullptr;  // made from m_oTlsOptions when first needed
    CVZITLSSocket* m_pTlsPending = nullptr;  // a connection whose handshake runs
    std::string m_strTlsPendingAddress;
    class TlsHandshakeSink;
    TlsHandshakeSink* m_pTlsSink = nullptr;
    vz::CVZDeferredRelease
        m_oDeadConnectors;  // connectors that reported: freed outside their calls

public:
    static constexpr uint32_t kRecvBufSize = 10240;
    static constexpr uint32_t kMaxRespHeadLimit = 1048576;
    static constexpr uint32_t kBodyBufSize = 131072;
    static constexpr uint32_t kMaxRedirects = 5;
    // Bytes of a 500 answer's body kept for GetDownloadedBuffer; the rest is not read.
    static constexpr uint32_t kErrorBodyKeep = 4096;
    static constexpr unsigned kTimerData = 100;
    static constexpr unsigned kTimerStop = 200;
};

// The client over a connection the caller made.
class CVZHttpClientForOutsideCnn : public CVZHttpClient {
public:
    CVZHttpClientForOutsideCnn(CVZITCPSocket* socket, CVZTaskIO* task);
    ~CVZHttpClientForOutsideCnn() override;
    bool Connect(bool noProxy) override;
    bool CanReuseTcp() override;
    bool StartHttpThread() override { return true; }
    bool StopHttpThread() override { return true; }
    // Owner task only: clears the socket's sink and hands the socket back.
    CVZITCPSocket* DetachSocket();

protected:
    bool EnsureTask() override { return m_pTask != nullptr; }
};

}  // namespace vz
