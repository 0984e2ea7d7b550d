// Two reliable UDP channels on loopback: a request acknowledged by the channel itself, and a
// request answered by the application.
//
// Shows:
//   - CreateNewUdpChannel + Create(0, "127.0.0.1"): a channel with its own "udpchn" task;
//   - AddRecvSink: packets of a command routed to a receive sink (called on "udpchn");
//   - Send with CVZUdpChnRetryInfo: the packet is kept and retransmitted every interval until
//     an answer arrives (OnResponse) or the budget is spent (OnSendTimeOut);
//   - isNeedChnAutoAck: the receiving channel acknowledges by itself, the sink still gets the
//     data; isNeedAck: the application answers with a packet that reuses cmd, subCmd and seq
//     and carries isAck;
//   - the clean end: sinks removed before they are freed, channels deleted from the main
//     thread (never from "udpchn").
//
// Usage: example_udp_channel            runs both exchanges on 127.0.0.1, exit 0 on success
#include "udp/udp_channel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "net/vznet.h"

namespace {

constexpr uint32_t kCmdHello = 500;  // any command the two ends agree on
constexpr uint32_t kSubPing = 1;
constexpr uint32_t kSubNote = 2;

// Waitable record of what arrived (sinks run on "udpchn", main waits on it).
class Mailbox {
public:
    void Put(const std::string& what) {
        std::lock_guard<std::mutex> g(m_m);
        m_items.push_back(what);
        m_cv.notify_all();
    }
    bool WaitFor(size_t count, int ms) {
        std::unique_lock<std::mutex> g(m_m);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms),
                             [&] { return m_items.size() >= count; });
    }
    std::string At(size_t i) {
        std::lock_guard<std::mutex> g(m_m);
        return i < m_items.size() ? m_items[i] : std::string();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    std::vector<std::string> m_items;
};

// The server side: answers pings, takes notes (those the channel acknowledges by itself).
class Responder : public IVZUdpChnRecvSink {
public:
    Mailbox box;

    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override {
        const std::string text(reinterpret_cast<const char*>(body), len);  // copy: body is borrowed
        std::printf("responder: sub %u \"%s\" from %s:%u\n", pk->subCmd, text.c_str(), ip.c_str(),
                    port);
        box.Put(text);
        if (!pk->isNeedAck) return;
        // The answer: same cmd, subCmd and seq, isAck set, sent back to where the ping came from.
        CVZUdpChnPacket* answer = new CVZUdpChnPacket();
        answer->CopyHeadFrom(*pk);
        answer->isNeedAck = 0;
        answer->isAck = 1;
        const std::string reply = "pong:" + text;
        answer->body.assign(reply.data(), static_cast<uint32_t>(reply.size()));
        const CVZUdpChnRetryInfo twice(2, 0, 0);  // two copies, no retransmission record
        chn->Send(ip, port, answer, nullptr, &twice);
        answer->Release();
    }
};

// The client side: answers and time-outs of what it sent.
class Requester : public IVZUdpChnResponseSink {
public:
    Mailbox box;

    void OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel*) override {
        std::string what = answer->isChnAutoAck ? "auto-ack" : "answer";
        what += " seq " + std::to_string(sent->seq);
        if (answer->body.size())
            what += " \"" +
                    std::string(reinterpret_cast<const char*>(answer->body.data()),
                                answer->body.size()) +
                    "\"";
        std::printf("requester: %s\n", what.c_str());
        box.Put(what);
    }
    void OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel*) override {
        std::printf("requester: time-out seq %u\n", sent->seq);
        box.Put("timeout");
    }
};

CVZUdpChnPacket* MakePacket(uint32_t subCmd, const char* text) {
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    pk->cmd = kCmdHello;
    pk->subCmd = subCmd;
    pk->body.assign(text, static_cast<uint32_t>(std::string(text).size()));
    return pk;
}

}  // namespace

int main() {
    vznet_init();
    IVZUdpChannel* server = CreateNewUdpChannel();
    IVZUdpChannel* client = CreateNewUdpChannel();
    // Create waits for the channel's task; port 0 lets the system choose.
    if (!server->Create(0, "127.0.0.1") || !client->Create(0, "127.0.0.1")) {
        std::fprintf(stderr, "cannot bind UDP on 127.0.0.1\n");
        delete client;
        delete server;
        return 1;
    }
    vz::strutf8 serverIp;
    uint16_t serverPort = 0;
    server->GetLocalAddr6(serverIp, &serverPort);
    std::printf("server channel on %s:%u\n", serverIp.c_str(), serverPort);

    Responder responder;
    Requester requester;
    server->AddRecvSink(&responder, kCmdHello, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION);

    // Up to 5 transmissions, 500 ms apart, until an answer comes back from serverIp:serverPort.
    const CVZUdpChnRetryInfo retry(1, 5, 500);

    // 1. A note acknowledged by the receiving channel itself.
    CVZUdpChnPacket* note = MakePacket(kSubNote, "hello");
    note->isNeedChnAutoAck = 1;
    bool ok = client->Send("127.0.0.1", serverPort, note, &requester, &retry);

    // 2. A ping that the application answers.
    CVZUdpChnPacket* ping = MakePacket(kSubPing, "ping");
    ping->isNeedAck = 1;
    ok = client->Send("127.0.0.1", serverPort, ping, &requester, &retry) && ok;

    ok = ok && requester.box.WaitFor(2, 10000) && responder.box.WaitFor(2, 10000);
    const std::string expectAnswer = "answer seq " + std::to_string(ping->seq) + " \"pong:ping\"";
    const std::string expectAck = "auto-ack seq " + std::to_string(note->seq);
    const std::string r0 = requester.box.At(0), r1 = requester.box.At(1);
    ok = ok && ((r0 == expectAck && r1 == expectAnswer) || (r0 == expectAnswer && r1 == expectAck));

    // Remove the sinks before they go out of scope, then delete the channels (main thread).
    client->RemoveResponseSink(&requester);
    server->RemoveRecvSink(&responder);
    note->Release();
    ping->Release();
    delete client;
    delete server;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
