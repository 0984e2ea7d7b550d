#include "net/detail/udpsocket.h"

#include <cerrno>
#include <cstdlib>

#include "base/syslog.h"
#include "net/detail/listensocket.h"
#include "net/net_log_impl.h"
#include "net/vznet.h"

namespace {
constexpr const char kTag[] = "vzudpsocket";

// Errors after which the descriptor itself is unusable; everything else is transient.
bool socket_is_broken(int err) { return err == EBADF || err == ENOTSOCK; }

void ensure_min_buffers(vzsocket_t s, int* sendbuf, int* recvbuf) {
    const int want = static_cast<int>(CVZUDPSocket::kRecvBufSize);
    int n = 0;
    if (vzsocket_getsendbufsize(s, &n) && n < want) {
        vzsocket_setsendbufsize(s, want);
        vzsocket_getsendbufsize(s, &n);
    }
    if (sendbuf) *sendbuf = n;
    n = 0;
    if (vzsocket_getrecvbufsize(s, &n) && n < want) {
        vzsocket_setrecvbufsize(s, want);
        vzsocket_getrecvbufsize(s, &n);
    }
    if (recvbuf) *recvbuf = n;
}
}  // namespace

CVZUDPSocket::CVZUDPSocket() : m_sock(vzsocket_makeinvalid()), m_fe(this) {
    m_fe.SetZeroReadCheck(false);
}

CVZUDPSocket::~CVZUDPSocket() {
    if (m_pAlive) *m_pAlive = false;  // a delivery loop on the stack stops at once
    std::free(m_pRecvBuf);
}

void CVZUDPSocket::SetSink6(CVZIUDPSocketSink6* sink) {
    m_pSink6 = sink;
    m_pSink = nullptr;
}

void CVZUDPSocket::SetSink(CVZIUDPSocketSink* sink) {
    m_pSink = sink;
    m_pSink6 = nullptr;
}

bool CVZUDPSocket::Create(const vz::strutf8& ip, uint16_t port, int family) {
    if (family == 0) family = vznet_isipv4(ip.c_str()) ? VZ_AF_INET : VZ_AF_INET6;
    vzsocket_t s = vzsocket_create6(false, 0, family);
    if (!vzsocket_isvalid(s)) {
        NET_LOG(ERROR, kTag, "CVZUDPSocket invalid socket. %d", vznet_getlasterror());
        return false;
    }
    if (!vzsocket_bind6(s, ip.c_str(), port)) {
        NET_LOG(ERROR, kTag, "CVZUDPSocket bind failed %d", vznet_getlasterror());
        vzsocket_close(s);
        return false;
    }
    vz::strutf8 bound;
    uint16_t bound_port = 0;
    if (!vzsocket_getsockname6(s, bound, &bound_port)) {
        vzsocket_close(s);
        return false;
    }
    m_fe.SetSocket(s);
    m_sock = s;
    if (!m_fe.Select(VZFE_READ, false)) {
        Close();
        return false;
    }
    m_strBoundIP = bound;
    m_wPort = bound_port;
    m_nFamily = vzsocket_getfamily(s) == VZ_AF_INET ? VZ_AF_INET : VZ_AF_INET6;
    m_strLocalIP = vz::detail::reported_local_address(bound, m_nFamily);
    int sendbuf = 0, recvbuf = 0;
    ensure_min_buffers(s, &sendbuf, &recvbuf);
    NET_LOG(NOTICE, kTag, "Udp Create sendbufsize[%d] recvbufsize[%d] port[%d]", sendbuf, recvbuf,
            port);
    if (m_pSink)
        m_pSink->OnBind(true, vz::detail::ipv4_value_of(m_strLocalIP), m_wPort, this);
    else if (m_pSink6)
        m_pSink6->OnBind(true, m_strLocalIP, m_wPort, this);
    return true;
}

bool CVZUDPSocket::Create(uint32_t ip, uint16_t port) {
    return Create(vz::strutf8(vznet_iptostr(ip)), port, VZ_AF_INET);
}

bool CVZUDPSocket::Attach(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return false;
    m_fe.SetSocket(s);
    m_sock = s;
    // A handle with coalesced receive on must be read into buffers that hold a whole join.
    m_bCoalesced = vzsocket_getudpgro(s);
    // Remember where it is bound, so that a broken socket can be re-created in its place.
    vz::strutf8 bound;
    uint16_t bound_port = 0;
    if (vzsocket_getsockname6(s, bound, &bound_port)) {
        m_strBoundIP = bound;
        m_wPort = bound_port;
        m_nFamily = vznet_isipv4(bound.c_str()) ? VZ_AF_INET : VZ_AF_INET6;
        m_strLocalIP = vz::detail::reported_local_address(bound, m_nFamily);
    }
    return m_fe.Select(VZFE_READ, false);
}

vzsocket_t CVZUDPSocket::Detach() {
    m_sock = vzsocket_makeinvalid();
    m_bCoalesced = false;
    return m_fe.Detach();
}

bool CVZUDPSocket::Close() {
    m_sock = vzsocket_makeinvalid();
    m_bCoalesced = false;
    return m_fe.Close();
}

int CVZUDPSocket::SendTo(const void* buf, unsigned len, uint32_t ip, uint16_t port) {
    return vzsocket_sendto(m_sock, buf, len, ip, port);
}

int CVZUDPSocket::SendTo6(const void* buf, unsigned len, const char* ip, uint16_t port) {
    return vzsocket_sendto6(m_sock, buf, len, ip, port);
}

int CVZUDPSocket::RecvFrom6(void* buf, unsigned len, vz::strutf8& ip, uint16_t* port) {
    char text[VZNET_ADDRTEXT_SIZE] = {};
    const int n = vzsocket_recvfrom6(m_sock, buf, len, text, sizeof text, port);
    ip = text;
    return n;
}

int CVZUDPSocket::RecvFrom(void* buf, unsigned len, uint32_t* ip, uint16_t* port) {
    return vzsocket_recvfrom(m_sock, buf, len, ip, port);
}

bool CVZUDPSocket::SetSendBufSize(int bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_setsendbufsize(m_sock, bytes);
}

bool CVZUDPSocket::SetRecvBufSize(int bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_setrecvbufsize(m_sock, bytes);
}

bool CVZUDPSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getsockname(m_sock, ip, port);
}

bool CVZUDPSocket::GetLocalAddr6(vz::strutf8& ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getsockname6(m_sock, ip, port);
}

bool CVZUDPSocket::Select(unsigned events, bool remove) { return m_fe.Select(events, remove); }

vzsocket_t CVZUDPSocket::MakeBound(const vz::strutf8& ip, uint16_t port, int family) {
    vzsocket_t s = vzsocket_create6(false, 0, family);
    if (!vzsocket_isvalid(s)) return s;
    if (!vzsocket_bind6(s, ip.c_str(), port)) {
        vzsocket_close(s);
        return vzsocket_makeinvalid();
    }
    ensure_min_buffers(s, nullptr, nullptr);
    return s;
}

bool CVZUDPSocket::RecoverSocket() {
    // Unregister and close the broken socket first: its port must be free for the new one.
    // The new one reads datagram by datagram (coalesced receive stays off).
    Close();
    vzsocket_t s = MakeBound(m_strBoundIP, m_wPort, m_nFamily);
    if (vzsocket_isvalid(s)) {
        m_fe.SetSocket(s);
        m_sock = s;
        if (m_fe.Select(VZFE_READ, false)) {
            NET_LOG(NOTICE, kTag, "Udp RecoverSocket success port[%d] !!", m_wPort);
            return true;
        }
        Close();
    }
    NET_LOG(ERROR, kTag, "Udp RecoverSocket fail port[%d] ?????????", m_wPort);
    return false;
}

void CVZUDPSocket::OnFESocketReadable(CVZFESocket*) {
    if (!m_pSink && !m_pSink6) return;
    if (m_bCoalesced) {
        ReadCoalesced();
        return;
    }
    if (!m_pRecvBuf) {
        m_pRecvBuf = static_cast<unsigned char*>(std::malloc(m_uRecvBufSize));
        if (!m_pRecvBuf) {
            NET_LOG(ERROR, kTag, "malloc recvbuf fail len[%u]", m_uRecvBufSize);
            return;
        }
    }
    char from[VZNET_ADDRTEXT_SIZE] = {};
    uint16_t from_port = 0;
    errno = 0;
    const int n =
        vzsocket_recvfrom6(m_sock, m_pRecvBuf, m_uRecvBufSize, from, sizeof from, &from_port);
    if (n < 0) {
        if (socket_is_broken(errno)) RecoverSocket();
        return;
    }
    if (n == 0) return;  // an empty datagram
    const vz::strutf8 sender(from);
    if (m_pSink)
        m_pSink->OnRecv(m_pRecvBuf, static_cast<unsigned>(n), vz::detail::ipv4_value_of(sender),
                        from_port, this);
    else if (m_pSink6)
        m_pSink6->OnRecv(m_pRecvBuf, static_cast<unsigned>(n), sender, from_port, this);
}

// Reads that may hold several datagrams joined by the system, handed on one by one and in
// order. Each system call takes up to kCoalescedBuffersPerRead such reads, up to
// kCoalescedReadsPerEvent reads per readable event: the pump is not woken once per datagram,
// and a call that comes back with fewer than it had room for has emptied the queue, so no
// further call is made just to hear that nothing more waits.
void CVZUDPSocket::ReadCoalesced() {
    constexpr unsigned kRoom = kCoalescedBuffersPerRead * kVzsocketCoalescedMax;
    if (!m_pRecvBuf || m_uRecvBufSize < kRoom) {
        std::free(m_pRecvBuf);
        m_uRecvBufSize = kRoom;
        m_pRecvBuf = static_cast<unsigned char*>(std::malloc(m_uRecvBufSize));
        if (!m_pRecvBuf) {
            m_uRecvBufSize = kRecvBufSize;
            NET_LOG(ERROR, kTag, "malloc recvbuf fail len[%u]", kRoom);
            return;
        }
    }
    // A sink may destroy this object while it handles one of the datagrams.
    bool alive = true;
    bool* const outer = m_pAlive;
    m_pAlive = &alive;
    vzsocket_datagram d[kCoalescedBuffersPerRead];
    for (unsigned reads = 0; reads < kCoalescedReadsPerEvent && alive;
         reads += kCoalescedBuffersPerRead) {
        // A sink may also have replaced the handle or left: only a coalescing handle read here.
        if (!m_bCoalesced || (!m_pSink && !m_pSink6)) break;
        for (unsigned i = 0; i < kCoalescedBuffersPerRead; ++i) {
            d[i].buf = m_pRecvBuf + static_cast<size_t>(i) * kVzsocketCoalescedMax;
            d[i].cap = kVzsocketCoalescedMax;
        }
        errno = 0;
        const int got = vzsocket_recvfrom6_batch(m_sock, d, kCoalescedBuffersPerRead);
        if (got < 0) {
            if (reads == 0 && socket_is_broken(errno)) RecoverSocket();
            break;  // nothing more waiting (or a transient error): the pump reports the next
        }
        if (got == 0) break;
        for (int i = 0; i < got && alive; ++i) {
            if (d[i].len <= 0) continue;  // an empty datagram or an over-long one
            const vz::strutf8 sender(d[i].ip);
            const unsigned char* base = static_cast<const unsigned char*>(d[i].buf);
            const unsigned total = static_cast<unsigned>(d[i].len);
            const unsigned seg = d[i].seg ? d[i].seg : total;
            for (unsigned off = 0; off < total && alive; off += seg) {
                const unsigned n = total - off < seg ? total - off : seg;
                if (m_pSink)
                    m_pSink->OnRecv(base + off, n, vz::detail::ipv4_value_of(sender), d[i].port,
                                    this);
                else if (m_pSink6)
                    m_pSink6->OnRecv(base + off, n, sender, d[i].port, this);
                else
                    break;
            }
        }
        if (static_cast<unsigned>(got) < kCoalescedBuffersPerRead) break;  // drained
    }
    if (alive)
        m_pAlive = outer;
    else if (outer)
        *outer = false;
}

void CVZUDPSocket::OnFESocketWritable(CVZFESocket*) {}

// The pump reported an error and the holder has closed the socket: put a new one in its place.
void CVZUDPSocket::OnFESocketClosed(CVZFESocket*) {
    m_sock = vzsocket_makeinvalid();
    if (!m_strBoundIP.empty() || m_wPort != 0) RecoverSocket();
}
