/*
 * Drives one connection through two successive socket objects: m_pCnn makes the connection, then
 * its handle is detached into m_pSock, which splits the stream into packets. SendData puts a
 * record in the table held by m_common and kicks the owner task; the writable event this asks for
 * reaches OnSend, which runs SendPass. For retries the timer asks for that event again. SendData
 * and ForceAllTimeOut touch the locked table on the calling thread and post their socket work to
 * the owner task. Methods that report to the sink hold a reference meanwhile, since a callback may
 * release the channel.
 */
#include "channel/bi_tcp_channel.h"

#include "base/syslog.h"
#include "base/vztime.h"
#include "channel/channel_log_impl.h"
#include "channel/detail/bi_channel_common.h"
#include "net/detail/packet_tcp.h"
#include "net/vznet.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task_call.h"

namespace {
constexpr const char kTag[] = "tcpchannel";
constexpr unsigned kConnectTimeoutMs = 5000;
constexpr unsigned kPassTimer = 1;
}  // namespace

// Both outputs point to one object with a single reference, so it is released once, not once per
// pointer.
bool CBITCPChannel::CreateInstance(CBIIChannel** channel, CBIITCPChannel** tcp) {
    if (channel == nullptr) return false;
    auto* c = new CBITCPChannel();
    *channel = c;
    if (tcp) *tcp = c;
    return true;
}

CBITCPChannel::CBITCPChannel()
    : CVZTimer(0, CVZTaskBase::GetCurrentTask()),
      m_common(std::make_unique<vz::detail::BIChannelCommon>(kTag)),
      m_pHolder(new CScopeHolder<CBITCPChannel, 0, CRefCountSafe>(this)),
      m_sock(vzsocket_makeinvalid()),
      m_pfnGetLength(&bi_default_packet_length) {}

// The holder is invalidated before this reference to it goes, because one handed out by
// SafeInstance can outlive the channel.
CBITCPChannel::~CBITCPChannel() {
    KillTimer(VZ_TIMER_ALL);
    m_pHolder->Invalidate();
    m_pHolder->Release();
    DropSockets();
}

// True means the last reference went, even when the deletion is only queued to the owner task.
bool CBITCPChannel::Release() {
    return vz::detail::bi_channel_release(this, m_nRefCount, m_common->Task());
}

void CBITCPChannel::DropSockets() {
    delete m_pSock;
    m_pSock = nullptr;
    delete m_pCnn;
    m_pCnn = nullptr;
    m_sock = vzsocket_makeinvalid();
}

void CBITCPChannel::SetGetPacketLength(BIGetPacketLengthFunc fn) {
    m_pfnGetLength = fn ? fn : &bi_default_packet_length;
}
// Read in OnConnected when m_pSock is set up, so a live connection keeps the limits it started
// with.
void CBITCPChannel::SetMaxPacketLength(unsigned len) { m_uMaxPacketLength = len; }
void CBITCPChannel::SetHeadLength(unsigned len) { m_uHeadLength = len; }

void CBITCPChannel::Connect(const vz::strutf8& host, uint16_t port) {
    // A channel without a task runs inline. From another thread this same function is queued, and
    // it takes this branch once it runs on the owner task.
    if (!m_common->Task() || m_common->OnTask()) {
        ConnectOnTask(host, port);
        return;
    }
    if (!VZ_TASK_CALL(m_common->Task(), CBITCPChannel, Connect, host, port))
        CHANNEL_LOG(ERROR, kTag, "Connect could not be queued to the channel task");
}

void CBITCPChannel::Connect(uint32_t ip, uint16_t port) {
    // 15 characters of the longest dotted address plus the terminator.
    char text[16] = "";
    vznet_inet_ntop4(&ip, text, sizeof text);
    Connect(vz::strutf8(text), port);
}

void CBITCPChannel::ConnectOnTask(const vz::strutf8& host, uint16_t port) {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    // An empty host or port 0 skips DropSockets, so such a call reports failure but leaves an
    // existing connection in place.
    if (!host.empty() && port != 0) {
        m_strHost = host;
        m_wPort = port;
        DropSockets();
        m_pCnn = VZCreateCnnTCPSocket();
        if (m_pCnn) {
            m_pCnn->SetSink(this);
            if (m_pCnn->Connect(m_strHost.c_str(), port, kConnectTimeoutMs)) {
                CHANNEL_LOG(NOTICE, kTag, "tcp connect %s:%d", m_strHost.c_str(),
                            static_cast<int>(port));
                // The attempt has only started; its outcome is reported from OnConnected.
                Release();
                return;
            }
            delete m_pCnn;
            m_pCnn = nullptr;
        }
    }
    m_common->ReportConnect(false);
    Release();
}

void CBITCPChannel::OnConnected(bool success, CVZITCPCnnSocket*, bool) {
    AddRef();
    CHANNEL_LOG(NOTICE, kTag, "CBITCPChannel::OnConnect [%d]", success ? 1 : 0);
    vzsocket_t s = vzsocket_makeinvalid();
    // The handle must leave m_pCnn before the delete below, because m_pSock goes on using it.
    if (success && m_pCnn) s = m_pCnn->Detach();
    // The connect socket is done either way (it allows being destroyed in its callback).
    delete m_pCnn;
    m_pCnn = nullptr;
    if (!vzsocket_isvalid(s)) {
        m_common->ReportConnect(false);
        Release();
        return;
    }
    delete m_pSock;
    m_pSock = new CVZCombineTCPSocket(false);
    m_pSock->SetSink(this);
    // Copied into the lambda, so a later SetGetPacketLength does not change how this connection is
    // framed.
    const BIGetPacketLengthFunc fn = m_pfnGetLength;
    m_pSock->SetPacketInfoFn(
        m_uHeadLength,
        [fn](const unsigned char* data, unsigned len, unsigned* total) {
            unsigned t = 0;
            const bool ok = fn(data, len, t);
            *total = t;
            return ok;
        },
        m_uMaxPacketLength);
    if (!m_pSock->Attach(s)) {
        vzsocket_close(s);
        delete m_pSock;
        m_pSock = nullptr;
        m_common->ReportConnect(false);
        Release();
        return;
    }
    // Asking for the write event here also sends records queued before the connection or kept from
    // a lost one, since OnSend runs the pass.
    m_pSock->Select(VZSOCK_EVENT_READ | VZSOCK_EVENT_WRITE, false);
    m_sock = s;
    vz::strutf8 peer;
    uint16_t peer_port = 0;
    m_pSock->GetPeerAddr6(peer, &peer_port);
    CHANNEL_LOG(DEBUG, kTag, "Notify OnConnect Success [%s:%d]!", peer.c_str(),
                static_cast<int>(peer_port));
    m_common->ReportConnect(true);
    Release();
}

bool CBITCPChannel::SendData(unsigned char* data, unsigned len, unsigned& cookie, unsigned tries,
                             unsigned interval_ms, bool notify, vzstl::list<vz::strutf8*>*) {
    if (data == nullptr || len == 0) return false;
    // The table takes over data here; after the early return above it still belongs to the caller.
    cookie = m_common->Table().Add(data, len, tries, interval_ms, notify);
    if (!m_common->Task() || m_common->OnTask())
        KickOnTask();
    else
        vz::task_post<&CBITCPChannel::KickOnTask>(m_common->Task(), this);
    return true;
}

void CBITCPChannel::KickOnTask() {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    // The pass runs from the writable event; the timer covers records that fall due later.
    if (m_pSock) m_pSock->Select(VZSOCK_EVENT_READ | VZSOCK_EVENT_WRITE, false);
    SetTimer(kPassTimer, 1000, 1);
}

void CBITCPChannel::ForceAllTimeOut(int reason) {
    // The table is emptied at once on the calling thread, so records added before the posted part
    // runs are not affected. Reason 0xFF suppresses the reports, but the socket is still
    // destroyed.
    std::vector<unsigned> cookies = m_common->Table().Clear();
    if (reason == 0xFF) cookies.clear();
    if (!m_common->Task() || m_common->OnTask())
        ForceDoneOnTask(cookies, reason);
    else
        vz::task_post<&CBITCPChannel::ForceDoneOnTask>(m_common->Task(), this, cookies, reason);
}

void CBITCPChannel::ForceDoneOnTask(const std::vector<unsigned>& cookies, int reason) {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    m_common->ReportTimeouts(cookies, reason);
    delete m_pSock;
    m_pSock = nullptr;
    m_sock = vzsocket_makeinvalid();
    Release();
}

void CBITCPChannel::SendPass() {
    VZ_ASSERT_ON_OWNER_TASK(m_common->Task());
    AddRef();
    const uint64_t now = vz_gettickcount();
    CVZCombineTCPSocket* sock = m_pSock;
    // With tries 2 and interval 1000, a record first sent at tick 5000 is sent again at 6000, then
    // removed and, with notify, reported by the pass at 7000.
    auto result = m_common->Table().Pass(now, [sock](const unsigned char* data, unsigned len) {
        return sock != nullptr && sock->Send(data, len) > 0;
    });
    // A refused send resumes with the socket's OnSend; later records wake the timer.
    if (result.next_due != 0) {
        // With now 5000, a record due at 5300 gives 300 ms; one already due gives 1. The cap only
        // causes an early wake-up, after which OnTimer computes the rest.
        const uint64_t wait = result.next_due > now ? result.next_due - now : 1;
        SetTimer(kPassTimer, static_cast<unsigned>(wait > 0xFFFFFFF ? 0xFFFFFFF : wait), 1);
    }
    m_common->ReportTimeouts(result.timed_out, 0);
    Release();
}

void CBITCPChannel::OnTimer(unsigned int id) {
    if (id != kPassTimer) return;
    if (!m_common->Table().Empty() && !m_pSock) return;  // resumes after the next connect
    // A due record is not sent from here: the write event brings it to OnSend when the socket can
    // take data.
    if (m_pSock && m_common->Table().AnyDue(vz_gettickcount()))
        m_pSock->Select(VZSOCK_EVENT_READ | VZSOCK_EVENT_WRITE, false);
    else if (!m_common->Table().Empty())
        SendPass();  // computes the next wake-up
}

void CBITCPChannel::OnRecv(const unsigned char* packet, unsigned len, CVZICombineTCPSocket*) {
    AddRef();
    m_common->ReportRecv(packet, len);
    Release();
}

void CBITCPChannel::OnSend(CVZICombineTCPSocket*) { SendPass(); }

void CBITCPChannel::OnClose(CVZICombineTCPSocket*) {
    AddRef();
    CHANNEL_LOG(NOTICE, kTag, "OnClose...");
    // Only the handle is forgotten here. The m_pSock object stays until the next connect,
    // ForceDoneOnTask or the destructor deletes it.
    m_sock = vzsocket_makeinvalid();
    m_common->ReportClose();
    Release();
}

void CBITCPChannel::SetSink(CBIIChannelSink* sink) { m_common->SetSink(sink); }

bool CBITCPChannel::CancelSend(unsigned cookie) { return m_common->Table().Cancel(cookie); }

size_t CBITCPChannel::PendingCount() { return m_common->Table().Size(); }
