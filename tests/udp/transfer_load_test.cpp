// The transfer service under many requests: sessions are capped per peer address and in total
// (a request beyond the caps learns the refusal and never reaches the application), and the
// sessions it serves share a bounded set of threads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer_testutil.h"
#include "udp/udpft_tasks_impl.h"

using namespace udpft_test;

namespace {

constexpr int kWaitMs = 20000;

// Counts the get requests that reach the application; accepts them with file when it is set.
struct CountingServer : IVZUdpTransferServiceSink {
    Node node;
    std::string file;
    std::mutex m;
    std::condition_variable cv;
    std::vector<CVZUdpTransferGetRequest*> requests;
    std::vector<std::unique_ptr<SendSink>> sinks;
    std::vector<std::unique_ptr<IVZUdpTransferSender>> senders;
    CountingServer() { GetUdpTransferServiceInstance()->SetChannelAndSink(node.chn, this); }
    ~CountingServer() override {
        senders.clear();
        for (CVZUdpTransferGetRequest* r : requests) r->Release();
        ReleaseUdpTransferServiceInstance();
    }
    void OnGetRequest(CVZUdpTransferGetRequest* req) override {
        std::lock_guard<std::mutex> g(m);
        req->AddRef();
        requests.push_back(req);
        if (!file.empty()) {
            sinks.emplace_back(new SendSink());
            senders.emplace_back(CreateUdpTransferSender());
            senders.back()->Init(sinks.back().get(), node.chn, req->peerPort, req->peerAddr,
                                 req->sessionId);
            senders.back()->AcceptByPeerGet(req, vz::strutf16(file.c_str()));
        }
        cv.notify_all();
    }
    void OnPostRequest(CVZUdpTransferPostRequest*) override {}
    bool WaitRequests(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitMs),
                           [&] { return requests.size() >= n; });
    }
    size_t Requests() {
        std::lock_guard<std::mutex> g(m);
        return requests.size();
    }
};

void SendGet(RawPeer& peer, uint16_t to, uint64_t sid, uint32_t seq = 0) {
    vz::stream body;
    VZUdpTransferEncodeFileGet(0, "f", 1, body);
    peer.Send(to, VZUDP_CMD_FILE_GET, sid, body, 1, 0, seq ? seq : static_cast<uint32_t>(sid));
}

// Waits for a file over on peer; its code and text, or -1.
int WaitOver(RawPeer& peer, uint64_t sid, std::string* desc) {
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    std::vector<unsigned char> body;
    int code = -1;
    for (int i = 0; i < 100 && code < 0; ++i) {
        if (!peer.Recv(pk, body) || pk->subCmd != VZUDP_CMD_FILE_OVER || pk->sessionId != sid)
            continue;
        tagVZUdpFtOver over;
        if (VZUdpTransferDecodeFileOver(body.data(), static_cast<uint32_t>(body.size()), &over)) {
            code = static_cast<int>(over.code);
            *desc = vz::strutf8(over.desc).c_str();
        }
    }
    pk->Release();
    return code;
}

TEST(TransferLoad, SessionsAreCappedPerAddressAndInTotal) {
    CountingServer server;
    GetUdpTransferServiceInstance()->SetSessionLimits(2, 3);
    RawPeer a;
    RawPeer b(0, "127.0.0.2");
    struct Step {
        RawPeer* from;
        uint64_t sid;
        uint32_t seq;
        bool admitted;
    };
    const Step steps[] = {
        {&a, 101, 1, true},   // 1 from a
        {&a, 101, 2, true},   // the same request again, under a new number: not a new session
        {&a, 102, 3, true},   // 2 from a: a's cap
        {&a, 103, 4, false},  // over a's cap
        {&b, 201, 5, true},   // 3 in all: the total cap
        {&b, 202, 6, false},  // over the total cap
    };
    size_t admitted = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sid);
        SendGet(*s.from, server.node.port, s.sid, s.seq);
        if (s.admitted) {
            ++admitted;
            ASSERT_TRUE(server.WaitRequests(admitted));
        } else {
            std::string desc;
            EXPECT_EQ(8, WaitOver(*s.from, s.sid, &desc));
            EXPECT_EQ("busy", desc);
        }
    }
    EXPECT_EQ(admitted, server.Requests());

    // A session that ends frees its slot: a's next request is taken.
    {
        SendSink sink;
        std::unique_ptr<IVZUdpTransferSender> s(CreateUdpTransferSender());
        CVZUdpTransferGetRequest* first;
        {
            std::lock_guard<std::mutex> g(server.m);
            first = server.requests[0];
        }
        ASSERT_TRUE(s->Init(&sink, server.node.chn, first->peerPort, first->peerAddr, 101));
        s->RefuseByPeerGet(8);
    }
    SendGet(a, server.node.port, 104, 7);
    EXPECT_TRUE(server.WaitRequests(admitted + 1));
}

// Threads of this process (Linux: one entry per thread in /proc/self/task).
size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(TransferLoad, AFloodOfGetsSharesABoundedSetOfThreads) {
    const std::string src = TempPath("flood_src");
    WriteRandomFile(src, 1u << 20, 12);
    CountingServer server;
    server.file = src;
    constexpr size_t kRequests = 200;
    GetUdpTransferServiceInstance()->SetSessionLimits(kRequests, kRequests);
    const size_t before = ThreadCount();
    RawPeer peer;
    for (uint64_t sid = 1; sid <= kRequests; ++sid) SendGet(peer, server.node.port, 5000 + sid);
    ASSERT_TRUE(server.WaitRequests(kRequests));
    // Every request has a live sender now, all of them waiting for an acknowledgement.
    EXPECT_LE(ThreadCount(), before + vz::detail::kUdpFtTasksPerKind);
}

}  // namespace
