// The HTTP client: factory, life cycle, public operations and notifications.
#include <cinttypes>
#include <memory>

#include "base/numtext.h"
#include "base/strconv.h"
#include "base/vzfile.h"
#include "base/vzrand.h"
#include "http/detail/head_redact.h"
#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "http/httpinfo_parser.h"
#include "runtime/task_call.h"

namespace vz {

namespace {

std::string U8(const vz::strutf16& s) {
    vz::strutf8 u(s);
    return std::string(u.c_str(), u.length());
}

std::vector<vz::strutf8> NoHosts() { return {}; }

}  // namespace

// Runs <Method>OnTask on the owner task (VZ_TASK_CALL: at once when called there, else queued
// in call order). While no task runs (before the first request, after a stop) nothing else
// touches the client's state, and the twin runs at once on the caller's thread.
#define HTTPC_ON_OWNER(Method, ...)                                     \
    do {                                                                \
        if (CVZTaskBase* owner_ = OwnerTask())                          \
            VZ_TASK_CALL(owner_, CVZHttpClient, Method, ##__VA_ARGS__); \
        else                                                            \
            Method##OnTask(__VA_ARGS__);                                \
    } while (0)

// The same, waiting until the twin ran (VZ_TASK_CALL_WAIT): its result as an int (a bool twin
// gives 1 for true), 9 when the call was dropped with its task.
#define HTTPC_ON_OWNER_WAIT(Method, ...)                                                    \
    [&]() -> int {                                                                          \
        if (CVZTaskBase* owner_ = OwnerTask())                                              \
            return VZ_TASK_CALL_WAIT(owner_, CVZHttpClient, Method, ##__VA_ARGS__);         \
        return ::vz::detail::invoke_as_result([&] { return Method##OnTask(__VA_ARGS__); }); \
    }()

CVZHttpClient::CVZHttpClient()
    : CVZTimer(1, nullptr),
      m_pHolder(new CScopeHolder<CVZHttpClient, 0, CRefCountSafe>(this)),
      m_pEx(std::make_unique<detail::CHttpExchange>()) {}

CVZHttpClient::~CVZHttpClient() {
    KillTimer(VZ_TIMER_ALL);
    if (m_bOwnTask && m_pTask) m_pTask->Stop();  // from another thread: waits for its end
    m_pHolder->Invalidate();
    delete m_pConnector;
    FlushGraveyard();
#ifdef VZKIT_HAS_TLS
    ReleaseTls();
#endif
    if (m_pSocket && !m_bOutsideCnn) delete m_pSocket;
    m_pSocket = nullptr;
    m_pEx.reset();  // the request's reader, writer and streams
    delete[] m_pRecvBuf;
    delete[] m_pBodyBuf;
    if (m_pRefSink) m_pRefSink->Release();
    if (m_pNotifyTask) m_pNotifyTask->Release();
    SetTimerTask(nullptr);
    if (m_pTask) m_pTask->Release();
    m_pHolder->Release();
}

bool CVZHttpClient::Release() {
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    // The last reference dropped inside a call on the client's own task (a sink releasing
    // the client): the stack above still uses the object, so it ends in a fresh call.
    CVZTaskBase* task = m_pTask;
    if (task && task->IsCurrent() && task->IsRunning()) {
        if (VZ_TASK_POST(task, CVZHttpClient, Delete)) return true;
    }
    delete this;
    return true;
}

void CVZHttpClient::DeleteOnTask() { delete this; }

// Skips the deferral of Release: the object is gone when this returns true, even on the client's
// own task, so no caller up the stack may touch it afterwards.
bool CVZHttpClient::ReleaseNow() {
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete this;
    return true;
}

CVZTaskBase* CVZHttpClient::OwnerTask() const {
    CVZTaskBase* task = m_pTask;
    return task && task->IsRunning() ? task : nullptr;
}

// ---- thread ----

bool CVZHttpClient::EnsureTask() {
    if (m_pTask && m_pTask->IsRunning()) return true;
    return StartHttpThread();
}

bool CVZHttpClient::StartHttpThread() {
    if (!m_lockThread.Try()) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "CVZHttpClient::StartHttpThread other thread is already starting thread.");
        return false;
    }
    bool ok = true;
    if (!m_pTask || !m_pTask->IsStarted()) {
        if (m_pTask) {
            SetTimerTask(nullptr);
            m_pTask->Release();
            m_pTask = nullptr;
        }
        CVZTaskIO* task = new CVZTaskIO("HttpClient");
        if (task->Start()) {
            m_pTask = task;
            SetTimerTask(task);
        } else {
            task->Release();
            ok = false;
        }
    }
    m_lockThread.Unlock();
    return ok;
}

bool CVZHttpClient::StopHttpThread() {
    if (!m_lockThread.Try()) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "CVZHttpClient::StopHttpThread other thread is already stopping thread.");
        return false;
    }
    CVZTaskBase* task = m_pTask;
    if (task) {
        // The connection and timers belong to the task: drop them there first.
        HTTPC_ON_OWNER_WAIT(StopWork);
        task->Stop();
        SetTimerTask(nullptr);
        m_pTask = nullptr;
        task->Release();
    }
    m_lockThread.Unlock();
    return true;
}

void CVZHttpClient::StopWorkOnTask() {
    KillTimer(VZ_TIMER_ALL);
    delete m_pConnector;
    m_pConnector = nullptr;
    FlushGraveyard();
    CloseSocket();
    m_bRunning = false;
}

// ---- settings ----

void CVZHttpClient::SetSink(IHttpClientSink* sink) { HTTPC_ON_OWNER(SetSink, sink); }
void CVZHttpClient::SetSinkOnTask(IHttpClientSink* sink) { m_pSink = sink; }

void CVZHttpClient::SetRefSink(IHttpClientRefSink* sink) {
    if (sink) sink->AddRef();
    HTTPC_ON_OWNER(SetRefSink, sink);
}
void CVZHttpClient::SetRefSinkOnTask(IHttpClientRefSink* sink) {
    if (m_pRefSink) m_pRefSink->Release();
    m_pRefSink = sink;
}

void CVZHttpClient::SetTimeout(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts) {
    HTTPC_ON_OWNER(SetTimeout, connectMs, dataMs, maxAttempts);
}
void CVZHttpClient::SetTimeoutOnTask(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts) {
    if (connectMs) m_nConnectTimeout = connectMs;
    if (dataMs) m_nDataTimeout = dataMs;
    m_nMaxAttempts = maxAttempts;
}

void CVZHttpClient::SetUseProxy(unsigned char useProxy) {
    HTTPC_ON_OWNER(SetUseProxy, useProxy != 0);
}
void CVZHttpClient::SetUseProxyOnTask(bool useProxy) { m_bUseProxy = useProxy; }

void CVZHttpClient::SetHttpProxyMode(uint32_t mode) {
    if (mode != HTTP_PROXY_TUNNEL && mode != HTTP_PROXY_FORWARD) {
        HTTP_LOG(WARNING, vz::logtag::http,
                 "Id[%" PRIu64 "] SetHttpProxyMode [%u] unknown, ignored", m_nIdPublic.load(),
                 mode);
        return;
    }
    HTTPC_ON_OWNER(SetHttpProxyMode, mode);
}
void CVZHttpClient::SetHttpProxyModeOnTask(uint32_t mode) { m_nProxyMode = mode; }

void CVZHttpClient::SetProxyResolveNames(unsigned char proxyResolves) {
    HTTPC_ON_OWNER(SetProxyResolveNames, proxyResolves != 0);
}
void CVZHttpClient::SetProxyResolveNamesOnTask(bool proxyResolves) {
    m_bProxyResolvesNames = proxyResolves;
}

void CVZHttpClient::SetBindAddress(const vz::strutf8& ip, uint16_t port) {
    HTTPC_ON_OWNER(SetBindAddress, std::string(ip.c_str()), port);
}
void CVZHttpClient::SetBindAddressOnTask(const std::string& ip, uint16_t port) {
    m_strBindIP = ip;
    m_wBindPort = port;
}

void CVZHttpClient::GetBindAddress(vz::strutf8& ip, uint16_t& port) {
    HTTPC_ON_OWNER_WAIT(GetBindAddress, &ip, &port);
}
void CVZHttpClient::GetBindAddressOnTask(vz::strutf8* ip, uint16_t* port) {
    *ip = m_strBindIP.c_str();
    *port = m_wBindPort;
}

void CVZHttpClient::SetSendHeadGBK(unsigned char gbk) { HTTPC_ON_OWNER(SetSendHeadGBK, gbk != 0); }
void CVZHttpClient::SetSendHeadGBKOnTask(bool gbk) { m_bSendHeadGBK = gbk; }
void CVZHttpClient::SetUseCookie(unsigned char use) { HTTPC_ON_OWNER(SetUseCookie, use != 0); }
void CVZHttpClient::SetUseCookieOnTask(bool use) { m_bUseCookie = use; }
void CVZHttpClient::SetKeepFileData(unsigned char keep) {
    HTTPC_ON_OWNER(SetKeepFileData, keep != 0);
}
void CVZHttpClient::SetKeepFileDataOnTask(bool keep) { m_bKeepFileData = keep; }
void CVZHttpClient::SetCloseConnection(unsigned char close) {
    HTTPC_ON_OWNER(SetCloseConnection, close != 0);
}
void CVZHttpClient::SetCloseConnectionOnTask(bool close) { m_bCloseConnection = close; }

void CVZHttpClient::SetTlsOptions(const tagHttpTlsOptions& options) {
    HTTPC_ON_OWNER(SetTlsOptions, options);
}
void CVZHttpClient::SetTlsOptionsOnTask(const tagHttpTlsOptions& options) {
    m_oTlsOptions = options;
#ifdef VZKIT_HAS_TLS
    DropTlsContext();  // the next https connection makes one of the new settings
#endif
}

bool CVZHttpClient::GetTlsFailure(vz::strutf8& reason) {
    return HTTPC_ON_OWNER_WAIT(GetTlsFailure, &reason) == 1;
}
bool CVZHttpClient::GetTlsFailureOnTask(vz::strutf8* reason) {
    const bool failed = !m_bRunning && (m_pEx->completeCode == HTTP_COMPLETE_TLS_FAILED ||
                                        m_pEx->completeCode == HTTP_COMPLETE_INSECURE_REDIRECT);
    if (failed) *reason = vz::strutf8(m_pEx->tlsFailure.c_str());
    return failed;
}

void CVZHttpClient::SetNotifyMask(uint32_t mask) { HTTPC_ON_OWNER(SetNotifyMask, mask); }
void CVZHttpClient::SetNotifyMaskOnTask(uint32_t mask) { m_nNotifyMask = mask; }

void CVZHttpClient::SetUseIEProxy(unsigned char use) {
    if (use)
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] ERROR SetUseIEProxy [%d]",
                 m_nIdPublic.load(), use);
}

void CVZHttpClient::SetNotifyTask(CVZTaskBase* task) {
    if (task) task->AddRef();
    HTTPC_ON_OWNER(SetNotifyTask, task);
}
void CVZHttpClient::SetNotifyTaskOnTask(CVZTaskBase* task) {
    if (m_pNotifyTask) m_pNotifyTask->Release();
    m_pNotifyTask = task;
}

uint64_t CVZHttpClient::GetContentLength() {
    uint64_t v = 0;
    HTTPC_ON_OWNER_WAIT(GetContentLength, &v);
    return v;
}
void CVZHttpClient::GetContentLengthOnTask(uint64_t* length) {
    *length = m_pEx->resp.contentLength;
}

uint64_t CVZHttpClient::GetReceivedLength() {
    uint64_t v = 0;
    HTTPC_ON_OWNER_WAIT(GetReceivedLength, &v);
    return v;
}
void CVZHttpClient::GetReceivedLengthOnTask(uint64_t* length) {
    *length = m_pEx->writer ? m_pEx->writer->GetLength() : 0;
}

// ---- headers and form ----

bool CVZHttpClient::AddHeader(const vz::strutf16& name, uint64_t value) {
    std::string v = std::to_string(value);
    return AddHeader(name, vz::strutf16(v.c_str()));
}

bool CVZHttpClient::AddHeader(const vz::strutf16& name16, const vz::strutf16& value16) {
    vz::strutf8 n8(name16), v8(value16);
    n8.trim();
    v8.trim();
    std::string name(n8.c_str(), n8.length()), value(v8.c_str(), v8.length());
    if (name.empty() || value.empty() || detail::HasLineBreak(name) ||
        detail::HasLineBreak(value) || name.find(':') != std::string::npos) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] AddHeader refused (empty, or CR/LF in name or value)",
                 m_nIdPublic.load());
        return false;
    }
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    HTTPC_ON_OWNER(AddHeader, lower, name, value);
    return true;
}
void CVZHttpClient::AddHeaderOnTask(const std::string& lower, const std::string& name,
                                    const std::string& value) {
    if (lower == "host" || lower == "accept" || lower == "user-agent" || lower == "pragma")
        m_mapSpecial[lower] = value;
    else
        m_strExtraHeaders += name + ":" + value + "\r\n";
}

bool CVZHttpClient::AddRawHeader(const vz::strutf16& line16) {
    std::string line = U8(line16);
    if (line.empty() || detail::HasLineBreak(line)) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] AddRawHeader refused (empty, or CR/LF in the line)",
                 m_nIdPublic.load());
        return false;
    }
    HTTPC_ON_OWNER(AddRawHeader, line);
    return true;
}
void CVZHttpClient::AddRawHeaderOnTask(const std::string& line) {
    m_strExtraHeaders += line + "\r\n";
}

void CVZHttpClient::ClearHeaders() { HTTPC_ON_OWNER(ClearHeaders); }
void CVZHttpClient::ClearHeadersOnTask() {
    m_mapSpecial.clear();
    m_strExtraHeaders.clear();
}

bool CVZHttpClient::AddFormField(const vz::strutf8& name8, const vz::strutf8& value8) {
    std::string name = name8.c_str(), value(value8.c_str(), value8.length());
    if (name.empty() || detail::HasLineBreak(name) || name.find('"') != std::string::npos)
        return false;
    HTTPC_ON_OWNER(AddFormField, name, value);
    return true;
}
void CVZHttpClient::AddFormFieldOnTask(const std::string& name, const std::string& value) {
    if (m_strBoundary.empty()) {
        static const char kChars[] =
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (int i = 0; i < 6; ++i) m_strBoundary += kChars[vz_rand() % 62];
    }
    m_strFormText += "--" + m_strBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                     "\"\r\n\r\n" + value + "\r\n";
}

void CVZHttpClient::ClearFormData() { HTTPC_ON_OWNER(ClearFormData); }
void CVZHttpClient::ClearFormDataOnTask() {
    m_strBoundary.clear();
    m_strFormText.clear();
}

bool CVZHttpClient::GetFormData(vz::strutf8& boundary, vz::strutf8& formText) {
    return HTTPC_ON_OWNER_WAIT(GetFormData, &boundary, &formText) == 1;
}
bool CVZHttpClient::GetFormDataOnTask(vz::strutf8* boundary, vz::strutf8* formText) {
    *boundary = m_strBoundary.c_str();
    *formText = vz::strutf8(m_strFormText.c_str(), static_cast<uint32_t>(m_strFormText.size()));
    return !m_strFormText.empty();
}

// ---- starting operations ----

bool CVZHttpClient::StartRequest(const tagHttpRequestInfo& request, const char* opName) {
    auto dropStreams = [&] { detail::DropRequestStreams(request); };
    if (!EnsureTask()) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] Error %s, the client's task does not run", m_nIdPublic.load(),
                 opName);
        dropStreams();
        return false;
    }
    bool expected = false;
    if (!m_bRunning.compare_exchange_strong(expected, true)) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error %s,m_bRunning[%d] [%s]",
                 m_nIdPublic.load(), opName, 1,
                 detail::RedactUrlUserInfo(request.strUrl.c_str()).c_str());
        dropStreams();
        return false;
    }
    if (!VZ_TASK_CALL(m_pTask, CVZHttpClient, Request, request)) {
        m_bRunning = false;
        dropStreams();
        return false;
    }
    return true;
}

bool CVZHttpClient::Post(const tagHttpRequestInfo& request) {
    return StartRequest(request, "Download");
}

bool CVZHttpClient::Download(const vz::strutf16& url, const vz::strutf16& saveFile) {
    return Download(url, NoHosts(), saveFile, nullptr, 0);
}

bool CVZHttpClient::Download(const vz::strutf16& url, const vz::strutf16& saveFile,
                             const tagHttpTime* ims, unsigned char keepData) {
    return Download(url, NoHosts(), saveFile, ims, keepData);
}

bool CVZHttpClient::Download(const vz::strutf16& url, const vz::strutf8& address,
                             const vz::strutf16& saveFile, const tagHttpTime* ims,
                             unsigned char keepData) {
    std::vector<vz::strutf8> hosts;
    // An empty address gives an empty host list, the same as the overloads without an address.
    if (!address.empty()) hosts.push_back(address);
    return Download(url, hosts, saveFile, ims, keepData);
}

bool CVZHttpClient::Download(const vz::strutf16& url, const std::vector<vz::strutf8>& hosts,
                             const vz::strutf16& saveFile, const tagHttpTime* ims,
                             unsigned char keepData) {
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    r.strSaveFile = vz::strutf8(saveFile);
    if (r.strUrl.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        return false;
    }
    if (r.strSaveFile.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Download:strFileName is empty",
                 m_nIdPublic.load());
        return false;
    }
    if (ims) {
        r.bIfModifiedSince = 1;
        r.oIfModifiedSince = *ims;
    }
    r.bKeepFileData = keepData;
    return StartRequest(r, "Download");
}

bool CVZHttpClient::DownloadToStream(const vz::strutf16& url, IVZStreamWriter* writer,
                                     const std::vector<vz::strutf8>& hosts) {
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    r.pStreamWriter = writer;
    if (r.strUrl.empty() || !writer) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        if (writer) {
            writer->Close();
            delete writer;
        }
        return false;
    }
    return StartRequest(r, "DownloadToStream");
}

bool CVZHttpClient::HttpRequestToBuffer(const vz::strutf16& url, int32_t method,
                                        const vz::stream& body) {
    return HttpRequestToBuffer(url, NoHosts(), method, body);
}

bool CVZHttpClient::HttpRequestToBuffer(const vz::strutf16& url,
                                        const std::vector<vz::strutf8>& hosts, int32_t method,
                                        const vz::stream& body) {
    if (method != HTTPMETHOD_GET && method != HTTPMETHOD_POST) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64
                 "]  HttpRequestToBuffer:nMethod[%d] should be HTTPMETHOD_GET[%d] or "
                 "HTTPMETHOD_POST[%d]",
                 m_nIdPublic.load(), method, HTTPMETHOD_GET, HTTPMETHOD_POST);
        return false;
    }
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    if (r.strUrl.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        return false;
    }
    if (method == HTTPMETHOD_POST) {
        r.bPost = 1;
        r.oUploadBuffer = body;
    }
    return StartRequest(r, "HttpRequestToBuffer");
}

bool CVZHttpClient::Upload(const vz::strutf16& url, const vz::strutf16& file) {
    return Upload(url, file, 0, NoHosts());
}

bool CVZHttpClient::Upload(const vz::strutf16& url, const vz::strutf16& file, uint64_t startOffset,
                           const std::vector<vz::strutf8>& hosts) {
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    r.bPost = 1;
    r.strUploadFile = vz::strutf8(file);
    r.nUploadStartOffset = startOffset;
    if (r.strUrl.empty() || r.strUploadFile.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        return false;
    }
    return StartRequest(r, "Upload");
}

bool CVZHttpClient::Upload(const vz::strutf16& url, const vz::stream& body) {
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.bPost = 1;
    r.oUploadBuffer = body;
    if (r.strUrl.empty() || body.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        return false;
    }
    return StartRequest(r, "Upload");
}

bool CVZHttpClient::Upload(const vz::strutf16& url, IVZStreamReader* reader, uint64_t startOffset,
                           const std::vector<vz::strutf8>& hosts) {
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    r.bPost = 1;
    r.pUploadStream = reader;
    r.nUploadStartOffset = startOffset;
    if (r.strUrl.empty() || !reader) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        if (reader) {
            reader->Close();
            delete reader;
        }
        return false;
    }
    return StartRequest(r, "Upload");
}

bool CVZHttpClient::UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                                   const vz::strutf16& file) {
    return UploadFormData(url, fieldName, file, 0, NoHosts());
}

bool CVZHttpClient::UploadFormData(const vz::strutf16& url, const vz::strutf8& fieldName,
                                   const vz::strutf16& file, uint64_t startOffset,
                                   const std::vector<vz::strutf8>& hosts) {
    vz::strutf8 boundary, formText;
    if (!GetFormData(boundary, formText)) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error strFormDatas IsEmpty",
                 m_nIdPublic.load());
        return false;
    }
    tagHttpRequestInfo r;
    r.strUrl = vz::strutf8(url);
    r.lstHosts = hosts;
    r.bPost = 1;
    r.bMultipart = 1;
    r.strFormFieldName = fieldName;
    r.strUploadFile = vz::strutf8(file);
    r.nUploadStartOffset = startOffset;
    if (r.strUrl.empty() || r.strUploadFile.empty() || fieldName.empty() ||
        detail::HasLineBreak(fieldName.c_str())) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error Download,Param Error",
                 m_nIdPublic.load());
        return false;
    }
    return StartRequest(r, "UploadFormData");
}

void CVZHttpClient::Cancel() { HTTPC_ON_OWNER(Cancel); }
void CVZHttpClient::CancelOnTask() {
    if (!m_bRunning) return;
    HTTP_LOG(WARNING, vz::logtag::http, "Id[%" PRIu64 "] Cancel", m_nId);
    delete m_pConnector;
    m_pConnector = nullptr;
    CloseSocket();
    NotifyComplete(HTTP_COMPLETE_FAILED);
}

// ---- results (of the running request, or of the last one after it ended) ----

bool CVZHttpClient::GetResponseHead(vz::strutf16& head) {
    return HTTPC_ON_OWNER_WAIT(GetResponseHead, &head) == 1;
}
bool CVZHttpClient::GetResponseHeadOnTask(vz::strutf16* head) {
    const std::string& h = m_pEx->resp.head;
    *head = vz::strutf16(vz::strutf8(h.c_str(), static_cast<uint32_t>(h.size())));
    return !h.empty();
}

bool CVZHttpClient::GetDownloadedBuffer(const unsigned char*& data, uint32_t& length) {
    data = nullptr;
    length = 0;
    return HTTPC_ON_OWNER_WAIT(GetDownloadedBuffer, &data, &length) == 1;
}
bool CVZHttpClient::GetDownloadedBufferOnTask(const unsigned char** data, uint32_t* length) {
    HttpResponseDataWriter* w = m_pEx->errorBody ? m_pEx->errorBody : m_pEx->writer;
    if (!w || w->GetMode() != HttpResponseDataWriter::kModeMemory) return false;
    return w->GetBuffer(*data, *length) != 0;
}

bool CVZHttpClient::QueryInfo(const char* name, vz::strutf8& value) {
    if (!name) return false;
    return HTTPC_ON_OWNER_WAIT(QueryInfo, name, &value) == 1;
}
bool CVZHttpClient::QueryInfoOnTask(const char* name, vz::strutf8* value) {
    const std::string& h = m_pEx->resp.head;
    vz::strutf8 head(h.c_str(), static_cast<uint32_t>(h.size()));
    return !h.empty() && CHttpInfoParser::QueryInfo(head, name, *value);
}

bool CVZHttpClient::QueryInfo(const char* name, uint32_t& value) {
    uint64_t v = 0;
    value = 0;
    // 4294967295 still fits; 4294967296 is refused and leaves value at 0 instead of a truncated
    // number.
    if (!QueryInfo(name, v) || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool CVZHttpClient::QueryInfo(const char* name, uint64_t& value) {
    vz::strutf8 text;
    value = 0;
    if (!QueryInfo(name, text)) return false;
    return vz_strn2uint64_dec(text.c_str(), text.length(), &value);
}

bool CVZHttpClient::QueryInfo(const vz::strutf16& name, vz::strutf16& value) {
    vz::strutf8 n(name), v;
    // On failure the caller's value is left untouched, unlike the numeric forms, which set it to 0
    // first.
    if (!QueryInfo(n.c_str(), v)) return false;
    value = vz::strutf16(v);
    return true;
}

uint32_t CVZHttpClient::GetFailReason(vz::strutf8& host, uint16_t& port) {
    uint32_t reason = HTTP_FAIL_NONE;
    HTTPC_ON_OWNER_WAIT(GetFailReason, &reason, &host, &port);
    return reason;
}
void CVZHttpClient::GetFailReasonOnTask(uint32_t* reason, vz::strutf8* host, uint16_t* port) {
    *reason = m_pEx->failReason;
    *host = m_pEx->failHost.c_str();
    *port = m_pEx->failPort;
}

void CVZHttpClient::SetMaxResponseHead(uint32_t bytes) {
    if (bytes < 1024) bytes = 1024;
    if (bytes > kMaxRespHeadLimit) bytes = kMaxRespHeadLimit;
    HTTPC_ON_OWNER(SetMaxResponseHead, bytes);
}
void CVZHttpClient::SetMaxResponseHeadOnTask(uint32_t bytes) { m_nMaxRespHead = bytes; }

bool CVZHttpClient::SetUploadMethod(const char* method) {
    std::string m = method ? method : "";
    if (m != "POST" && m != "PUT") return false;
    HTTPC_ON_OWNER(SetUploadMethod, m);
    return true;
}
void CVZHttpClient::SetUploadMethodOnTask(const std::string& method) { m_strUploadMethod = method; }

void CVZHttpClient::SetUserAgent(const vz::strutf8& userAgent) {
    std::string ua(userAgent.c_str(), userAgent.length());
    if (detail::HasLineBreak(ua)) return;  // a line break would add header lines
    HTTPC_ON_OWNER(SetUserAgent, ua);
}
void CVZHttpClient::SetUserAgentOnTask(const std::string& userAgent) { m_strUserAgent = userAgent; }

void CVZHttpClient::SetUploadContentRange(unsigned char on) {
    HTTPC_ON_OWNER(SetUploadContentRange, on != 0);
}
void CVZHttpClient::SetUploadContentRangeOnTask(bool on) { m_bUploadContentRange = on; }

uint32_t CVZHttpClient::GetStatusCode() {
    uint32_t v = 0;
    HTTPC_ON_OWNER_WAIT(GetStatusCode, &v);
    return v;
}
void CVZHttpClient::GetStatusCodeOnTask(uint32_t* status) { *status = m_pEx->resp.info.status; }

bool CVZHttpClient::GetResponseFileName(vz::strutf16& name) {
    return HTTPC_ON_OWNER_WAIT(GetResponseFileName, &name) == 1;
}
bool CVZHttpClient::GetResponseFileNameOnTask(vz::strutf16* name) {
    std::string n;
    if (!detail::ResponseFileName(
            m_pEx->resp.head, m_pEx->url.empty() ? m_pEx->request.strUrl.c_str() : m_pEx->url, n))
        return false;
    *name = vz::strutf16(vz::strutf8(n.c_str(), static_cast<uint32_t>(n.size())));
    return true;
}

bool CVZHttpClient::GetConnectedAddress(vz::strutf8& ip, uint16_t& port) {
    return HTTPC_ON_OWNER_WAIT(GetConnectedAddress, &ip, &port) == 1;
}
bool CVZHttpClient::GetConnectedAddressOnTask(vz::strutf8* ip, uint16_t* port) {
    *ip = m_strsockIP.c_str();
    *port = m_wsockPort;
    return !m_strsockIP.empty();
}

bool CVZHttpClient::MoveDownloadFile(const vz::strutf16& target, unsigned char deleteSource) {
    return HTTPC_ON_OWNER_WAIT(MoveDownloadFile, U8(target), deleteSource != 0) == 1;
}
bool CVZHttpClient::MoveDownloadFileOnTask(const std::string& target, bool deleteSource) {
    if (m_bRunning) return false;
    std::string src = m_pEx->request.strSaveFile.c_str();
    if (src.empty()) return false;
    if (m_pEx->writer) m_pEx->writer->Close();
    const uint32_t status = m_pEx->resp.info.status;
    if (status != 200 && status != 206) {
        vz::io::CFile::Remove(src.c_str());
        return false;
    }
    const bool ok = !target.empty() && vz::io::CFile::Move(src.c_str(), target.c_str());
    if (ok && deleteSource && vz::io::CFile::IsExisted(src.c_str()))
        vz::io::CFile::Remove(src.c_str());
    return ok;
}

bool CVZHttpClient::GetLastModifyTime(tagHttpTime& time) {
    vz::strutf8 v;
    if (!QueryInfo("Last-Modified", v)) return false;
    return detail::ParseLastModified(std::string(v.c_str(), v.length()), time);
}

// ---- notifications ----

// Sends a notification through <Method>OnTask: with a notify task that is not the calling
// thread, as that task call queued there (holding the client and the counted sink until it
// ran), else at once.
#define HTTPC_NOTIFY(Method, ...)                                                                \
    do {                                                                                         \
        IHttpClientSink* sink_ = m_pSink;                                                        \
        IHttpClientRefSink* ref_ = m_pRefSink;                                                   \
        if (!sink_ && !ref_) break;                                                              \
        if (m_pNotifyTask && !m_pNotifyTask->IsCurrent()) {                                      \
            if (ref_) ref_->AddRef();                                                            \
            AddRef();                                                                            \
            if (VZ_TASK_POST(m_pNotifyTask, CVZHttpClient, Method, sink_, ref_, true,            \
                             ##__VA_ARGS__))                                                     \
                break;                                                                           \
            HTTP_LOG(ERROR, vz::logtag::http,                                                    \
                     "Id[%" PRIu64 "] %s could not be queued, called directly", m_nId, #Method); \
            if (ref_) ref_->Release();                                                           \
            CRefCountSafe::Release(); /* balanced; the caller still holds its reference */       \
        }                                                                                        \
        Method##OnTask(sink_, ref_, false, ##__VA_ARGS__);                                       \
    } while (0)

void CVZHttpClient::NotifyDelivered(IHttpClientRefSink* ref, bool queued) {
    if (!queued) return;
    if (ref) ref->Release();
    Release();  // may be the last reference: nothing of the client is touched after this
}

void CVZHttpClient::NotifyConnecting() {
    if (m_nNotifyMask & HTTP_NOTIFY_CONNECTING) HTTPC_NOTIFY(NotifyOnConnecting);
}
void CVZHttpClient::NotifyOnConnectingOnTask(IHttpClientSink* s, IHttpClientRefSink* r,
                                             bool queued) {
    if (s) s->OnConnecting(this);
    if (r) r->OnConnecting(this);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyConnected() {
    if (m_nNotifyMask & HTTP_NOTIFY_CONNECTED) HTTPC_NOTIFY(NotifyOnConnected);
}
void CVZHttpClient::NotifyOnConnectedOnTask(IHttpClientSink* s, IHttpClientRefSink* r,
                                            bool queued) {
    if (s) s->OnConnected(this);
    if (r) r->OnConnected(this);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyDownloadStart(uint64_t start, uint64_t total) {
    if (m_nNotifyMask & HTTP_NOTIFY_DOWNLOADSTART)
        HTTPC_NOTIFY(NotifyOnDownloadStart, start, total);
}
void CVZHttpClient::NotifyOnDownloadStartOnTask(IHttpClientSink* s, IHttpClientRefSink* r,
                                                bool queued, uint64_t start, uint64_t total) {
    if (s) s->OnDownloadStart(this, start, total);
    if (r) r->OnDownloadStart(this, start, total);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyProgress(uint64_t done, uint64_t total) {
    if (m_nNotifyMask & HTTP_NOTIFY_PROGRESS) HTTPC_NOTIFY(NotifyOnProgress, done, total);
}
void CVZHttpClient::NotifyOnProgressOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                           uint64_t done, uint64_t total) {
    if (s) s->OnProgress(this, done, total);
    if (r) r->OnProgress(this, done, total);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyDownloadComplete(uint32_t code) {
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "]  notify OnDownloadComplete dwCode[%u]",
             m_nId, code);
    HTTPC_NOTIFY(NotifyOnDownloadComplete, code);
}
void CVZHttpClient::NotifyOnDownloadCompleteOnTask(IHttpClientSink* s, IHttpClientRefSink* r,
                                                   bool queued, uint32_t code) {
    if (s) s->OnDownloadComplete(this, code);
    if (r) r->OnDownloadComplete(this, code);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyRedirected(std::string& url) {
    if (!m_pSink && !m_pRefSink) return;
    if (m_pNotifyTask && !m_pNotifyTask->IsCurrent()) {
        HTTPC_NOTIFY(NotifyOnRedirected, url);  // the sink sees a copy; what it changes is not used
        return;
    }
    vz::strutf8 u(url.c_str(), static_cast<uint32_t>(url.size()));
    if (m_pSink) m_pSink->OnRedirected(this, u);
    if (m_pRefSink) m_pRefSink->OnRedirected(this, u);
    url.assign(u.c_str(), u.length());
}
void CVZHttpClient::NotifyOnRedirectedOnTask(IHttpClientSink* s, IHttpClientRefSink* r, bool queued,
                                             const std::string& url) {
    vz::strutf8 u(url.c_str(), static_cast<uint32_t>(url.size()));
    if (s) s->OnRedirected(this, u);
    if (r) r->OnRedirected(this, u);
    NotifyDelivered(r, queued);
}

void CVZHttpClient::NotifyReConnect() { HTTPC_NOTIFY(NotifyOnReConnect); }
void CVZHttpClient::NotifyOnReConnectOnTask(IHttpClientSink* s, IHttpClientRefSink* r,
                                            bool queued) {
    if (s) s->OnReConnect(this);
    if (r) r->OnReConnect(this);
    NotifyDelivered(r, queued);
}

}  // namespace vz

// The new client has no task of its own yet; the first request starts one through EnsureTask. The
// caller gives the client back with Release.
vz::IHttpClient* vz_create_httpclient() { return new vz::CVZHttpClient(); }
