/*
 * Sends queued packets as single datagrams to one resolved peer and passes on the datagrams that
 * come back from it. Connect leads through CreateSocket to OnBind, which reports the result and
 * starts a pass over records already waiting; after that SendData and the timer start the passes.
 * SendPass walks the table shared through m_common and calls SendOne for each due record, under
 * the table's lock. SendOne may replace a failed socket but must not reach the sink, so it leaves
 * its outcome in flags that OnBind and SendPass act on. Socket and timer work stays on the owner
 * task.
 */
#include "channel/bi_udp_channel.h"

#include <cstring>

#include "base/syslog.h"
#include "base/vztime.h"
#include "channel/channel_log_impl.h"
#include "channel/detail/bi_channel_common.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task_call.h"

namespace {

constexpr const char kTag[] = "udpchannel";
constexpr unsigned kPassTimer = 1;

// "::ffff:a.b.c.d" (an IPv4 sender on a dual-stack socket) compares as "a.b.c.d".
const char* plain_address(const char* text) {
    static const char kMapped[] = "::ffff:";
    if (strncmp(text, kMapped, sizeof kMapped - 1) == 0 && vznet_isipv4(text + sizeof kMapped - 1))
        return text + sizeof kMapped - 1;
    return text;
}

// The address text to send to: literals as they are, names resolved (first address).
bool resolve(const vz::strutf8& host, vz::strutf8& out) {
    // A colon cannot occur in a host name, so it marks an IPv6 literal and spares the lookup.
    if (vznet_isipv4(host.c_str()) || strchr(host.c_str(), ':') != nullptr) {
        out = host;
        return true;
    }
    tagVZHostAddrs6 result;
    if (!vznet_gethostbyname6_ex(host.c_str(), &result, nullptr)) return false;
    // Takes the first address that converts to text, not strictly the first entry; out stays
    // unchanged when none does.
    for (uint32_t i = 0; i < result.count && i < VZNET_MAX_HOSTADDRS; ++i) {
        char text[VZNET_ADDRTEXT_SIZE];
        vznet_iptostr6(reinterpret_cast<const sockaddr*>(&result.addrs[i]), text, sizeof text);
        if (text[0] != '\0') {
            out = text;
            return true;
        }
    }
    return false;
}

}  // namespace

// As with the TCP channel, both outputs share one reference.
bool CBIUDPChannel::CreateInstance(CBIIChannel** channel, CBIUDPChannel** udp) {
    if (channel == nullptr) return false;
    auto* c = new CBIUDPChannel();
    *channel = c;
    if (udp) *udp = c;
    return true;
}

CBIUDPChannel::CBIUDPChannel()
    : CVZTimer(0, CVZTaskBase::GetCurrentTask()),
      m_common(std::make_unique<vz::detail::BIChannelCommon>(kTag)),
      m_pHolder(new CScopeHolder<CBIUDPChannel, 0, CRefCountSafe>(this)),
      m_pfnGetLength(&bi_default_packet_length) {}

// The timer is stopped first, so that no pass starts while the socket is being destroyed.
CBIUDPChannel::~CBIUDPChannel() {
    KillTimer(VZ_TIMER_ALL);
    m_pHolder->Invalidate();
    m_pHolder->Release();
    delete m_pSocket;
}

// The last release from another thread queues the deletion to the owner task while that task runs,
// because the socket lives there.
bool CBIUDPChannel::Release() {
    return vz::detail::bi_channel_release(this, m_nRefCount, m_common->Task());
}

vzsocket_t CBIUDPChannel::NativeSocket() {
    return m_pSocket ? m_pSocket->GetSocket() : vzsocket_makeinvalid();
}

void CBIUDPChannel::SetGetPacketLength(BIGetPacketLengthFunc fn) {
    // Null selects the default, so m_pfnGetLength is never null and OnRecv can call it unchecked.
    m_pfnGetLength = fn ? fn : &bi_default_packet_length;
}
void CBIUDPChannel::SetMaxPacketLength(unsigned len) { m_uMaxPacketLength = len; }
void CBIUDPChannel::SetHeadLength(unsigned len) { m_uHeadLength = len; }

void CBIUDPChannel::Connect(const vz::strutf8& host, uint16_t port) {
    if (!m_common->Task() || m_common->OnTask()) {
        ConnectOnTask(host, port);
        return;
    }
    // A call that cannot be queued is only logged; no OnConnect follows it.
    if (!VZ_TASK_CALL(m_common->Task(), CBIUDPChannel, Connect, host, port))
        CHANNEL_LOG(ERROR, kTag, "Connect could not be queued to the channel task");
}

void CBIUDPChannel::Connect(uint32_t ip, uint16_t port) {
    char text[16] = "";
    vznet_inet_ntop4(&ip, text, sizeof text);
    Connect(vz::strutf8(text), port);
}

bool CBIUDPChannel::CreateSocket(uint16_t local_port) {
    delete m_pSocket;
    // Cleared before Create, because a direct socket calls OnBind from inside Create and sets the
    // flag again.
    m_bBound = false;
    m_pSocket = VZCreateUDPSocket();
    if (m_pSocket == nullptr) return false;
    m_pSocket->SetSink6(this);
    // The peer's family decides the socket's: an IPv4 peer gets an IPv4 socket, anything else an
    // IPv6 one bound to "::".
    const bool v4 = vznet_isipv4(m_strPeerIP.c_str());
    if (!m_pSocket->Create(vz::strutf8(v4 ? "" : "::"), local_port,
                           v4 ? VZ_AF_INET : VZ_AF_INET6)) {
        delete m_pSocket;
        m_pSocket = nullptr;
        return false;
    }
    return true;
}

void CBIUDPChannel::ConnectOnTask(const vz::strutf8& host, uint16_t port) {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    // A bind failure may already be reported from OnBind inside CreateSocket; this flag keeps the
    // end of the function from reporting it twice.
    m_bConnectReported = false;
    vz::strutf8 address;
    // The old peer and socket are replaced only after the name resolves, so a failed lookup
    // reports failure and leaves them in use.
    if (!host.empty() && port != 0 && resolve(host, address)) {
        m_strPeerIP = address;
        m_wPeerPort = port;
        m_wLocalPort = 0;
        m_bQuietBind = false;
        if (CreateSocket(0)) {
            CHANNEL_LOG(NOTICE, kTag, "udp connect %s:%d", m_strPeerIP.c_str(),
                        static_cast<int>(port));
            Release();
            return;
        }
    } else if (!host.empty() && port != 0) {
        CHANNEL_LOG(ERROR, kTag, "udp connect: cannot resolve [%s]", host.c_str());
    }
    if (!m_bConnectReported) m_common->ReportConnect(false);
    Release();
}

void CBIUDPChannel::OnBind(bool ok, const vz::strutf8&, uint16_t, CVZIUDPSocket* socket) {
    m_bBound = ok;
    if (ok && socket) {
        vz::strutf8 ip;
        uint16_t local = 0;
        // Kept so that SendOne can re-create the socket on the same port and the peer goes on
        // seeing the same source port.
        if (socket->GetLocalAddr6(ip, &local)) m_wLocalPort = local;
    }
    // This bind can happen inside a pass with the table's lock held, so it must neither call the
    // sink nor start another pass.
    if (m_bQuietBind) {
        m_bQuietBind = false;
        return;
    }
    AddRef();
    m_bConnectReported = true;
    m_common->ReportConnect(ok);
    // Sends what was queued before the socket was bound, as KickOnTask does nothing until then.
    if (ok && !m_common->Table().Empty()) KickOnTask();
    // The reference taken above keeps this object alive through the report (the analyzer
    // does not follow the count).
    Release();  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

bool CBIUDPChannel::SendData(unsigned char* data, unsigned len, unsigned& cookie, unsigned tries,
                             unsigned interval_ms, bool notify, vzstl::list<vz::strutf8*>*) {
    if (data == nullptr || len == 0) return false;
    // Refused before Add, so data still belongs to the caller and cookie is not written.
    if (len > kMaxDatagram) {
        CHANNEL_LOG(ERROR, kTag, "SendData len[%u] > max datagram [%u]", len, kMaxDatagram);
        return false;
    }
    // The cookie is written before the kick: on the owner task the pass runs inside this call, and
    // a record with tries 0 is removed and, with notify, reported before SendData returns.
    cookie = m_common->Table().Add(data, len, tries, interval_ms, notify);
    if (!m_common->Task() || m_common->OnTask())
        KickOnTask();
    else
        vz::task_post<&CBIUDPChannel::KickOnTask>(m_common->Task(), this);
    return true;
}

void CBIUDPChannel::KickOnTask() {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    if (m_pSocket && m_bBound) SendPass();
}

void CBIUDPChannel::ForceAllTimeOut(int reason) {
    // Cleared on the calling thread; only the reports and the socket's destruction wait for the
    // owner task. With 0xFF the records vanish without reports.
    std::vector<unsigned> cookies = m_common->Table().Clear();
    if (reason == 0xFF) cookies.clear();
    if (!m_common->Task() || m_common->OnTask())
        ForceDoneOnTask(cookies, reason);
    else
        vz::task_post<&CBIUDPChannel::ForceDoneOnTask>(m_common->Task(), this, cookies, reason);
}

void CBIUDPChannel::ForceDoneOnTask(const std::vector<unsigned>& cookies, int reason) {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    m_common->ReportTimeouts(cookies, reason);
    delete m_pSocket;
    m_pSocket = nullptr;
    m_bBound = false;
    Release();
}

// Runs under the send table's lock: no sink calls here.
bool CBIUDPChannel::SendOne(const unsigned char* data, unsigned len) {
    // False stops the walk, so records wait in the table while there is no bound socket.
    if (!m_pSocket || !m_bBound) return false;
    int r = m_pSocket->SendTo6(data, len, m_strPeerIP.c_str(), m_wPeerPort);
    if (r == static_cast<int>(len)) return true;
    // A full buffer says nothing against the socket, so it is kept. Other errors and a short count
    // go on to the re-creation below.
    if (r < 0 && vznet_getlasterror() == VZ_WSAEWOULDBLOCK)
        return false;  // full for now: next turn
    CHANNEL_LOG(WARNING, kTag,
                "send of len[%u] failed r[%d] err[%d]: re-creating the socket on port [%u]", len, r,
                vznet_getlasterror(), static_cast<unsigned>(m_wLocalPort));
    // Must be set before CreateSocket, since OnBind may run inside it. On failure it is cleared
    // again, or the next real connect would go unreported.
    m_bQuietBind = true;
    const bool ok = CreateSocket(m_wLocalPort);
    if (!ok) {
        m_bQuietBind = false;
        // OnClose cannot be called under the table's lock, so SendPass picks this up after the
        // walk.
        m_bRebindFailed = true;
        return false;
    }
    if (!m_bBound) return false;  // a proxied socket binds later
    r = m_pSocket->SendTo6(data, len, m_strPeerIP.c_str(), m_wPeerPort);
    // One retry only: a second failure ends this pass instead of re-creating the socket again.
    return r == static_cast<int>(len);
}

void CBIUDPChannel::SendPass() {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    const uint64_t now = vz_gettickcount();
    auto result = m_common->Table().Pass(
        now, [this](const unsigned char* data, unsigned len) { return SendOne(data, len); });
    if (result.next_due != 0) {
        // With now 2000, a record due at 2250 sets 250 ms, and one already due sets 1. Waits are
        // capped at 0xFFFFFFF ms; a wake-up that comes too early just sets the timer again.
        const uint64_t wait = result.next_due > now ? result.next_due - now : 1;
        SetTimer(kPassTimer, static_cast<unsigned>(wait > 0xFFFFFFF ? 0xFFFFFFF : wait), 1);
    }
    // Copied and cleared before any report, because a sink callback can call SendData and start a
    // nested pass.
    const bool lost = m_bRebindFailed;
    m_bRebindFailed = false;
    m_common->ReportTimeouts(result.timed_out, 0);
    if (lost) {
        CHANNEL_LOG(ERROR, kTag, "udp socket could not be re-created: closed");
        m_common->ReportClose();
    }
    Release();
}

void CBIUDPChannel::OnTimer(unsigned int id) {
    if (id != kPassTimer) return;
    // Without a bound socket the timer is not set again; the OnBind of a later Connect restarts
    // the sending.
    if (m_pSocket && m_bBound) SendPass();
}

bool CBIUDPChannel::FromPeer(const vz::strutf8& ip, uint16_t port) const {
    return port == m_wPeerPort &&
           strcmp(plain_address(ip.c_str()), plain_address(m_strPeerIP.c_str())) == 0;
}

void CBIUDPChannel::OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip,
                           uint16_t port, CVZIUDPSocket*) {
    if (!FromPeer(ip, port)) return;  // the channel talks to its peer only
    unsigned total = 0;
    // The reported length must match exactly: a 12-byte datagram whose length function gives 10 is
    // dropped whole, with no remainder kept for the next one.
    if (len < m_uHeadLength || !m_pfnGetLength(data, len, total) || total != len) {
        CHANNEL_LOG(WARNING, kTag, "datagram len[%u] is not one packet [%u], dropped", len, total);
        return;
    }
    AddRef();
    m_common->ReportRecv(data, len);
    Release();
}

void CBIUDPChannel::SetSink(CBIIChannelSink* sink) { m_common->SetSink(sink); }

// Works from any thread through the table's lock, so it waits while a pass is sending.
bool CBIUDPChannel::CancelSend(unsigned cookie) { return m_common->Table().Cancel(cookie); }

size_t CBIUDPChannel::PendingCount() { return m_common->Table().Size(); }
