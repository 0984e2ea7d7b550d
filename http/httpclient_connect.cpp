// The HTTP client's connection side: connecting, redirects, retries, closes, timers and the
// end of a request.
#include <cinttypes>
#include <memory>

#include "http/detail/head_redact.h"
#include "http/detail/url.h"
#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "net/detail/proxy_settings.h"

namespace vz {

void CVZHttpClient::SetFailReason(uint32_t reason, bool atProxy) {
    m_pEx->failReason = reason;
    if (reason == HTTP_FAIL_NONE) {
        m_pEx->failHost.clear();
        m_pEx->failPort = 0;
    } else if (atProxy) {
        const vz::detail::ProxyEndpoint p = vz::detail::GetGlobalProxySettings();
        m_pEx->failHost = p.host.c_str();
        m_pEx->failPort = p.port;
    } else {
        m_pEx->failHost = m_pEx->host;
        m_pEx->failPort = m_pEx->port;
    }
}

namespace {
// The client's reason for a connect socket's one; false when the reason concerns the server.
uint32_t ConnectFailReason(uint32_t cnnReason, bool& atProxy) {
    atProxy = true;
    switch (cnnReason) {
        case VZCNN_FAIL_PROXY_UNREACHABLE:
            return HTTP_FAIL_PROXY_UNREACHABLE;
        case VZCNN_FAIL_PROXY_AUTH_MISSING:
            return HTTP_FAIL_PROXY_AUTH_MISSING;
        case VZCNN_FAIL_PROXY_AUTH_REFUSED:
            return HTTP_FAIL_PROXY_AUTH_REFUSED;
        case VZCNN_FAIL_PROXY_REFUSED:
            return HTTP_FAIL_PROXY_REFUSED;
        case VZCNN_FAIL_PROXY_ERROR:
            return HTTP_FAIL_PROXY_ERROR;
        default:
            break;
    }
    atProxy = false;
    switch (cnnReason) {
        case VZCNN_FAIL_REFUSED:
            return HTTP_FAIL_CONNECT_REFUSED;
        case VZCNN_FAIL_TIMEOUT:
            return HTTP_FAIL_CONNECT_TIMEOUT;
        case VZCNN_FAIL_UNREACHABLE:
            return HTTP_FAIL_UNREACHABLE;
        default:
            return HTTP_FAIL_NONE;
    }
}
}  // namespace

bool CVZHttpClient::CrackUrl(const std::string& url, bool useHostList) {
    if (detail::UrlHasHighBytes(url))
        HTTP_LOG(WARNING, vz::logtag::http, "HttpDownload IsWithUnsafeChar URL[%s]",
                 detail::RedactUrlUserInfo(url).c_str());
    detail::HttpUrlParts parts;
    detail::UrlError e = detail::CrackHttpUrl(url, parts);
    if (e == detail::UrlError::kEmptyHost)
        HTTP_LOG(ERROR, vz::logtag::http, "CrackUrl strIP and strPort is empty");
    if (e != detail::UrlError::kOk) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] CrackUrl [%s]: %s", m_nId,
                 detail::RedactUrlUserInfo(url).c_str(), detail::UrlErrorText(e));
        return false;
    }
    HTTP_LOG(DEBUG, vz::logtag::http, "CrackUrl port:[%u]->[%u]->[%u]", parts.port, parts.port,
             parts.port);
    m_pEx->host = parts.host;
    m_pEx->port = parts.port;
    m_pEx->path = parts.path;
    m_pEx->hostHeader = parts.hostHeader;
    m_pEx->secure = parts.secure;
    m_pEx->url = url;
    if (useHostList) {
        if (m_pEx->hosts.empty()) {
            HTTP_LOG(ERROR, vz::logtag::http, "CVZHttpClient::CrackUrl:lstHosts is NULL");
            return false;
        }
        m_pEx->url = detail::BuildHttpUrl(m_pEx->hosts[0], m_pEx->port, m_pEx->path, m_pEx->secure);
    }
    return true;
}

void CVZHttpClient::FlushGraveyard() { m_oDeadConnectors.ReleaseNow(); }

void CVZHttpClient::CloseSocket() {
#ifdef VZKIT_HAS_TLS
    DropTlsHandshake();
#endif
    if (!m_pSocket) return;
    if (m_bOutsideCnn) return;  // the caller's connection is never closed here
    m_pSocket->SetSink(nullptr);
    delete m_pSocket;
    m_pSocket = nullptr;
    m_strsockIP.clear();
    m_strsockHost.clear();
    m_wsockPort = 0;
    m_strsockProxy.clear();
    m_bsockSecure = false;
    m_strsockTlsHost.clear();
}

std::string CVZHttpClient::ForwardingProxy() const {
    // https is never forwarded: the proxy would see the request in the clear.
    if (!m_bUseProxy || m_nProxyMode != HTTP_PROXY_FORWARD || m_pEx->secure) return std::string();
    const detail::ProxyEndpoint p = detail::GetGlobalProxySettings();
    if (p.type != VZPROXY_HTTP || p.host.empty() || p.port == 0) return std::string();
    return std::string(p.host.c_str()) + ":" + std::to_string(p.port);
}

bool CVZHttpClient::Connect(bool noProxy) {
    const bool viaProxy = m_bUseProxy && !noProxy;
    m_strForwardProxy.clear();
    if (viaProxy && m_nProxyMode == HTTP_PROXY_FORWARD && !m_pEx->secure) {
        const detail::ProxyEndpoint p = detail::GetGlobalProxySettings();
        if (p.type == VZPROXY_HTTP) {
            // Standard forwarding: a plain connection to the proxy, which gets the requests.
            m_strForwardProxy = ForwardingProxy();
            if (m_strForwardProxy.empty()) {
                HTTP_LOG(ERROR, vz::logtag::http,
                         "Id[%" PRIu64 "] Connect Fail: no HTTP proxy host and port set", m_nId);
                if (!m_bProxyOnly.load()) return Connect(true);
                NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
                return false;
            }
            HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] forwarding through HTTP proxy [%s]",
                     m_nId, m_strForwardProxy.c_str());
            return StartConnector(vz::DirectSocketMaker(), true, {p.host.c_str()}, p.port);
        }
    }
    vz::SocketMakerPtr maker =
        viaProxy ? vz::GlobalProxySocketMaker(m_bProxyResolvesNames) : vz::DirectSocketMaker();
#ifdef VZKIT_HAS_TLS
    maker = SecureMaker(std::move(maker));  // https always tunnels, then TLS to the origin
#endif
    return StartConnector(std::move(maker), viaProxy);
}

bool CVZHttpClient::StartConnector(vz::SocketMakerPtr maker, bool viaProxy,
                                   const std::vector<std::string>& via, uint16_t viaPort) {
    ++m_nStep;
    delete m_pConnector;
    m_pConnector = nullptr;
    m_pEx->proxyUsed = viaProxy;
    m_pConnector = new CHttpTCPConnector(m_nId, std::move(maker), this);
    m_pConnector->SetIpAndPort2Bind(vz::strutf8(m_strBindIP.c_str()), m_wBindPort);
    const bool forwarding = !m_strForwardProxy.empty();
    std::vector<std::string> hosts = forwarding ? via : m_pEx->hosts;
    if (hosts.empty() && !forwarding) hosts.push_back(m_pEx->host);
    m_strsockHost = hosts.empty() ? std::string() : hosts[0];
    uint32_t step = m_nStep;
    if (!m_pConnector->Connect(hosts, forwarding ? viaPort : m_pEx->port, m_nConnectTimeout)) {
        if (step != m_nStep) return true;  // reported already
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Connect Fail [%s]", m_nId,
                 m_pEx->host.c_str());
        if (m_pConnector->NoAddress())
            SetFailReason(forwarding ? HTTP_FAIL_PROXY_UNREACHABLE : HTTP_FAIL_NAME_NOT_RESOLVED,
                          forwarding);
        delete m_pConnector;
        m_pConnector = nullptr;
        if (viaProxy && !m_bProxyOnly.load()) {
            // No proxy connection could even start: the same direct fallback as a failed one.
            HTTP_LOG(WARNING, vz::logtag::http,
                     "Id[%" PRIu64 "] RetryConnect had used proxy, try no proxy", m_nId);
            return Connect(true);
        }
        NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
        return false;
    }
    return true;
}

void CVZHttpClient::OnConnected(bool success, CVZITCPSocket* socket, const vz::strutf8& address) {
    // The connector is inside its own callback: delete it later.
    const uint32_t cnnReason = m_pConnector ? m_pConnector->GetFailReason() : VZCNN_FAIL_NONE;
    m_oDeadConnectors.Later(m_pConnector);
    m_pConnector = nullptr;
    std::unique_ptr<CVZITCPSocket> stream(socket);
    if (!m_bRunning) return;  // the request ended meanwhile: the connection is dropped
    if (!success || !stream) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Connect Fail [%s]", m_nId,
                 m_pEx->host.c_str());
        bool atProxy = false;
        uint32_t reason = ConnectFailReason(cnnReason, atProxy);
        // A forwarding proxy is connected to as the server would be: whatever kept that
        // connection from being made concerns the proxy.
        if (!m_strForwardProxy.empty() && reason != HTTP_FAIL_NONE && !atProxy) {
            reason = HTTP_FAIL_PROXY_UNREACHABLE;
            atProxy = true;
        }
        SetFailReason(reason, atProxy);
        RetryConnect(true);
        return;
    }
    SetFailReason(HTTP_FAIL_NONE);  // what failed before this connection is over
#ifdef VZKIT_HAS_TLS
    if (m_pEx->secure) {
        StartTlsHandshake(stream.release(), address.c_str());
        return;
    }
#endif
    AdoptConnection(stream.release(), address.c_str());
}

void CVZHttpClient::AdoptConnection(CVZITCPSocket* socket, const std::string& address) {
    std::unique_ptr<CVZITCPSocket> stream(socket);
    NotifyConnected();
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Connect [%s] socket[%d] <<<<>>>> Success ",
             m_nId, address.c_str(), static_cast<int>(stream->GetSocket().fd));
    std::string host = m_strsockHost;
    CloseSocket();
    m_strsockIP = address;
    m_strsockHost = host;
    m_wsockPort = m_pEx->port;
    m_strsockProxy = m_strForwardProxy;
    m_bsockSecure = m_pEx->secure;
    m_strsockTlsHost = m_pEx->secure ? m_pEx->host : std::string();
    m_pSocket = stream.release();
    m_bSocketDead = false;
    m_pSocket->SetSink(this);
    SetSocketRecvBufSize();
    m_pEx->reused = false;
    SendRequest();
}

void CVZHttpClient::ReConnect() {
    KillTimer(kTimerData);
    CloseSocket();
    if (m_pEx->redirTimes > kMaxRedirects) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] m_oRequestInfo.m_nRedirTimes[%d] > [%d],FAIL", m_nId,
                 static_cast<int>(m_pEx->redirTimes), static_cast<int>(kMaxRedirects));
        NotifyComplete(HTTP_COMPLETE_FAILED);
        return;
    }
    std::string next = m_pEx->redirectUrl;
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] ReConnect,m_nRetryTimes[%d] URL[%s]", m_nId,
             static_cast<int>(m_pEx->retryTimes), detail::RedactUrlUserInfo(next).c_str());
    if (m_pEx->secure && !detail::IsHttpsUrl(next) && !m_oTlsOptions.bAllowInsecureRedirect) {
        // What was asked for over TLS is never fetched in the clear behind the caller's back.
        m_pEx->tlsFailure = "redirect from https:// to a plain http:// URL refused";
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] %s", m_nId, m_pEx->tlsFailure.c_str());
        NotifyComplete(HTTP_COMPLETE_INSECURE_REDIRECT);
        return;
    }
    std::string oldOrigin = detail::UrlOrigin(m_pEx->url);
    m_pEx->resp = detail::HttpResponseState();
    m_pEx->hosts.clear();
    m_pEx->RewindReader();
    if (!CrackUrl(next, false)) {
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] CrackUrl[%s] Fail", m_nId,
                 detail::RedactUrlUserInfo(next).c_str());
        NotifyComplete(HTTP_COMPLETE_FAILED);
        return;
    }
    if (detail::UrlOrigin(m_pEx->url) != oldOrigin) {
        // Credentials of the first host never travel to another one.
        m_pEx->extraHeaders = detail::DropCredentialLines(m_pEx->extraHeaders);
    }
    Connect(false);
}

void CVZHttpClient::RetryConnect(bool connectFailed) {
    KillTimer(kTimerData);
    CloseSocket();
    ++m_nStep;
    if (connectFailed && m_pEx->proxyUsed && !m_bProxyOnly.load()) {
        HTTP_LOG(WARNING, vz::logtag::http,
                 "Id[%" PRIu64 "] RetryConnect had used proxy, try no proxy", m_nId);
        m_pEx->proxyUsed = false;
        Connect(true);
        return;
    }
    ++m_pEx->retryTimes;
    if (m_pEx->retryTimes >= m_nMaxAttempts) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] m_oRequestInfo.m_nRetryTimes[%d] <= [%d],FAIL", m_nId,
                 static_cast<int>(m_pEx->retryTimes), static_cast<int>(m_nMaxAttempts));
        NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
        return;
    }
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] RetryConnect URL[%s]", m_nId,
             detail::RedactUrlUserInfo(m_pEx->url).c_str());
    m_pEx->resp = detail::HttpResponseState();
    m_pEx->RewindReader();
    if (m_bOutsideCnn) {
        NotifyComplete(HTTP_COMPLETE_CONNECT_FAILED);
        return;
    }
    Connect(false);
}

void CVZHttpClient::RestartFromZero(const char* why) {
    // A resume that cannot go on (416, a range from another offset): the held bytes are
    // dropped and the whole body is asked for again, once, without counting an attempt.
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] restart from 0 (%s)", m_nId, why);
    m_pEx->restarted = true;
    if (m_pEx->writer && !m_pEx->writer->SetLength0()) {
        NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
        return;
    }
    KillTimer(kTimerData);
    CloseSocket();
    m_pEx->resp = detail::HttpResponseState();
    m_pEx->RewindReader();
    NotifyReConnect();
    if (m_bOutsideCnn) {
        NotifyComplete(HTTP_COMPLETE_FAILED);
        return;
    }
    Connect(false);
}

void CVZHttpClient::HandleConnectionLost(int closeError) {
    if (!m_bRunning) return;
    if (m_pEx->reused && !m_pEx->resp.receivedAny) {
        // The idle connection was closed by the server: a fresh one is made.
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] reused connection closed before an answer, reconnecting", m_nId);
        m_pEx->reused = false;
        CloseSocket();
        ++m_nStep;
        m_pEx->resp = detail::HttpResponseState();
        m_pEx->RewindReader();
        if (m_bOutsideCnn) {
            NotifyComplete(HTTP_COMPLETE_REFUSED);
            return;
        }
        Connect(false);
        return;
    }
    uint32_t st = m_pEx->resp.info.status;
    if (!m_pEx->resp.headDone || (st != 200 && st != 206)) {
        if (!m_pEx->resp.headDone) SetFailReason(HTTP_FAIL_CLOSED_BEFORE_ANSWER);
        NotifyComplete(st == 500 ? HTTP_COMPLETE_FAILED : HTTP_COMPLETE_REFUSED);
        return;
    }
    if (!m_pEx->resp.info.haveLength && !m_pEx->resp.info.chunked) {
        if (closeError != 0) {
            // Only the server's orderly close ends such a body; a reset cuts it anywhere.
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] body without length cut by error [%d] after [%" PRIu64
                     "] bytes: incomplete",
                     m_nId, closeError, m_pEx->resp.bodyReceived);
            SetFailReason(HTTP_FAIL_CLOSED_IN_BODY);
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        NotifyComplete(HTTP_COMPLETE_OK);  // the body ends with the connection
        return;
    }
    SetFailReason(HTTP_FAIL_CLOSED_IN_BODY);
    NotifyReConnect();
    RetryConnect(false);
}

void CVZHttpClient::OnClose(CVZITCPSocket* socket) {
    if (socket != m_pSocket) return;
    const int closeError = vznet_getlasterror();  // 0: the server's orderly close
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] OnClose dwTmpRecvCurPos[%u]", m_nId,
             m_pEx->resp.recvLen);
    KillTimer(kTimerStop);
    if (m_bOutsideCnn) {
        m_bSocketDead = true;
    } else {
        m_pSocket->SetSink(nullptr);
        delete m_pSocket;  // a sink may destroy the socket that calls it
        m_pSocket = nullptr;
        m_strsockIP.clear();
        m_wsockPort = 0;
        m_strsockProxy.clear();
    }
    if (m_bRunning) {
        HandleConnectionLost(closeError);
        return;
    }
    SetTimer(kTimerStop, 2000, 1);
}

void CVZHttpClient::OnTimer(unsigned int id) {
    FlushGraveyard();
    if (id == kTimerData) {
        KillTimer(kTimerData);
        HTTP_LOG(WARNING, vz::logtag::http, "Id[%" PRIu64 "] Data Receive Time Out [%u]s!", m_nId,
                 m_nDataTimeout / 1000);
        if (!m_bRunning) return;
        SetFailReason(HTTP_FAIL_DATA_TIMEOUT);
        uint32_t st = m_pEx->resp.info.status;
        if (m_pEx->resp.headDone && (st == 200 || st == 206) && !m_pEx->resp.info.haveLength &&
            !m_pEx->resp.info.chunked) {
            // Only the server's orderly close ends a body without length; silence may be a
            // dead path in the middle of it, so what came is kept but not called complete.
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] body without length stalled after [%" PRIu64
                     "] bytes: incomplete",
                     m_nId, m_pEx->resp.bodyReceived);
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        NotifyReConnect();
        RetryConnect(false);
        return;
    }
    if (id == kTimerStop) {
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Timer of stop task timeout[%u]", m_nId,
                 id);
        KillTimer(kTimerStop);
        if (!m_bRunning) CloseSocket();  // the idle connection is given up
        return;
    }
    HTTP_LOG(WARNING, vz::logtag::http, "Id[%" PRIu64 "] Timer[%u] Out, but NOT be processed!",
             m_nId, id);
}

void CVZHttpClient::NotifyComplete(uint32_t code) {
    if (!m_bRunning) return;
    ++m_nStep;
    if (m_pEx->writer) {
        // A body is stored only when its last bytes reached the file and the file closed
        // cleanly; the length reported afterwards is what the file holds.
        bool flushed = m_pEx->writer->Flush() != 0;
        bool closed = m_pEx->writer->Close() != 0;
        if (!flushed || !closed) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] %s of the download failed", m_nId,
                     flushed ? "close" : "flush");
            code = HTTP_COMPLETE_FILE_ERROR;
        }
        if (code == HTTP_COMPLETE_FILE_ERROR)
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] [%" PRIu64 "] bytes stored in [%s]",
                     m_nId, m_pEx->writer->GetLength(), m_pEx->writer->GetFileName().c_str());
    }
    m_mapSpecial.clear();
    m_strBoundary.clear();
    m_strFormText.clear();
    if (m_pEx->reader) m_pEx->reader->Close();
    delete m_pConnector;
    m_pConnector = nullptr;
    if (code == HTTP_COMPLETE_OK || code == HTTP_COMPLETE_NOT_MODIFIED) {
        SetFailReason(HTTP_FAIL_NONE);
        if (m_pEx->resp.info.chunked && !m_pEx->resp.chunk.GetTrailer().empty()) {
            const std::string& t = m_pEx->resp.chunk.GetTrailer();
            // The trailers join the head before its empty line.
            if (m_pEx->resp.head.size() >= 2)
                m_pEx->resp.head.insert(m_pEx->resp.head.size() - 2, t);
            std::string shown = detail::RedactHttpHead(t.data(), t.size());
            HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] strTrailer[%s]", m_nId,
                     shown.c_str());
        }
        bool close = m_bCloseConnection || !m_pEx->resp.connReusable || m_bOutsideCnn;
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] Success NotifyComplete nRetCode[%d] Connection bClose[%d]", m_nId,
                 static_cast<int>(code), close ? 1 : 0);
        if (close) CloseSocket();
        if (m_pSocket && m_pSocket != nullptr && !m_bOutsideCnn) SetTimer(kTimerStop, 120000, 1);
    } else {
        CloseSocket();
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] $$$$$$$$$$$$$$$$$$$$$$ Fail NotifyComplete nError[%d]", m_nId,
                 static_cast<int>(code));
        if (!m_bOutsideCnn) SetTimer(kTimerStop, 2000, 1);
    }
    KillTimer(kTimerData);
    m_pEx->completeCode = code;
    m_pEx->sendPhase = detail::kSendIdle;
    m_bRunning = false;
    NotifyDownloadComplete(code);
}

}  // namespace vz
