// UDP channel, receiving side (task thread): decode, automatic acknowledgement, duplicate
// filter, routing to receive sinks and answers to response sinks.
#include "udp/udp_channel_impl.h"
#include "udp/udp_log_impl.h"

void CVZUdpChannel::OnBind(bool, const vz::strutf8&, uint16_t, CVZIUDPSocket*) {}

void CVZUdpChannel::OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip,
                           uint16_t port, CVZIUDPSocket*) {
    SyncHandleOnTask();
    if (!HandleDatagram(data, len, ip.c_str(), port)) return;
    // A joining handle is read in bulk by the socket object, datagram order kept; a batch read
    // here would both take joins into small buffers and overtake the rest of the current join.
    if (m_bCoalescedRecv.load(std::memory_order_relaxed)) return;
    DrainWaitingDatagrams();
}

void CVZUdpChannel::DrainWaitingDatagrams() {
    if (m_drainBuf.size() < kRecvDatagramMax * kRecvBatch) {
        m_drainBuf.resize(kRecvDatagramMax * kRecvBatch);
        m_drainSlots.resize(kRecvBatch);
        for (unsigned i = 0; i < kRecvBatch; ++i) {
            m_drainSlots[i].buf = m_drainBuf.data() + static_cast<size_t>(i) * kRecvDatagramMax;
            m_drainSlots[i].cap = kRecvDatagramMax;
        }
    }
    for (int taken = 0; taken < kRecvDrainMax;) {
        // Read through the socket object's own handle on its own thread: it is the one the pump
        // watches, and only this thread replaces it. Several datagrams per system call.
        if (!m_pSocket) return;
        const vzsocket_t s = m_pSocket->GetSocket();
        if (!vzsocket_isvalid(s)) return;
        const int got = vzsocket_recvfrom6_batch(s, m_drainSlots.data(), kRecvBatch);
        // Nothing waiting (or a transient error): the pump reports the next datagram, and a
        // broken socket is the socket object's to recover on its next readable event.
        if (got <= 0) return;
        for (int i = 0; i < got; ++i) {
            const vzsocket_datagram& d = m_drainSlots[i];
            if (d.len <= 0) continue;  // empty, or longer than any datagram of ours
            if (!HandleDatagram(static_cast<const unsigned char*>(d.buf),
                                static_cast<unsigned>(d.len), d.ip, d.port))
                return;
        }
        taken += got;
        if (got < static_cast<int>(kRecvBatch)) return;  // the socket is empty for now
    }
}

bool CVZUdpChannel::HandleDatagram(const unsigned char* data, unsigned len, const char* ipText,
                                   uint16_t port) {
    if (m_lastFromText.empty() || m_lastFromText != ipText) {
        m_lastFromText = ipText;
        m_lastFromDisplay = vz::detail::udp_addr_display(ipText);
        m_lastFromAddr = vz::detail::udp_addr_parse(m_lastFromDisplay.c_str());
    }
    const vz::strutf8 from = m_lastFromDisplay;
    const vz::detail::UdpAddr addr = m_lastFromAddr;
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    const unsigned char* body = nullptr;
    uint32_t bodyLen = 0;
    if (!VZUdpChnDecodePacket(data, len, pk, &body, &bodyLen)) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "onRecv decode fail uDataLen[%u] from[%s:%d]", len,
                from.c_str(), port);
        pk->Release();
        return true;
    }
    if (pk->cmd == VZUDP_CMD_DISCOVER) {
        UDP_LOG(NOTICE, vz::logtag::udpchn,
                "Recv VZUDP_CMD_DISCOVER from[%s:%d] isNeedAck[%d] isAck[%d]", from.c_str(), port,
                pk->isNeedAck, pk->isAck);
        pk->Release();
        return true;
    }
    // Acknowledged before the duplicate filter: the first acknowledgement may have been lost.
    if (pk->isNeedChnAutoAck && !pk->isNeedAck) SendAutoAck(*pk, from, port);

    if (pk->HasAnyFlag() &&
        m_dupFilter.SeenOrRecord(pk->isAck != 0, pk->seq, pk->cmd, addr, port)) {
        pk->Release();
        return true;
    }

    CScopeHolder<CVZUdpChannel, 0, CRefCountSafe>* holder = m_pHolder;
    holder->AddRef();
    if (!pk->isAck && !pk->isChnAutoAck) {
        IVZUdpChnRecvSink* sink = FindRecvSink(*pk);
        if (sink) {
            sink->OnReceiveData(pk, body, bodyLen, from, port, this);
            if (holder->IsValid()) EndCall();  // else the sink destroyed the channel
        }
    } else {
        DeliverAnswer(*pk, body, bodyLen, addr, from, port);
    }
    const bool alive = holder->IsValid();
    holder->Release();
    pk->Release();
    return alive;
}

void CVZUdpChannel::SendAutoAck(const CVZUdpChnPacket& pk, const vz::strutf8& ip, uint16_t port) {
    CVZUdpChnPacket ack;  // header only, never shared: a stack value is enough
    ack.cmd = pk.cmd;
    ack.seq = pk.seq;  // kept as it is, 0 included: it is what the sender matches on
    ack.subCmd = pk.subCmd;
    ack.sessionId = pk.sessionId;
    ack.extData = pk.extData;
    ack.isChnAutoAck = 1;
    unsigned char datagram[VZUDP_CHN_HEAD_LEN];
    VZUdpChnEncodeHead(&ack, datagram, sizeof datagram, 0);
    int nret = 0, err = 0;
    if (!SendCopies(ip, port, datagram, sizeof datagram, 1, &nret, &err, nullptr))
        UDP_LOG(ERROR, vz::logtag::udpchn, "send [%s:%d] fail $$$$ errno[%d]", ip.c_str(), port,
                err);
}

IVZUdpChnRecvSink* CVZUdpChannel::FindRecvSink(const CVZUdpChnPacket& pk) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    IVZUdpChnRecvSink* sink = nullptr;
    const std::pair<uint32_t, uint32_t> cmdSub{pk.cmd, pk.subCmd};
    auto a = m_sinksByCmdSubSession.find(cmdSub);
    if (a != m_sinksByCmdSubSession.end()) {
        auto s = a->second.find(pk.sessionId);
        if (s != a->second.end()) sink = s->second;
    }
    if (!sink) {
        auto b = m_sinksByCmdSession.find(pk.cmd);
        if (b != m_sinksByCmdSession.end()) {
            auto s = b->second.find(pk.sessionId);
            if (s != b->second.end()) sink = s->second;
        }
    }
    if (!sink) {
        auto c = m_sinksByCmdSub.find(cmdSub);
        if (c != m_sinksByCmdSub.end()) sink = c->second;
    }
    if (!sink) {
        auto d = m_sinksByCmd.find(pk.cmd);
        if (d != m_sinksByCmd.end()) sink = d->second;
    }
    if (sink) BeginCallLocked(sink, nullptr);
    return sink;
}

void CVZUdpChannel::DeliverAnswer(CVZUdpChnPacket& answer, const unsigned char* body,
                                  uint32_t bodyLen, const vz::detail::UdpAddr& from,
                                  const vz::strutf8& ip, uint16_t port) {
    PendingRecord* rec = nullptr;
    bool foreign = false;
    vz::strutf8 expectedIp;
    uint16_t expectedPort = 0;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto it = m_pending.find(PendingKey{answer.seq, answer.cmd});
        if (it != m_pending.end()) {
            PendingRecord* found = it->second;
            // Only the destination may answer; anyone else could stop the retransmission.
            if (!found->addr.valid || found->addr != from || found->port != port) {
                foreign = true;
                expectedIp = found->ip;
                expectedPort = found->port;
            } else {
                rec = found;
                m_pending.erase(it);
                if (rec->sink) {
                    std::lock_guard<std::mutex> sinkGuard(m_sinkLock);
                    BeginCallLocked(nullptr, rec->sink);
                }
            }
        }
    }
    if (foreign) {
        UDP_LOG(WARNING, vz::logtag::udpchn,
                "recv ack pk from [%s:%d] but sent to [%s:%d], dropped cmd[%u] seq[%u] subcmd[%u]",
                ip.c_str(), port, expectedIp.c_str(), expectedPort, answer.cmd, answer.seq,
                answer.subCmd);
        return;
    }
    if (!rec || !rec->sink) {
        UDP_LOG(WARNING, vz::logtag::udpchn,
                "recv ack pk,but not find send pk cmd[%u] seq[%u] subcmd[%u]", answer.cmd,
                answer.seq, answer.subCmd);
        delete rec;
        return;
    }
    answer.body.assign(body, bodyLen);
    CScopeHolder<CVZUdpChannel, 0, CRefCountSafe>* holder = m_pHolder;
    holder->AddRef();
    rec->sink->OnResponse(rec->pk, &answer, this);
    if (holder->IsValid()) EndCall();
    holder->Release();
    delete rec;
}
