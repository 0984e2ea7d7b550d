// UDP channel, sending side: Send with copies and the rebind of a broken socket, SendRaw,
// Discover, EncodeHead, the pending table and the one-second retransmission timer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/vztime.h"
#include "runtime/task_call.h"
#include "udp/udp_channel_impl.h"
#include "udp/udp_log_impl.h"

namespace {

// Send errors that mean the socket itself is unusable and a fresh bind may help.
bool IsBrokenSocketError(int err) {
    return err == EPIPE || err == EBADF || err == ENOTSOCK || err == EADDRNOTAVAIL ||
           err == ENETDOWN;
}

// A destination nobody can be reached at: the any-address (or text that does not parse).
bool IsUnusableDestination(const vz::strutf8& ip) {
    const vz::detail::UdpAddr addr = vz::detail::udp_addr_parse(ip.c_str());
    if (!addr.valid) return false;  // left to the socket layer, which reports it
    static const unsigned char kMappedAny[16] = {0, 0, 0,    0,    0, 0, 0, 0,
                                                 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    static const unsigned char kAny6[16] = {};
    return memcmp(addr.bytes, kMappedAny, 16) == 0 || memcmp(addr.bytes, kAny6, 16) == 0;
}

}  // namespace

bool CVZUdpChannel::SendCopies(const vz::strutf8& ip, uint16_t port, const unsigned char* data,
                               uint32_t len, int count, int* nret, int* err, uint64_t* generation) {
    std::lock_guard<std::mutex> guard(m_sockLock);
    if (generation) *generation = m_nSockGeneration.load();
    *nret = 0;
    *err = 0;
    if (!vzsocket_isvalid(m_hSock)) {
        *nret = -1;
        *err = EBADF;
        return false;
    }
    if (count <= 0) return true;
    // The packet is on the wire once any copy has left whole: a refused later copy must not
    // make the caller drop the record that the answer to an earlier copy is matched against.
    bool anyWhole = false;
    int lastRet = 0, lastErr = 0;
    for (int i = 0; i < count; ++i) {
        errno = 0;
        const int n = vzsocket_sendto6(m_hSock, data, len, ip.c_str(), port);
        if (n == static_cast<int>(len)) {
            anyWhole = true;
        } else {
            lastRet = n;
            lastErr = errno;
        }
        *nret = n;
        *err = errno;
    }
    if (!anyWhole) {
        *nret = lastRet;
        *err = lastErr;
    }
    return anyWhole;
}

bool CVZUdpChannel::Rebind(const vz::strutf8& ip, uint16_t port, int nret, uint64_t generation) {
    uint16_t prevPort;
    vz::strutf8 localIp;
    {
        std::lock_guard<std::mutex> guard(m_createMutex);
        // Another sender already put a new handle in place: use it.
        if (m_nSockGeneration.load() != generation) return true;
        prevPort = m_wPort;
        localIp = m_strLocalIp;
    }
    UDP_LOG(ERROR, vz::logtag::udpchn, "send [%s:%d] fail $$$$ nret[%d],to rebind udp port[%d] ...",
            ip.c_str(), port, nret, prevPort);
    // Bind elsewhere first, which frees the old port, then return to it.
    Create(0, localIp);
    if (!Create(prevPort, localIp)) {
        UDP_LOG(ERROR, vz::logtag::udpchn,
                "send [%s:%d] fail $$$$ nret[%d],rebind udp port[%d] fail why ????", ip.c_str(),
                port, nret, prevPort);
        return false;
    }
    UDP_LOG(NOTICE, vz::logtag::udpchn, "send [%s:%d] fail $$$$ nret[%d],rebind udp port[%d] suc",
            ip.c_str(), port, nret, prevPort);
    return true;
}

bool CVZUdpChannel::Send(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
                         IVZUdpChnResponseSink* sink, const CVZUdpChnRetryInfo* retry) {
    if (ip.empty() || port == 0 || !pk || IsUnusableDestination(ip)) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "Send Param Error");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_sockLock);
        if (!vzsocket_isvalid(m_hSock)) return false;
    }
    if (pk->seq == 0) pk->seq = NextSeq();
    vz::stream datagram;
    if (!VZUdpChnEncodePacket(pk, datagram)) return false;

    // The record goes in before the first copy leaves: an answer can come back before this
    // thread runs again, and it must find the record.
    const bool keep = retry && retry->retryTimes >= 0 && retry->interval > 0;
    PendingRecord* rec = nullptr;
    if (keep) {
        rec = new PendingRecord();
        rec->sink = sink;
        rec->ip = ip;
        rec->port = port;
        rec->addr = vz::detail::udp_addr_parse(ip.c_str());
        pk->AddRef();
        rec->pk = pk;
        rec->retry = *retry;
        rec->remaining = retry->retryTimes - 1;
        rec->datagram = datagram;
        const uint64_t queued = vz_gettickcount();
        rec->nextTime = queued + static_cast<uint64_t>(retry->interval);
        if (retry->interval < static_cast<long long>(kRetryTimerPeriodMs))
            rec->reportNotBefore = queued + static_cast<uint64_t>(std::max(retry->retryTimes, 1)) *
                                                kRetryTimerPeriodMs;
        PendingRecord* replaced = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            PendingRecord*& slot = m_pending[PendingKey{pk->seq, pk->cmd}];
            replaced = slot;
            slot = rec;
        }
        delete replaced;
    }

    const int copies = retry ? retry->sendTimes : 1;
    int nret = 0, err = 0;
    uint64_t generation = 0;
    bool ok =
        SendCopies(ip, port, datagram.data(), datagram.size(), copies, &nret, &err, &generation);
    if (!ok && IsBrokenSocketError(err) && !IsOnTask()) {
        // The rebind waits for the task thread, so it cannot run there.
        if (Rebind(ip, port, nret, generation))
            ok = SendCopies(ip, port, datagram.data(), datagram.size(), copies, &nret, &err,
                            nullptr);
    }
    if (!ok) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "send [%s:%d] fail $$$$ errno[%d]", ip.c_str(), port,
                err);
        if (rec) {
            // A failed send keeps nothing (the record may already be gone: answered, replaced
            // or dropped by RemoveResponseSink).
            bool mine = false;
            {
                std::lock_guard<std::mutex> guard(m_pendingLock);
                auto it = m_pending.find(PendingKey{pk->seq, pk->cmd});
                if (it != m_pending.end() && it->second == rec) {
                    m_pending.erase(it);
                    mine = true;
                }
            }
            if (mine) delete rec;
        }
        return false;
    }

    if (keep) {
        bool startTimer = false;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (!m_pending.empty()) {
                // Started, or restarted when this record needs a shorter tick (a running timer
                // already follows the others; a tick finding a shorter one pending follows it).
                const unsigned period =
                    std::min(m_bTimerOn ? m_nTimerPeriodMs : kRetryTimerPeriodMs,
                             RetryPeriodFor(retry->interval));
                if (!m_bTimerOn || period < m_nTimerPeriodMs) {
                    m_bTimerOn = true;
                    m_nTimerPeriodMs = period;
                    startTimer = true;
                }
            }
        }
        if (startTimer &&
            vz::task_post<&CVZUdpChannel::StartRetrySendTimerOnTask>(m_pTask.load(), this) == 0) {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            m_bTimerOn = false;  // no task: the next Send tries again
        }
    }
    return true;
}

unsigned CVZUdpChannel::RetryPeriodFor(long long intervalMs) {
    const long long period = std::min<long long>(intervalMs, kRetryTimerPeriodMs);
    return static_cast<unsigned>(std::max<long long>(period, kRetryTimerMinPeriodMs));
}

unsigned CVZUdpChannel::RetryPeriodLocked() const {
    long long shortest = kRetryTimerPeriodMs;
    for (const auto& entry : m_pending) shortest = std::min(shortest, entry.second->retry.interval);
    return RetryPeriodFor(shortest);
}

void CVZUdpChannel::StartRetrySendTimerOnTask() {
    unsigned period;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (!m_bTimerOn) return;  // stopped (table emptied or channel closed) since the post
        period = m_nTimerPeriodMs;
    }
    SetTimer(m_pTask.load(), kRetryTimerId, period, 0);
}

void CVZUdpChannel::RemoveResponseSink(IVZUdpChnResponseSink* sink) {
    if (!sink) return;
    std::vector<PendingRecord*> dropped;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second->sink == sink) {
                dropped.push_back(it->second);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_expiring.begin(); it != m_expiring.end();) {
            if ((*it)->sink == sink) {
                dropped.push_back(*it);
                it = m_expiring.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingRecord* rec : dropped) delete rec;
    std::unique_lock<std::mutex> lock(m_sinkLock);
    WaitResponseSinkIdle(lock, sink);
}

void CVZUdpChannel::Discover(const vz::strutf8& ip, uint16_t port) {
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    pk->cmd = VZUDP_CMD_DISCOVER;
    pk->subCmd = 0;
    pk->seq = NextSeq();
    const CVZUdpChnRetryInfo retry(3, 0, 0);
    Send(ip, port, pk, nullptr, &retry);
    pk->Release();
}

bool CVZUdpChannel::EncodeHead(CVZUdpChnPacket* pk, vz::stream& buf, uint32_t bodyLen) {
    if (!pk || buf.size() < VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "EncodeHead Param Error pk[%p] bufLen[%u]",
                static_cast<void*>(pk), buf.size());
        return false;
    }
    if (pk->seq == 0) pk->seq = NextSeq();
    return VZUdpChnEncodeHead(pk, buf.data(), buf.size(), bodyLen);
}

bool CVZUdpChannel::SendRaw(const vz::strutf8& ip, uint16_t port, const vz::stream& data) {
    if (ip.empty() || port == 0 || data.empty()) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "Send Param Error");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_sockLock);
    if (!vzsocket_isvalid(m_hSock)) return false;
    errno = 0;
    const int n = vzsocket_sendto6(m_hSock, data.data(), data.size(), ip.c_str(), port);
    if (n == static_cast<int>(data.size())) return true;
    // A full send buffer is a datagram the network lost; the callers treat these as best effort.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return true;
    return false;
}

bool CVZUdpChannel::SendRawSegments(const vz::strutf8& ip, uint16_t port, const unsigned char* data,
                                    uint32_t len, uint32_t segSize) {
    if (ip.empty() || port == 0 || !data || len == 0 || segSize == 0) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "Send Param Error");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_sockLock);
    if (!vzsocket_isvalid(m_hSock)) return false;
    bool ok = true;
    uint32_t off = 0;
    while (off < len) {
        // One call carries at most one UDP datagram's worth of segments.
        const uint32_t perCall =
            std::max<uint32_t>(std::min(kSegmentCallMax / segSize, kSegmentsPerCallMax), 1) *
            segSize;
        const uint32_t chunk = std::min(len - off, perCall);
        if (!m_bNoSegments && chunk > segSize) {
            errno = 0;
            const int n =
                vzsocket_sendto6_segments(m_hSock, data + off, chunk, segSize, ip.c_str(), port);
            if (n == static_cast<int>(chunk)) {
                off += chunk;
                continue;
            }
            const int err = errno;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)) {
                off += chunk;  // a full send buffer is loss, as for SendRaw
                continue;
            }
            if (n < 0 && (err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
                // This path cannot segment (an IPv6 path whose MTU is too small, a device
                // without checksum offload, an old kernel): one datagram per call from now on.
                m_bNoSegments = true;
            }
            // Anything else: the same datagrams one by one, which report the error themselves.
        }
        for (uint32_t end = off + chunk; off < end;) {
            const uint32_t one = std::min(segSize, end - off);
            errno = 0;
            const int n = vzsocket_sendto6(m_hSock, data + off, one, ip.c_str(), port);
            if (n != static_cast<int>(one) &&
                !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)))
                ok = false;
            off += one;
        }
    }
    return ok;
}

bool CVZUdpChannel::SendPacketRun(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
                                  unsigned char* buf, uint32_t count, uint32_t stride,
                                  uint32_t lastBodyLen) {
    if (!pk || !buf || count == 0 || stride <= VZUDP_CHN_HEAD_LEN ||
        lastBodyLen > stride - VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "Send Param Error");
        return false;
    }
    if (pk->seq == 0) pk->seq = NextSeq();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bodyLen = i + 1 == count ? lastBodyLen : stride - VZUDP_CHN_HEAD_LEN;
        VZUdpChnEncodeHead(pk, buf + static_cast<size_t>(i) * stride, VZUDP_CHN_HEAD_LEN, bodyLen);
    }
    const uint32_t len = (count - 1) * stride + VZUDP_CHN_HEAD_LEN + lastBodyLen;
    return SendRawSegments(ip, port, buf, len, stride);
}

bool vz::detail::udp_channel_send_segments(IVZUdpChannel* chn, const vz::strutf8& ip, uint16_t port,
                                           const unsigned char* data, uint32_t len,
                                           uint32_t segSize) {
    if (!chn || !data || segSize == 0) return false;
    if (vz::detail::IVZUdpChnBatchSend* batch = chn->InternalBatchSend())
        return batch->SendRawSegments(ip, port, data, len, segSize);
    bool ok = true;
    for (uint32_t off = 0; off < len; off += segSize) {
        const vz::stream one(data + off, std::min(segSize, len - off));
        ok = chn->SendRaw(ip, port, one) && ok;
    }
    return ok;
}

// ---- retransmission ---------------------------------------------------------------------------

void CVZUdpChannel::OnTimer(unsigned int id) {
    if (id != kRetryTimerId) return;
    SyncHandleOnTask();
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (m_pending.empty()) {
            KillTimer(kRetryTimerId);
            m_bTimerOn = false;
            return;
        }
        const uint64_t now = vz_gettickcount();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            PendingRecord* rec = it->second;
            if (rec->remaining < 1) {
                if (now < rec->reportNotBefore) {  // every copy is out; its answer may come yet
                    ++it;
                    continue;
                }
                it = m_pending.erase(it);
                if (rec->pk->isNeedAck || rec->pk->isNeedChnAutoAck)
                    m_expiring.push_back(rec);
                else
                    delete rec;
                continue;
            }
            if (now >= rec->nextTime) {
                rec->nextTime = now + static_cast<uint64_t>(rec->retry.interval);
                --rec->remaining;
                if (rec->remaining > 5)
                    UDP_LOG(NOTICE, vz::logtag::udpchn,
                            "retry Send count[%u] Cmd[%u] Seq[%u] SubCmd[%u] target[%s:%d]",
                            static_cast<unsigned>(rec->remaining), rec->pk->cmd, rec->pk->seq,
                            rec->pk->subCmd, rec->ip.c_str(), rec->port);
                int nret = 0, err = 0;
                SendCopies(rec->ip, rec->port, rec->datagram.data(), rec->datagram.size(),
                           rec->retry.sendTimes, &nret, &err, nullptr);
            }
            ++it;
        }
        if (m_pending.empty()) {
            KillTimer(kRetryTimerId);
            m_bTimerOn = false;
        } else if (const unsigned period = RetryPeriodLocked(); period != m_nTimerPeriodMs) {
            // The records that needed a short tick are gone (or a shorter one came): follow.
            m_nTimerPeriodMs = period;
            SetTimer(m_pTask.load(), kRetryTimerId, period, 0);
        }
    }
    ReportTimeOuts();
}

void CVZUdpChannel::ReportTimeOuts() {
    CScopeHolder<CVZUdpChannel, 0, CRefCountSafe>* holder = m_pHolder;
    holder->AddRef();
    for (;;) {
        PendingRecord* rec = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (m_expiring.empty()) break;
            rec = m_expiring.front();
            m_expiring.erase(m_expiring.begin());
            if (rec->sink) {
                std::lock_guard<std::mutex> sinkGuard(m_sinkLock);
                BeginCallLocked(nullptr, rec->sink);
            }
        }
        if (rec->sink) {
            rec->sink->OnSendTimeOut(rec->pk, this);
            if (!holder->IsValid()) {  // the sink destroyed the channel
                delete rec;
                break;
            }
            EndCall();
        }
        delete rec;
    }
    holder->Release();
}
