/*
 * Connects to a host over IPv4 and IPv6 side by side and keeps the first socket that gets through.
 * Connect and ConnectList drop any earlier race, sort the resolved addresses into one list per
 * family and hand both to Start, which sets the sub-connectors going. From then on control returns
 * through callbacks: a connect socket reports to its sub-connector, which tries its next address
 * or reports up to the connector. Two failure flags and m_bReported decide when the client is
 * told, and the winning socket waits in m_sock until Detach takes it or a reset or the destructor
 * closes it.
 */
#include "net/connector.h"

#include <cstring>

#include "base/syslog.h"
#include "net/vznet.h"

namespace {
constexpr const char kTag[] = "TCPCNNV6";
}

// ---- sub-connector ----------------------------------------------------------------------

CVZSubTCPConnector_IPV4orV6Sel::CVZSubTCPConnector_IPV4orV6Sel(
    CVZSubTCPConnector_IPV4orV6SelSink* owner, bool use_proxy)
    : m_bUseProxy(use_proxy), m_pOwner(owner) {}

CVZSubTCPConnector_IPV4orV6Sel::~CVZSubTCPConnector_IPV4orV6Sel() = default;

void CVZSubTCPConnector_IPV4orV6Sel::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_strBindIP = ip ? ip : "";
    m_wBindPort = port;
    // Either part alone is enough to bind: an address with port 0 counts, and so does a port with
    // no address. A null or empty ip with port 0 turns binding off again.
    m_bBindSet = !m_strBindIP.empty() || port != 0;
}

bool CVZSubTCPConnector_IPV4orV6Sel::Connect(const std::vector<tagVZCnnAddr>& list,
                                             unsigned timeout_ms) {
    if (list.empty()) {
        vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, " Connect:strIPs is empty ");
        return false;
    }
    // The limit applies to each attempt, not to the whole walk: three addresses at 5000 ms each
    // can take about 15 seconds before failure is reported.
    m_uTimeout = timeout_ms ? timeout_ms : VZ_DEFAULT_CONNECT_TIMEOUT_MS;
    // The walk consumes this copy from the front and goes on in later callbacks, when the caller's
    // list may be gone.
    m_list = list;
    return ConnectFromFront(true);
}

void CVZSubTCPConnector_IPV4orV6Sel::Abandon() {
    // The bind settings and the time-out are kept, so the sub-connector can be started again with
    // a new list.
    m_pCnn.reset();
    m_list.clear();
}

bool CVZSubTCPConnector_IPV4orV6Sel::InternalConnect() {
    // Destroying the old socket object first means it never coexists with its successor, which
    // matters when both would bind to the same local port.
    m_pCnn.reset();
    m_pCnn.reset(m_bUseProxy ? VZCreateCnnTCPSocket() : VZCreateNoneProxyCnnTCPSocket());
    if (!m_pCnn) return false;
    m_pCnn->SetSink(this);
    if (m_bBindSet) m_pCnn->SetIpAndPort2Bind(m_strBindIP.c_str(), m_wBindPort);
    const tagVZCnnAddr& a = m_list.front();
    return m_pCnn->Connect(a.ip.c_str(), a.port, m_uTimeout);
}

bool CVZSubTCPConnector_IPV4orV6Sel::ConnectFromFront(bool first) {
    // An entry that starts stays at the front while its attempt runs. With A, B and C where A
    // cannot start and B can, this returns true with B and C left; if B fails later, OnConnected
    // drops it and continues with C.
    while (!m_list.empty()) {
        const tagVZCnnAddr& a = m_list.front();
        if (first)
            vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, " Start Connect To [%s:%hu]", a.ip.c_str(),
                     a.port);
        else
            vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, " Connect To Next IP [%s:%hu] ", a.ip.c_str(),
                     a.port);
        first = false;
        if (InternalConnect()) return true;
        vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, " InternalConnect To [%s:%hu] failed",
                 m_list.front().ip.c_str(), m_list.front().port);
        // Erased only after the log line above, which still reads the front entry.
        m_list.erase(m_list.begin());
    }
    m_pCnn.reset();
    return false;
}

void CVZSubTCPConnector_IPV4orV6Sel::OnConnected(bool success, CVZITCPCnnSocket* socket, bool) {
    // Only the current attempt may move the list on; a result from any other socket object is
    // ignored.
    if (socket != m_pCnn.get()) return;
    if (success) {
        // The socket is taken out before the owner is called, because the owner may destroy this
        // object and m_pCnn with it.
        vzsocket_t s = m_pCnn->Detach();
        m_list.clear();
        m_pOwner->OnConnected(this, true, s);  // may destroy this
        return;
    }
    // The failed attempt's socket object is destroyed by the next attempt (it is calling us:
    // destroying it here is safe, it touches nothing after this callback).
    if (!m_list.empty()) m_list.erase(m_list.begin());
    // True means another attempt is in flight and will report through this method again, so the
    // owner hears nothing yet.
    if (ConnectFromFront(false)) return;
    m_pOwner->OnConnected(this, false, vzsocket_makeinvalid());  // may destroy this
}

// ---- connector --------------------------------------------------------------------------

CVZTCPCnnSocket_IPV4orV6Sel::CVZTCPCnnSocket_IPV4orV6Sel(bool use_proxy)
    : m_pSubV4(new CVZSubTCPConnector_IPV4orV6Sel(this, use_proxy)),
      m_pSubV6(new CVZSubTCPConnector_IPV4orV6Sel(this, use_proxy)),
      m_sock(vzsocket_makeinvalid()) {}

CVZTCPCnnSocket_IPV4orV6Sel::~CVZTCPCnnSocket_IPV4orV6Sel() {
    // The sub-connectors hold a raw pointer to this object as their owner, so they go first, while
    // it is still whole.
    m_pSubV4.reset();
    m_pSubV6.reset();
    if (vzsocket_isvalid(m_sock)) vzsocket_close(m_sock);
}

void CVZTCPCnnSocket_IPV4orV6Sel::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_pSubV4->SetIpAndPort2Bind(ip, port);
    m_pSubV6->SetIpAndPort2Bind(ip, port);
}

// Ownership passes to the caller: with m_sock cleared, neither Reset nor the destructor closes the
// socket. Without a winner the result is an invalid socket.
vzsocket_t CVZTCPCnnSocket_IPV4orV6Sel::Detach() {
    vzsocket_t s = m_sock;
    m_sock = vzsocket_makeinvalid();
    return s;
}

void CVZTCPCnnSocket_IPV4orV6Sel::Reset() {
    m_pSubV4->Abandon();
    m_pSubV6->Abandon();
    if (vzsocket_isvalid(m_sock)) vzsocket_close(m_sock);
    m_sock = vzsocket_makeinvalid();
}

bool CVZTCPCnnSocket_IPV4orV6Sel::Resolve(const char* host, uint16_t port,
                                          std::vector<tagVZCnnAddr>& v4,
                                          std::vector<tagVZCnnAddr>& v6) {
    // An empty host is not looked up; it becomes an IPv4 entry with an empty address and counts as
    // resolved.
    if (host == nullptr || host[0] == '\0') {
        v4.push_back(tagVZCnnAddr{vz::strutf8(host ? host : ""), port});
        return true;
    }
    tagVZHostAddrs6 result;
    if (!vznet_gethostbyname6_ex(host, &result, nullptr) || result.count == 0) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, " gethostbyname fail [%s]", host);
        return false;
    }
    std::vector<vz::strutf8> seen;
    for (uint32_t i = 0; i < result.count && i < VZNET_MAX_HOSTADDRS; ++i) {
        char text[VZNET_ADDRTEXT_SIZE];
        vznet_iptostr6(reinterpret_cast<const sockaddr*>(&result.addrs[i]), text, sizeof text);
        if (text[0] == '\0') continue;
        vz::strutf8 t(text);
        bool dup = false;
        // Duplicates are found by their text within this one call. A list naming the same host
        // with ports 80 and 443 therefore keeps its addresses once for each port.
        for (const auto& s : seen) dup = dup || s == t;
        if (dup) continue;
        seen.push_back(t);
        (vznet_isipv4(text) ? v4 : v6).push_back(tagVZCnnAddr{t, port});
        vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "gethostip [%s]->[%d][%s]", host,
                 static_cast<int>(i), text);
    }
    // True even if every address was skipped for having no text form; Start then gets empty lists
    // and returns false.
    return true;
}

bool CVZTCPCnnSocket_IPV4orV6Sel::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    // Rejected before Reset, so a call with bad arguments leaves a running race alone. A failed
    // lookup further down comes after Reset, and by then the earlier race is gone.
    if (host == nullptr || port == 0) return false;
    Reset();
    std::vector<tagVZCnnAddr> v4, v6;
    if (!Resolve(host, port, v4, v6)) return false;
    return Start(v4, v6, timeout_ms);
}

bool CVZTCPCnnSocket_IPV4orV6Sel::ConnectList(const std::vector<tagVZHostPort>& list,
                                              unsigned timeout_ms) {
    if (list.empty()) {
        vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, " Connect:strIPs or uPorts is empty ");
        return false;
    }
    Reset();
    std::vector<tagVZCnnAddr> v4, v6;
    for (const auto& hp : list) Resolve(hp.host.c_str(), hp.port, v4, v6);  // failures skipped
    vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "IPV4orV6Sel V4[%d] V6[%d] :",
             static_cast<int>(v4.size()), static_cast<int>(v6.size()));
    for (const auto* l : {&v4, &v6})
        for (const auto& a : *l)
            vzsyslog(VZ_LOG_DEBUG, kTag, __LINE__, "CnnIPV4 Connect: [%s:%d]", a.ip.c_str(),
                     a.port);
    return Start(v4, v6, timeout_ms);
}

bool CVZTCPCnnSocket_IPV4orV6Sel::Start(const std::vector<tagVZCnnAddr>& v4,
                                        const std::vector<tagVZCnnAddr>& v6,
                                        unsigned timeout_ms) {
    // Both families begin as failed, so one without addresses never holds up the result. With only
    // IPv4 addresses, m_bV6Failed stays true and the IPv4 failure alone ends the race.
    m_bV4Failed = true;
    m_bV6Failed = true;
    m_bReported = false;
    // A family counts as running only once its start succeeded: a start that fails at once
    // must not leave the other family's failure waiting for it.
    if (!v6.empty() && m_pSubV6->Connect(v6, timeout_ms)) m_bV6Failed = false;
    if (!v4.empty() && m_pSubV4->Connect(v4, timeout_ms)) m_bV4Failed = false;
    const bool started = !m_bV4Failed || !m_bV6Failed;
    // With nothing started no callback will come; the false return is the only report.
    if (!started) m_bReported = true;
    return started;
}

void CVZTCPCnnSocket_IPV4orV6Sel::OnConnected(CVZSubTCPConnector_IPV4orV6Sel* sub, bool success,
                                              vzsocket_t socket) {
    const bool v4 = sub == m_pSubV4.get();
    vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__,
             v4 ? " OnConnected: bSuccess[%d] IPV4" : " OnConnected: bSuccess[%d] IPV6",
             success ? 1 : 0);
    if (m_bReported) {  // a late result of a finished race: never reaches the client
        // The socket was handed over with the call, so it would leak if it were not closed here.
        if (success && vzsocket_isvalid(socket)) vzsocket_close(socket);
        return;
    }
    if (success) {
        // The losing family's attempt is destroyed, so it can never call back.
        (v4 ? m_pSubV6 : m_pSubV4)->Abandon();
        // The result is stored and the race marked as over before the sink runs, since the sink
        // may call Detach or destroy this object inside the callback.
        m_sock = socket;
        m_bReported = true;
        if (m_pSink) m_pSink->OnConnected(true, this, false);  // may destroy this
        return;
    }
    (v4 ? m_bV4Failed : m_bV6Failed) = true;
    // The first family to fail stays silent while the other is still running; only the second
    // failure reaches the client.
    if (m_bV4Failed && m_bV6Failed) {
        m_bReported = true;
        if (m_pSink) m_pSink->OnConnected(false, this, false);  // may destroy this
    }
}
