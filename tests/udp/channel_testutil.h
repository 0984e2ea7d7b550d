// Helpers shared by the udp tests: a log capture, waitable counters, a raw loopback UDP peer
// that sends and receives exact bytes, and a receive/response sink that records what arrives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/waiter.h"
#include "net/vzsocket.h"
#include "udp/udp_channel.h"

namespace udp_test {

// Generous deadline for anything the tests wait for, and the log capture: the shared helpers.
using vztest::ClearLog;
using vztest::InstallLogCapture;
using vztest::kWaitMs;
using vztest::Logged;
using vztest::LoggedCount;
using vztest::WaitLogged;

// Waits on any condition that other threads change under Notify (the shared helper).
using vztest::Waiter;

// One received datagram.
struct Datagram {
    std::vector<unsigned char> bytes;
    std::string ip;
    uint16_t port = 0;
    uint64_t tick = 0;  // vz_gettickcount() at arrival
};

// A plain UDP socket on 127.0.0.1 with an ephemeral port.
class RawPeer {
public:
    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return vzsocket_isvalid(m_sock); }
    uint16_t port() const { return m_port; }
    bool SendTo(const std::vector<unsigned char>& bytes, uint16_t port,
                const char* ip = "127.0.0.1");
    // Waits up to ms for one datagram.
    bool Recv(Datagram* out, int ms = kWaitMs);

private:
    vzsocket_t m_sock;
    uint16_t m_port = 0;
};

// Builds a whole datagram for a packet with the given fields and body.
std::vector<unsigned char> MakeDatagram(uint32_t cmd, uint32_t seq, uint32_t subCmd,
                                        uint64_t session, uint8_t needAck, uint8_t ack,
                                        uint8_t needAutoAck, uint8_t autoAck, uint64_t extData,
                                        const std::string& body);

// Records every call it receives.
class RecordingSink : public IVZUdpChnRecvSink, public IVZUdpChnResponseSink {
public:
    struct Received {
        uint32_t cmd, seq, subCmd;
        uint64_t session, extData;
        uint8_t needAck, ack, needAutoAck, autoAck;
        std::string body;
        std::string ip;
        uint16_t port;
    };
    struct Response {
        uint32_t sentSeq;
        uint32_t answerSeq;
        uint8_t answerAutoAck;
        std::string answerBody;
    };

    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override;
    void OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel* chn) override;
    void OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel* chn) override;

    bool WaitReceived(size_t n, int ms = kWaitMs);
    bool WaitResponses(size_t n, int ms = kWaitMs);
    bool WaitTimeouts(size_t n, int ms = kWaitMs);
    std::vector<Received> received();
    std::vector<Response> responses();
    std::vector<uint32_t> timeouts();  // seq of each timed-out packet
    std::vector<uint64_t> timeoutTicks();

    // Optional hook run inside OnReceiveData (on the channel's task) after recording.
    std::function<void(CVZUdpChnPacket*, IVZUdpChannel*)> onReceive;

private:
    Waiter m_waiter;
    std::vector<Received> m_received;
    std::vector<Response> m_responses;
    std::vector<uint32_t> m_timeouts;
    std::vector<uint64_t> m_timeoutTicks;
};

// A channel created on 127.0.0.1 with an ephemeral port; port() is its bound port.
struct ChannelHolder {
    explicit ChannelHolder(const char* localIp = "127.0.0.1");
    ~ChannelHolder();
    IVZUdpChannel* chn = nullptr;
    uint16_t port = 0;
    bool ok = false;
};

}  // namespace udp_test
