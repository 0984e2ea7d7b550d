// Helpers of the UDP file-transfer tests: files, sinks that record their reports, loopback
// channels and a serving side driven by the transfer service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "net/vznet.h"
#include "net/vzsocket.h"
#include "udp/udp_channel.h"
#include "udp/udpft_messages.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace udpft_test {

// A fresh directory for this test process, removed with its files when the process exits.
std::string TempDir();
std::string TempPath(const std::string& name);
// Writes size pseudo-random bytes (a seeded generator) and returns them.
std::string WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed);
// Whole files: the shared helpers of tests/common.
using vztest::ReadFile;
using vztest::WriteFile;
inline bool Exists(const std::string& path) { return vztest::FileExists(path); }

// The completion (and the number of completion calls) of one transfer.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int reports = 0;
    uint32_t code = 0xFFFFFFFFu;
    std::string desc;
    uint64_t progressCalls = 0;
    uint64_t lastDone = 0;

    void Set(uint32_t c, const std::string& d);
    // Waits up to ms for the first report; false on time-out.
    bool Wait(int ms);
    bool WaitProgress(int ms);
};

class RecvSink : public IVZUdpTransferReceiverSink {
public:
    void OnRecvProgress(IVZUdpTransferReceiver*, uint64_t done, uint64_t, uint32_t,
                        uint64_t) override;
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t code, const vz::strutf8& desc) override;
    Outcome out;
};

class SendSink : public IVZUdpTransferSenderSink {
public:
    void OnSendProgress(IVZUdpTransferSender*, uint64_t done, uint64_t, uint32_t,
                        uint64_t) override;
    void OnSendComplete(IVZUdpTransferSender*, uint32_t code, const vz::strutf8& desc) override;
    Outcome out;
};

// A channel bound to 127.0.0.1 on an ephemeral port.
struct Node {
    Node();
    ~Node();
    IVZUdpChannel* chn = nullptr;
    uint16_t port = 0;
};

// The side that a peer starts transfers with: the process-wide service on its own channel.
// Gets are answered with getFile (or refused with refuseCode when it is non-zero); posts are
// received into postPath (or refused).
class Server : public IVZUdpTransferServiceSink {
public:
    Server();
    ~Server() override;  // destroys the transfer objects, then the service, then the channel

    void OnPostRequest(CVZUdpTransferPostRequest* req) override;
    void OnGetRequest(CVZUdpTransferGetRequest* req) override;

    std::string getFile;
    std::string postPath;
    uint32_t refuseCode = 0;
    Node node;
    RecvSink recvSink;
    SendSink sendSink;
    // Set when the first request has been handed to a transfer object.
    IVZUdpTransferReceiver* receiver = nullptr;
    IVZUdpTransferSender* sender = nullptr;
    std::mutex m;
    uint64_t lastRange = 0;
    int requests = 0;
};

// A bare UDP socket on loopback that builds channel packets itself.
struct RawPeer {
    vzsocket_t s;
    uint16_t port = 0;
    // Bound to addr (a loopback address) on bindPort (0: any free port).
    explicit RawPeer(uint16_t bindPort = 0, const char* addr = "127.0.0.1") {
        s = vzsocket_create_block6(false, 0, 50, VZ_AF_INET);
        uint32_t ip = 0;
        uint32_t lo = 0;
        vznet_inet_pton4(addr, &lo);
        vzsocket_bind(s, lo, bindPort);
        vzsocket_getsockname(s, &ip, &port);
    }
    ~RawPeer() { vzsocket_close(s); }

    void SendBytes(uint16_t to, const vz::stream& d) {
        vzsocket_sendto(s, d.data(), d.size(), "127.0.0.1", to);
    }
    void Send(uint16_t to, uint32_t subCmd, uint64_t sid, const vz::stream& body,
              uint8_t isNeedAck = 0, uint8_t isAck = 0, uint32_t seq = 77) {
        CVZUdpChnPacket* pk = new CVZUdpChnPacket();
        pk->cmd = VZUDP_CMD_FILETRANSFER;
        pk->subCmd = subCmd;
        pk->seq = seq;
        pk->sessionId = sid;
        pk->isNeedAck = isNeedAck;
        pk->isAck = isAck;
        pk->body = body;
        vz::stream d;
        VZUdpChnEncodePacket(pk, d);
        pk->Release();
        SendBytes(to, d);
    }
    void SendBlock(uint16_t to, uint64_t sid, uint32_t blockSize, uint64_t fileSize, uint32_t seq,
                   const std::string& data, uint8_t isTry = 0) {
        vz::stream body;
        VZUdpTransferEncodeFileData(blockSize, fileSize, seq, isTry, data.data(),
                                    static_cast<uint32_t>(data.size()), body);
        Send(to, isTry ? VZUDP_CMD_FILE_TRYSIZE : VZUDP_CMD_FILE_DATA, sid, body, isTry);
    }
    void SendOver(uint16_t to, uint64_t sid, uint32_t code) {
        vz::stream body;
        VZUdpTransferEncodeFileOver(code, vz::strutf16("x"), body);
        Send(to, VZUDP_CMD_FILE_OVER, sid, body, 1, 0, 1000 + code);
    }
    // One datagram (decoded), false on a time-out of ~50 ms.
    bool Recv(CVZUdpChnPacket* pk, std::vector<unsigned char>& body) {
        std::vector<unsigned char> buf(65536);
        uint32_t ip = 0;
        uint16_t from = 0;
        const int n =
            vzsocket_recvfrom(s, buf.data(), static_cast<unsigned>(buf.size()), &ip, &from);
        if (n <= 0) return false;
        const unsigned char* b = nullptr;
        uint32_t len = 0;
        if (!VZUdpChnDecodePacket(buf.data(), static_cast<uint32_t>(n), pk, &b, &len)) return false;
        body.assign(b, b + len);
        return true;
    }
};

inline void Drain(RawPeer& p, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    std::vector<unsigned char> body;
    while (std::chrono::steady_clock::now() < end) p.Recv(pk, body);
    pk->Release();
}

// A random session id for one transfer.
uint64_t NewSessionId();

}  // namespace udpft_test
