#include "channel_testutil.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "base/syslog.h"
#include "base/vztime.h"
#include "udp/udp_packet.h"

namespace udp_test {

RawPeer::RawPeer() : m_sock(vzsocket_create6(false, 0, VZ_AF_INET)) {
    if (!vzsocket_isvalid(m_sock)) return;
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back into
    // m_port.
    if (!vzsocket_bind6(m_sock, "127.0.0.1", 0) ||
        !vzsocket_getsockname(m_sock, nullptr, &m_port)) {
        vzsocket_close(m_sock);
        // Marking the socket invalid makes ok() report the failure and keeps the destructor from
        // closing it twice.
        m_sock = vzsocket_makeinvalid();
    }
}

RawPeer::~RawPeer() {
    if (vzsocket_isvalid(m_sock)) vzsocket_close(m_sock);
}

bool RawPeer::SendTo(const std::vector<unsigned char>& bytes, uint16_t port, const char* ip) {
    return vzsocket_sendto6(m_sock, bytes.data(), static_cast<unsigned>(bytes.size()), ip, port) ==
           static_cast<int>(bytes.size());
}

bool RawPeer::Recv(Datagram* out, int ms) {
    const uint64_t deadline = vz_gettickcount() + static_cast<uint64_t>(ms);
    for (;;) {
        // Larger than any IPv4 UDP payload, so a datagram is not cut short.
        unsigned char buf[65536];
        char ip[VZNET_ADDRTEXT_SIZE] = {};
        uint16_t port = 0;
        const int n = vzsocket_recvfrom6(m_sock, buf, sizeof buf, ip, sizeof ip, &port);
        // Zero counts as success because an empty datagram is a valid arrival.
        if (n >= 0) {
            out->bytes.assign(buf, buf + n);
            out->ip = ip;
            out->port = port;
            out->tick = vz_gettickcount();
            return true;
        }
        const uint64_t now = vz_gettickcount();
        // This check also keeps the unsigned subtraction below from wrapping. The poll result is
        // not needed: each wake-up retries the read and waits only for the remainder, so with ms =
        // 100 a wake-up after 40 leaves 60.
        if (now >= deadline) return false;
        pollfd p{static_cast<int>(m_sock.fd), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(deadline - now));
    }
}

std::vector<unsigned char> MakeDatagram(uint32_t cmd, uint32_t seq, uint32_t subCmd,
                                        uint64_t session, uint8_t needAck, uint8_t ack,
                                        uint8_t needAutoAck, uint8_t autoAck, uint64_t extData,
                                        const std::string& body) {
    CVZUdpChnPacket pk;
    pk.cmd = cmd;
    pk.seq = seq;
    pk.subCmd = subCmd;
    pk.sessionId = session;
    pk.isNeedAck = needAck;
    pk.isAck = ack;
    pk.isNeedChnAutoAck = needAutoAck;
    pk.isChnAutoAck = autoAck;
    pk.extData = extData;
    pk.body.assign(body.data(), static_cast<uint32_t>(body.size()));
    vz::stream out;
    // The channel's own encoder lays out the bytes, while the caller may choose any combination of
    // ack flags and sequence numbers.
    VZUdpChnEncodePacket(&pk, out);
    return std::vector<unsigned char>(out.data(), out.data() + out.size());
}

void RecordingSink::OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                                  const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) {
    Received r{pk->cmd,          pk->seq,
               pk->subCmd,       pk->sessionId,
               pk->extData,      pk->isNeedAck,
               pk->isAck,        pk->isNeedChnAutoAck,
               pk->isChnAutoAck, std::string(reinterpret_cast<const char*>(body), len),
               ip.c_str(),       port};
    m_waiter.Notify([&] { m_received.push_back(r); });
    if (onReceive) onReceive(pk, chn);
}

void RecordingSink::OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel*) {
    Response r{
        sent->seq, answer->seq, answer->isChnAutoAck,
        std::string(reinterpret_cast<const char*>(answer->body.data()), answer->body.size())};
    m_waiter.Notify([&] { m_responses.push_back(r); });
}

void RecordingSink::OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel*) {
    // Read before taking the lock, so contention does not delay the recorded time.
    const uint64_t now = vz_gettickcount();
    m_waiter.Notify([&] {
        // Both vectors grow under one lock, so equal indexes describe the same timeout.
        m_timeouts.push_back(sent->seq);
        m_timeoutTicks.push_back(now);
    });
}

bool RecordingSink::WaitReceived(size_t n, int ms) {
    // n is a total since construction, not a number of new arrivals: after two datagrams, waiting
    // for one more takes n = 3.
    return m_waiter.WaitFor([&] { return m_received.size() >= n; }, ms);
}
bool RecordingSink::WaitResponses(size_t n, int ms) {
    return m_waiter.WaitFor([&] { return m_responses.size() >= n; }, ms);
}
bool RecordingSink::WaitTimeouts(size_t n, int ms) {
    return m_waiter.WaitFor([&] { return m_timeouts.size() >= n; }, ms);
}
std::vector<RecordingSink::Received> RecordingSink::received() {
    std::lock_guard<std::mutex> g(m_waiter.Mutex());
    // The copy is made while the lock is held, so the caller can read it as more callbacks arrive.
    return m_received;
}
std::vector<RecordingSink::Response> RecordingSink::responses() {
    std::lock_guard<std::mutex> g(m_waiter.Mutex());
    return m_responses;
}
std::vector<uint32_t> RecordingSink::timeouts() {
    std::lock_guard<std::mutex> g(m_waiter.Mutex());
    return m_timeouts;
}
std::vector<uint64_t> RecordingSink::timeoutTicks() {
    std::lock_guard<std::mutex> g(m_waiter.Mutex());
    return m_timeoutTicks;
}

ChannelHolder::ChannelHolder(const char* localIp) : chn(CreateNewUdpChannel()) {
    vz::strutf8 bound;
    // If Create fails, the address query is skipped and port stays 0, so check ok before using
    // port.
    ok = chn->Create(0, vz::strutf8(localIp)) && chn->GetLocalAddr6(bound, &port);
}

ChannelHolder::~ChannelHolder() { delete chn; }

}  // namespace udp_test
