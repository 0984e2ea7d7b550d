#include "net/detail/connector.h"

#include <cstring>

#include "base/syslog.h"
#include "net/detail/proxy_settings.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"

namespace vz {

// ---- socket makers ---------------------------------------------------------------------------

CVZITCPSocket* CVZSocketMaker::TakeStream(CVZITCPCnnSocket* connected) {
    vzsocket_t s = connected->Detach();
    if (!vzsocket_isvalid(s)) return nullptr;
    std::unique_ptr<CVZITCPSocket> stream(VZCreateTCPSocket());
    if (!stream || !stream->Attach(s)) {
        if (!stream) vzsocket_close(s);
        return nullptr;  // a stream that failed to attach has closed the socket
    }
    return stream.release();
}

namespace {

class DirectMaker : public CVZSocketMaker {
public:
    CVZITCPCnnSocket* MakeCnnSocket() override { return VZCreateNoneProxyCnnTCPSocket(); }
};

class GlobalProxyMaker : public CVZSocketMaker {
public:
    explicit GlobalProxyMaker(bool names) : m_bNames(names) {}
    CVZITCPCnnSocket* MakeCnnSocket() override { return VZCreateCnnTCPSocket(); }
    // Only a proxy can take a name: without one the attempt is a direct connect.
    bool TakesHostNames() const override {
        return m_bNames && vz::detail::GetGlobalProxySettings().type != VZPROXY_NONE;
    }

private:
    const bool m_bNames;
};

class ProxyMaker : public CVZSocketMaker {
public:
    ProxyMaker(VZProxyType type, const char* host, uint16_t port, const char* user,
               const char* password, bool names)
        : m_eType(type),
          m_bHost(host != nullptr),
          m_strHost(host ? host : ""),
          m_wPort(port),
          m_bUser(user != nullptr),
          m_strUser(user ? user : ""),
          m_bPassword(password != nullptr),
          m_strPassword(password ? password : ""),
          m_bNames(names && type != VZPROXY_NONE) {}
    bool TakesHostNames() const override { return m_bNames; }
    CVZITCPCnnSocket* MakeCnnSocket() override {
        return VZCreateProxyCnnTCPSocket(m_eType, m_bHost ? m_strHost.c_str() : nullptr, m_wPort,
                                         m_bUser ? m_strUser.c_str() : nullptr,
                                         m_bPassword ? m_strPassword.c_str() : nullptr);
    }

private:
    const VZProxyType m_eType;
    const bool m_bHost;
    const vz::strutf8 m_strHost;
    const uint16_t m_wPort;
    const bool m_bUser;
    const vz::strutf8 m_strUser;
    const bool m_bPassword;
    const vz::strutf8 m_strPassword;  // never log it
    const bool m_bNames;
};

class ReverseMaker : public CVZSocketMaker {
public:
    ReverseMaker(CVZIReverseTcpSocketCreater* creater, CVZTaskIO* task)
        : m_pCreater(creater), m_pTask(task) {}
    CVZITCPCnnSocket* MakeCnnSocket() override {
        return VZCreateReverseCnnTCPSocket(m_pCreater, m_pTask);
    }
    bool TakesHostNames() const override { return true; }

private:
    CVZIReverseTcpSocketCreater* m_pCreater;
    CVZTaskIO* m_pTask;
};

}  // namespace

SocketMakerPtr DirectSocketMaker() { return std::make_shared<DirectMaker>(); }

SocketMakerPtr GlobalProxySocketMaker(bool proxy_resolves_names) {
    return std::make_shared<GlobalProxyMaker>(proxy_resolves_names);
}

SocketMakerPtr ProxySocketMaker(VZProxyType type, const char* host, uint16_t port, const char* user,
                                const char* password, bool proxy_resolves_names) {
    return std::make_shared<ProxyMaker>(type, host, port, user, password, proxy_resolves_names);
}

SocketMakerPtr ReverseSocketMaker(CVZIReverseTcpSocketCreater* creater, CVZTaskIO* task) {
    return std::make_shared<ReverseMaker>(creater, task);
}

// ---- one family's attempt chain -----------------------------------------------------------------

class CVZConnector::Chain : private CVZITCPCnnSocketSink {
public:
    Chain(CVZConnector* owner, ConnectFamily family) : m_pOwner(owner), m_eFamily(family) {}
    ~Chain() override = default;

    ConnectFamily Family() const { return m_eFamily; }
    void SetLog(CVZConnectFamilyLog* log) { m_pLog = log; }

    // Starts the walk at the first address that can be started; false (no callback) when
    // none can.
    bool Start(const std::vector<tagVZCnnAddr>& list, unsigned timeout_ms) {
        Abandon();
        if (list.empty()) return false;
        m_vecList = list;
        m_uTimeout = timeout_ms ? timeout_ms : VZ_DEFAULT_CONNECT_TIMEOUT_MS;
        return StartFrom(0, false);
    }

    // Destroys the attempt in flight (not inside its own callback) and forgets the list.
    void Abandon() {
        m_pCnn.reset();
        m_vecList.clear();
        m_nIndex = 0;
    }

private:
    bool StartFrom(size_t index, bool after_failure) {
        for (m_nIndex = index; m_nIndex < m_vecList.size(); ++m_nIndex) {
            const tagVZCnnAddr& a = m_vecList[m_nIndex];
            if (m_pLog) m_pLog->OnAttempt(a, m_nIndex == index, after_failure);
            if (StartOne(a)) return true;
            if (m_pLog) m_pLog->OnAttemptNotStarted(a, after_failure);
        }
        m_vecList.clear();
        return false;
    }

    bool StartOne(const tagVZCnnAddr& a) {
        std::unique_ptr<CVZITCPCnnSocket> cnn(m_pOwner->m_pMaker->MakeCnnSocket());
        if (!cnn) return false;
        cnn->SetSink(this);
        if (!m_pOwner->m_strBindIP.empty() || m_pOwner->m_wBindPort != 0)
            cnn->SetIpAndPort2Bind(m_pOwner->m_strBindIP.c_str(), m_pOwner->m_wBindPort);
        m_pCnn = std::move(cnn);
        if (m_pCnn->Connect(a.ip.c_str(), a.port, m_uTimeout)) return true;
        m_pCnn.reset();  // never started: it has not called us
        return false;
    }

    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override {
        (void)error;
        if (socket == nullptr || socket != m_pCnn.get()) return;
        // Attempts call back only from their own events, never from inside another one's
        // call: those that ended earlier have returned from their callbacks by now.
        m_pOwner->m_oDeferred.ReleaseNow();
        const tagVZCnnAddr addr =
            m_nIndex < m_vecList.size() ? m_vecList[m_nIndex] : tagVZCnnAddr();
        // The attempt is inside its own callback: it is destroyed later, never here.
        std::unique_ptr<CVZITCPCnnSocket> done = std::move(m_pCnn);
        CVZITCPCnnSocket* raw = done.get();
        m_pOwner->m_oDeferred.Later(std::move(done));
        if (success) {
            m_vecList.clear();
            m_pOwner->OnChainDone(this, raw, addr);  // may destroy the connector
            return;
        }
        m_pOwner->NoteFailure(raw->GetFailReason());
        if (StartFrom(m_nIndex + 1, true)) return;
        m_pOwner->OnChainDone(this, nullptr, addr);  // may destroy the connector
    }

    CVZConnector* m_pOwner;
    const ConnectFamily m_eFamily;
    CVZConnectFamilyLog* m_pLog = nullptr;
    std::vector<tagVZCnnAddr> m_vecList;
    size_t m_nIndex = 0;  // the address being tried
    unsigned m_uTimeout = VZ_DEFAULT_CONNECT_TIMEOUT_MS;
    std::unique_ptr<CVZITCPCnnSocket> m_pCnn;
};

// ---- the connector
// -------------------------------------------------------------------------------

CVZConnector::CVZConnector(SocketMakerPtr maker, CVZConnectorSink* sink,
                           tagVZConnectorOptions options)
    : m_pMaker(maker ? std::move(maker) : DirectSocketMaker()),
      m_pSink(sink),
      m_oOptions(options),
      m_pV4(new Chain(this, ConnectFamily::kIPv4)),
      m_pV6(new Chain(this, ConnectFamily::kIPv6)) {}

CVZConnector::~CVZConnector() {
    m_pV4.reset();
    m_pV6.reset();
    m_oDeferred.ReleaseNow();
}

void CVZConnector::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_strBindIP = ip ? ip : "";
    m_wBindPort = port;
}

void CVZConnector::SetFamilyLog(ConnectFamily family, CVZConnectFamilyLog* log) {
    (family == ConnectFamily::kIPv4 ? m_pV4 : m_pV6)->SetLog(log);
}

void CVZConnector::Resolve(const std::vector<tagVZHostPort>& hosts, std::vector<tagVZCnnAddr>& v4,
                           std::vector<tagVZCnnAddr>& v6) {
    const bool names = m_pMaker->TakesHostNames();
    for (const tagVZHostPort& hp : hosts) {
        const char* host = hp.host.c_str();
        if (names && host[0] != '\0') {
            v4.push_back(tagVZCnnAddr{hp.host, hp.port});
            continue;
        }
        if (host[0] == '\0') {
            if (m_oOptions.empty_host_is_literal)
                v4.push_back(tagVZCnnAddr{hp.host, hp.port});
            else if (m_pSink)
                m_pSink->OnResolveFailed(host);
            continue;
        }
        if (m_pSink) m_pSink->OnResolving(host);
        tagVZHostAddrs6 result;
        std::memset(&result, 0, sizeof result);
        if (!vznet_gethostbyname6_ex(host, &result, nullptr) || result.count == 0) {
            if (m_pSink) m_pSink->OnResolveFailed(host);
            continue;
        }
        // Addresses are unique within this host's lookup, or across all hosts when asked.
        const size_t v4_from = m_oOptions.unique_across_hosts ? 0 : v4.size();
        const size_t v6_from = m_oOptions.unique_across_hosts ? 0 : v6.size();
        for (uint32_t i = 0; i < result.count && i < VZNET_MAX_HOSTADDRS; ++i) {
            char text[VZNET_ADDRTEXT_SIZE] = {0};
            vznet_iptostr6(reinterpret_cast<const sockaddr*>(&result.addrs[i]), text, sizeof text);
            if (text[0] == '\0') continue;
            const bool is_v4 = vznet_isipv4(text);
            std::vector<tagVZCnnAddr>& list = is_v4 ? v4 : v6;
            bool dup = false;
            for (size_t k = is_v4 ? v4_from : v6_from; k < list.size() && !dup; ++k)
                dup = list[k].port == hp.port && std::strcmp(list[k].ip.c_str(), text) == 0;
            if (dup) continue;
            list.push_back(tagVZCnnAddr{vz::strutf8(text), hp.port});
            if (m_pSink) m_pSink->OnResolvedAddress(host, static_cast<int>(i), text);
        }
    }
}

void CVZConnector::NoteFailure(uint32_t reason) {
    // What a proxy said tells more than a refusal, a refusal more than a time-out, a
    // time-out more than any other error.
    auto rank = [](uint32_t r) {
        switch (r) {
            case VZCNN_FAIL_NONE:
                return 0;
            case VZCNN_FAIL_UNREACHABLE:
                return 1;
            case VZCNN_FAIL_TIMEOUT:
                return 2;
            case VZCNN_FAIL_REFUSED:
                return 3;
            default:
                return 4;
        }
    };
    if (rank(reason) >= rank(m_nFailReason)) m_nFailReason = reason;
}

bool CVZConnector::Start(const std::vector<tagVZCnnAddr>& v4, const std::vector<tagVZCnnAddr>& v6,
                         unsigned timeout_ms) {
    Abandon();
    m_nFailReason = VZCNN_FAIL_NONE;
    // A family counts as running only once its start succeeded: a start that fails at once
    // must not leave the other family's failure waiting for it.
    const bool v6_started = m_pV6->Start(v6, timeout_ms);
    const bool v4_started = m_pV4->Start(v4, timeout_ms);
    m_bV6Running = v6_started;
    m_bV4Running = v4_started;
    m_bRunning = v4_started || v6_started;
    return m_bRunning;
}

bool CVZConnector::Connect(const std::vector<tagVZHostPort>& hosts, unsigned timeout_ms) {
    Abandon();
    std::vector<tagVZCnnAddr> v4, v6;
    Resolve(hosts, v4, v6);
    return Start(v4, v6, timeout_ms);
}

void CVZConnector::Abandon() {
    m_pV4->Abandon();
    m_pV6->Abandon();
    m_bRunning = false;
    m_bV4Running = false;
    m_bV6Running = false;
}

void CVZConnector::OnChainDone(Chain* chain, CVZITCPCnnSocket* connected,
                               const tagVZCnnAddr& winner) {
    const ConnectFamily family = chain->Family();
    const bool v4 = family == ConnectFamily::kIPv4;
    if (!m_bRunning) return;
    (v4 ? m_bV4Running : m_bV6Running) = false;
    std::unique_ptr<CVZITCPSocket> stream;
    if (connected) {
        stream.reset(m_pMaker->TakeStream(connected));
        if (!stream)
            NET_LOG(ERROR, "vztcpsocket",
                    "connector: the connected socket to [%s:%hu] could not become a stream",
                    winner.ip.c_str(), winner.port);
    }
    if (m_pSink) m_pSink->OnFamilyDone(this, family, stream != nullptr);  // logs only
    if (stream) {
        // The losing family's attempt is destroyed, so it can never call back.
        (v4 ? m_pV6 : m_pV4)->Abandon();
        m_bV4Running = m_bV6Running = false;
        m_bRunning = false;
        if (m_pSink) m_pSink->OnConnectorDone(this, stream.release(), winner);  // may destroy this
        return;
    }
    if (m_bV4Running || m_bV6Running) return;
    m_bRunning = false;
    if (m_pSink) m_pSink->OnConnectorDone(this, nullptr, tagVZCnnAddr());  // may destroy this
}

}  // namespace vz

// ---- the dual-stack connect socket ----------------------------------------------------------

namespace {
constexpr const char kTag[] = "TCPCNNV6";

vz::tagVZConnectorOptions DualStackOptions() {
    vz::tagVZConnectorOptions o;
    o.empty_host_is_literal = true;  // the resolver cannot run on it: tried as it is
    return o;
}
}  // namespace

void CVZTCPCnnSocket_IPV4orV6Sel::FamilyLog::OnAttempt(const tagVZCnnAddr& a, bool first,
                                                       bool after_failure) {
    if (first && !after_failure)
        NET_LOG(NOTICE, kTag, " Start Connect To [%s:%hu]", a.ip.c_str(), a.port);
    else
        NET_LOG(NOTICE, kTag, " Connect To Next IP [%s:%hu] ", a.ip.c_str(), a.port);
}

void CVZTCPCnnSocket_IPV4orV6Sel::FamilyLog::OnAttemptNotStarted(const tagVZCnnAddr& a, bool) {
    NET_LOG(WARNING, kTag, " InternalConnect To [%s:%hu] failed", a.ip.c_str(), a.port);
}

CVZTCPCnnSocket_IPV4orV6Sel::CVZTCPCnnSocket_IPV4orV6Sel(bool use_proxy)
    : m_oConnector(use_proxy ? vz::GlobalProxySocketMaker() : vz::DirectSocketMaker(), this,
                   DualStackOptions()) {
    m_oConnector.SetFamilyLog(vz::ConnectFamily::kIPv4, &m_oLog);
    m_oConnector.SetFamilyLog(vz::ConnectFamily::kIPv6, &m_oLog);
}

CVZTCPCnnSocket_IPV4orV6Sel::~CVZTCPCnnSocket_IPV4orV6Sel() = default;

void CVZTCPCnnSocket_IPV4orV6Sel::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_oConnector.SetIpAndPort2Bind(ip, port);
}

vzsocket_t CVZTCPCnnSocket_IPV4orV6Sel::Detach() {
    if (!m_pStream) return vzsocket_makeinvalid();
    vzsocket_t s = m_pStream->Detach();
    m_pStream.reset();
    return s;
}

void CVZTCPCnnSocket_IPV4orV6Sel::Reset() {
    m_oConnector.Abandon();
    m_pStream.reset();
}

void CVZTCPCnnSocket_IPV4orV6Sel::OnResolveFailed(const char* host) {
    NET_LOG(ERROR, kTag, " gethostbyname fail [%s]", host);
}

void CVZTCPCnnSocket_IPV4orV6Sel::OnResolvedAddress(const char* host, int slot,
                                                    const char* address) {
    NET_LOG(NOTICE, kTag, "gethostip [%s]->[%d][%s]", host, slot, address);
}

bool CVZTCPCnnSocket_IPV4orV6Sel::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    if (host == nullptr || port == 0) return false;
    Reset();
    return m_oConnector.Connect({tagVZHostPort{vz::strutf8(host), port}}, timeout_ms);
}

bool CVZTCPCnnSocket_IPV4orV6Sel::ConnectList(const std::vector<tagVZHostPort>& list,
                                              unsigned timeout_ms) {
    if (list.empty()) {
        NET_LOG(WARNING, kTag, " Connect:strIPs or uPorts is empty ");
        return false;
    }
    Reset();
    std::vector<tagVZCnnAddr> v4, v6;
    m_oConnector.Resolve(list, v4, v6);  // hosts that do not resolve are skipped
    NET_LOG(NOTICE, kTag, "IPV4orV6Sel V4[%d] V6[%d] :", static_cast<int>(v4.size()),
            static_cast<int>(v6.size()));
    for (const auto* l : {&v4, &v6})
        for (const auto& a : *l)
            NET_LOG(DEBUG, kTag, "CnnIPV4 Connect: [%s:%d]", a.ip.c_str(), a.port);
    return m_oConnector.Start(v4, v6, timeout_ms);
}

void CVZTCPCnnSocket_IPV4orV6Sel::OnFamilyDone(vz::CVZConnector*, vz::ConnectFamily family,
                                               bool success) {
    NET_LOG(NOTICE, kTag,
            family == vz::ConnectFamily::kIPv4 ? " OnConnected: bSuccess[%d] IPV4"
                                               : " OnConnected: bSuccess[%d] IPV6",
            success ? 1 : 0);
}

void CVZTCPCnnSocket_IPV4orV6Sel::OnConnectorDone(vz::CVZConnector*, CVZITCPSocket* stream,
                                                  const tagVZCnnAddr&) {
    // Held for Detach without event interest: nobody reads it until then.
    if (stream) stream->Select(6, true);
    m_pStream.reset(stream);
    if (m_pSink) m_pSink->OnConnected(stream != nullptr, this, false);  // may destroy this
}
