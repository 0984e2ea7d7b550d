// Helpers of the UDP file-transfer tests: files, sinks that record their reports, loopback
// channels and a serving side driven by the transfer service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "udp/udp_channel.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace udpft_test {

// A fresh directory for this test process (removed by nobody: it lives under the build tree's
// temporary area or /tmp).
std::string TempDir();
std::string TempPath(const std::string& name);
// Writes size pseudo-random bytes (a seeded generator) and returns them.
std::string WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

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

// A random session id for one transfer.
uint64_t NewSessionId();

}  // namespace udpft_test
