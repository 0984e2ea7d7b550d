#include "net/detail/httpproxy_socket.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/syslog.h"
#include "crypto/base64.h"
#include "net/vznet.h"

namespace {

constexpr const char kTag[] = "httpproxy";

// Overwrites a buffer that held credentials; the call cannot be optimised away.
void wipe(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

// The bytes are overwritten before clear(), which only sets the length to 0 and would leave them
// in the buffer.
void wipe(std::string& s) {
    if (!s.empty()) wipe(&s[0], s.size());
    s.clear();
}

}  // namespace

namespace vz::detail {

bool http_proxy_host_ok(const char* host) {
    if (host == nullptr) return false;
    const size_t n = strlen(host);
    if (n == 0 || n > kHttpProxyMaxHostLen) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string http_proxy_basic_credentials(const vz::strutf8& user, const vz::strutf8& password) {
    // "user:password" and its Base64 form are sized from the inputs.
    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user.c_str(), user.size());
    plain += ':';
    plain.append(password.c_str(), password.size());
    std::vector<char> b64(static_cast<size_t>(Base64EncodeLen(plain.size(), VZ_BASE64_NOCRLF)) + 1);
    uint32_t b64len = 0;
    Base64Encode(reinterpret_cast<const unsigned char*>(plain.data()),
                 static_cast<uint32_t>(plain.size()), b64.data(), &b64len, VZ_BASE64_NOCRLF);
    std::string out(b64.data(), b64len);
    wipe(plain);
    wipe(b64.data(), b64.size());
    return out;
}

bool http_proxy_build_request(const char* host, uint16_t port, const vz::strutf8* user,
                              const vz::strutf8* password, std::string& out) {
    out.clear();
    if (!http_proxy_host_ok(host)) return false;
    // An IPv6 literal is bracketed, or its colons would run into the port.
    const bool v6 = strchr(host, ':') != nullptr && host[0] != '[';
    const std::string target =
        (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
    out.reserve(256 + target.size() * 2);
    out += "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (user != nullptr) {
        std::string b64 = http_proxy_basic_credentials(*user, password ? *password : vz::strutf8());
        out += "Proxy-Authorization: Basic " + b64 + "\r\n";
        wipe(b64);
    }
    out +=
        "Accept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\n"
        "Content-length: 0\r\n\r\n";
    return true;
}

size_t http_proxy_head_end(const char* data, size_t len, size_t from) {
    if (len < 4) return 0;
    for (size_t i = from; i + 4 <= len; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

// For "HTTP/1.1 407 Denied" the first loop stops at index 8 and the second builds 4, 40, 407. Two
// blanks in a row leave no digits and give -1, as does a letter inside the number.
int http_proxy_status_code(const char* head, size_t len) {
    size_t i = 0;
    while (i < len && head[i] != ' ' && head[i] != '\r' && head[i] != '\n') ++i;
    if (i >= len || head[i] != ' ') return -1;
    ++i;
    int code = 0;
    size_t digits = 0;
    for (; i < len && head[i] != ' ' && head[i] != '\r' && head[i] != '\n'; ++i) {
        // At most nine digits are taken, so the largest value, 999999999, still fits a 32-bit int.
        if (head[i] < '0' || head[i] > '9' || digits >= 9) return -1;
        code = code * 10 + (head[i] - '0');
        ++digits;
    }
    return digits ? code : -1;
}

}  // namespace vz::detail

CVZHttpProxyTCPCnnSocket::CVZHttpProxyTCPCnnSocket(const vz::detail::ProxyEndpoint& proxy)
    : m_strProxyHost(proxy.host),
      m_wProxyPort(proxy.port),
      m_strUser(proxy.user),
      m_strPassword(proxy.password),
      m_bHasUser(!proxy.user.empty()),
      m_sock(vzsocket_makeinvalid()),
      m_fe(this) {}

CVZHttpProxyTCPCnnSocket::~CVZHttpProxyTCPCnnSocket() {
    if (!m_strPassword.empty()) wipe(&m_strPassword[0], m_strPassword.size());
}

bool CVZHttpProxyTCPCnnSocket::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    if (host == nullptr || port == 0 || timeout_ms == 0) return false;
    if (!vz::detail::http_proxy_host_ok(host)) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__,
                 "Connect refused: target host is empty, longer than 255 bytes or holds blanks "
                 "or control characters");
        return false;
    }
    if (m_strProxyHost.empty() || m_wProxyPort == 0) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "Connect refused: no HTTP proxy configured");
        return false;
    }
    m_strHost = host;
    m_wPort = port;
    m_uTimeout = timeout_ms;
    // Has to be idle before ConnectProxy: a leftover kStateSentPlain would make the automatic mode
    // send credentials with the first request.
    m_nState = kStateIdle;
    return ConnectProxy();
}

// Serves the first attempt and the retry with credentials. It leaves m_nState alone, because the
// retry is recognised by it.
bool CVZHttpProxyTCPCnnSocket::ConnectProxy() {
    m_fe.Close();
    m_sock = vzsocket_makeinvalid();
    m_head.clear();
    vzsocket_t s = vzsocket_create(true, 0);
    if (!vzsocket_isvalid(s)) return false;
    if (!vzsocket_connect6(s, m_strProxyHost.c_str(), m_wProxyPort)) {
        vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "connect to proxy [%s:%u] failed",
                 m_strProxyHost.c_str(), static_cast<unsigned>(m_wProxyPort));
        vzsocket_close(s);
        return false;
    }
    m_fe.SetSocket(s);
    m_sock = s;
    if (!m_fe.SelectOnce(VZFE_READ | VZFE_WRITE, m_uTimeout)) {
        m_fe.Close();
        m_sock = vzsocket_makeinvalid();
        return false;
    }
    return true;
}

vz::detail::ProxyEndpoint CVZHttpProxyTCPCnnSocket::GetProxyEndpoint() const {
    return vz::detail::ProxyEndpoint{VZPROXY_HTTP, m_strProxyHost, m_wProxyPort, m_strUser,
                                     m_strPassword};
}

vzsocket_t CVZHttpProxyTCPCnnSocket::Detach() {
    m_sock = vzsocket_makeinvalid();
    return m_fe.Detach();
}

// Has to be asked before OnFESocketWritable updates the state. In the automatic mode the first
// request finds kStateIdle and goes out plain; the retry after a 407 finds kStateSentPlain and
// gets true.
bool CVZHttpProxyTCPCnnSocket::WantCredentials() const {
    switch (m_nAuthMode) {
        case kAuthNever:
            return false;
        case kAuthAlways:
            return true;
        default:
            return m_nState == kStateSentPlain;
    }
}

void CVZHttpProxyTCPCnnSocket::Fail(uint32_t reason, const char* why) {
    m_nFailReason = reason;
    vzsyslog(VZ_LOG_ERROR, kTag, __LINE__, "tunnel to [%s:%u] failed: %s", m_strHost.c_str(),
             static_cast<unsigned>(m_wPort), why);
    m_fe.Close();
    m_sock = vzsocket_makeinvalid();
    m_nState = kStateIdle;
    m_head.clear();
    if (m_pSink) m_pSink->OnConnected(false, this, false);
}

void CVZHttpProxyTCPCnnSocket::OnFESocketWritable(CVZFESocket*) {
    // Writable interest is armed only while the proxy connection is being made.
    if (vzsocket_getpendingerror(m_fe.GetSocket()) != 0) {
        Fail(VZCNN_FAIL_PROXY_UNREACHABLE, "proxy connection refused");
        return;
    }
    if (!m_fe.SelectOnce(VZFE_READ, m_uTimeout)) {
        Fail(VZCNN_FAIL_PROXY_ERROR, "cannot wait for the proxy reply");
        return;
    }
    const bool with = WantCredentials();
    std::string request;
    vz::detail::http_proxy_build_request(m_strHost.c_str(), m_wPort,
                                         with && m_bHasUser ? &m_strUser : nullptr,
                                         with && m_bHasUser ? &m_strPassword : nullptr, request);
    const int sent = vzsocket_send(m_sock, request.data(), static_cast<unsigned>(request.size()));
    const bool whole = sent == static_cast<int>(request.size());
    wipe(request);
    if (!whole) {
        Fail(VZCNN_FAIL_PROXY_ERROR, "request not sent");
        return;
    }
    m_nState = with ? kStateSentAuth : kStateSentPlain;
    vzsyslog(VZ_LOG_DEBUG, kTag, __LINE__, "CONNECT %s:%u sent%s", m_strHost.c_str(),
             static_cast<unsigned>(m_wPort), with ? " with credentials (***)" : "");
}

void CVZHttpProxyTCPCnnSocket::OnFESocketReadable(CVZFESocket*) {
    if (m_nState != kStateSentPlain && m_nState != kStateSentAuth) return;
    const size_t have = m_head.size();
    char buf[vz::detail::kHttpProxyMaxReplyHead];
    const size_t room = vz::detail::kHttpProxyMaxReplyHead - have;
    // Bytes waiting, without taking them: the reply head must be consumed exactly.
    int n;
    do {
        n = vzsocket_peek(m_sock, buf, static_cast<unsigned>(room));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!m_fe.SelectOnce(VZFE_READ, m_uTimeout))
            Fail(VZCNN_FAIL_PROXY_ERROR, "cannot wait for the proxy reply");
        return;
    }
    if (n <= 0) {
        Fail(VZCNN_FAIL_PROXY_ERROR, "proxy closed the connection before the reply head ended");
        return;
    }
    m_head.append(buf, static_cast<size_t>(n));
    const size_t from = have >= 3 ? have - 3 : 0;
    const size_t end = vz::detail::http_proxy_head_end(m_head.data(), m_head.size(), from);
    // Bytes before the end of the head belong to the head: take exactly those from the stream.
    const size_t take = end ? end - have : static_cast<size_t>(n);
    if (vzsocket_recv(m_sock, buf, static_cast<unsigned>(take)) != static_cast<int>(take)) {
        Fail(VZCNN_FAIL_PROXY_ERROR, "reading the reply head failed");
        return;
    }
    if (end == 0) {
        if (m_head.size() >= vz::detail::kHttpProxyMaxReplyHead) {
            Fail(VZCNN_FAIL_PROXY_ERROR, "reply head longer than 4096 bytes");
            return;
        }
        if (!m_fe.SelectOnce(VZFE_READ, m_uTimeout))
            Fail(VZCNN_FAIL_PROXY_ERROR, "cannot wait for the proxy reply");
        return;
    }
    m_head.resize(end);
    HandleReplyHead(end);
}

void CVZHttpProxyTCPCnnSocket::HandleReplyHead(size_t head_len) {
    const int code = vz::detail::http_proxy_status_code(m_head.data(), head_len);
    vzsyslog(VZ_LOG_NOTICE, kTag, __LINE__, "proxy reply for [%s:%u]: status [%d]",
             m_strHost.c_str(), static_cast<unsigned>(m_wPort), code);
    m_head.clear();
    if (code == 200) {
        m_nState = kStateIdle;
        m_fe.Select(VZFE_READ | VZFE_WRITE, true);
        if (m_pSink) m_pSink->OnConnected(true, this, false);
        return;
    }
    if ((code == 407 || code == 401) && m_nAuthMode == kAuthAuto && m_nState == kStateSentPlain &&
        m_bHasUser) {
        // A fresh connection carries the request with credentials (state stays "sent plain").
        if (!ConnectProxy()) Fail(VZCNN_FAIL_PROXY_UNREACHABLE, "reconnect to the proxy failed");
        return;
    }
    if (code == 407 || code == 401)
        Fail(m_bHasUser ? VZCNN_FAIL_PROXY_AUTH_REFUSED : VZCNN_FAIL_PROXY_AUTH_MISSING,
             m_bHasUser ? "proxy refused the credentials" : "proxy wants credentials, none set");
    else
        Fail(VZCNN_FAIL_PROXY_REFUSED, "proxy refused the tunnel");
}

void CVZHttpProxyTCPCnnSocket::OnFESocketClosed(CVZFESocket*) {
    m_sock = vzsocket_makeinvalid();
    // Before a request went out the proxy itself was not reached.
    Fail(m_nState == kStateIdle ? VZCNN_FAIL_PROXY_UNREACHABLE : VZCNN_FAIL_PROXY_ERROR,
         "proxy connection error");
}

void CVZHttpProxyTCPCnnSocket::OnFESocketTimeout(CVZFESocket*) {
    Fail(m_nState == kStateIdle ? VZCNN_FAIL_PROXY_UNREACHABLE : VZCNN_FAIL_PROXY_ERROR,
         "time-out");
}
