#include "net/detail/tcpcnnsocket.h"

#include <cerrno>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"

namespace {
constexpr const char kTag[] = "vztcpsocket";

// The fail reason of a connect that ended with socket error err.
uint32_t ReasonOfError(int err) {
    return err == ECONNREFUSED ? VZCNN_FAIL_REFUSED
           : err == ETIMEDOUT  ? VZCNN_FAIL_TIMEOUT
                               : VZCNN_FAIL_UNREACHABLE;
}
}  // namespace

CVZTCPCnnSocket::CVZTCPCnnSocket() : m_fe(this) {}

CVZTCPCnnSocket::~CVZTCPCnnSocket() = default;

// A null ip with port 0 clears an earlier choice; a null ip with port 5000 still makes Connect
// bind.
void CVZTCPCnnSocket::SetIpAndPort2Bind(const char* ip, uint16_t port) {
    m_strBindIP = ip ? ip : "";
    m_wBindPort = port;
    m_bBindSet = !m_strBindIP.empty() || port != 0;
}

bool CVZTCPCnnSocket::Connect(const char* host, uint16_t port, unsigned timeout_ms) {
    NET_LOG(DEBUG, kTag, "gethostbyname of ip %s", host ? host : "(null)");
    vz::strutf8 address;
    if (host == nullptr) {
        NET_LOG(ERROR, kTag, "CVZTCPCnnSocket Connect   impossible dns fail: [%s]", "(null)");
    } else {
        address = host;
        tagVZHostAddrs6 result;
        if (!vznet_gethostbyname6_ex(host, &result, nullptr) || result.count == 0) {
            NET_LOG(ERROR, kTag, " gethostbyname fail for host [%s]", host);
            // A name that did not resolve cannot be connected: never hand it on as an address
            // (a text that does not parse must not turn into the all-zero, local address).
            return false;
        }
        for (uint32_t i = 0; i < result.count && i < VZNET_MAX_HOSTADDRS; ++i) {
            char text[VZNET_ADDRTEXT_SIZE];
            vznet_iptostr6(reinterpret_cast<const sockaddr*>(&result.addrs[i]), text, sizeof text);
            if (text[0] == '\0') continue;
            NET_LOG(NOTICE, kTag, " gethostbyname for host [%s]->[%u][%s]", host, i, text);
            address = text;
            break;
        }
    }
    NET_LOG(NOTICE, kTag, "CVZTCPCnnSocket Connect vznet_getipstack(): %d", vznet_getipstack());

    const int family = vznet_isipv4(address.c_str()) ? VZ_AF_INET : VZ_AF_INET6;
    vzsocket_t s = vzsocket_create6(true, 0, family);
    if (!vzsocket_isvalid(s)) return false;
    if (m_bBindSet && !vzsocket_bind6(s, m_strBindIP.c_str(), m_wBindPort))
        NET_LOG(ERROR, kTag, "CVZTCPCnnSocket::Connect vzsocket_bind6 failed.");
    if (!vzsocket_connect6(s, address.c_str(), port)) {
        vzsocket_close(s);
        return false;
    }
    m_fe.SetSocket(s);
    if (!m_fe.SelectOnce(VZFE_READ | VZFE_WRITE, timeout_ms)) {
        m_fe.Close();
        return false;
    }
    return true;
}

// Readability decides nothing here; the writable callback checks the result.
void CVZTCPCnnSocket::OnFESocketReadable(CVZFESocket*) {}

void CVZTCPCnnSocket::OnFESocketWritable(CVZFESocket*) {
    // A failed connect is writable too; only SO_ERROR tells the two apart.
    if (const int err = vzsocket_getpendingerror(m_fe.GetSocket())) {
        m_nFailReason = ReasonOfError(err);
        m_fe.Close();
        if (m_pSink) m_pSink->OnConnected(false, this, true);
        return;
    }
    // The result is reported once: nothing of this registration may follow it.
    m_fe.Select(VZFE_READ | VZFE_WRITE, true);
    if (m_pSink) m_pSink->OnConnected(true, this, false);
}

void CVZTCPCnnSocket::OnFESocketClosed(CVZFESocket*) {
    m_nFailReason = ReasonOfError(m_fe.GetCloseError());
    if (m_pSink) m_pSink->OnConnected(false, this, true);
}

void CVZTCPCnnSocket::OnFESocketTimeout(CVZFESocket*) {
    m_nFailReason = VZCNN_FAIL_TIMEOUT;
    m_fe.Close();
    if (m_pSink) m_pSink->OnConnected(false, this, false);
}
