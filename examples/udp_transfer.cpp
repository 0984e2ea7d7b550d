// A file sent peer to peer with the UDP file transfer.
//
// Shows:
//   - the receiving peer: a UDP channel, the process-wide transfer service bound to it
//     (SetChannelAndSink), and its sink turning an offer (OnPostRequest, on "udpchn") into a
//     receiver (CreateUdpTransferReceiver, InitByAddr, ReceiveByPeerPost) — after checking
//     that the offered name is a plain file name;
//   - the sending peer: a channel of its own and a sender (CreateUdpTransferSender, Init,
//     SendBySelfPost) that settles the block size with a trial block, streams blocks under a
//     sliding window and finishes when every block is acknowledged;
//   - progress and completion sinks (each on its object's own task), and the order of the
//     clean end: the service released, then the transfer objects deleted from the main
//     thread while their channels live, channels last.
//
// Usage:
//   example_udp_transfer receive PORT DIR     waits on 127.0.0.1:PORT for one offered file,
//                                             stores it in DIR, exits with its result code
//   example_udp_transfer send PORT FILE       offers FILE to 127.0.0.1:PORT
//   example_udp_transfer                      self-test: both peers in this process on
//                                             127.0.0.1, a 2 MiB file, compared at the end
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>

#include "net/vznet.h"
#include "udp/udp_channel.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace {

// The one result of a transfer, handed from a sink's task to the main thread.
class Outcome {
public:
    void Set(uint32_t code, const vz::strutf8& desc) {
        std::lock_guard<std::mutex> g(m_m);
        m_code = static_cast<int>(code);
        m_desc = desc.c_str();
        m_cv.notify_all();
    }
    // The code, or -1 after ms.
    int Wait(int ms) {
        std::unique_lock<std::mutex> g(m_m);
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_code >= 0; });
        return m_code;
    }
    std::string Desc() {
        std::lock_guard<std::mutex> g(m_m);
        return m_desc;
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_code = -1;
    std::string m_desc;
};

void PrintProgress(const char* who, uint64_t done, uint64_t total, uint64_t rate) {
    std::printf("%s: %llu / %llu bytes, %llu KiB/s\n", who, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(rate / 1024));
}

// A plain file name: no separators, no control characters, not "." or "..".
bool IsSafeBaseName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Receiving peer
// ---------------------------------------------------------------------------------------------

class ReceivingPeer : public IVZUdpTransferServiceSink, public IVZUdpTransferReceiverSink {
public:
    ReceivingPeer(IVZUdpChannel* chn, std::string dir) : m_chn(chn), m_dir(std::move(dir)) {}
    ~ReceivingPeer() override { delete m_pReceiver; }  // main thread, never "udpchn"

    Outcome outcome;
    std::string StoredPath() {
        std::lock_guard<std::mutex> g(m_m);
        return m_path;
    }

    // On "udpchn": a peer offers a file; req->data carries the sender's application data
    // (here: the file's name).
    void OnPostRequest(CVZUdpTransferPostRequest* req) override {
        std::lock_guard<std::mutex> g(m_m);
        IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
        if (m_pReceiver ||
            !r->InitByAddr(this, m_chn, req->peerAddr, req->peerPort, req->sessionId)) {
            delete r;  // one transfer at a time in this example
            return;
        }
        m_pReceiver = r;
        const std::string name(reinterpret_cast<const char*>(req->data.data()), req->data.size());
        std::printf("receiver: offer of \"%s\" (%llu bytes) from %s:%u\n", name.c_str(),
                    static_cast<unsigned long long>(req->fileSize), req->peerAddr.c_str(),
                    req->peerPort);
        if (!IsSafeBaseName(name)) {
            r->RefuseByPeerPost(8);  // the sender hears code 8; no report here
            outcome.Set(8, "refused: not a plain file name");
            return;
        }
        m_path = m_dir + "/" + name;
        r->ReceiveByPeerPost(req, vz::strutf16(m_path.c_str()));
    }
    void OnGetRequest(CVZUdpTransferGetRequest*) override {}  // this peer offers nothing

    // On the receiver's task "udpftrecv".
    void OnRecvProgress(IVZUdpTransferReceiver*, uint64_t done, uint64_t total, uint32_t,
                        uint64_t rate) override {
        PrintProgress("receiver", done, total, rate);
    }
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t code, const vz::strutf8& desc) override {
        std::printf("receiver: complete, code %u \"%s\"\n", code, desc.c_str());
        outcome.Set(code, desc);
    }

private:
    IVZUdpChannel* m_chn;
    std::string m_dir;
    std::mutex m_m;
    IVZUdpTransferReceiver* m_pReceiver = nullptr;
    std::string m_path;
};

// ---------------------------------------------------------------------------------------------
// Sending peer
// ---------------------------------------------------------------------------------------------

class SendingPeer : public IVZUdpTransferSenderSink {
public:
    Outcome outcome;

    // On the sender's task "udpftsend".
    void OnSendProgress(IVZUdpTransferSender*, uint64_t done, uint64_t total, uint32_t,
                        uint64_t rate) override {
        PrintProgress("sender", done, total, rate);
    }
    void OnSendComplete(IVZUdpTransferSender*, uint32_t code, const vz::strutf8& desc) override {
        std::printf("sender: complete, code %u \"%s\"\n", code, desc.c_str());
        outcome.Set(code, desc);
    }
};

uint64_t NewSessionId() {
    std::random_device rd;
    uint64_t v = 0;
    while (v == 0 || v == ~0ull) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return v;
}

// Offers file to 127.0.0.1:port from a channel of its own; the sender's result code.
int Send(uint16_t port, const std::string& file, int waitMs) {
    IVZUdpChannel* chn = CreateNewUdpChannel();
    if (!chn->Create(0, "127.0.0.1")) {
        delete chn;
        return 1;
    }
    SendingPeer peer;
    IVZUdpTransferSender* sender = CreateUdpTransferSender();
    const size_t slash = file.find_last_of('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    int code = -1;
    if (sender->Init(&peer, chn, port, "127.0.0.1", NewSessionId()) &&
        sender->SendBySelfPost(vz::stream(name.data(), static_cast<uint32_t>(name.size())),
                               vz::strutf16(file.c_str()))) {
        code = peer.outcome.Wait(waitMs);
        if (code < 0) sender->Cancel();  // tell the peer before giving up
    } else {
        code = peer.outcome.Wait(1000);  // a file that does not open is reported as 4
    }
    delete sender;
    delete chn;
    return code;
}

// Opens the receiving side on 127.0.0.1:port (0: any free port; *bound gets it).
IVZUdpChannel* OpenReceivingChannel(uint16_t port, uint16_t* bound) {
    IVZUdpChannel* chn = CreateNewUdpChannel();
    vz::strutf8 ip;
    if (!chn->Create(port, "127.0.0.1") || !chn->GetLocalAddr6(ip, bound)) {
        delete chn;
        return nullptr;
    }
    return chn;
}

void CloseReceivingSide(ReceivingPeer* peer, IVZUdpChannel* chn) {
    // The service first (no further offers reach the peer), then the peer's receiver, while
    // the channel is still alive; the channel last.
    ReleaseUdpTransferServiceInstance();
    delete peer;
    delete chn;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int SelfTest() {
    char dir[] = "/tmp/vzkit_example_udpft_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string inbox = std::string(dir) + "/inbox";
    const std::string source = std::string(dir) + "/sample.bin";
    ::mkdir(inbox.c_str(), 0700);
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937 gen(7);
        for (int i = 0; i < 2 * 1024 * 1024; ++i) out.put(static_cast<char>(gen()));
    }
    uint16_t port = 0;
    IVZUdpChannel* chn = OpenReceivingChannel(0, &port);
    if (!chn) return 1;
    ReceivingPeer* receiving = new ReceivingPeer(chn, inbox);
    GetUdpTransferServiceInstance()->SetChannelAndSink(chn, receiving);
    std::printf("receiving peer on 127.0.0.1:%u\n", port);

    const int sent = Send(port, source, 15000);
    const int received = receiving->outcome.Wait(5000);
    const std::string stored = receiving->StoredPath();
    const bool same = !stored.empty() && ReadFile(stored) == ReadFile(source);
    CloseReceivingSide(receiving, chn);

    std::remove(stored.c_str());
    std::remove(source.c_str());
    ::rmdir(inbox.c_str());
    ::rmdir(dir);
    const bool ok = sent == 0 && received == 0 && same;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    vznet_init();
    if (argc == 1) return SelfTest();
    const long port = argc == 4 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (argc != 4 || port < 1 || port > 65535 ||
        (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "receive") != 0)) {
        std::fprintf(stderr, "usage: example_udp_transfer [receive PORT DIR | send PORT FILE]\n");
        return 2;
    }
    if (std::strcmp(argv[1], "send") == 0) {
        const int code = Send(static_cast<uint16_t>(port), argv[3], 600000);
        return code < 0 ? 1 : code;
    }
    uint16_t bound = 0;
    IVZUdpChannel* chn = OpenReceivingChannel(static_cast<uint16_t>(port), &bound);
    if (!chn) {
        std::fprintf(stderr, "cannot bind 127.0.0.1:%ld\n", port);
        return 1;
    }
    ReceivingPeer* receiving = new ReceivingPeer(chn, argv[3]);
    GetUdpTransferServiceInstance()->SetChannelAndSink(chn, receiving);
    std::printf("waiting on 127.0.0.1:%u\n", bound);
    std::fflush(stdout);
    int code = -1;
    while ((code = receiving->outcome.Wait(1000)) < 0) {
    }
    CloseReceivingSide(receiving, chn);
    return code;
}
