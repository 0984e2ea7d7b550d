// The HTTP client's request side: starting a request, the request head, sending head and body.
#include <atomic>
#include <cinttypes>
#include <memory>

#include "base/strconv.h"
#include "base/vztime.h"
#include "http/detail/head_redact.h"
#include "http/detail/url.h"
#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "http/httpinfo_parser.h"
#include "net/detail/httpproxy_socket.h"
#include "net/detail/proxy_settings.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"

namespace vz {

namespace {
// Starts at 1 because RequestOnTask reads an id of 0 as not given yet. It is atomic so that
// clients working on different tasks can draw ids at the same time.
std::atomic<uint64_t> g_nextRequestId{1};
}

void CVZHttpClient::RequestOnTask(const tagHttpRequestInfo& request) {
    FlushGraveyard();
    if (m_nId == 0) {
        m_nId = g_nextRequestId.fetch_add(1);
        m_nIdPublic = m_nId;
    }
    KillTimer(kTimerStop);
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Request [%s]....", m_nId,
             detail::RedactUrlUserInfo(request.strUrl.c_str()).c_str());
    // A fresh exchange: the previous request's state, reader, writer and streams go with its
    // own (the result getters read the new one from here on).
    m_pEx = std::make_unique<detail::CHttpExchange>(request);
    m_pEx->multipart = request.bMultipart != 0;
    m_pEx->extraHeaders = m_strExtraHeaders;
    ++m_nStep;

    for (const auto& h : request.lstHosts)
        if (!h.empty()) m_pEx->hosts.push_back(h.c_str());
    if (!request.strAddress.empty())
        m_pEx->hosts.insert(m_pEx->hosts.begin(), request.strAddress.c_str());
    if (!CrackUrl(request.strUrl.c_str(), !m_pEx->hosts.empty())) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error CrackUrl [%s] Fail", m_nId,
                 detail::RedactUrlUserInfo(request.strUrl.c_str()).c_str());
        NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
        return;
    }
    if (m_pEx->secure && m_bOutsideCnn) {
        // The caller's connection is what it is: it is never taken for a TLS one.
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] https over a caller's plain connection refused", m_nId);
        NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
        return;
    }

    // The body sink. The request owns its streams from here on.
    m_pEx->writer = new HttpResponseDataWriter(m_nId);
    IVZStreamWriter* sw = m_pEx->request.pStreamWriter;
    m_pEx->request.pStreamWriter = nullptr;
    if (!request.strSaveFile.empty()) {
        if (!m_pEx->writer->Open(1, request.strSaveFile)) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error DataWriter open file fail",
                     m_nId);
            NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
            return;
        }
        if (!m_bKeepFileData && !request.bKeepFileData && m_pEx->writer->GetLength() > 0 &&
            !m_pEx->writer->SetLength0()) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error DataWriter SetLength0 fail",
                     m_nId);
            NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
            return;
        }
    } else {
        m_pEx->writer->Open(0, vz::strutf8(""), sw);  // the caller's stream, or memory
    }

    if (request.bIfModifiedSince) {
        m_pEx->ifModifiedSinceLine = detail::BuildIfModifiedSinceLine(request.oIfModifiedSince);
        if (m_pEx->ifModifiedSinceLine.empty())
            HTTP_LOG(WARNING, vz::logtag::http,
                     "Id[%" PRIu64 "] If-Modified-Since time out of range, line left out", m_nId);
    }
    m_pEx->upload = request.bPost != 0;
    // A form is a POST by its nature; other uploads take the method the caller set.
    m_pEx->method = !m_pEx->upload ? "GET" : m_pEx->multipart ? "POST" : m_strUploadMethod;

    IVZStreamReader* sr = m_pEx->request.pUploadStream;
    m_pEx->request.pUploadStream = nullptr;
    if (!request.strUploadFile.empty() || sr) {
        m_pEx->reader = new CDataReader(m_nId);
        if (!m_pEx->reader->SetFileName(request.strUploadFile, sr)) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error DataReader File Open fail",
                     m_nId);
            NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
            return;
        }
        if (m_pEx->reader->GetLength() == 0) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error DataReader Length = 0", m_nId);
            NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
            return;
        }
        if (request.nUploadStartOffset) {
            if (request.nUploadStartOffset >= m_pEx->reader->GetLength() ||
                !m_pEx->reader->MoveSendPos(request.nUploadStartOffset)) {
                HTTP_LOG(ERROR, vz::logtag::http,
                         "Id[%" PRIu64 "] Error upload start offset [%" PRIu64
                         "] >= length [%" PRIu64 "]",
                         m_nId, request.nUploadStartOffset, m_pEx->reader->GetLength());
                NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
                return;
            }
        }
    } else if (!request.oUploadBuffer.empty()) {
        m_pEx->reader = new CDataReader(m_nId);
        m_pEx->reader->SetBuffer(request.oUploadBuffer.data(), request.oUploadBuffer.size());
    }
    if (m_pEx->multipart) {
        if (!m_pEx->reader) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Error DataReader File Open fail",
                     m_nId);
            NotifyComplete(HTTP_COMPLETE_BAD_REQUEST);
            return;
        }
        vz::strutf16 pure;
        CHttpInfoParser::GetPureFileName(vz::strutf16(request.strUploadFile), pure);
        vz::strutf8 pure8(pure);
        std::string fileName(pure8.c_str(), pure8.length());
        std::string field = request.strFormFieldName.c_str();
        if (!fileName.empty() && !detail::HasLineBreak(fileName) &&
            fileName.find('"') == std::string::npos)
            m_strFormText += "--" + m_strBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                             field + "\"; filename=\"" + fileName +
                             "\"\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n";
        else
            m_strFormText += "--" + m_strBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                             field +
                             "\"; Content-Type: application/octet-stream\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n";
        std::string tail = "\r\n--" + m_strBoundary + "--\r\n\r\n";
        m_pEx->tailReader = new CDataReader(m_nId);
        m_pEx->tailReader->SetBuffer(reinterpret_cast<const unsigned char*>(tail.data()),
                                     static_cast<uint32_t>(tail.size()));
    }

    NotifyConnecting();
    if (CanReuseTcp()) {
        m_pEx->reused = true;
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] reuse connection [%s:%u]", m_nId,
                 m_strsockIP.c_str(), m_wsockPort);
        NotifyConnected();
        SendRequest();
    } else {
        CloseSocket();
        Connect(false);
    }
}

bool CVZHttpClient::CanReuseTcp() {
    if (!m_pSocket || m_bSocketDead) {
        HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] m_pSocket is NUll, can NOT reuse tcp",
                 m_nId);
        return false;
    }
    if (m_strsockIP.empty()) {
        HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] m_strsockIP is NUll, can NOT reuse tcp",
                 m_nId);
        return false;
    }
    // Bytes waiting on an idle connection came past the last response's body (a server that
    // sent more than it announced, in a later segment the pump has not reported yet): the
    // stream's framing is lost, and the next answer read there would start with them.
    const int waiting = m_pSocket->GetUnreadDataLen();
    if (waiting > 0) {
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] [%d] bytes wait on the idle connection, can NOT reuse tcp", m_nId,
                 waiting);
        return false;
    }
    if (m_bsockSecure != m_pEx->secure || (m_pEx->secure && m_strsockTlsHost != m_pEx->host)) {
        // A TLS connection was verified for one name: another name needs its own check.
        HTTP_LOG(DEBUG, vz::logtag::http,
                 "Id[%" PRIu64 "] the connection's scheme or TLS name differs, can NOT reuse tcp",
                 m_nId);
        return false;
    }
    // A connection to a forwarding proxy carries requests for any host, and only those.
    const std::string forward = ForwardingProxy();
    if (!forward.empty() || !m_strsockProxy.empty()) {
        if (forward == m_strsockProxy) return true;
        HTTP_LOG(DEBUG, vz::logtag::http,
                 "Id[%" PRIu64 "] proxy [%s] != connection's proxy [%s], can NOT reuse tcp", m_nId,
                 forward.c_str(), m_strsockProxy.c_str());
        return false;
    }
    if (m_wsockPort != m_pEx->port) {
        HTTP_LOG(DEBUG, vz::logtag::http,
                 "Id[%" PRIu64 "] m_wsockPort[%d] != Request port[%d], can NOT reuse tcp", m_nId,
                 m_wsockPort, m_pEx->port);
        return false;
    }
    std::vector<std::string> hosts = m_pEx->hosts;
    if (hosts.empty()) hosts.push_back(m_pEx->host);
    for (const auto& h : hosts)
        if (h == m_strsockIP || h == m_strsockHost) return true;
    HTTP_LOG(DEBUG, vz::logtag::http,
             "Id[%" PRIu64 "] m_strsockIP[%s] is not in request list, can NOT reuse tcp", m_nId,
             m_strsockIP.c_str());
    return false;
}

bool CVZHttpClient::BuildRqHead(std::string& head) {
    detail::RequestHeadInput in;
    in.method = m_pEx->method;
    in.path = m_pEx->path;
    in.hostHeader = m_pEx->hostHeader;
    if (!m_strsockProxy.empty()) {
        // A forwarding proxy gets the whole target and, when it has them, its credentials
        // (taken now: CanReuseTcp made sure the settings still name this proxy).
        in.path = detail::AbsoluteFormTarget(m_pEx->hostHeader, m_pEx->path);
        const detail::ProxyEndpoint p = detail::GetGlobalProxySettings();
        if (!p.user.empty())
            in.proxyAuthorization =
                "Basic " + detail::http_proxy_basic_credentials(p.user, p.password);
    }
    in.special.swap(m_mapSpecial);  // each special value is used by one head only
    in.extraHeaders = m_pEx->extraHeaders;
    in.ifModifiedSinceLine = m_pEx->ifModifiedSinceLine;
    in.userAgent = m_strUserAgent;
    if (!m_pEx->upload && m_pEx->writer && m_pEx->writer->GetLength() > 0) {
        in.haveRange = true;
        in.rangeStart = m_pEx->writer->GetLength();
    } else if (m_pEx->upload && m_pEx->reader && m_pEx->request.nUploadStartOffset) {
        in.haveRange = true;
        in.rangeStart = m_pEx->request.nUploadStartOffset;
        if (m_bUploadContentRange && !m_pEx->multipart)
            in.contentRangeTotal = m_pEx->reader->GetLength();
    }
    if (m_bUseCookie && !m_pEx->url.empty())
        in.cookie = m_oCookies.GetCookieText(m_pEx->host, m_pEx->path, vz_time());
    in.multipart = m_pEx->multipart;
    if (m_pEx->reader)
        in.bodyLength = m_pEx->reader->GetLength() - m_pEx->request.nUploadStartOffset;
    in.boundary = m_strBoundary;
    in.formText = m_strFormText;
    head = detail::BuildRequestHead(in);
    if (m_bSendHeadGBK) {
        vz::strutf16 u16;
        vz::strutf8 gbk;
        if (!vzutf82utf16(head.data(), static_cast<uint32_t>(head.size()), u16) ||
            !vzutf162gbk(u16.c_str(), u16.length(), gbk))
            head.clear();
        else
            head.assign(gbk.c_str(), gbk.length());
    }
    if (head.empty()) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] BuildRqHead failed or strRqHead[%u] == 0", m_nId, 0u);
        return false;
    }
    std::string shown = detail::RedactHttpHead(head.data(), head.size());
    HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] BuildRqHead strRqHead[%s]", m_nId,
             shown.c_str());
    return true;
}

void CVZHttpClient::SendRequest() {
    m_pEx->resp = detail::HttpResponseState();  // each attempt reads a response of its own
    std::string head;
    if (!BuildRqHead(head)) {
        NotifyComplete(HTTP_COMPLETE_FAILED);
        return;
    }
    if (m_pEx->upload && m_pEx->reader)
        NotifyDownloadStart(m_pEx->reader->GetPos(), m_pEx->reader->GetLength());
    m_pEx->sendHead.swap(head);
    m_pEx->headSent = 0;
    m_pEx->sendPhase = detail::kSendHead;
    uint32_t step = m_nStep;
    SendData();
    if (step == m_nStep && m_bRunning) SetTimer(kTimerData, m_nDataTimeout, 1);
}

void CVZHttpClient::SendData() {
    if (!m_pSocket || m_bSocketDead) return;
    uint32_t step = m_nStep;
    auto sendSome = [&](const unsigned char* p, uint32_t len, int& sent) {
        sent = m_pSocket->Send(p, len);
        if (sent >= 0) return true;
        if (vz_wsa_is_retry(vznet_getlasterror())) {
            sent = 0;
            return true;
        }
        return false;
    };
    for (;;) {
        int n = 0;
        if (m_pEx->sendPhase == detail::kSendHead) {
            uint32_t rest = static_cast<uint32_t>(m_pEx->sendHead.size() - m_pEx->headSent);
            if (!sendSome(reinterpret_cast<const unsigned char*>(m_pEx->sendHead.data()) +
                              m_pEx->headSent,
                          rest, n))
                break;
            m_pEx->headSent += static_cast<size_t>(n);
            if (static_cast<uint32_t>(n) < rest) return;  // OnSend continues
            m_pEx->sendPhase = detail::kSendBody;
            continue;
        }
        if (m_pEx->sendPhase == detail::kSendBody || m_pEx->sendPhase == detail::kSendTail) {
            CDataReader* r =
                m_pEx->sendPhase == detail::kSendBody ? m_pEx->reader : m_pEx->tailReader;
            if (!r || r->IsEnd()) {
                m_pEx->sendPhase = (m_pEx->sendPhase == detail::kSendBody && m_pEx->tailReader)
                                       ? detail::kSendTail
                                       : detail::kSendDone;
                continue;
            }
            const unsigned char* p = nullptr;
            uint32_t len = 0;
            if (!r->GetData(p, len) || len == 0) {
                HTTP_LOG(ERROR, vz::logtag::http,
                         "Id[%" PRIu64 "] Error request body source failed at [%" PRIu64 "]", m_nId,
                         r->GetPos());
                NotifyComplete(HTTP_COMPLETE_FAILED);
                return;
            }
            if (!sendSome(p, len, n)) break;
            if (n > 0) {
                // A body that is still moving is no stalled transfer: the data time-out
                // counts from the last progress either way.
                if (m_bRunning) SetTimer(kTimerData, m_nDataTimeout, 1);
                r->MoveSendPos(static_cast<uint64_t>(n));
                if (m_pEx->sendPhase == detail::kSendBody)
                    NotifyProgress(r->GetPos(), r->GetLength());
                if (step != m_nStep) return;
            }
            if (static_cast<uint32_t>(n) < len) return;
            continue;
        }
        if (m_pEx->sendPhase == detail::kSendDone) {
            m_pEx->sendPhase = detail::kSendIdle;
            m_pSocket->Select(VZSOCK_EVENT_WRITE, true);
            m_pSocket->Select(VZSOCK_EVENT_READ, false);
            HTTP_LOG(DEBUG, vz::logtag::http,
                     "Id[%" PRIu64 "] SendData all sented, SelectEvent(VZSOCKET_EVENT_READ)",
                     m_nId);
        }
        return;
    }
    // A hard send error: the connection is gone.
    const int sendError = vznet_getlasterror();
    HTTP_LOG(WARNING, vz::logtag::http, "Id[%" PRIu64 "] Send failed [%d]", m_nId, sendError);
    HandleConnectionLost(sendError);
}

void CVZHttpClient::OnSend(CVZITCPSocket* socket) {
    if (socket != m_pSocket || !m_bRunning) return;
    if (m_pEx->sendPhase == detail::kSendIdle) return;
    SendData();
}

void CVZHttpClient::SetSocketRecvBufSize() {
    if (!m_pSocket) return;
    static const int kSizes[] = {131072, 102400, 81920, 71680, 61440, 51200,
                                 40960,  30720,  20480, 10240, 8192};
    int current = 0;
    m_pSocket->GetRecvBufSize(&current);
    int result = current;
    for (int size : kSizes) {
        if (size <= current) break;
        if (m_pSocket->SetRecvBufSize(size)) {
            int now = 0;
            if (m_pSocket->GetRecvBufSize(&now) && now >= size) {
                result = now;
                break;
            }
        }
    }
    HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] SetSocketRecvBufSize [%d]", m_nId, result);
}

}  // namespace vz
