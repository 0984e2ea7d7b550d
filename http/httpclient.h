// vz::IHttpClient: an HTTP/1.1 client for downloads and uploads (HTTP over TCP, and HTTPS
// over TLS in a build with TLS).
//
// A client runs one request at a time on a task thread of its own ("HttpClient"). It
// downloads a URL to a file, to a caller's stream or to memory, uploads a file, a stream or a
// buffer as a POST body or as a multipart form, resumes with Range, follows up to 5
// redirects, retries failed connections and keeps the connection open for 120 s after a
// success so that the next request to the same address reuses it.
//
//   vz::IHttpClient* c = vz_create_httpclient();
//   c->SetSink(&mySink);                 // raw: must outlive the client and its notifications
//   c->StartHttpThread();                // optional: starting operations start it when needed
//   c->Download(u"http://example.org/a.bin", u"/tmp/a.bin");
//   ... mySink.OnDownloadComplete(c, code) ... c->Release();
//
// Completion codes (OnDownloadComplete): 0 success (also a resume of a file that is already
// complete: a 416 whose "Content-Range: bytes */SIZE" equals the bytes held), 1 not modified
// (304), 2 failed (bad status, 500, redirect limit, head not built, upload source failure,
// unusable redirect),
// 3 refused (401/402, or the connection closed before a 200/206), 4 local file error,
// 5 connection attempts exhausted, 7 not found (404) or a redirect to the same URL, 8
// service unavailable (503), 10 bad request (URL or upload source unusable; in a build
// without TLS https:// URLs are refused with 10 at once), 11 TLS failed (the server's
// certificate or name was refused, or no TLS session could be agreed; the reason is in
// GetTlsFailure), 12 a redirect from https:// to http:// was refused (SetTlsOptions allows it).
//
// HTTPS: an https:// URL (default port 443) is spoken over TLS 1.2 or newer, through the
// proxy as well (the tunnel first, then TLS to the URL's host). The server's certificate is
// checked against the system's trust store (or the CA file / folder of SetTlsOptions) and its
// name against the URL's host; the host is sent as the server name. An https:// request never
// falls back to plain HTTP.
//
// Behaviour worth knowing:
// - Special headers (Host, Accept, User-Agent, Pragma set through AddHeader) are used by the
//   first request head only; a retry or a redirect sends the defaults. Other headers stay for
//   the whole request, except that Authorization, Proxy-Authorization and Cookie lines are
//   dropped when a redirect leaves the host and port.
// - Proxies (SetUseProxy with the process-wide proxy): by default an HTTP proxy is asked for a
//   CONNECT tunnel and host names are resolved here; SetHttpProxyMode selects standard
//   forwarding instead, SetProxyResolveNames hands names to the proxy.
// - With SetUseProxy, a connection that cannot be made through the proxy is retried once
//   directly, bypassing the proxy. Deployments that must never leave the proxy should not
//   rely on SetUseProxy alone.
// - A 500 response's first 4096 body bytes are kept (readable through GetStatusCode and
//   GetDownloadedBuffer, never written to the download file); the rest is not read, the
//   connection is closed and the request completes with code 2.
// - A 200/206 body without Content-Length or chunking ends with the server's orderly close;
//   if it stalls for the data time-out instead, the request completes with code 2 and the
//   bytes that came stay in the file (a later resume can continue from them).
// - A response with two different Content-Length values is refused (code 2); repeated
//   identical values are taken as one.
//
// Thread rules: every operation may be called from any thread; requests and settings are
// queued to the client's task in call order (running at once on that task). Getters wait for
// the task to answer. Slots 55-58 are the engine's own steps: owner task only.
#pragma once

#include <cstdint>
#include <vector>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "http/stream_io.h"

class CVZTaskBase;
class CVZTaskIO;
class CVZITCPSocket;

namespace vz {

// Methods of HttpRequestToBuffer.
enum eHttpMethod : int32_t {
    HTTPMETHOD_GET = 0,
    HTTPMETHOD_POST = 1,
};

// Bits of SetNotifyMask. OnDownloadComplete, OnRedirected and OnReConnect are always sent.
enum eHttpNotifyMask : uint32_t {
    HTTP_NOTIFY_CONNECTING = 1,
    HTTP_NOTIFY_CONNECTED = 2,
    HTTP_NOTIFY_DOWNLOADSTART = 4,
    HTTP_NOTIFY_DEFAULT = 8,  // the default mask: none of the optional notifications
    HTTP_NOTIFY_PROGRESS = 16,
};

// Completion codes.
enum eHttpCompleteCode : uint32_t {
    HTTP_COMPLETE_OK = 0,
    HTTP_COMPLETE_NOT_MODIFIED = 1,
    HTTP_COMPLETE_FAILED = 2,
    HTTP_COMPLETE_REFUSED = 3,
    HTTP_COMPLETE_FILE_ERROR = 4,
    HTTP_COMPLETE_CONNECT_FAILED = 5,
    HTTP_COMPLETE_NOT_FOUND = 7,
    HTTP_COMPLETE_UNAVAILABLE = 8,
    HTTP_COMPLETE_BAD_REQUEST = 10,
    HTTP_COMPLETE_TLS_FAILED = 11,
    HTTP_COMPLETE_INSECURE_REDIRECT = 12,
};

// TLS settings of a client (SetTlsOptions). The defaults verify against the system store.
struct VZ_API tagHttpTlsOptions {
    vz::strutf8 strCAFile;  // PEM file of trusted CAs instead of the system store
    vz::strutf8 strCAPath;  // folder of trusted CAs (hashed names) instead of the system store
    unsigned char bInsecure = 0;  // accept any certificate and name (never the default)
    unsigned char bAllowInsecureRedirect = 0;  // follow a redirect from https:// to http://
};

// Why a request failed, finer than its completion code (GetFailReason): connecting, the
// proxy, or the connection after it was made. HTTP_FAIL_NONE after a success and for
// failures the status code explains (404, 500, ...).
enum eHttpFailReason : uint32_t {
    HTTP_FAIL_NONE = 0,
    HTTP_FAIL_NAME_NOT_RESOLVED = 1,   // no address for the host name
    HTTP_FAIL_CONNECT_REFUSED = 2,     // the server refused the connection (port closed)
    HTTP_FAIL_CONNECT_TIMEOUT = 3,     // no answer to the connect within the connect time-out
    HTTP_FAIL_UNREACHABLE = 4,         // another connect error (network or host unreachable)
    HTTP_FAIL_PROXY_UNREACHABLE = 5,   // the proxy could not be connected
    HTTP_FAIL_PROXY_AUTH_MISSING = 6,  // the proxy wants credentials and none are set
    HTTP_FAIL_PROXY_AUTH_REFUSED = 7,  // the proxy refused the credentials
    HTTP_FAIL_PROXY_REFUSED = 8,       // the proxy would not or could not reach the server
    HTTP_FAIL_PROXY_ERROR = 9,         // the proxy broke the exchange (closed, time-out)
    HTTP_FAIL_DATA_TIMEOUT = 10,       // connected, then nothing arrived within the data time-out
    HTTP_FAIL_CLOSED_BEFORE_ANSWER = 11,  // the server closed the connection before any answer
    HTTP_FAIL_CLOSED_IN_BODY = 12,        // the connection ended in the middle of the body
    HTTP_FAIL_HEAD_TOO_LARGE = 13,        // the response head exceeded SetMaxResponseHead
};

// How requests travel through an HTTP proxy (SetHttpProxyMode).
enum eHttpProxyMode : uint32_t {
    HTTP_PROXY_TUNNEL = 0,   // a CONNECT tunnel to the server; the default
    HTTP_PROXY_FORWARD = 1,  // each request to the proxy in absolute form (standard forwarding)
};

// A calendar time (UTC) in the layout of the platform's system time: year, month (1-12),
// weekday (0 Sunday - 6), day (1-31), hour, minute, second, milliseconds.
struct tagHttpTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

class IHttpClient;

// Notifications. Called on the client's task, or as queued calls on the notify task
// (SetNotifyTask) when one is set. The sink may call the client from inside, including
// Release.
class VZ_API IHttpClientSink {
public:
    virtual ~IHttpClientSink() {}
    virtual void OnConnecting(IHttpClient* client) { (void)client; }
    virtual void OnConnected(IHttpClient* client) { (void)client; }
    // Downloads: start = bytes already held (resume), total = the whole body (0 unknown).
    // Uploads: start = the upload offset, total = the body length.
    virtual void OnDownloadStart(IHttpClient* client, uint64_t start, uint64_t total) {
        (void)client, (void)start, (void)total;
    }
    // done out of total bytes (total 0: unknown).
    virtual void OnProgress(IHttpClient* client, uint64_t done, uint64_t total) {
        (void)client, (void)done, (void)total;
    }
    virtual void OnDownloadComplete(IHttpClient* client, uint32_t code) = 0;
    // A redirect to newUrl. A direct call may change newUrl (the changed URL is used); with a
    // notify task the sink gets a copy and changes are ignored.
    virtual void OnRedirected(IHttpClient* client, vz::strutf8& newUrl) {
        (void)client, (void)newUrl;
    }
    // The connection is re-made (a retry or a resume after a lost connection).
    virtual void OnReConnect(IHttpClient* client) { (void)client; }
};

// The same notifications for a reference-counted sink (SetRefSink): the client holds a
// reference while the sink is set and for every queued notification.
class VZ_API IHttpClientRefSink : public CRefCountSafe {
public:
    virtual void OnConnecting(IHttpClient* client) { (void)client; }
    virtual void OnConnected(IHttpClient* client) { (void)client; }
    virtual void OnDownloadStart(IHttpClient* client, uint64_t start, uint64_t total) {
        (void)client, (void)start, (void)total;
    }
    virtual void OnProgress(IHttpClient* client, uint64_t done, uint64_t total) {
        (void)client, (void)done, (void)total;
    }
    virtual void OnDownloadComplete(IHttpClient* client, uint32_t code) = 0;
    virtual void OnRedirected(IHttpClient* client, vz::strutf8& newUrl) {
        (void)client, (void)newUrl;
    }
    virtual void OnReConnect(IHttpClient* client) { (void)client; }
};

// One request as Post (slot 33) takes it. Streams handed over here are owned by the client
// from then on (closed and deleted when done), also when the request is refused.
struct VZ_API tagHttpRequestInfo {
    vz::strutf8 strUrl;
    vz::strutf8 strAddress;             // address to connect to instead of the URL's host
    std::vector<vz::strutf8> lstHosts;  // addresses to try instead of the URL's host
    unsigned char bPost = 0;
    vz::stream oUploadBuffer;                  // POST body from memory
    vz::strutf8 strUploadFile;                 // POST body from a file
    IVZStreamReader* pUploadStream = nullptr;  // POST body from a caller's stream
    vz::strutf8 strSaveFile;                   // download target file
    IVZStreamWriter* pStreamWriter = nullptr;  // download target stream
    unsigned char bIfModifiedSince = 0;
    tagHttpTime oIfModifiedSince;
    unsigned char bKeepFileData = 0;  // resume: keep what the target file holds
    unsigned char bMultipart = 0;     // multipart form upload of the upload file
    vz::strutf8 strFormFieldName;     // the file part's field name (multipart)
    uint64_t nUploadStartOffset = 0;  // resume an upload from this offset
};

class VZ_API IHttpClient {
public:
    virtual ~IHttpClient() {}
    // 1. The raw sink (not referenced; it must outlive the client and every notification).
    virtual void SetSink(IHttpClientSink* sink) = 0;
    // 2. Connect time-out and data time-out in ms (0 keeps the current value) and the
    //    maximum number of connection attempts per request.
    virtual void SetTimeout(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts) = 0;
    // 3. Connect through the process-wide proxy (VZSetGlobalProxyInfo).
    virtual void SetUseProxy(unsigned char useProxy) = 0;
    // 4, 5. Local address and port bound before connecting.
    virtual void SetBindAddress(const vz::strutf8& ip, uint16_t port) = 0;
    virtual void GetBindAddress(vz::strutf8& ip, uint16_t& port) = 0;
    // 6, 7. Reference counting (created with a count of 1).
    virtual int32_t AddRef() = 0;
    virtual bool Release() = 0;
    // 8. Send the head in GBK and read the response head as GBK.
    virtual void SetSendHeadGBK(unsigned char gbk) = 0;
    // 9. Cookies (in-memory, per host) on or off; default on.
    virtual void SetUseCookie(unsigned char use) = 0;
    // 10. Downloads keep what the target file holds and ask for the rest (resume).
    virtual void SetKeepFileData(unsigned char keep) = 0;
    // 11. Close the connection after each request instead of keeping it for reuse.
    virtual void SetCloseConnection(unsigned char close) = 0;
    // 12. Notification mask (eHttpNotifyMask bits); default 8.
    virtual void SetNotifyMask(uint32_t mask) = 0;
    // 13. The system proxy of the original platform does not exist here: a true argument
    //     only logs an error.
    virtual void SetUseIEProxy(unsigned char use) = 0;
    // 14. Task that receives notifications as queued calls (null: called directly).
    virtual void SetNotifyTask(CVZTaskBase* task) = 0;
    // 15. A request is in progress.
    virtual unsigned char IsRunning() = 0;
    // 16. Id of the current (or last) request, 0 before the first.
    virtual uint64_t GetRequestId() = 0;
    // 17. Length of the whole body as announced (0 unknown).
    virtual uint64_t GetContentLength() = 0;
    // 18. Bytes the download target holds (resumed bytes included).
    virtual uint64_t GetReceivedLength() = 0;
    // 19, 20. A request header; Host, Accept, User-Agent and Pragma replace the generated
    //     line (an empty User-Agent removes it) for the next request head only. Names and
    //     values with CR or LF are refused (false).
    virtual bool AddHeader(const vz::strutf16& name, uint64_t value) = 0;
    virtual bool AddHeader(const vz::strutf16& name, const vz::strutf16& value) = 0;
    // 21. A complete header line without its CR LF; refused (false) when it holds CR or LF.
    virtual bool AddRawHeader(const vz::strutf16& line) = 0;
    // 22. Removes every added header.
    virtual void ClearHeaders() = 0;
    // 23. Adds a form field for UploadFormData (UTF-8 name and value).
    virtual bool AddFormField(const vz::strutf8& name, const vz::strutf8& value) = 0;
    // 24. Clears the form fields and the boundary.
    virtual void ClearFormData() = 0;
    // 25. The boundary and the form text so far; false when no field was added.
    virtual bool GetFormData(vz::strutf8& boundary, vz::strutf8& formText) = 0;
    // 26-29. Downloads url to saveFile. address (may be empty): connect there instead of the
    //     URL's host; hosts: addresses to try in order. ifModifiedSince (may be null) asks for
    //     the body only when newer (code 1 otherwise). keepData: resume.
    virtual bool Download(const vz::strutf16& url, const vz::strutf16& saveFile) = 0;
    virtual bool Download(const vz::strutf16& url, const vz::strutf16& saveFile,
                          const tagHttpTime* ifModifiedSince, unsigned char keepData) = 0;
    virtual bool Download(const vz::strutf16& url, const vz::strutf8& address,
                          const vz::strutf16& saveFile, const tagHttpTime* ifModifiedSince,
                          unsigned char keepData) = 0;
    virtual bool Download(const vz::strutf16& url, const std::vector<vz::strutf8>& hosts,
                          const vz::strutf16& saveFile, const tagHttpTime* ifModifiedSince,
                          unsigned char keepData) = 0;
    // 30. Downloads into a caller's stream (owned by the client from then on).
    virtual bool DownloadToStream(const vz::strutf16& url, IVZStreamWriter* writer,
                                  const std::vector<vz::strutf8>& hosts) = 0;
    // 31, 32. GET (body ignored) or POST of body; the response is kept in memory
    //     (GetDownloadedBuffer).
    virtual bool HttpRequestToBuffer(const vz::strutf16& url, int32_t method,
                                     const vz::stream& body) = 0;
    virtual bool HttpRequestToBuffer(const vz::strutf16& url, const std::vector<vz::strutf8>& hosts,
                                     int32_t method, const vz::stream& body) = 0;
    // 33. Starts a request described completely by the caller.
    virtual bool Post(const tagHttpRequestInfo& request) = 0;
    // 34-36. POST of a file (from startOffset: the head carries "Range: bytes=N-") or of a
    //     buffer; the response goes to memory.
    virtual bool Upload(const vz::strutf16& url, const vz::strutf16& file) = 0;
    virtual bool Upload(const vz::strutf16& url, const vz::strutf16& file, uint64_t startOffset,
                        const std::vector<vz::strutf8>& hosts) = 0;
    virtual bool Upload(const vz::strutf16& url, const vz::stream& body) = 0;
    // 37, 38. Multipart form upload: the fields added so far, then file as the part named
    //     fieldName.
    virtual bool UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                                const vz::strutf16& file) = 0;
    virtual bool UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                                const vz::strutf16& file, uint64_t startOffset,
                                const std::vector<vz::strutf8>& hosts) = 0;
    // 39. Ends the running request: it completes with code 2 and the connection is closed.
    virtual void Cancel() = 0;
    // 40. The response head (with the trailers of a chunked body appended after success).
    virtual bool GetResponseHead(vz::strutf16& head) = 0;
    // 41. The body received into memory (HttpRequestToBuffer, Upload, or the body of a 500).
    //     data stays valid until the next request or the client's end.
    virtual bool GetDownloadedBuffer(const unsigned char*& data, uint32_t& length) = 0;
    // 42-45. A response header by name (first match, value trimmed).
    virtual bool QueryInfo(const char* name, vz::strutf8& value) = 0;
    virtual bool QueryInfo(const char* name, uint32_t& value) = 0;
    virtual bool QueryInfo(const vz::strutf16& name, vz::strutf16& value) = 0;
    virtual bool QueryInfo(const char* name, uint64_t& value) = 0;
    // 46. Status code of the last response (0 none).
    virtual uint32_t GetStatusCode() = 0;
    // 47. A safe base name for the download: Content-Disposition's filename, else the last
    //     segment of the URL's path. False when neither gives a usable name.
    virtual bool GetResponseFileName(vz::strutf16& name) = 0;
    // 48. POST from a caller's stream (owned by the client from then on).
    virtual bool Upload(const vz::strutf16& url, IVZStreamReader* reader, uint64_t startOffset,
                        const std::vector<vz::strutf8>& hosts) = 0;
    // 49. Address and port of the connection.
    virtual bool GetConnectedAddress(vz::strutf8& ip, uint16_t& port) = 0;
    // 50. After a 200/206 moves the saved file to target (deleteSource: the source name is
    //     removed afterwards if it still exists); for any other status removes the saved file.
    virtual bool MoveDownloadFile(const vz::strutf16& target, unsigned char deleteSource) = 0;
    // 51. The response's Last-Modified as a calendar time; false when absent or malformed.
    virtual bool GetLastModifyTime(tagHttpTime& time) = 0;
    // 52. A counted sink (referenced; the previous one is released).
    virtual void SetRefSink(IHttpClientRefSink* sink) = 0;
    // 53, 54. Start and stop the client's task. Start on a running task succeeds.
    virtual bool StartHttpThread() = 0;
    virtual bool StopHttpThread() = 0;
    // 55-58. Engine steps (owner task only).
    virtual void RetryConnect(bool connectFailed) = 0;
    virtual void ReConnect() = 0;
    virtual bool Connect(bool noProxy) = 0;
    virtual bool CanReuseTcp() = 0;
    // 59. Why the last request failed (eHttpFailReason) and the host and port concerned: the
    //     proxy's for the proxy reasons, the server's otherwise (empty, 0 when none).
    virtual uint32_t GetFailReason(vz::strutf8& host, uint16_t& port) = 0;
    // 60. Longest response head accepted, in bytes: 10240 by default, 1024 to 1048576. The
    //     head buffer starts at 10240 bytes and grows only for a head that needs more.
    virtual void SetMaxResponseHead(uint32_t bytes) = 0;
    // 61. Method of file, stream and buffer uploads: "POST" (the default) or "PUT"; false
    //     for any other. Form uploads are always POST.
    virtual bool SetUploadMethod(const char* method) = 0;
    // 62. The User-Agent of every request head that gets none through AddHeader (all heads of
    //     a request, retries and redirects included); empty: no User-Agent line. By default
    //     "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)".
    virtual void SetUserAgent(const vz::strutf8& userAgent) = 0;
    // 63. An upload resumed from an offset (Upload with a start offset) announces the part it
    //     sends with "Content-Range: bytes START-END/SIZE", as servers that take partial PUTs
    //     expect, instead of "Range: bytes=START-" (the default, the protocol of this
    //     library's server).
    virtual void SetUploadContentRange(unsigned char on) = 0;
    // 64. How requests go through an HTTP proxy (SetUseProxy with a VZPROXY_HTTP proxy set).
    //     HTTP_PROXY_TUNNEL (default): a CONNECT tunnel to the server's host and port, through
    //     which the request goes as to the server itself (many proxies allow CONNECT only to
    //     port 443). HTTP_PROXY_FORWARD: a connection to the proxy, which gets each request
    //     with its target in absolute form ("GET http://host:port/path HTTP/1.1") and resolves
    //     the host itself; the proxy's credentials, when set, travel as "Proxy-Authorization:
    //     Basic ..." on every request (never logged). Connections are reused per proxy.
    //     SOCKS5 proxies always tunnel. Other values are ignored. Applies to the next request.
    virtual void SetHttpProxyMode(uint32_t mode) = 0;
    // 65. Through a proxy, host names are handed to the proxy to resolve (the CONNECT line, a
    //     SOCKS5 request with a name) instead of being resolved here first; address literals
    //     stay addresses. Default off: names are resolved here and the proxy gets addresses
    //     (a SOCKS5 proxy gets address type 1 or 4). Applies to the next request.
    virtual void SetProxyResolveNames(unsigned char proxyResolves) = 0;
    // 66. TLS settings for the requests that follow (any thread, queued like the others).
    virtual void SetTlsOptions(const tagHttpTlsOptions& options) = 0;
    // 67. Why the last request completed with 11 or 12 ("certificate has expired",
    //     "hostname mismatch", ...); false when it did not.
    virtual bool GetTlsFailure(vz::strutf8& reason) = 0;
    // 68. With a proxy in use (the process-wide proxy settings), never fall back to a direct
    //     connection: a proxy that cannot be reached, or refuses the credentials, fails the
    //     request instead (GetFailReason tells which). Default off: a request whose proxy
    //     fails falls back to a direct connection. Any thread; applies to the next request.
    virtual void SetProxyOnly(bool proxyOnly) = 0;
};

}  // namespace vz

// A new client (count 1, task not started).
VZ_API vz::IHttpClient* vz_create_httpclient();
// A client that sends its requests over socket, a connection the caller made (its sink is
// replaced; it is never closed by the client), on task (which owns socket). Connect and data
// time-outs 25000 ms, no reconnection.
VZ_API vz::IHttpClient* vz_create_httpclientforoutsidecnn(CVZITCPSocket* socket, CVZTaskIO* task);
// Hands the caller's socket back (its sink cleared) and releases the caller's reference to
// client. Call on the socket's task. Null when client is not such a client.
VZ_API CVZITCPSocket* vz_detach_httpclientforoutsidecnn(vz::IHttpClient* client);
