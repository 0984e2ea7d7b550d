// The HTTP client: factory, life cycle, public operations and notifications.
#include <cinttypes>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/numtext.h"
#include "base/strconv.h"
#include "base/syslog.h"
#include "base/vzfile.h"
#include "base/vzrand.h"
#include "http/detail/head_redact.h"
#include "http/httpclient_impl.h"
#include "http/httpinfo_parser.h"
#include "runtime/task_call.h"

#define HTTP_LOG(level, ...) vzsyslog(level, "Http", __LINE__, __VA_ARGS__)

namespace vz {

namespace {

std::string U8(const vz::strutf16& s) {
    vz::strutf8 u(s);
    return std::string(u.c_str(), u.length());
}

std::vector<vz::strutf8> NoHosts() { return {}; }

}  // namespace

CVZHttpClient::CVZHttpClient()
    : CVZTimer(1, nullptr), m_pHolder(new CScopeHolder<CVZHttpClient, 0, CRefCountSafe>(this)) {}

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
    delete m_pReader;
    delete m_pTailReader;
    delete m_pRpDataWriter;
    delete m_pErrorBody;
    if (m_oRequestInfo.pUploadStream) {
        m_oRequestInfo.pUploadStream->Close();
        delete m_oRequestInfo.pUploadStream;
    }
    if (m_oRequestInfo.pStreamWriter) {
        m_oRequestInfo.pStreamWriter->Close();
        delete m_oRequestInfo.pStreamWriter;
    }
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
        if (vz::task_post_fn(task, nullptr, [this] { delete this; })) return true;
    }
    delete this;
    return true;
}

bool CVZHttpClient::ReleaseNow() {
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete this;
    return true;
}

void CVZHttpClient::Async(std::function<void()> f) {
    if (!m_pTask || m_pTask->IsCurrent() || !m_pTask->IsRunning()) {
        f();
        return;
    }
    vz::task_post_fn(m_pTask, SafeInstance(), std::move(f));
}

namespace {
struct SyncDone {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
// Signals when the last copy of the queued function is gone: after it ran or was dropped.
struct SyncSignal {
    std::shared_ptr<SyncDone> d;
    ~SyncSignal() {
        std::lock_guard<std::mutex> g(d->m);
        d->done = true;
        d->cv.notify_all();
    }
};
}  // namespace

void CVZHttpClient::Sync(const std::function<void()>& f) {
    if (!m_pTask || m_pTask->IsCurrent() || !m_pTask->IsRunning()) {
        f();
        return;
    }
    auto done = std::make_shared<SyncDone>();
    {
        auto signal = std::make_shared<SyncSignal>();
        signal->d = done;
        const std::function<void()>* pf = &f;
        vz::task_post_fn(m_pTask, SafeInstance(), [signal, pf] { (*pf)(); });
    }
    std::unique_lock<std::mutex> g(done->m);
    done->cv.wait(g, [&] { return done->done; });
}

// ---- thread ----

bool CVZHttpClient::EnsureTask() {
    if (m_pTask && m_pTask->IsRunning()) return true;
    return StartHttpThread();
}

bool CVZHttpClient::StartHttpThread() {
    if (!m_lockThread.Try()) {
        HTTP_LOG(1, "CVZHttpClient::StartHttpThread other thread is already starting thread.");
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
        HTTP_LOG(1, "CVZHttpClient::StopHttpThread other thread is already stopping thread.");
        return false;
    }
    CVZTaskBase* task = m_pTask;
    if (task) {
        // The connection and timers belong to the task: drop them there first.
        Sync([this] {
            KillTimer(VZ_TIMER_ALL);
            delete m_pConnector;
            m_pConnector = nullptr;
            FlushGraveyard();
            CloseSocket();
            m_bRunning = false;
        });
        task->Stop();
        SetTimerTask(nullptr);
        m_pTask = nullptr;
        task->Release();
    }
    m_lockThread.Unlock();
    return true;
}

// ---- settings ----

void CVZHttpClient::SetSink(IHttpClientSink* sink) {
    Async([this, sink] { m_pSink = sink; });
}

void CVZHttpClient::SetRefSink(IHttpClientRefSink* sink) {
    if (sink) sink->AddRef();
    Async([this, sink] {
        if (m_pRefSink) m_pRefSink->Release();
        m_pRefSink = sink;
    });
}

void CVZHttpClient::SetTimeout(uint32_t connectMs, uint32_t dataMs, uint32_t maxAttempts) {
    Async([=] {
        if (connectMs) m_nConnectTimeout = connectMs;
        if (dataMs) m_nDataTimeout = dataMs;
        m_nMaxAttempts = maxAttempts;
    });
}

void CVZHttpClient::SetUseProxy(unsigned char useProxy) {
    Async([=] { m_bUseProxy = useProxy != 0; });
}

void CVZHttpClient::SetHttpProxyMode(uint32_t mode) {
    if (mode != HTTP_PROXY_TUNNEL && mode != HTTP_PROXY_FORWARD) {
        HTTP_LOG(2, "Id[%" PRIu64 "] SetHttpProxyMode [%u] unknown, ignored", m_nIdPublic.load(),
                 mode);
        return;
    }
    Async([=] { m_nProxyMode = mode; });
}

void CVZHttpClient::SetProxyResolveNames(unsigned char proxyResolves) {
    Async([=] { m_bProxyResolvesNames = proxyResolves != 0; });
}

void CVZHttpClient::SetBindAddress(const vz::strutf8& ip, uint16_t port) {
    std::string s = ip.c_str();
    Async([=] {
        m_strBindIP = s;
        m_wBindPort = port;
    });
}

void CVZHttpClient::GetBindAddress(vz::strutf8& ip, uint16_t& port) {
    Sync([&] {
        ip = m_strBindIP.c_str();
        port = m_wBindPort;
    });
}

void CVZHttpClient::SetSendHeadGBK(unsigned char gbk) {
    Async([=] { m_bSendHeadGBK = gbk != 0; });
}
void CVZHttpClient::SetUseCookie(unsigned char use) {
    Async([=] { m_bUseCookie = use != 0; });
}
void CVZHttpClient::SetKeepFileData(unsigned char keep) {
    Async([=] { m_bKeepFileData = keep != 0; });
}
void CVZHttpClient::SetCloseConnection(unsigned char close) {
    Async([=] { m_bCloseConnection = close != 0; });
}
void CVZHttpClient::SetTlsOptions(const tagHttpTlsOptions& options) {
    Async([this, options] {
        m_oTlsOptions = options;
#ifdef VZKIT_HAS_TLS
        DropTlsContext();  // the next https connection makes one of the new settings
#endif
    });
}
bool CVZHttpClient::GetTlsFailure(vz::strutf8& reason) {
    bool failed = false;
    Sync([&] {
        failed = !m_bRunning && (m_nCompleteCode == HTTP_COMPLETE_TLS_FAILED ||
                                 m_nCompleteCode == HTTP_COMPLETE_INSECURE_REDIRECT);
        if (failed) reason = vz::strutf8(m_strTlsFailure.c_str());
    });
    return failed;
}
void CVZHttpClient::SetNotifyMask(uint32_t mask) {
    Async([=] { m_nNotifyMask = mask; });
}
void CVZHttpClient::SetUseIEProxy(unsigned char use) {
    if (use) HTTP_LOG(1, "Id[%" PRIu64 "] ERROR SetUseIEProxy [%d]", m_nIdPublic.load(), use);
}
void CVZHttpClient::SetNotifyTask(CVZTaskBase* task) {
    if (task) task->AddRef();
    Async([this, task] {
        if (m_pNotifyTask) m_pNotifyTask->Release();
        m_pNotifyTask = task;
    });
}

uint64_t CVZHttpClient::GetContentLength() {
    uint64_t v = 0;
    Sync([&] { v = m_nContentLength; });
    return v;
}

uint64_t CVZHttpClient::GetReceivedLength() {
    uint64_t v = 0;
    Sync([&] { v = m_pRpDataWriter ? m_pRpDataWriter->GetLength() : 0; });
    return v;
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
        HTTP_LOG(1, "Id[%" PRIu64 "] AddHeader refused (empty, or CR/LF in name or value)",
                 m_nIdPublic.load());
        return false;
    }
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Async([=] {
        if (lower == "host" || lower == "accept" || lower == "user-agent" || lower == "pragma")
            m_mapSpecial[lower] = value;
        else
            m_strExtraHeaders += name + ":" + value + "\r\n";
    });
    return true;
}

bool CVZHttpClient::AddRawHeader(const vz::strutf16& line16) {
    std::string line = U8(line16);
    if (line.empty() || detail::HasLineBreak(line)) {
        HTTP_LOG(1, "Id[%" PRIu64 "] AddRawHeader refused (empty, or CR/LF in the line)",
                 m_nIdPublic.load());
        return false;
    }
    Async([=] { m_strExtraHeaders += line + "\r\n"; });
    return true;
}

void CVZHttpClient::ClearHeaders() {
    Async([this] {
        m_mapSpecial.clear();
        m_strExtraHeaders.clear();
    });
}

bool CVZHttpClient::AddFormField(const vz::strutf8& name8, const vz::strutf8& value8) {
    std::string name = name8.c_str(), value(value8.c_str(), value8.length());
    if (name.empty() || detail::HasLineBreak(name) || name.find('"') != std::string::npos)
        return false;
    Async([=] {
        if (m_strBoundary.empty()) {
            static const char kChars[] =
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
            for (int i = 0; i < 6; ++i) m_strBoundary += kChars[vz_rand() % 62];
        }
        m_strFormText += "--" + m_strBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                         name + "\"\r\n\r\n" + value + "\r\n";
    });
    return true;
}

void CVZHttpClient::ClearFormData() {
    Async([this] {
        m_strBoundary.clear();
        m_strFormText.clear();
    });
}

bool CVZHttpClient::GetFormData(vz::strutf8& boundary, vz::strutf8& formText) {
    bool ok = false;
    Sync([&] {
        boundary = m_strBoundary.c_str();
        formText = vz::strutf8(m_strFormText.c_str(), static_cast<uint32_t>(m_strFormText.size()));
        ok = !m_strFormText.empty();
    });
    return ok;
}

// ---- starting operations ----

bool CVZHttpClient::StartRequest(const tagHttpRequestInfo& request, const char* opName) {
    auto dropStreams = [&] {
        if (request.pUploadStream) {
            request.pUploadStream->Close();
            delete request.pUploadStream;
        }
        if (request.pStreamWriter) {
            request.pStreamWriter->Close();
            delete request.pStreamWriter;
        }
    };
    if (!EnsureTask()) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Error %s, the client's task does not run", m_nIdPublic.load(),
                 opName);
        dropStreams();
        return false;
    }
    bool expected = false;
    if (!m_bRunning.compare_exchange_strong(expected, true)) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Error %s,m_bRunning[%d] [%s]", m_nIdPublic.load(), opName, 1,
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
        return false;
    }
    if (r.strSaveFile.empty()) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Download:strFileName is empty", m_nIdPublic.load());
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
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
        HTTP_LOG(1,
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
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
    bool haveFields = false;
    Sync([&] { haveFields = !m_strFormText.empty(); });
    if (!haveFields) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Error strFormDatas IsEmpty", m_nIdPublic.load());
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
        HTTP_LOG(1, "Id[%" PRIu64 "] Error Download,Param Error", m_nIdPublic.load());
        return false;
    }
    return StartRequest(r, "UploadFormData");
}

void CVZHttpClient::Cancel() {
    Async([this] {
        if (!m_bRunning) return;
        HTTP_LOG(2, "Id[%" PRIu64 "] Cancel", m_nId);
        delete m_pConnector;
        m_pConnector = nullptr;
        CloseSocket();
        NotifyComplete(HTTP_COMPLETE_FAILED);
    });
}

// ---- results ----

bool CVZHttpClient::GetResponseHead(vz::strutf16& head) {
    bool ok = false;
    Sync([&] {
        const std::string& h = m_bRunning ? m_strRespHead : m_strLastRespHead;
        head = vz::strutf16(vz::strutf8(h.c_str(), static_cast<uint32_t>(h.size())));
        ok = !h.empty();
    });
    return ok;
}

bool CVZHttpClient::GetDownloadedBuffer(const unsigned char*& data, uint32_t& length) {
    bool ok = false;
    data = nullptr;
    length = 0;
    Sync([&] {
        HttpResponseDataWriter* w = m_pErrorBody ? m_pErrorBody : m_pRpDataWriter;
        if (w && w->GetMode() == HttpResponseDataWriter::kModeMemory)
            ok = w->GetBuffer(data, length) != 0;
    });
    return ok;
}

bool CVZHttpClient::QueryInfo(const char* name, vz::strutf8& value) {
    if (!name) return false;
    bool ok = false;
    Sync([&] {
        const std::string& h = m_bRunning ? m_strRespHead : m_strLastRespHead;
        vz::strutf8 head(h.c_str(), static_cast<uint32_t>(h.size()));
        ok = !h.empty() && CHttpInfoParser::QueryInfo(head, name, value);
    });
    return ok;
}

bool CVZHttpClient::QueryInfo(const char* name, uint32_t& value) {
    uint64_t v = 0;
    value = 0;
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
    if (!QueryInfo(n.c_str(), v)) return false;
    value = vz::strutf16(v);
    return true;
}

uint32_t CVZHttpClient::GetFailReason(vz::strutf8& host, uint16_t& port) {
    uint32_t reason = HTTP_FAIL_NONE;
    Sync([&] {
        reason = m_nFailReason;
        host = m_strFailHost.c_str();
        port = m_wFailPort;
    });
    return reason;
}

void CVZHttpClient::SetMaxResponseHead(uint32_t bytes) {
    if (bytes < 1024) bytes = 1024;
    if (bytes > kMaxRespHeadLimit) bytes = kMaxRespHeadLimit;
    Async([=] { m_nMaxRespHead = bytes; });
}

bool CVZHttpClient::SetUploadMethod(const char* method) {
    std::string m = method ? method : "";
    if (m != "POST" && m != "PUT") return false;
    Async([=] { m_strUploadMethod = m; });
    return true;
}

void CVZHttpClient::SetUserAgent(const vz::strutf8& userAgent) {
    std::string ua(userAgent.c_str(), userAgent.length());
    if (detail::HasLineBreak(ua)) return;  // a line break would add header lines
    Async([=] { m_strUserAgent = ua; });
}

void CVZHttpClient::SetUploadContentRange(unsigned char on) {
    Async([=] { m_bUploadContentRange = on != 0; });
}

uint32_t CVZHttpClient::GetStatusCode() {
    uint32_t v = 0;
    Sync([&] { v = m_bRunning ? m_oResp.status : m_nLastStatus; });
    return v;
}

bool CVZHttpClient::GetResponseFileName(vz::strutf16& name) {
    bool ok = false;
    Sync([&] {
        std::string n;
        const std::string& h = m_bRunning ? m_strRespHead : m_strLastRespHead;
        ok = detail::ResponseFileName(
            h, m_strUrl.empty() ? m_oRequestInfo.strUrl.c_str() : m_strUrl, n);
        if (ok) name = vz::strutf16(vz::strutf8(n.c_str(), static_cast<uint32_t>(n.size())));
    });
    return ok;
}

bool CVZHttpClient::GetConnectedAddress(vz::strutf8& ip, uint16_t& port) {
    bool ok = false;
    Sync([&] {
        ip = m_strsockIP.c_str();
        port = m_wsockPort;
        ok = !m_strsockIP.empty();
    });
    return ok;
}

bool CVZHttpClient::MoveDownloadFile(const vz::strutf16& target16, unsigned char deleteSource) {
    bool ok = false;
    Sync([&] {
        if (m_bRunning) return;
        std::string src = m_oRequestInfo.strSaveFile.c_str();
        if (src.empty()) return;
        if (m_pRpDataWriter) m_pRpDataWriter->Close();
        uint32_t status = m_nLastStatus;
        if (status == 200 || status == 206) {
            std::string target = U8(target16);
            ok = !target.empty() && vz::io::CFile::Move(src.c_str(), target.c_str());
            if (ok && deleteSource && vz::io::CFile::IsExisted(src.c_str()))
                vz::io::CFile::Remove(src.c_str());
        } else {
            vz::io::CFile::Remove(src.c_str());
        }
    });
    return ok;
}

bool CVZHttpClient::GetLastModifyTime(tagHttpTime& time) {
    vz::strutf8 v;
    if (!QueryInfo("Last-Modified", v)) return false;
    return detail::ParseLastModified(std::string(v.c_str(), v.length()), time);
}

// ---- notifications ----

void CVZHttpClient::Dispatch(
    const char* name, bool allowed,
    const std::function<void(IHttpClientSink*, IHttpClientRefSink*)>& call) {
    if (!allowed || (!m_pSink && !m_pRefSink)) return;
    IHttpClientSink* sink = m_pSink;
    IHttpClientRefSink* ref = m_pRefSink;
    if (m_pNotifyTask && !m_pNotifyTask->IsCurrent()) {
        // The queued call keeps the client and the counted sink alive until it ran.
        if (ref) ref->AddRef();
        AddRef();
        std::function<void(IHttpClientSink*, IHttpClientRefSink*)> fn = call;
        uint32_t id = vz::task_post_fn(m_pNotifyTask, nullptr, [this, sink, ref, fn] {
            fn(sink, ref);
            if (ref) ref->Release();
            Release();
        });
        if (id) return;
        HTTP_LOG(1, "Id[%" PRIu64 "] %s could not be queued, called directly", m_nId, name);
        if (ref) ref->Release();
        CRefCountSafe::Release();  // balanced; the caller still holds its reference
    }
    call(sink, ref);
}

void CVZHttpClient::NotifyConnecting() {
    Dispatch("NotifyOnConnecting", m_nNotifyMask & HTTP_NOTIFY_CONNECTING,
             [this](IHttpClientSink* s, IHttpClientRefSink* r) {
                 if (s) s->OnConnecting(this);
                 if (r) r->OnConnecting(this);
             });
}
void CVZHttpClient::NotifyConnected() {
    Dispatch("NotifyOnConnected", m_nNotifyMask & HTTP_NOTIFY_CONNECTED,
             [this](IHttpClientSink* s, IHttpClientRefSink* r) {
                 if (s) s->OnConnected(this);
                 if (r) r->OnConnected(this);
             });
}
void CVZHttpClient::NotifyDownloadStart(uint64_t start, uint64_t total) {
    Dispatch("NotifyOnDownloadStart", m_nNotifyMask & HTTP_NOTIFY_DOWNLOADSTART,
             [this, start, total](IHttpClientSink* s, IHttpClientRefSink* r) {
                 if (s) s->OnDownloadStart(this, start, total);
                 if (r) r->OnDownloadStart(this, start, total);
             });
}
void CVZHttpClient::NotifyProgress(uint64_t done, uint64_t total) {
    Dispatch("NotifyOnProgress", m_nNotifyMask & HTTP_NOTIFY_PROGRESS,
             [this, done, total](IHttpClientSink* s, IHttpClientRefSink* r) {
                 if (s) s->OnProgress(this, done, total);
                 if (r) r->OnProgress(this, done, total);
             });
}
void CVZHttpClient::NotifyDownloadComplete(uint32_t code) {
    HTTP_LOG(3, "Id[%" PRIu64 "]  notify OnDownloadComplete dwCode[%u]", m_nId, code);
    Dispatch("NotifyOnDownloadComplete", true,
             [this, code](IHttpClientSink* s, IHttpClientRefSink* r) {
                 if (s) s->OnDownloadComplete(this, code);
                 if (r) r->OnDownloadComplete(this, code);
             });
}
void CVZHttpClient::NotifyRedirected(std::string& url) {
    if (!m_pSink && !m_pRefSink) return;
    if (m_pNotifyTask && !m_pNotifyTask->IsCurrent()) {
        // Queued: the sink sees a copy; what it changes is not used.
        std::string copy = url;
        Dispatch("NotifyOnRedirected", true,
                 [this, copy](IHttpClientSink* s, IHttpClientRefSink* r) {
                     vz::strutf8 u(copy.c_str(), static_cast<uint32_t>(copy.size()));
                     if (s) s->OnRedirected(this, u);
                     if (r) r->OnRedirected(this, u);
                 });
        return;
    }
    vz::strutf8 u(url.c_str(), static_cast<uint32_t>(url.size()));
    if (m_pSink) m_pSink->OnRedirected(this, u);
    if (m_pRefSink) m_pRefSink->OnRedirected(this, u);
    url.assign(u.c_str(), u.length());
}
void CVZHttpClient::NotifyReConnect() {
    Dispatch("NotifyOnReConnect", true, [this](IHttpClientSink* s, IHttpClientRefSink* r) {
        if (s) s->OnReConnect(this);
        if (r) r->OnReConnect(this);
    });
}

}  // namespace vz

vz::IHttpClient* vz_create_httpclient() { return new vz::CVZHttpClient(); }
