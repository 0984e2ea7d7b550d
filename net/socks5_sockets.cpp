#include "net/detail/socks5_sockets.h"

#include <cstring>

#include "base/syslog.h"
#include "net/detail/udpsocket.h"
#include "net/vznet.h"

namespace {

constexpr const char kTag[] = "vzsocks_proxy";
// Step deadline when the caller gives none.
constexpr unsigned kDefaultStepTimeoutMs = 30000;
// Room for the largest relay header (ATYP 3 with a 255-byte name).
constexpr size_t kMaxRelayHeader = 4 + 1 + 255 + 2;

void setup(CVZSock5ProxyTCP& engine, const vz::detail::ProxyEndpoint& p) {
    engine.SetProxy(p.host, p.port, p.user, p.password);
}

// "::ffff:a.b.c.d" (an IPv4 sender on a dual-stack socket) compares as "a.b.c.d".
std::string plain_address(const char* text) {
    static const char kMapped[] = "::ffff:";
    if (strncmp(text, kMapped, sizeof kMapped - 1) == 0 && vznet_isipv4(text + sizeof kMapped - 1))
        return text + sizeof kMapped - 1;
    return text;
}

}  // namespace

// ---- connect ----------------------------------------------------------------------------------

CVZSocks5ProxyTCPCnnSocket::CVZSocks5ProxyTCPCnnSocket(const vz::detail::ProxyEndpoint& proxy) {
    setup(m_engine, proxy);
    m_engine.SetSink(this);
}

CVZSocks5ProxyTCPCnnSocket::~CVZSocks5ProxyTCPCnnSocket() = default;

bool CVZSocks5ProxyTCPCnnSocket::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    // The engine takes 0 as "no deadline", so 0 is replaced by the default here. The deadline
    // restarts for each step, so a whole connect may take longer than timeout_ms.
    m_engine.SetTimeout(timeout_ms ? timeout_ms : kDefaultStepTimeoutMs);
    return m_engine.Connect(host, port);
}

void CVZSocks5ProxyTCPCnnSocket::OnSock5Connect(bool ok) {
    // The last argument is true only for a failure that was not a time-out: a refused request
    // gives (false, true), an expired deadline (false, false).
    if (m_pSink) m_pSink->OnConnected(ok, this, !ok && !m_engine.TimedOut());
}

uint32_t CVZSocks5ProxyTCPCnnSocket::GetFailReason() const {
    switch (m_engine.FailedState()) {
        case CVZSock5ProxyTCP::kStateIdle:
            return VZCNN_FAIL_NONE;
        case CVZSock5ProxyTCP::kStateConnecting:
            return VZCNN_FAIL_PROXY_UNREACHABLE;
        case CVZSock5ProxyTCP::kStateGreeting:
            // A proxy that accepts no offered method wants credentials we do not have.
            return m_engine.TimedOut() || m_engine.HasUser() ? VZCNN_FAIL_PROXY_ERROR
                                                             : VZCNN_FAIL_PROXY_AUTH_MISSING;
        case CVZSock5ProxyTCP::kStateAuthSent:
            return m_engine.TimedOut() ? VZCNN_FAIL_PROXY_ERROR : VZCNN_FAIL_PROXY_AUTH_REFUSED;
        case CVZSock5ProxyTCP::kStateRequestSent:
        case CVZSock5ProxyTCP::kStateReply:
            return m_engine.TimedOut() ? VZCNN_FAIL_PROXY_ERROR : VZCNN_FAIL_PROXY_REFUSED;
        default:
            return VZCNN_FAIL_PROXY_ERROR;
    }
}

// ---- listen -----------------------------------------------------------------------------------

CVZSocks5ProxyTCPListenSocket::CVZSocks5ProxyTCPListenSocket(
    const vz::detail::ProxyEndpoint& proxy) {
    setup(m_engine, proxy);
    m_engine.SetSink(this);
}

CVZSocks5ProxyTCPListenSocket::~CVZSocks5ProxyTCPListenSocket() = default;

// The address is not a local one: it names the peer expected to connect, sent to the proxy as
// DST.ADDR. Port and backlog are ignored, because the proxy chooses where it listens and a BIND
// yields a single connection.
bool CVZSocks5ProxyTCPListenSocket::Listen(const vz::strutf8& ip, uint16_t, unsigned timeout_ms,
                                           int) {
    // 0 stands for any peer; text that is empty or not IPv4 ends up here too.
    uint32_t expected = 0;
    if (!ip.empty() && vznet_isipv4(ip.c_str()) &&
        vznet_inet_pton4(ip.c_str(), &expected) != VZNET_TEXT_OK)
        expected = 0;
    // Forget the previous round first, so that GetLocalAddr fails until the new first reply has
    // arrived.
    m_bAccepted = false;
    m_uIP = 0;
    m_wPort = 0;
    m_engine.SetTimeout(kDefaultStepTimeoutMs);
    // Set explicitly even when 0, otherwise the engine would apply the 30-second step deadline to
    // the wait for a peer. A timeout_ms of 0 therefore also waits without limit.
    m_engine.SetAcceptTimeout(timeout_ms == VZ_LISTEN_NO_TIMEOUT ? 0 : timeout_ms);
    return m_engine.Bind(expected);
}

bool CVZSocks5ProxyTCPListenSocket::Listen(uint32_t ip, uint16_t port, unsigned timeout_ms,
                                           int backlog) {
    // 16 bytes hold the longest dotted quad, 15 characters, and its terminator.
    char text[16] = "";
    if (ip != 0) vznet_inet_ntop4(&ip, text, sizeof text);
    return Listen(vz::strutf8(text), port, timeout_ms, backlog);
}

bool CVZSocks5ProxyTCPListenSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    // Port 0 means that no listening address has been reported yet.
    if (m_wPort == 0) return false;
    if (ip) *ip = m_uIP;
    if (port) *port = m_wPort;
    return true;
}

bool CVZSocks5ProxyTCPListenSocket::Attach(vzsocket_t, unsigned) {
    vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5 listen socket: Attach is not possible");
    return false;
}

vzsocket_t CVZSocks5ProxyTCPListenSocket::Accept() {
    // One BIND gives one stream, so the flag is cleared and a second call returns an invalid
    // socket. The caller owns the socket it gets; another peer needs a new Listen.
    if (!m_bAccepted) return vzsocket_makeinvalid();
    m_bAccepted = false;
    return m_engine.Detach();
}

bool CVZSocks5ProxyTCPListenSocket::Close() {
    // Read before the engine closes, since afterwards there is no socket left to tell whether one
    // was open.
    const bool had = vzsocket_isvalid(m_engine.GetSocket());
    m_engine.Close();
    m_bAccepted = false;
    return had;
}

void CVZSocks5ProxyTCPListenSocket::ReportClose() {
    if (m_pSink)
        m_pSink->OnClose(this);
    else if (m_pSink6)
        m_pSink6->OnClose(this);
}

void CVZSocks5ProxyTCPListenSocket::OnSock5BindListen(bool ok) {
    if (!ok) {
        ReportClose();
        return;
    }
    m_uIP = m_engine.BoundIP();
    m_wPort = m_engine.BoundPort();
    // A proxy that listens on all its addresses is reached at the address we talk to.
    if (m_uIP == 0) vznet_extract_ipv4_from_string(m_engine.ProxyPeerIP().c_str(), &m_uIP);
    char text[16] = "";
    vznet_inet_ntop4(&m_uIP, text, sizeof text);
    vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "socks5 BIND: proxy listens at [%s:%u]", text,
             static_cast<unsigned>(m_wPort));
    if (m_pSink)
        m_pSink->OnBind(m_uIP, m_wPort, this);
    else if (m_pSink6)
        m_pSink6->OnBind(vz::strutf8(text), m_wPort, this);
}

void CVZSocks5ProxyTCPListenSocket::OnSock5BindAccept(bool ok) {
    if (!ok) {
        ReportClose();
        return;
    }
    // Set before the sink is called, because a sink that calls Accept from within OnAccept would
    // otherwise get an invalid socket.
    m_bAccepted = true;
    if (m_pSink)
        m_pSink->OnAccept(this);
    else if (m_pSink6)
        m_pSink6->OnAccept(this);
}

void CVZSocks5ProxyTCPListenSocket::OnSock5Closed() {
    // The accepted stream, not yet taken, was closed by the proxy.
    m_bAccepted = false;
    ReportClose();
}

// ---- UDP --------------------------------------------------------------------------------------

CVZSocks5ProxyUDPSocket::CVZSocks5ProxyUDPSocket(const vz::detail::ProxyEndpoint& proxy) {
    setup(m_engine, proxy);
    m_engine.SetSink(this);
    m_engine.SetTimeout(kDefaultStepTimeoutMs);
}

CVZSocks5ProxyUDPSocket::~CVZSocks5ProxyUDPSocket() = default;

// The order matters: UDP ASSOCIATE carries the local UDP port, so the UDP socket is bound before
// the engine starts. Until the relay address arrives, SendTo6 returns -1.
bool CVZSocks5ProxyUDPSocket::Create(const vz::strutf8& ip, uint16_t port, int family) {
    m_strRelayIP.clear();
    m_wRelayPort = 0;
    m_wLocalPort = 0;
    m_pUdp.reset(new CVZUDPSocket());
    // Must precede the inner Create: our OnBind is what fills m_wLocalPort, and it has to run
    // before that call returns, as the next check relies on it. Asked for port 0 and given 50000,
    // the request carries 50000.
    m_pUdp->SetSink6(this);
    if (!m_pUdp->Create(ip, port, family) || m_wLocalPort == 0) {
        m_pUdp.reset();
        return false;
    }
    if (!m_engine.UdpAssociate(m_wLocalPort)) {
        m_pUdp.reset();
        return false;
    }
    return true;
}

bool CVZSocks5ProxyUDPSocket::Create(uint32_t ip, uint16_t port) {
    char text[16] = "";
    if (ip != 0) vznet_inet_ntop4(&ip, text, sizeof text);
    return Create(vz::strutf8(text), port, VZ_AF_INET);
}

bool CVZSocks5ProxyUDPSocket::Attach(vzsocket_t) {
    vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5 UDP socket: Attach is not possible");
    return false;
}

// Closing the control connection ends the association, so the caller receives a plain UDP socket
// whose traffic no longer passes through the relay wrapping.
vzsocket_t CVZSocks5ProxyUDPSocket::Detach() {
    m_engine.Close();
    m_strRelayIP.clear();
    m_wRelayPort = 0;
    return m_pUdp ? m_pUdp->Detach() : vzsocket_makeinvalid();
}

vzsocket_t CVZSocks5ProxyUDPSocket::GetSocket() {
    return m_pUdp ? m_pUdp->GetSocket() : vzsocket_makeinvalid();
}

int CVZSocks5ProxyUDPSocket::SendTo(const void* buf, unsigned len, uint32_t ip, uint16_t port) {
    if (ip == 0) return 0;
    char text[16] = "";
    vznet_inet_ntop4(&ip, text, sizeof text);
    return SendTo6(buf, len, text, port);
}

int CVZSocks5ProxyUDPSocket::SendTo6(const void* buf, unsigned len, const char* ip, uint16_t port) {
    if (buf == nullptr || len == 0 || ip == nullptr || ip[0] == '\0' || port == 0) return 0;
    if (!m_pUdp || m_wRelayPort == 0) return -1;
    if (!vz::detail::socks5_udp_wrap(ip, port, buf, len, m_wrap)) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5 UDP: bad destination [%s]", ip);
        return 0;
    }
    const int r = m_pUdp->SendTo6(m_wrap.data(), static_cast<unsigned>(m_wrap.size()),
                                  m_strRelayIP.c_str(), m_wRelayPort);
    if (r != static_cast<int>(m_wrap.size())) return r < 0 ? r : -1;
    return static_cast<int>(len);
}

int CVZSocks5ProxyUDPSocket::RecvFrom6(void* buf, unsigned len, vz::strutf8& ip, uint16_t* port) {
    if (!m_pUdp || buf == nullptr || len == 0) return m_pUdp ? 0 : -1;
    std::vector<uint8_t> tmp(len + kMaxRelayHeader);
    // Datagrams that are not from the relay are skipped (a bounded number per call).
    for (int i = 0; i < 64; ++i) {
        vz::strutf8 from;
        uint16_t from_port = 0;
        const int r =
            m_pUdp->RecvFrom6(tmp.data(), static_cast<unsigned>(tmp.size()), from, &from_port);
        if (r <= 0) return r;
        if (!FromRelay(from, from_port)) continue;
        std::string src;
        uint16_t src_port = 0;
        size_t off = 0;
        if (!vz::detail::socks5_udp_unwrap(tmp.data(), static_cast<size_t>(r), src, &src_port,
                                           &off))
            continue;
        const size_t n = static_cast<size_t>(r) - off;
        if (n > len) continue;  // never delivered cut
        memcpy(buf, tmp.data() + off, n);
        ip = src.c_str();
        if (port) *port = src_port;
        return static_cast<int>(n);
    }
    return -1;
}

int CVZSocks5ProxyUDPSocket::RecvFrom(void* buf, unsigned len, uint32_t* ip, uint16_t* port) {
    vz::strutf8 text;
    const int r = RecvFrom6(buf, len, text, port);
    if (r > 0 && ip) {
        *ip = 0;
        vznet_extract_ipv4_from_string(text.c_str(), ip);
    }
    return r;
}

bool CVZSocks5ProxyUDPSocket::SetSendBufSize(int bytes) {
    return m_pUdp && m_pUdp->SetSendBufSize(bytes);
}
bool CVZSocks5ProxyUDPSocket::SetRecvBufSize(int bytes) {
    return m_pUdp && m_pUdp->SetRecvBufSize(bytes);
}
bool CVZSocks5ProxyUDPSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    return m_pUdp && m_pUdp->GetLocalAddr(ip, port);
}
bool CVZSocks5ProxyUDPSocket::GetLocalAddr6(vz::strutf8& ip, uint16_t* port) {
    return m_pUdp && m_pUdp->GetLocalAddr6(ip, port);
}
bool CVZSocks5ProxyUDPSocket::Select(unsigned events, bool remove) {
    return m_pUdp && m_pUdp->Select(events, remove);
}

bool CVZSocks5ProxyUDPSocket::Close() {
    m_engine.Close();
    m_strRelayIP.clear();
    m_wRelayPort = 0;
    return m_pUdp && m_pUdp->Close();
}

bool CVZSocks5ProxyUDPSocket::FromRelay(const vz::strutf8& ip, uint16_t port) const {
    return m_wRelayPort != 0 && port == m_wRelayPort &&
           plain_address(ip.c_str()) == m_strRelayIP.c_str();
}

// The sink is told the relay's address, not the local one; after a failure both address and port
// are 0, since Create cleared them.
void CVZSocks5ProxyUDPSocket::ReportBind(bool ok) {
    uint32_t ip = 0;
    if (ok) vznet_extract_ipv4_from_string(m_strRelayIP.c_str(), &ip);
    if (m_pSink)
        m_pSink->OnBind(ok, ip, m_wRelayPort, this);
    else if (m_pSink6)
        m_pSink6->OnBind(ok, m_strRelayIP, m_wRelayPort, this);
}

void CVZSocks5ProxyUDPSocket::OnSock5UdpAssociate(bool ok, uint32_t relay_ip, uint16_t relay_port) {
    if (ok) {
        char text[16] = "";
        vznet_inet_ntop4(&relay_ip, text, sizeof text);
        m_strRelayIP = text;
        m_wRelayPort = relay_port;
        vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "socks5 UDP: relay [%s:%u] for local port [%u]",
                 text, static_cast<unsigned>(relay_port), static_cast<unsigned>(m_wLocalPort));
    }
    ReportBind(ok);
}

void CVZSocks5ProxyUDPSocket::OnSock5Closed() {
    vzsyslog(VZ_LOG_WARNING, kTag, __LINE__, "socks5 UDP: association ended by the proxy");
    // From here on SendTo6 returns -1 and incoming datagrams are dropped, until a new association
    // succeeds.
    m_strRelayIP.clear();
    m_wRelayPort = 0;
}

// Comes from the inner UDP socket and is not forwarded; the user's sink hears of a bind only once
// the proxy has answered.
void CVZSocks5ProxyUDPSocket::OnBind(bool ok, const vz::strutf8&, uint16_t port, CVZIUDPSocket*) {
    if (ok) m_wLocalPort = port;
}

void CVZSocks5ProxyUDPSocket::OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip,
                                     uint16_t port, CVZIUDPSocket*) {
    if (!FromRelay(ip, port)) return;  // only the relay may speak for other hosts
    std::string src;
    uint16_t src_port = 0;
    size_t off = 0;
    if (!vz::detail::socks5_udp_unwrap(data, len, src, &src_port, &off)) return;
    Deliver(data + off, static_cast<unsigned>(len - off), src, src_port);
}

// A sink in m_pSink takes precedence and gets the sender as a 32-bit IPv4 number; only m_pSink6
// can see an IPv6 address or a name.
void CVZSocks5ProxyUDPSocket::Deliver(const unsigned char* data, unsigned len,
                                      const std::string& src, uint16_t port) {
    if (m_pSink) {
        uint32_t ip = 0;
        vznet_extract_ipv4_from_string(src.c_str(), &ip);
        m_pSink->OnRecv(data, len, ip, port, this);
    } else if (m_pSink6) {
        m_pSink6->OnRecv(data, len, vz::strutf8(src.c_str()), port, this);
    }
}
