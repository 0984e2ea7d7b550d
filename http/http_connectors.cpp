// Dual-family connection racing for the HTTP client.
#include "http/http_connectors.h"

#include <cinttypes>
#include <cstring>

#include "base/syslog.h"
#include "net/vznet.h"
#include "net/vzsocket.h"

// Turns host names into one connected socket by running an IPv4 and an IPv6 attempt side by side.
// CHttpTCPConnector resolves the hosts, fills one list per family and gives each non-empty list to
// a CHttpSubTCPConnector. A sub-connector walks its list: StartFrom begins an attempt, and the
// socket's OnConnected either hands the handle up or resumes at the next address. OnSubConnected
// merges the two outcomes into one report. Sink calls come last in their handlers, since a sink
// may destroy the caller.
#define HTTP_LOG(level, ...) vzsyslog(level, "Http", __LINE__, __VA_ARGS__)

namespace {
std::string JoinList(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) {
        if (!s.empty()) s += ",";
        s += a;
    }
    return s;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// CHttpSubTCPConnector

CHttpSubTCPConnector::CHttpSubTCPConnector(uint64_t requestId, bool useProxy,
                                           CHttpSubTCPConnectorSink* sink)
    : m_nId(requestId), m_bUseProxy(useProxy), m_pSink(sink) {}

CHttpSubTCPConnector::~CHttpSubTCPConnector() {
    delete m_pCnn;
    delete m_pDead;
}

// Either part alone is enough to bind: an address with port 0, or a port with an empty address. A
// null ip counts as empty.
void CHttpSubTCPConnector::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_strBindIP = ip ? ip : "";
    m_wBindPort = port;
    m_bBind = !m_strBindIP.empty() || port != 0;
}

CVZITCPCnnSocket* CHttpSubTCPConnector::NewSocket() {
    return m_bUseProxy ? VZCreateCnnTCPSocket() : VZCreateNoneProxyCnnTCPSocket();
}

// Holds at most one reported socket. It is deleted when the next one is buried or when the
// connector goes, not while its own OnConnected call is still on the stack.
void CHttpSubTCPConnector::Bury(CVZITCPCnnSocket* s) {
    if (!s) return;
    delete m_pDead;
    m_pDead = s;
}

bool CHttpSubTCPConnector::Connect(const std::vector<std::string>& addresses, uint16_t port,
                                   unsigned timeoutMs) {
    if (addresses.empty() || port == 0) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Connect:strIPs is empty or wPort[%hu] is 0", m_nId, port);
        return false;
    }
    // The list is copied because later attempts start from OnConnected, long after the caller's
    // vector may be gone.
    m_addrs = addresses;
    m_wPort = port;
    m_nTimeout = timeoutMs ? timeoutMs : 5000;
    return StartFrom(0, false);
}

// Returns true at the first address whose attempt could be started; the result then arrives in
// OnConnected. Addresses that fail at once are skipped here. With three addresses and index 1, a
// refusal at 1 moves on to 2, and a refusal there gives false.
bool CHttpSubTCPConnector::StartFrom(size_t index, bool reconnect) {
    for (m_index = index; m_index < m_addrs.size(); ++m_index) {
        const std::string& ip = m_addrs[m_index];
        if (m_index == index) {
            if (reconnect)
                HTTP_LOG(3, "Id[%" PRIu64 "] CHttpSubTCPConnector::ReConnect Start Connect To [%s:%hu]",
                         m_nId, ip.c_str(), m_wPort);
            else
                HTTP_LOG(3, "Id[%" PRIu64 "] Start Connect To [%s:%hu]", m_nId, ip.c_str(), m_wPort);
        } else if (reconnect) {
            HTTP_LOG(3, "Id[%" PRIu64 "] CHttpSubTCPConnector::ReConnect Connect To Next IP [%s:%hu] ",
                     m_nId, ip.c_str(), m_wPort);
        } else {
            HTTP_LOG(3, "Id[%" PRIu64 "] Connect To Next IP [%s:%hu] ", m_nId, ip.c_str(), m_wPort);
        }
        CVZITCPCnnSocket* s = NewSocket();
        if (s) {
            if (m_bBind) s->SetIpAndPort2Bind(m_strBindIP.c_str(), m_wBindPort);
            s->SetSink(this);
            // Must be set before Connect, because OnConnected ignores a socket that isn't m_pCnn.
            m_pCnn = s;
            if (s->Connect(ip.c_str(), m_wPort, m_nTimeout)) return true;
            m_pCnn = nullptr;
            delete s;
        }
        if (reconnect)
            HTTP_LOG(1, "Id[%" PRIu64 "] CHttpSubTCPConnector::ReConnect: InternalConnect To [%s:%hu] failed",
                     m_nId, ip.c_str(), m_wPort);
        else
            HTTP_LOG(1, "Id[%" PRIu64 "] InternalConnect To [%s:%hu] failed", m_nId, ip.c_str(),
                     m_wPort);
    }
    return false;
}

void CHttpSubTCPConnector::OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) {
    (void)error;
    if (socket != m_pCnn) return;
    // Copied before StartFrom moves m_index, and because the sink gets a reference to it while it
    // may destroy this object and its list.
    std::string ip = m_index < m_addrs.size() ? m_addrs[m_index] : std::string();
    if (success) {
        // Detach takes the handle out so it can go to the sink, while the wrapper object is only
        // buried.
        vzsocket_t s = socket->Detach();
        Bury(m_pCnn);
        m_pCnn = nullptr;
        m_pSink->OnSubConnected(this, true, s, ip);  // may destroy this
        return;
    }
    Bury(m_pCnn);
    m_pCnn = nullptr;
    // Once the last address has failed, the start index equals the list size, so the loop doesn't
    // run and the failure goes up.
    if (StartFrom(m_index + 1, true)) return;
    m_pSink->OnSubConnected(this, false, vzsocket_makeinvalid(), ip);  // may destroy this
}

// ---------------------------------------------------------------------------------------------
// CHttpTCPConnector

CHttpTCPConnector::CHttpTCPConnector(uint64_t requestId, bool useProxy, bool reverse,
                                     CHttpTCPConnectorSink* sink)
    : m_nId(requestId), m_bUseProxy(useProxy), m_bReverse(reverse), m_pSink(sink) {}

CHttpTCPConnector::~CHttpTCPConnector() {
    delete m_pV4;
    delete m_pV6;
}

void CHttpTCPConnector::SetIpAndPort2Bind(const vz::strutf8& ip, uint16_t port) {
    m_strBindIP = ip.c_str();
    m_wBindPort = port;
}

bool CHttpTCPConnector::Connect(const std::vector<std::string>& hosts, uint16_t port,
                                unsigned timeoutMs) {
    if (hosts.empty() || port == 0) {
        HTTP_LOG(1, "Id[%" PRIu64 "] Connect:strIPs is empty or wPort[%hu] is 0", m_nId, port);
        return false;
    }
    m_v4.clear();
    m_v6.clear();
    // Keeps the resolver's order, which is also the order of the attempts; two hosts that share an
    // address give one attempt for it.
    auto addOnce = [](std::vector<std::string>& v, const std::string& a) {
        for (const auto& x : v)
            if (x == a) return;
        v.push_back(a);
    };
    for (const std::string& host : hosts) {
        HTTP_LOG(4, "gethostbyname of ip %s", host.c_str());
        tagVZHostAddrs6 res;
        std::memset(&res, 0, sizeof(res));
        if (host.empty() || !vznet_gethostbyname6_ex(host.c_str(), &res, nullptr)) {
            HTTP_LOG(1, "Id[%" PRIu64 "] gethostbyname fail for host [%s]", m_nId, host.c_str());
            // A host that can't be resolved is only skipped. If none resolves, both lists stay
            // empty and Connect returns false without a callback.
            continue;
        }
        for (uint32_t i = 0; i < res.count && i < VZNET_MAX_HOSTADDRS; ++i) {
            const sockaddr_storage& ss = res.addrs[i];
            char text[VZNET_ADDRTEXT_SIZE] = {0};
            if (ss.ss_family == AF_INET) {
                const unsigned char* b = reinterpret_cast<const unsigned char*>(
                    &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
                std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                addOnce(m_v4, text);
            } else if (ss.ss_family == AF_INET6) {
                vznet_inet_ntop6(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text,
                                 sizeof(text));
                if (text[0]) addOnce(m_v6, text);
            }
        }
    }
    HTTP_LOG(3, "CHttpSubTCPConnector::Connect:Id[%" PRIu64 "] unique ip of vecIPs_v4:%s", m_nId,
             JoinList(m_v4).c_str());
    HTTP_LOG(3, "CHttpSubTCPConnector::Connect:Id[%" PRIu64 "] unique ip of vecIPs_v6:%s", m_nId,
             JoinList(m_v6).c_str());

    // Both families start as failed, and one with addresses clears its flag just before it
    // connects. With only IPv6 addresses, m_bV4Failed stays true, so the IPv6 failure alone
    // completes the pair and is reported.
    m_bV4Failed = m_bV6Failed = true;
    m_bReported = false;
    // The reverse flag switches the proxy off for both families.
    bool useProxy = m_bUseProxy && !m_bReverse;
    if (!m_v6.empty()) {
        m_pV6 = new CHttpSubTCPConnector(m_nId, useProxy, this);
        if (!m_strBindIP.empty() || m_wBindPort) m_pV6->SetIpAndPort2Bind(m_strBindIP.c_str(), m_wBindPort);
        m_bV6Failed = false;
        if (!m_pV6->Connect(m_v6, port, timeoutMs)) {
            m_bV6Failed = true;
            delete m_pV6;
            m_pV6 = nullptr;
        }
    }
    if (!m_v4.empty()) {
        m_pV4 = new CHttpSubTCPConnector(m_nId, useProxy, this);
        if (!m_strBindIP.empty() || m_wBindPort) m_pV4->SetIpAndPort2Bind(m_strBindIP.c_str(), m_wBindPort);
        m_bV4Failed = false;
        if (!m_pV4->Connect(m_v4, port, timeoutMs)) {
            m_bV4Failed = true;
            delete m_pV4;
            m_pV4 = nullptr;
        }
    }
    // True also covers a result that was already reported while the attempts were being started.
    return !(m_bV4Failed && m_bV6Failed) || m_bReported;
}

void CHttpTCPConnector::OnSubConnected(CHttpSubTCPConnector* sub, bool success, vzsocket_t s,
                                       const std::string& address) {
    bool v4 = sub == m_pV4;
    HTTP_LOG(3, "Id[%" PRIu64 "] OnConnected: bSuccess[%d] %s", m_nId, success ? 1 : 0,
             v4 ? "IPV4" : "IPV6");
    // After the report nobody is left to take a second socket, so it is closed here to avoid
    // leaking the handle.
    if (m_bReported) {
        if (success) vzsocket_close(s);
        return;
    }
    // Only the losing sub-connector is deleted. The winner is still running its own OnConnected
    // further up the stack, so it stays until the destructor.
    if (success) {
        // The other family's attempt is abandoned.
        if (v4) {
            delete m_pV6;
            m_pV6 = nullptr;
        } else {
            delete m_pV4;
            m_pV4 = nullptr;
        }
        // Set before the sink is called, since this object may not exist afterwards.
        m_bReported = true;
        m_pSink->OnConnected(true, s, vz::strutf8(address.c_str()));  // may destroy this
        return;
    }
    if (v4)
        m_bV4Failed = true;
    else
        m_bV6Failed = true;
    // One family's failure stays silent while the other can still succeed.
    if (m_bV4Failed && m_bV6Failed) {
        m_bReported = true;
        m_pSink->OnConnected(false, vzsocket_makeinvalid(), vz::strutf8(""));  // may destroy this
    }
}
