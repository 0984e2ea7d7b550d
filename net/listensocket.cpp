#include "net/detail/listensocket.h"

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"

namespace {
constexpr const char kTagUnnamed[] = "unnamed";
constexpr unsigned kPlainReadable = 16;
}  // namespace

namespace vz::detail {

vz::strutf8 reported_local_address(const vz::strutf8& bound_ip, int family) {
    if (!bound_ip.empty() && !vznet_is_inaddr_any(bound_ip.c_str())) return bound_ip;
    auto usable = [](const vz::strutf8& a) {
        return !a.empty() && !vznet_is_inaddr_any(a.c_str());
    };
    const bool v4 = family == VZ_AF_INET;
    vz::strutf8 a = v4 ? vznet_get_default_localip4(1) : vznet_get_default_localip6(0);
    if (!usable(a)) {
        vz::strutf8 other = v4 ? vznet_get_default_localip6(0) : vznet_get_default_localip4(1);
        if (usable(other)) a = other;
    }
    return a;
}

// An address that yields no IPv4 value gives 0, which the IPv4 sink then receives in OnBind.
uint32_t ipv4_value_of(const vz::strutf8& ip) {
    uint32_t v = 0;
    if (vznet_extract_ipv4_from_string(ip.c_str(), &v) != 0) return 0;
    return v;
}

}  // namespace vz::detail

CVZTCPListenSocket::CVZTCPListenSocket() : m_sock(vzsocket_makeinvalid()), m_fe(this) {}

CVZTCPListenSocket::~CVZTCPListenSocket() = default;

// The two sinks exclude each other: the last setter called wins, even with null.
void CVZTCPListenSocket::SetSink6(CVZITCPListenSocketSink6* sink) {
    m_pSink6 = sink;
    m_pSink = nullptr;
}

void CVZTCPListenSocket::SetSink(CVZITCPListenSocketSink* sink) {
    m_pSink = sink;
    m_pSink6 = nullptr;
}

bool CVZTCPListenSocket::Register() {
    if (m_uTimeout == VZ_LISTEN_NO_TIMEOUT) return m_fe.Select(kPlainReadable, false);
    return m_fe.SelectOnce(kPlainReadable, m_uTimeout);
}

bool CVZTCPListenSocket::Listen(const vz::strutf8& ip, uint16_t port, unsigned timeout_ms,
                                int backlog) {
    const int family = vznet_isipv4(ip.c_str()) ? VZ_AF_INET : VZ_AF_INET6;
    vzsocket_t s = vzsocket_create6(true, 0, family);
    if (!vzsocket_isvalid(s)) return false;
    vz::strutf8 bound;
    uint16_t bound_port = 0;
    if (!vzsocket_bind6(s, ip.c_str(), port) || !vzsocket_listen(s, backlog) ||
        !vzsocket_getsockname6(s, bound, &bound_port)) {
        vzsocket_close(s);
        return false;
    }
    m_fe.SetSocket(s);
    m_sock = s;
    m_uTimeout = timeout_ms;
    if (!Register()) {
        Close();
        return false;
    }
    const vz::strutf8 reported = vz::detail::reported_local_address(bound, family);
    if (m_pSink)
        m_pSink->OnBind(vz::detail::ipv4_value_of(reported), bound_port, this);
    else if (m_pSink6)
        m_pSink6->OnBind(reported, bound_port, this);
    NET_LOG(NOTICE, kTagUnnamed, "CVZTCPListenSocket::Listen onBind Success");
    return true;
}

bool CVZTCPListenSocket::Listen(uint32_t ip, uint16_t port, unsigned timeout_ms, int backlog) {
    return Listen(vz::strutf8(vznet_iptostr(ip)), port, timeout_ms, backlog);
}

bool CVZTCPListenSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    uint32_t a = 0;
    if (!vzsocket_isvalid(m_sock) || !vzsocket_getsockname(m_sock, &a, port)) return false;
    if (a == 0) a = vznet_getlocalip(false);
    if (ip) *ip = a;
    return true;
}

bool CVZTCPListenSocket::Attach(vzsocket_t s, unsigned timeout_ms) {
    if (!vzsocket_isvalid(s)) return false;
    m_fe.SetSocket(s);
    m_sock = s;
    m_uTimeout = timeout_ms;
    return Register();
}

vzsocket_t CVZTCPListenSocket::Accept() { return vzsocket_accept(m_sock); }

bool CVZTCPListenSocket::Close() {
    m_sock = vzsocket_makeinvalid();
    return m_fe.Close();
}

void CVZTCPListenSocket::OnFESocketReadable(CVZFESocket*) {
    // Renewed before the sink runs, so that a sink which closes the socket in OnAccept does not
    // have it armed again afterwards. The time-out therefore counts from the last readable event.
    if (m_uTimeout != VZ_LISTEN_NO_TIMEOUT) m_fe.SelectOnce(kPlainReadable, m_uTimeout);
    if (m_pSink)
        m_pSink->OnAccept(this);
    else if (m_pSink6)
        m_pSink6->OnAccept(this);
}

void CVZTCPListenSocket::OnFESocketWritable(CVZFESocket*) {}

void CVZTCPListenSocket::OnFESocketClosed(CVZFESocket*) {
    // Reset first, so GetLocalAddr called from OnClose returns false.
    m_sock = vzsocket_makeinvalid();
    if (m_pSink)
        m_pSink->OnClose(this);
    else if (m_pSink6)
        m_pSink6->OnClose(this);
}

// The one-shot registration ended without a connection: nothing watches the socket any
// more, so it is closed and reported rather than left listening unheard.
void CVZTCPListenSocket::OnFESocketTimeout(CVZFESocket*) {
    Close();
    OnFESocketClosed(nullptr);
}
