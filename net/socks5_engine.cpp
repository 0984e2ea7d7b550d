#include "net/detail/socks5_engine.h"

#include <cerrno>
#include <cstring>

#include "base/syslog.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"

namespace {

constexpr const char kTag[] = "vzsocks_proxy";
// User, password and host name travel behind a one-byte length, so 255 is the largest that fits;
// 256 would be cast to 0.
constexpr size_t kMaxField = 255;

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || vznet_getlasterror() == VZ_WSAEWOULDBLOCK;
}

// High byte first, whatever the host's byte order: port 1080 is 0x0438 and goes out as 04 38.
void put_port(std::vector<uint8_t>& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// The value is already in network order, so its bytes are copied as they lie in memory; a swap
// here would reverse the address.
void put_ipv4(std::vector<uint8_t>& out, uint32_t ip_net) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_net);
    out.insert(out.end(), b, b + 4);
}

}  // namespace

namespace vz::detail {

// The middle byte is the number of methods. Exactly one is offered, which is why
// socks5_check_method can compare the answer with a single value.
std::vector<uint8_t> socks5_greeting(uint8_t method) { return {kSocks5Version, 0x01, method}; }

// Layout is 01, user length, user, password length, password. User "ab" with password "xyz" gives
// 01 02 a b 03 x y z, 8 bytes. An empty password is allowed and sent as length 0, an empty user is
// not; on false, out is empty.
bool socks5_auth_request(const vz::strutf8& user, const vz::strutf8& password,
                         std::vector<uint8_t>& out) {
    out.clear();
    if (user.empty() || user.size() > kMaxField || password.size() > kMaxField) return false;
    // Reserving the exact size keeps the appends from reallocating, so no earlier buffer with part
    // of the password is left behind and the caller can wipe the one that remains.
    out.reserve(3 + user.size() + password.size());
    out.push_back(0x01);
    out.push_back(static_cast<uint8_t>(user.size()));
    out.insert(out.end(), user.c_str(), user.c_str() + user.size());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.c_str(), password.c_str() + password.size());
    return true;
}

namespace {

// ATYP and DST.ADDR of host: 1 and 4 bytes for a dotted quad, 4 and 16 bytes for an IPv6
// literal (as a name the proxy would have to resolve address text, which many refuse; no host
// name holds a colon), 3 and the name for anything else. False for an empty host, a name over
// 255 bytes or a text with a colon that is no IPv6 address.
bool put_address(std::vector<uint8_t>& out, const char* host) {
    const size_t n = host ? strlen(host) : 0;
    if (n == 0) return false;
    uint8_t addr[16];
    if (vznet_isipv4(host) && vznet_inet_pton4(host, addr) == VZNET_TEXT_OK) {
        out.push_back(kSocks5AtypIPv4);
        out.insert(out.end(), addr, addr + 4);
    } else if (strchr(host, ':') != nullptr) {
        if (vznet_inet_pton6(host, addr) != VZNET_TEXT_OK) return false;
        out.push_back(kSocks5AtypIPv6);
        out.insert(out.end(), addr, addr + 16);
    } else {
        if (n > kMaxField) return false;
        out.push_back(kSocks5AtypDomain);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), host, host + n);
    }
    return true;
}

}  // namespace

bool socks5_request(uint8_t cmd, const char* host, uint16_t port, uint32_t bind_ip,
                    std::vector<uint8_t>& out) {
    out.clear();
    out.push_back(kSocks5Version);
    out.push_back(cmd);
    out.push_back(0x00);
    switch (cmd) {
        case kSocks5CmdConnect:
            if (!put_address(out, host)) {
                out.clear();
                return false;
            }
            put_port(out, port);
            return true;
        case kSocks5CmdBind:
            out.push_back(kSocks5AtypIPv4);
            put_ipv4(out, bind_ip);
            put_port(out, 0);
            return true;
        case kSocks5CmdUdpAssociate:
            out.push_back(kSocks5AtypIPv4);
            put_ipv4(out, 0);
            put_port(out, port);
            return true;
        default:
            out.clear();
            return false;
    }
}

Socks5Check socks5_check_method(const uint8_t* data, size_t len, uint8_t offered) {
    // The version is judged as soon as one byte is there, so a peer that does not speak SOCKS5
    // fails at once and not after a time-out.
    if (len >= 1 && data[0] != kSocks5Version) return kSocks5Bad;
    if (len < 2) return kSocks5NeedMore;
    // A method that was not offered counts as a refusal, and so does 0xFF, the protocol's answer
    // for "none acceptable".
    return data[1] == offered ? kSocks5Ok : kSocks5Bad;
}

Socks5Check socks5_check_auth(const uint8_t* data, size_t len) {
    if (len < 2) return kSocks5NeedMore;
    return data[1] == 0x00 ? kSocks5Ok : kSocks5Bad;
}

// Accepts only a success reply with an IPv4 address, which is what makes the fixed length
// kSocks5ReplyLen valid. The address is handed out in network order, the port in host order.
Socks5Check socks5_check_reply(const uint8_t* data, size_t len, uint32_t* ip, uint16_t* port) {
    static const uint8_t kHead[4] = {kSocks5Version, 0x00, 0x00, kSocks5AtypIPv4};
    // Compares as many head bytes as have arrived, so a reply starting 05 01 is rejected after two
    // bytes, even if the proxy sends nothing more.
    for (size_t i = 0; i < len && i < 4; ++i)
        if (data[i] != kHead[i]) return kSocks5Bad;
    if (len < kSocks5ReplyLen) return kSocks5NeedMore;
    if (ip) memcpy(ip, data + 4, 4);
    if (port) *port = static_cast<uint16_t>((data[8] << 8) | data[9]);
    return kSocks5Ok;
}

Socks5Check socks5_check_connect_reply(const uint8_t* data, size_t len, size_t* need, uint32_t* ip,
                                       uint16_t* port) {
    static const uint8_t kHead[3] = {kSocks5Version, 0x00, 0x00};
    for (size_t i = 0; i < len && i < 3; ++i)
        if (data[i] != kHead[i]) return kSocks5Bad;
    size_t total = 5;
    if (len >= 4) {
        switch (data[3]) {
            case kSocks5AtypIPv4:
                total = 4 + 4 + 2;
                break;
            case kSocks5AtypIPv6:
                total = 4 + 16 + 2;
                break;
            case kSocks5AtypDomain:
                if (len >= 5) total = 4 + 1 + data[4] + 2u;
                break;
            default:
                return kSocks5Bad;
        }
    }
    if (len < total) {
        if (need) *need = total;
        return kSocks5NeedMore;
    }
    if (ip) {
        *ip = 0;
        if (data[3] == kSocks5AtypIPv4) memcpy(ip, data + 4, 4);
    }
    if (port) *port = static_cast<uint16_t>((data[total - 2] << 8) | data[total - 1]);
    return kSocks5Ok;
}

bool socks5_udp_wrap(const char* dst, uint16_t port, const void* data, size_t len,
                     std::vector<uint8_t>& out) {
    out.clear();
    const size_t n = dst ? strlen(dst) : 0;
    if (n == 0) return false;
    out.reserve(22 + n + len);
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(0x00);  // no fragmentation
    if (!put_address(out, dst)) {
        out.clear();
        return false;
    }
    put_port(out, port);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len) out.insert(out.end(), p, p + len);
    return true;
}

bool socks5_udp_unwrap(const uint8_t* data, size_t len, std::string& src, uint16_t* port,
                       size_t* payload_offset) {
    src.clear();
    // A non-zero third byte marks a fragment; fragments are not reassembled, so such datagrams are
    // rejected. On every false result src is empty.
    if (len < 4 || data[2] != 0x00) return false;
    size_t pos = 4;
    char text[64];
    switch (data[3]) {
        case kSocks5AtypIPv4:
            // Each case checks the address together with the two port bytes, so the port can be
            // read after the switch without another test. For IPv4 the payload starts at 4 + 4 + 2
            // = 10.
            if (len < pos + 4 + 2) return false;
            if (vznet_inet_ntop4(data + pos, text, sizeof text) != VZNET_TEXT_OK) return false;
            src = text;
            pos += 4;
            break;
        case kSocks5AtypIPv6:
            if (len < pos + 16 + 2) return false;
            if (vznet_inet_ntop6(data + pos, text, sizeof text) != VZNET_TEXT_OK) return false;
            src = text;
            pos += 16;
            break;
        case kSocks5AtypDomain: {
            if (len < pos + 1) return false;
            const size_t n = data[pos];
            if (n == 0 || len < pos + 1 + n + 2) return false;
            // The name has no terminating zero in the datagram, so its length byte sets the end.
            src.assign(reinterpret_cast<const char*>(data + pos + 1), n);
            pos += 1 + n;
            break;
        }
        default:
            return false;
    }
    if (port) *port = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    if (payload_offset) *payload_offset = pos;
    return true;
}

}  // namespace vz::detail

using namespace vz::detail;

CVZSock5ProxyTCP::CVZSock5ProxyTCP() : m_fe(this) {}

CVZSock5ProxyTCP::~CVZSock5ProxyTCP() {
    // Wipes the password before the string releases its memory. explicit_bzero is used because a
    // plain memset just before the release may be optimised away; the test guards taking the
    // address of element 0.
    if (!m_strPassword.empty()) explicit_bzero(&m_strPassword[0], m_strPassword.size());
}

// Only stores the values. The handshake reads user and password again when it reaches those steps,
// so call this before an exchange starts and not during one.
void CVZSock5ProxyTCP::SetProxy(const vz::strutf8& host, uint16_t port, const vz::strutf8& user,
                                const vz::strutf8& password) {
    m_strProxyHost = host;
    m_wProxyPort = port;
    m_strUser = user;
    m_strPassword = password;
}

bool CVZSock5ProxyTCP::Connect(const char* host, uint16_t port) {
    const size_t n = host ? strlen(host) : 0;
    // Checked before a socket is opened, so an unusable target fails here and not after the whole
    // handshake, when SendRequest builds the message.
    if (n == 0 || n > kMaxField || port == 0) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                 "socks5 CONNECT refused: target host empty or longer than 255 bytes, or port 0");
        return false;
    }
    m_strHost = host;
    m_wPort = port;
    return Start(kSocks5CmdConnect);
}

bool CVZSock5ProxyTCP::Bind(uint32_t bind_ip) {
    m_uBindIP = bind_ip;
    return Start(kSocks5CmdBind);
}

bool CVZSock5ProxyTCP::UdpAssociate(uint16_t local_port) {
    // m_wPort has two meanings: the target port for CONNECT, the local port here.
    m_wPort = local_port;
    return Start(kSocks5CmdUdpAssociate);
}

bool CVZSock5ProxyTCP::Start(uint8_t cmd) {
    if (m_strProxyHost.empty() || m_wProxyPort == 0) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5: no proxy configured");
        return false;
    }
    if (m_strUser.size() > kMaxField || m_strPassword.size() > kMaxField) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                 "socks5: user or password longer than 255 bytes, exchange refused");
        return false;
    }
    m_uCommand = cmd;
    m_bTimedOut = false;
    m_bFirstBindReply = false;
    m_nIn = 0;
    m_uBoundIP = m_uRelayIP = 0;
    m_wBoundPort = m_wRelayPort = 0;
    m_nState = kStateConnecting;
    m_nFailedState = kStateIdle;
    m_fe.Close();
    vzsocket_t s = vzsocket_create(true, 0);
    if (!vzsocket_isvalid(s) || !vzsocket_connect6(s, m_strProxyHost.c_str(), m_wProxyPort)) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5: connect to proxy [%s:%u] failed",
                 m_strProxyHost.c_str(), static_cast<unsigned>(m_wProxyPort));
        if (vzsocket_isvalid(s)) vzsocket_close(s);
        m_nState = kStateIdle;
        return false;
    }
    m_fe.SetSocket(s);
    if (!m_fe.SelectOnce(VZFE_READ | VZFE_WRITE, m_uTimeout)) {
        m_fe.Close();
        m_nState = kStateIdle;
        return false;
    }
    return true;
}

// Hands the socket to the caller and returns the object to idle, ready for another start. Unlike
// Close, it leaves the connection open.
vzsocket_t CVZSock5ProxyTCP::Detach() {
    m_nState = kStateIdle;
    m_bFirstBindReply = false;
    return m_fe.Detach();
}

void CVZSock5ProxyTCP::Close() {
    m_nState = kStateIdle;
    m_bFirstBindReply = false;
    m_fe.Close();
}

// True only when the whole message went out; a partial send counts as failure, as nothing is kept
// for later. The messages are short: authentication is the longest with at most 3 + 255 + 255 =
// 513 bytes.
bool CVZSock5ProxyTCP::SendAll(const std::vector<uint8_t>& msg) {
    const int r = vzsocket_send(m_fe.GetSocket(), msg.data(), static_cast<unsigned>(msg.size()));
    return r == static_cast<int>(msg.size());
}

bool CVZSock5ProxyTCP::SendRequest() {
    std::vector<uint8_t> req;
    if (!socks5_request(m_uCommand, m_strHost.c_str(), m_wPort, m_uBindIP, req)) return false;
    m_nState = kStateRequestSent;
    // The count restarts so that the reply is stored from m_in[0], where the check expects its
    // version byte.
    m_nIn = 0;
    return SendAll(req);
}

bool CVZSock5ProxyTCP::Collect(size_t want) {
    if (m_nIn >= want) return true;
    const int n =
        vzsocket_recv(m_fe.GetSocket(), m_in + m_nIn, static_cast<unsigned>(want - m_nIn));
    if (n > 0) {
        m_nIn += static_cast<size_t>(n);
        return true;
    }
    return n < 0 && would_block();
}

void CVZSock5ProxyTCP::OnFESocketWritable(CVZFESocket*) {
    if (m_nState == kStateEstablished) {
        if (m_pSink) m_pSink->OnSock5Writable();
        return;
    }
    if (m_nState != kStateConnecting) return;
    if (vzsocket_getpendingerror(m_fe.GetSocket()) != 0) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5: proxy [%s:%u] refused the connection",
                 m_strProxyHost.c_str(), static_cast<unsigned>(m_wProxyPort));
        Finish(false);
        return;
    }
    vzsocket_getsockname6(m_fe.GetSocket(), m_strLocalIP, &m_wLocalPort);
    vzsocket_getpeername6(m_fe.GetSocket(), m_strProxyPeerIP, nullptr);
    m_uMethod = m_strUser.empty() ? kSocks5MethodNone : kSocks5MethodUserPass;
    m_nState = kStateGreeting;
    m_nIn = 0;
    if (!SendAll(socks5_greeting(m_uMethod)) || !m_fe.SelectOnce(VZFE_READ, m_uTimeout)) {
        Finish(false);
        return;
    }
}

void CVZSock5ProxyTCP::OnFESocketReadable(CVZFESocket*) {
    const bool bind_wait = m_nState == kStateEstablished && m_bFirstBindReply;
    if (m_nState == kStateEstablished && !bind_wait) {
        // Nothing is expected on an established association: drain it.
        uint8_t junk[512];
        vzsocket_recv(m_fe.GetSocket(), junk, sizeof junk);
        return;
    }
    // The wait is renewed first: every branch below either re-waits or finishes.
    const unsigned wait = bind_wait ? m_uAcceptTimeout : m_uTimeout;
    if (!m_fe.SelectOnce(VZFE_READ, wait)) {
        Finish(false);
        return;
    }
    switch (m_nState) {
        case kStateGreeting: {
            if (!Collect(2)) break;
            const Socks5Check c = socks5_check_method(m_in, m_nIn, m_uMethod);
            if (c == kSocks5NeedMore) return;
            if (c == kSocks5Bad) {
                vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                         "socks5: proxy refused method [%u] (answer [%u])",
                         static_cast<unsigned>(m_uMethod),
                         static_cast<unsigned>(m_nIn > 1 ? m_in[1] : 0));
                break;
            }
            m_nIn = 0;
            if (m_uMethod == kSocks5MethodUserPass) {
                std::vector<uint8_t> auth;
                const bool ok =
                    socks5_auth_request(m_strUser, m_strPassword, auth) && SendAll(auth);
                if (!auth.empty()) explicit_bzero(auth.data(), auth.size());
                if (!ok) break;
                m_nState = kStateAuthSent;
                return;
            }
            if (!SendRequest()) break;
            return;
        }
        case kStateAuthSent: {
            if (!Collect(2)) break;
            const Socks5Check c = socks5_check_auth(m_in, m_nIn);
            if (c == kSocks5NeedMore) return;
            if (c == kSocks5Bad) {
                vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                         "socks5: user [%s] not accepted by the proxy (password ***)",
                         m_strUser.c_str());
                break;
            }
            m_nState = kStateAuthDone;
            if (!SendRequest()) break;
            return;
        }
        case kStateRequestSent:
        case kStateReply:
        case kStateEstablished: {
            uint32_t ip = 0;
            uint16_t port = 0;
            Socks5Check c = kSocks5NeedMore;
            if (m_uCommand == kSocks5CmdConnect) {
                // Read no further than the reply's own length (known from its fifth byte):
                // what follows is the tunnel's.
                size_t need = 0;
                bool failed = false;
                c = socks5_check_connect_reply(m_in, m_nIn, &need, &ip, &port);
                while (c == kSocks5NeedMore) {
                    const size_t before = m_nIn;
                    if (!Collect(need)) {
                        failed = true;
                        break;
                    }
                    if (m_nIn == before) break;  // nothing more yet: wait for it
                    c = socks5_check_connect_reply(m_in, m_nIn, &need, &ip, &port);
                }
                if (failed) break;
            } else {
                if (!Collect(kSocks5ReplyLen)) break;
                c = socks5_check_reply(m_in, m_nIn, &ip, &port);
            }
            if (m_nState == kStateRequestSent) m_nState = kStateReply;
            if (c == kSocks5NeedMore) return;
            if (c == kSocks5Bad) {
                vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                         "socks5: request [%u] failed, reply [%02x %02x %02x %02x]",
                         static_cast<unsigned>(m_uCommand), m_in[0],
                         static_cast<unsigned>(m_nIn > 1 ? m_in[1] : 0),
                         static_cast<unsigned>(m_nIn > 2 ? m_in[2] : 0),
                         static_cast<unsigned>(m_nIn > 3 ? m_in[3] : 0));
                break;
            }
            if (m_uCommand == kSocks5CmdUdpAssociate) {
                m_uRelayIP = ip;
                m_wRelayPort = port;
            } else if (!bind_wait) {
                m_uBoundIP = ip;
                m_wBoundPort = port;
            }
            m_nIn = 0;
            Finish(true);
            return;
        }
        default:
            return;
    }
    Finish(false);
}

void CVZSock5ProxyTCP::OnFESocketClosed(CVZFESocket*) {
    if (m_nState == kStateEstablished && !m_bFirstBindReply) {
        m_nState = kStateIdle;
        vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "socks5: proxy closed the control connection");
        if (m_pSink) m_pSink->OnSock5Closed();
        return;
    }
    vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5: proxy connection lost in state [%d]", m_nState);
    Finish(false);
}

void CVZSock5ProxyTCP::OnFESocketTimeout(CVZFESocket*) {
    vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "socks5: time-out in state [%d]", m_nState);
    // Set before Finish so that the flag already holds when the sink is called; Start clears it.
    m_bTimedOut = true;
    Finish(false);
}

void CVZSock5ProxyTCP::Finish(bool ok) {
    const bool second_bind = m_bFirstBindReply;
    m_fe.Select(VZFE_READ | VZFE_WRITE, true);
    if (!ok) {
        m_nFailedState = m_nState;
        m_fe.Close();
        m_nState = kStateIdle;
        m_bFirstBindReply = false;
    } else {
        m_nState = kStateEstablished;
    }
    CVZSock5ProxyTCPSink* sink = m_pSink;
    switch (m_uCommand) {
        case kSocks5CmdConnect:
            if (sink) sink->OnSock5Connect(ok);
            return;
        case kSocks5CmdBind:
            if (second_bind) {
                m_bFirstBindReply = false;
                if (sink) sink->OnSock5BindAccept(ok);
                return;
            }
            if (ok) {
                m_bFirstBindReply = true;
                const unsigned wait = m_bAcceptTimeoutSet ? m_uAcceptTimeout : m_uTimeout;
                m_uAcceptTimeout = wait;
                m_bAcceptTimeoutSet = true;
                if (!m_fe.SelectOnce(VZFE_READ, wait)) {
                    m_fe.Close();
                    m_nState = kStateIdle;
                    m_bFirstBindReply = false;
                    ok = false;
                }
            }
            if (sink) sink->OnSock5BindListen(ok);
            return;
        case kSocks5CmdUdpAssociate: {
            if (ok) {
                // A relay announced as 0.0.0.0 is reached at the proxy's own address.
                if (m_uRelayIP == 0)
                    vznet_extract_ipv4_from_string(m_strProxyPeerIP.c_str(), &m_uRelayIP);
                // The association lives as long as the control connection: watch it.
                m_fe.Select(VZFE_READ, false);
            }
            if (sink) sink->OnSock5UdpAssociate(ok, ok ? m_uRelayIP : 0, ok ? m_wRelayPort : 0);
            return;
        }
        default:
            return;
    }
}
