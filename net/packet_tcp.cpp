#include "net/detail/packet_tcp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace {

constexpr const char kTag[] = "CombineTCP";
// Packets handled per readable event before the task gets to other work.
constexpr int kMaxPacketsPerEvent = 64;

}  // namespace

namespace vz::detail {

PacketReassembler::~PacketReassembler() { free(m_pBuf); }

void PacketReassembler::Configure(unsigned head_len, PacketLenFn fn, unsigned max_packet) {
    m_uHeadLen = head_len;
    m_pfn = std::move(fn);
    m_uMax = max_packet;
}

// With a head of 4 and 1 byte received this gives 3. Once the head has announced 100 and 40 bytes
// are in, it gives 60. The caller must not write more than this, or bytes of the next packet would
// be counted into the current one.
unsigned PacketReassembler::Wanted() const {
    if (!Configured()) return 0;
    if (m_uReceived < m_uHeadLen) return m_uHeadLen - m_uReceived;
    return m_uTotal > m_uReceived ? m_uTotal - m_uReceived : 0;
}

// May move the buffer, so pointers from earlier WritePtr or Packet calls end here. The bytes
// received so far are copied because the head is already stored when a larger packet makes the
// buffer grow. On failure the old buffer stays as it was.
bool PacketReassembler::Reserve(unsigned n) {
    if (m_uCap >= n) return true;
    auto* p = static_cast<unsigned char*>(malloc(n));
    if (p == nullptr) return false;
    if (m_pBuf && m_uReceived) memcpy(p, m_pBuf, m_uReceived);
    free(m_pBuf);
    m_pBuf = p;
    m_uCap = n;
    return true;
}

// Memory is taken on first use and covers at least m_uMax, so packets up to the maximum share one
// allocation. With a head of 4 and a maximum of 1000 the first call allocates 1000; if the head
// then announces 1500, Commit raises the maximum to 1628 and the next call allocates that and
// carries the 4 head bytes over.
unsigned char* PacketReassembler::WritePtr() {
    if (!Configured()) return nullptr;
    const unsigned need = m_uReceived < m_uHeadLen ? m_uHeadLen : m_uTotal;
    if (!Reserve(need > m_uMax ? need : m_uMax)) return nullptr;
    return m_pBuf + m_uReceived;
}

PacketReassembler::Result PacketReassembler::Commit(unsigned n, unsigned* grew_from,
                                                    unsigned* grew_to) {
    if (grew_from) *grew_from = 0;
    if (grew_to) *grew_to = 0;
    m_uReceived += n;
    // A total of 0 means the head has not been measured yet, so the length function runs once per
    // packet, as soon as the head is complete.
    if (m_uTotal == 0 && m_uReceived >= m_uHeadLen) {
        unsigned total = 0;
        const bool ok = m_pfn(m_pBuf, m_uHeadLen, &total);
        // Kept even when the length is refused: Reset leaves it alone, so PacketLen can still tell
        // the caller's log what was announced.
        m_uLastLen = total;
        if (!ok || total < m_uHeadLen) {
            Reset();
            return kBadLength;
        }
        // Tested before the maximum grows, so a head cannot push the buffer past 1048575 + 128
        // bytes.
        if (total >= CVZCombineTCPSocket::MAX_PACKET_LEN) {
            Reset();
            return kTooLarge;
        }
        if (total > m_uMax) {
            if (grew_from) *grew_from = m_uMax;
            m_uMax = total + 128;
            if (grew_to) *grew_to = m_uMax;
        }
        m_uTotal = total;
    }
    // Not an else branch of the head step: a packet that is nothing but a head is complete in the
    // same call that measured it.
    if (m_uTotal != 0 && m_uReceived >= m_uTotal) {
        m_uLastLen = m_uTotal;
        Reset();
        return kPacket;
    }
    return kNeedMore;
}

}  // namespace vz::detail

CVZCombineTCPSocket::CVZCombineTCPSocket(bool multithread)
    : m_bMultiThread(multithread),
      m_pTask(CVZTaskBase::GetCurrentTask()),
      m_pHolder(new CScopeHolder<CVZCombineTCPSocket, 0, CRefCountSafe>(this)) {
    if (m_pTask) m_pTask->AddRef();
    m_stream.SetSink(this);
}

// The holder is invalidated first, so an OnRecv still running further up the stack sees that the
// object is gone. The stream's sink is cleared because m_stream itself is destroyed only after
// this body.
CVZCombineTCPSocket::~CVZCombineTCPSocket() {
    m_pHolder->Invalidate();
    m_pHolder->Release();
    m_stream.SetSink(nullptr);
    free(m_pSendBuf);
    if (m_pSafeSink) m_pSafeSink->Release();
    if (m_pTask) m_pTask->Release();
}

bool CVZCombineTCPSocket::OnOwnerTask() const { return CVZTaskBase::GetCurrentTask() == m_pTask; }

void CVZCombineTCPSocket::SetSafeSink(CVZICombineTCPSocketSinkSafe* sink) {
    // The new sink is referenced before the old one is released, so setting the same sink again
    // cannot drop its last reference.
    if (sink) sink->AddRef();
    if (m_pSafeSink) m_pSafeSink->Release();
    m_pSafeSink = sink;
}

bool CVZCombineTCPSocket::SetPacketInfo(unsigned head_len, VZGetPacketLenFunc fn,
                                        unsigned max_packet) {
    if (fn == nullptr) return false;
    return SetPacketInfoFn(head_len, vz::detail::PacketLenFn(fn), max_packet);
}

// The exported signature takes fn by value; changing it would change the symbol.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool CVZCombineTCPSocket::SetPacketInfoFn(unsigned head_len, vz::detail::PacketLenFn fn,
                                          unsigned max_packet) {
    if (head_len == 0 || !fn || max_packet < head_len) return false;
    m_uPacketHeadLen = head_len;
    // The function is copied, once for checking sends and once into the reassembler. State it
    // holds by value is therefore separate for the two directions; state to be shared must sit
    // behind a pointer or reference.
    m_pgetpklenfun = fn;
    m_uMaxSendPacketSize = max_packet;
    m_rx.Configure(head_len, fn, max_packet);
    // Readable interest is held back until packets can be framed (see OnRecv).
    if (vzsocket_isvalid(m_stream.GetSocket())) m_stream.Select(VZFE_READ, false);
    return true;
}

// Only ever raises the size. It is read back after setting because the system may grant something
// other than what was asked, and the log shows the real value.
void CVZCombineTCPSocket::EnsureSystemRecvBuf(unsigned size, int level) {
    int cur = 0;
    if (!m_stream.GetRecvBufSize(&cur) || cur >= static_cast<int>(size)) return;
    m_stream.SetRecvBufSize(static_cast<int>(size));
    m_stream.GetRecvBufSize(&cur);
    vzsyslog(level, kTag, __LINE__, "Set Recv Buf Size[%d]", cur);
}

void CVZCombineTCPSocket::EnsureSystemSendBuf(unsigned size, int level) {
    int cur = 0;
    if (!m_stream.GetSendBufSize(&cur) || cur >= static_cast<int>(size)) return;
    m_stream.SetSendBufSize(static_cast<int>(size));
    m_stream.GetSendBufSize(&cur);
    vzsyslog(level, kTag, __LINE__, "Set Send Buf Size[%d]", cur);
}

bool CVZCombineTCPSocket::Attach(vzsocket_t s) {
    {
        CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
        // Leftovers of an earlier stream must go before the new one is attached, otherwise half a
        // packet would be joined to unrelated bytes.
        ClearPendingLocked();
        m_rx.Reset();
        m_bAttached = m_stream.Attach(s);
    }
    if (!m_bAttached) return false;
    // Before SetPacketInfo both sizes are 0, so these calls change nothing.
    EnsureSystemSendBuf(m_uMaxSendPacketSize, VZ_LOG_DEBUG);
    EnsureSystemRecvBuf(m_rx.MaxPacket(), VZ_LOG_DEBUG);
    return true;
}

// Drops a packet that is still partly unsent as well as a partly received one. Ask HasPendingSend
// first if the rest of a send matters.
vzsocket_t CVZCombineTCPSocket::Detach() {
    CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
    ClearPendingLocked();
    m_bAttached = false;
    m_rx.Reset();
    return m_stream.Detach();
}

bool CVZCombineTCPSocket::Close() {
    if (!OnOwnerTask()) {
        if (!m_bMultiThread) {
            NET_LOG(ERROR, kTag, "Close from another thread ignored");
            return false;
        }
        bool had = false;
        {
            CVZAutolock lock(m_lock);
            had = m_bAttached;
            m_bAttached = false;  // no foreign Send goes to this stream any more
            ClearPendingLocked();
        }
        vz::task_post<&CVZCombineTCPSocket::CloseOnTask>(m_pTask, this);
        return had;
    }
    CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
    ClearPendingLocked();
    m_bAttached = false;
    m_rx.Reset();
    return m_stream.Close();
}

void CVZCombineTCPSocket::CloseOnTask() {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
    ClearPendingLocked();
    m_bAttached = false;
    m_rx.Reset();
    m_stream.Close();
}

bool CVZCombineTCPSocket::HasPendingSend() {
    CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
    return m_uSendLen > m_uSendDone;
}

void CVZCombineTCPSocket::ClearPendingLocked() { m_uSendLen = m_uSendDone = 0; }

bool CVZCombineTCPSocket::ReservePendingLocked(unsigned len) {
    if (m_uMaxSendPacketSize < len) {
        NET_LOG(NOTICE, kTag, "Reset m_uMaxSendPacketSize[%u->%u]", m_uMaxSendPacketSize,
                len + 128);
        m_uMaxSendPacketSize = len + 128;
        if (OnOwnerTask()) EnsureSystemSendBuf(m_uMaxSendPacketSize, VZ_LOG_DEBUG);
    }
    if (m_uSendBufCap >= len) return true;
    const unsigned cap = m_uMaxSendPacketSize > len ? m_uMaxSendPacketSize : len;
    auto* p = static_cast<unsigned char*>(malloc(cap));
    if (p == nullptr) return false;
    free(m_pSendBuf);
    m_pSendBuf = p;
    m_uSendBufCap = cap;
    return true;
}

// An attempt that sends nothing leaves the position unchanged for a later try. With 1000 bytes
// kept and 600 done, a write of 400 finishes the packet and sets both counters back to 0.
bool CVZCombineTCPSocket::SendPendingLocked() {
    if (m_uSendLen > m_uSendDone) {
        const int r = m_stream.Send(m_pSendBuf + m_uSendDone, m_uSendLen - m_uSendDone);
        if (r > 0) m_uSendDone += static_cast<unsigned>(r);
        if (m_uSendDone >= m_uSendLen) ClearPendingLocked();
    }
    return m_uSendLen == 0;
}

unsigned CVZCombineTCPSocket::Send(const unsigned char* packet, unsigned len) {
    if (packet == nullptr || len == 0 || !m_pgetpklenfun) return 0;
    unsigned total = 0;
    // A buffer shorter than a head cannot be measured: refused before the function reads it.
    if (len < m_uPacketHeadLen || !m_pgetpklenfun(packet, len, &total) || total != len) {
        NET_LOG(ERROR, kTag, "Send ulen[%u] ,but len is error,why ???????????", len);
        return 0;
    }
    const bool on_task = OnOwnerTask();
    if (!on_task && !m_bMultiThread) {
        NET_LOG(ERROR, kTag, "Send ulen[%u] from another thread on a single-thread socket refused",
                len);
        return 0;
    }
    if (on_task) m_stream.Select(VZFE_READ | VZFE_WRITE, false);
    bool post_flush = false;
    {
        CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
        if (on_task && m_uSendLen > m_uSendDone) SendPendingLocked();
        if (m_uSendLen > m_uSendDone) return 0;  // one packet at a time: retry after OnSend
        if (len >= MAX_PACKET_LEN) {
            NET_LOG(ERROR, kTag, "Send ulen[%u] > MAX_PACKET_LEN[%u]", len, MAX_PACKET_LEN);
            return 0;
        }
        if (!m_bAttached) return 0;
        int sent = 0;
        if (on_task) {
            sent = m_stream.Send(packet, len);
            if (sent == static_cast<int>(len)) return len;
            if (sent <= 0) {
                NET_LOG(ERROR, kTag, "Send ulen[%u] error. r:%d, errno:%d", len, sent, errno);
                sent = 0;
            }
        }
        if (!ReservePendingLocked(len)) return 0;
        memcpy(m_pSendBuf, packet, len);
        m_uSendLen = len;
        m_uSendDone = static_cast<unsigned>(sent);
        post_flush = !on_task;
    }
    // The owner task sends what a foreign thread handed over.
    if (post_flush) vz::task_post<&CVZCombineTCPSocket::FlushOnTask>(m_pTask, this);
    return len;
}

void CVZCombineTCPSocket::FlushOnTask() {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (vzsocket_isvalid(m_stream.GetSocket())) m_stream.Select(VZFE_READ | VZFE_WRITE, false);
}

template <class F>
void CVZCombineTCPSocket::CallSink(F&& f) {
    if (m_pSink) {
        f(m_pSink);
    } else if (m_pSafeSink) {
        CVZICombineTCPSocketSinkSafe* s = m_pSafeSink;
        s->AddRef();
        f(s);
        s->Release();
    }
}

void CVZCombineTCPSocket::OnSend(CVZITCPSocket*) {
    bool had_pending = false;
    {
        CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
        had_pending = m_uSendLen > m_uSendDone;
        if (had_pending) SendPendingLocked();
    }
    if (had_pending) {
        // The sink is not told yet, even if the pending packet has just been finished. The next
        // writable event finds nothing pending and reports OnSend then.
        m_stream.Select(VZFE_READ | VZFE_WRITE, false);
        return;
    }
    CallSink([this](auto* s) { s->OnSend(this); });
}

void CVZCombineTCPSocket::OnClose(CVZITCPSocket*) {
    {
        CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
        ClearPendingLocked();
        m_bAttached = false;
        m_rx.Reset();
    }
    CallSink([this](auto* s) { s->OnClose(this); });
}

void CVZCombineTCPSocket::OnRecv(CVZITCPSocket*) {
    if (!m_rx.Configured()) {
        // Without a packet format nothing is read; stop readable events instead of spinning.
        m_stream.Select(VZFE_READ, true);
        return;
    }
    CScopeHolder<CVZCombineTCPSocket, 0, CRefCountSafe>* guard = m_pHolder;
    guard->AddRef();
    for (int packets = 0; packets < kMaxPacketsPerEvent;) {
        const int avail = m_stream.GetUnreadDataLen();
        if (avail <= 0) break;
        unsigned want = m_rx.Wanted();
        if (want > static_cast<unsigned>(avail)) want = static_cast<unsigned>(avail);
        unsigned char* at = m_rx.WritePtr();
        if (at == nullptr || want == 0) {
            NET_LOG(ERROR, kTag, "malloc recvbuf fail len[%u]", m_rx.MaxPacket());
            break;
        }
        const int r = m_stream.Recv(at, want);
        if (r <= 0) break;
        unsigned grew_from = 0, grew_to = 0;
        const auto res = m_rx.Commit(static_cast<unsigned>(r), &grew_from, &grew_to);
        if (grew_to) {
            NET_LOG(NOTICE, kTag, "Reset m_uMaxRecvPacketSize[%u->%u]", grew_from, grew_to);
            EnsureSystemRecvBuf(grew_to, VZ_LOG_NOTICE);
        }
        if (res == vz::detail::PacketReassembler::kBadLength ||
            res == vz::detail::PacketReassembler::kTooLarge) {
            if (res == vz::detail::PacketReassembler::kBadLength)
                NET_LOG(ERROR, kTag,
                        "m_pgetpklenfun fail or m_uRecvPacketTotalLen[%u] < m_uPacketHeadLen[%u]",
                        m_rx.PacketLen(), m_uPacketHeadLen);
            else
                NET_LOG(ERROR, kTag,
                        "m_pgetpklenfun m_uRecvPacketTotalLen[%u] > MAX_PACKET_LEN[%u]",
                        m_rx.PacketLen(), MAX_PACKET_LEN);
            {
                CVZAutolockex lock(m_bMultiThread ? &m_lock : nullptr);
                ClearPendingLocked();
                m_bAttached = false;
                m_stream.Close();
            }
            CallSink([this](auto* s) { s->OnClose(this); });
            break;
        }
        if (res == vz::detail::PacketReassembler::kPacket) {
            ++packets;
            const unsigned char* p = m_rx.Packet();
            const unsigned n = m_rx.PacketLen();
            CallSink([&](auto* s) { s->OnRecv(p, n, this); });
            if (!guard->IsValid() || !vzsocket_isvalid(m_stream.GetSocket())) break;
        }
    }
    guard->Release();
}
