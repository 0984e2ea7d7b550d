// The HTTP client's connections: the library's connector with the client's log lines.
#include "http/detail/http_connectors.h"

#include <cinttypes>

#include "http/http_log_impl.h"

namespace {

// An empty list gives an empty string, so the log line then ends after its colon.
std::string JoinList(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) {
        if (!s.empty()) s += ",";
        s += a;
    }
    return s;
}

vz::tagVZConnectorOptions HttpOptions() {
    vz::tagVZConnectorOptions o;
    // The only option set here; the others keep the defaults of the struct.
    o.unique_across_hosts = true;
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CHttpSubTCPConnector

void CHttpSubTCPConnector::OnAttempt(const tagVZCnnAddr& a, bool first, bool after_failure) {
    // Only logs. The two flags choose among four texts: first separates "Start Connect" from "Next
    // IP", and after_failure adds the ReConnect prefix.
    const char* ip = a.ip.c_str();
    if (first && after_failure)
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] CHttpSubTCPConnector::ReConnect Start Connect To [%s:%hu]", m_nId,
                 ip, a.port);
    else if (first)
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Start Connect To [%s:%hu]", m_nId, ip,
                 a.port);
    else if (after_failure)
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] CHttpSubTCPConnector::ReConnect Connect To Next IP [%s:%hu] ",
                 m_nId, ip, a.port);
    else
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Connect To Next IP [%s:%hu] ", m_nId,
                 ip, a.port);
}

// Reports an attempt that could not even be started. It only logs; choosing another address is not
// done here.
void CHttpSubTCPConnector::OnAttemptNotStarted(const tagVZCnnAddr& a, bool after_failure) {
    if (after_failure)
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64
                 "] CHttpSubTCPConnector::ReConnect: InternalConnect To [%s:%hu] failed",
                 m_nId, a.ip.c_str(), a.port);
    else
        HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] InternalConnect To [%s:%hu] failed",
                 m_nId, a.ip.c_str(), a.port);
}

// ---------------------------------------------------------------------------------------------
// CHttpTCPConnector

CHttpTCPConnector::CHttpTCPConnector(uint64_t requestId, bool useProxy, bool reverse,
                                     CHttpTCPConnectorSink* sink)
    : CHttpTCPConnector(
          requestId, useProxy && !reverse ? vz::GlobalProxySocketMaker() : vz::DirectSocketMaker(),
          sink) {}

// The other constructor delegates here after choosing the maker: the global proxy's when useProxy
// is set and reverse is not, else the direct one. The connector receives this object as its
// listener, so its results come back through the methods below.
CHttpTCPConnector::CHttpTCPConnector(uint64_t requestId, vz::SocketMakerPtr maker,
                                     CHttpTCPConnectorSink* sink)
    : m_nId(requestId),
      m_pSink(sink),
      m_oV4Log(requestId),
      m_oV6Log(requestId),
      m_oConnector(std::move(maker), this, HttpOptions()) {
    // Each address family has its own log object, and both carry the same request id, so the lines
    // of one request can be matched.
    m_oConnector.SetFamilyLog(vz::ConnectFamily::kIPv4, &m_oV4Log);
    m_oConnector.SetFamilyLog(vz::ConnectFamily::kIPv6, &m_oV6Log);
}

CHttpTCPConnector::~CHttpTCPConnector() = default;

// Connect passes no local address, so the connector is what carries this setting.
void CHttpTCPConnector::SetIpAndPort2Bind(const vz::strutf8& ip, uint16_t port) {
    m_oConnector.SetIpAndPort2Bind(ip.c_str(), port);
}

void CHttpTCPConnector::OnResolving(const char* host) {
    HTTP_LOG(DEBUG, vz::logtag::http, "gethostbyname of ip %s", host);
}

void CHttpTCPConnector::OnResolveFailed(const char* host) {
    HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] gethostbyname fail for host [%s]", m_nId,
             host);
}

bool CHttpTCPConnector::Connect(const std::vector<std::string>& hosts, uint16_t port,
                                unsigned timeoutMs) {
    // Refused before anything changes: an earlier attempt is not abandoned, the stored address
    // lists stay and the sink is not called. The caller learns of it from the return value alone.
    if (hosts.empty() || port == 0) {
        HTTP_LOG(ERROR, vz::logtag::http,
                 "Id[%" PRIu64 "] Connect:strIPs is empty or wPort[%hu] is 0", m_nId, port);
        return false;
    }
    std::vector<tagVZHostPort> targets;
    for (const std::string& h : hosts)
        targets.push_back(tagVZHostPort{vz::strutf8(h.c_str()), port});
    std::vector<tagVZCnnAddr> v4, v6;
    // Abandon has to come before Resolve and Start, so that a repeated Connect does not start on
    // top of the previous attempt.
    m_oConnector.Abandon();
    m_oConnector.Resolve(targets, v4, v6);
    // The members are text copies of this call's addresses, emptied first so that repeated calls
    // do not add up. Start works from the local lists, not from these.
    m_v4.clear();
    m_v6.clear();
    for (const auto& a : v4) m_v4.emplace_back(a.ip.c_str());
    for (const auto& a : v6) m_v6.emplace_back(a.ip.c_str());
    HTTP_LOG(NOTICE, vz::logtag::http,
             "CHttpSubTCPConnector::Connect:Id[%" PRIu64 "] unique ip of vecIPs_v4:%s", m_nId,
             JoinList(m_v4).c_str());
    HTTP_LOG(NOTICE, vz::logtag::http,
             "CHttpSubTCPConnector::Connect:Id[%" PRIu64 "] unique ip of vecIPs_v6:%s", m_nId,
             JoinList(m_v6).c_str());
    // Resolving to no address at all is not checked here; Start receives both lists even when they
    // are empty. The final result comes through OnConnectorDone.
    return m_oConnector.Start(v4, v6, timeoutMs);
}

// Logs the end of one family only. The sink is not told here, since the other family may still
// succeed.
void CHttpTCPConnector::OnFamilyDone(vz::CVZConnector*, vz::ConnectFamily family, bool success) {
    HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] OnConnected: bSuccess[%d] %s", m_nId,
             success ? 1 : 0, family == vz::ConnectFamily::kIPv4 ? "IPV4" : "IPV6");
}

void CHttpTCPConnector::OnConnectorDone(vz::CVZConnector*, CVZITCPSocket* stream,
                                        const tagVZCnnAddr& winner) {
    // A null stream means failure, and the sink then gets false, null and an empty address. With a
    // sink the stream is handed over and not deleted here; without one nobody would take it, so it
    // is deleted, which does nothing for null. The sink call must stay the last use of this
    // object, because it may destroy it.
    if (m_pSink)
        m_pSink->OnConnected(stream != nullptr, stream,
                             vz::strutf8(stream ? winner.ip.c_str() : ""));  // may destroy this
    else
        delete stream;
}
