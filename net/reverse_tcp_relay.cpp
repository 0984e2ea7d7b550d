// The connect-back relay (see reverse_tcp_relay_impl.h).
#include <algorithm>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "net/reverse_tcp_relay_impl.h"

using vz::detail::ReverseMessage;

CVZReverseTcpMgr::Relay::Relay(CVZReverseTcpMgr* mgr, const ReverseMessage& req,
                               const char* back_ip, uint16_t back_port, const char* bind_ip)
    : m_pMgr(mgr),
      m_req(req),
      m_strBackIP(back_ip),
      m_wBackPort(back_port),
      m_strBindIP(bind_ip ? bind_ip : "") {}
CVZReverseTcpMgr::Relay::~Relay() {
    if (m_pBack) m_pBack->SetSink(nullptr);
    if (m_pTarget) m_pTarget->SetSink(nullptr);
}

bool CVZReverseTcpMgr::Relay::Start() {
    m_pTargetCnn.reset(VZCreateNoneProxyCnnTCPSocket());
    if (!m_pTargetCnn) return false;
    m_pTargetCnn->SetSink(this);
    return m_pTargetCnn->Connect(m_req.target_host.c_str(), m_req.target_port, kConnectTimeoutMs);
}

// ---- connect results ----

void CVZReverseTcpMgr::Relay::OnConnected(bool success, CVZITCPCnnSocket* cnn, bool error) {
    if (m_bEnded) return;
    if (cnn == m_pTargetCnn.get()) {
        if (!success) {
            NET_LOG(WARNING, vz::logtag::reverse_tcp, "Relay channel[%u]: target [%s:%u] %s",
                    m_req.channel_id, m_req.target_host.c_str(), m_req.target_port,
                    error ? "refused" : "timed out");
            End(false);
            return;
        }
        m_pTarget.reset(new CVZTCPSocket());
        m_pTarget->SetSink(this);
        if (!m_pTarget->Attach(cnn->Detach())) {
            End(false);
            return;
        }
        m_pBackCnn.reset(VZCreateNoneProxyCnnTCPSocket());
        if (!m_pBackCnn) {
            End(false);
            return;
        }
        m_pBackCnn->SetSink(this);
        if (!m_strBindIP.empty()) m_pBackCnn->SetIpAndPort2Bind(m_strBindIP.c_str(), 0);
        if (!m_pBackCnn->Connect(m_strBackIP.c_str(), m_wBackPort, kConnectTimeoutMs)) End(false);
        return;
    }
    if (cnn == m_pBackCnn.get()) {
        if (!success) {
            NET_LOG(WARNING, vz::logtag::reverse_tcp,
                    "Relay channel[%u]: connect back to [%s:%u] %s", m_req.channel_id,
                    m_strBackIP.c_str(), m_wBackPort, error ? "refused" : "timed out");
            End(false);
            return;
        }
        m_pBack.reset(new CVZTCPSocket());
        m_pBack->SetSink(this);
        if (!m_pBack->Attach(cnn->Detach())) {
            End(false);
            return;
        }
        // The hello goes first, before anything the target may already have said.
        m_toBack.insert(0, vz::detail::BuildReverseHello(m_req.channel_id, m_req.token));
        m_bRelaying = true;
        NET_LOG(NOTICE, vz::logtag::reverse_tcp, "Relay channel[%u]: [%s:%u] <-> [%s:%u]",
                m_req.channel_id, m_strBackIP.c_str(), m_wBackPort, m_req.target_host.c_str(),
                m_req.target_port);
        m_pMgr->OnRelayResult(this, true);
        Flush(m_pBack.get());
    }
}

// ---- stream events ----

void CVZReverseTcpMgr::Relay::OnRecv(CVZITCPSocket* s) {
    if (m_bEnded) return;
    std::string& out = (s == m_pBack.get()) ? m_toTarget : m_toBack;
    CVZITCPSocket* other = (s == m_pBack.get()) ? m_pTarget.get() : m_pBack.get();
    if (out.size() >= kWindow) {
        s->Select(VZSOCK_EVENT_READ, true);  // resumed once the other side drained
        return;
    }
    // Read what is there, up to the window, then pass it on in one go.
    unsigned char buf[16384];
    bool got = false;
    while (out.size() < kWindow) {
        size_t room = std::min(sizeof buf, kWindow - out.size());
        int n = s->Recv(buf, static_cast<unsigned>(room));
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        got = true;
        if (static_cast<size_t>(n) < room) break;
    }
    if (got && other && m_bRelaying) Flush(other);
}

void CVZReverseTcpMgr::Relay::OnSend(CVZITCPSocket* s) {
    if (!m_bEnded) Flush(s);
}

void CVZReverseTcpMgr::Relay::OnClose(CVZITCPSocket* s) {
    if (m_bEnded) return;
    bool backClosed = (s == m_pBack.get());
    if (backClosed)
        m_bBackClosed = true;
    else
        m_bTargetClosed = true;
    if (!m_bRelaying) {
        // A target that spoke and closed before the connection back is up: what it said
        // is still delivered once that connection is there.
        if (!backClosed && !m_toBack.empty() && m_pBackCnn) return;
        End(false);
        return;
    }
    // What the closed side said still reaches the other side; then both are closed.
    CVZITCPSocket* other = backClosed ? m_pTarget.get() : m_pBack.get();
    const std::string& out = backClosed ? m_toTarget : m_toBack;
    if (out.empty() || !other)
        End(true);
    else
        Flush(other);
}

void CVZReverseTcpMgr::Relay::Flush(CVZITCPSocket* to) {
    std::string& out = (to == m_pBack.get()) ? m_toBack : m_toTarget;
    CVZITCPSocket* from = (to == m_pBack.get()) ? m_pTarget.get() : m_pBack.get();
    bool fromClosed = (to == m_pBack.get()) ? m_bTargetClosed : m_bBackClosed;
    while (!out.empty()) {
        int n = to->Send(out.data(), static_cast<unsigned>(out.size()));
        if (n <= 0) break;  // OnSend follows when the stream takes more
        out.erase(0, static_cast<size_t>(n));
    }
    if (out.empty() && fromClosed) {
        End(true);
        return;
    }
    if (from && !fromClosed && out.size() < kWindow) from->Select(VZSOCK_EVENT_READ, false);
}

void CVZReverseTcpMgr::Relay::End(bool relayed) {
    if (m_bEnded) return;
    m_bEnded = true;
    if (m_pBack) m_pBack->Close();
    if (m_pTarget) m_pTarget->Close();
    if (relayed)
        m_pMgr->OnRelayEnded(this);
    else
        m_pMgr->OnRelayResult(this, false);
}
