// What a receiver does to the folder it writes in: a stored file is replaced only by a complete
// new one, a full disk is a failure with the bytes on disk telling the truth, an interrupted
// transfer resumes from its part file, and one name has one writer at a time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "transfer_testutil.h"
#include "udp/udpft_target_impl.h"

using namespace udpft_test;

namespace {

constexpr int kWaitMs = 60000;

std::string PartOf(const std::string& path) { return vz::detail::udpft_part_path(path); }

// Waits for the answer to a post request from the raw peer; false after ~2 s.
bool WaitPostAnswer(RawPeer& peer, tagVZUdpFtPostAck& ack) {
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    std::vector<unsigned char> body;
    bool got = false;
    for (int i = 0; i < 40 && !got; ++i) {
        if (!peer.Recv(pk, body)) continue;
        got = pk->subCmd == VZUDP_CMD_FILE_POST && pk->isAck &&
              VZUdpTransferDecodeFilePostAck(body.data(), static_cast<uint32_t>(body.size()), &ack);
    }
    pk->Release();
    return got;
}

// Sends a post request by hand: 36 head bytes, 12 body head bytes and the name.
void SendPost(RawPeer& peer, uint16_t to, uint64_t sid, uint64_t fileSize, const std::string& name,
              size_t* datagramLen = nullptr) {
    vz::stream body;
    VZUdpTransferEncodeFilePost(fileSize, name.data(), static_cast<uint32_t>(name.size()), body);
    if (datagramLen) *datagramLen = VZUDP_CHN_HEAD_LEN + body.size();
    peer.Send(to, VZUDP_CMD_FILE_POST, sid, body, 1, 0, 5);
}

TEST(TransferStorage, OnePostRequestLeavesTheStoredFileAlone) {
    const std::string dst = TempPath("stored13");
    const std::string old = "hello, world!";
    WriteFile(dst, old);
    Server server;
    server.postPath = dst;
    RawPeer peer;
    const uint64_t sid = NewSessionId();
    size_t len = 0;
    SendPost(peer, server.node.port, sid, 5, "name.bin1", &len);
    EXPECT_EQ(57u, len);
    tagVZUdpFtPostAck ack;
    ASSERT_TRUE(WaitPostAnswer(peer, ack));
    EXPECT_EQ(0u, ack.range);  // the longer local copy is not resumed from
    EXPECT_EQ(old, ReadFile(dst)) << "the request alone changed the stored file";

    // The new file replaces the old one once it has arrived whole.
    peer.SendBlock(server.node.port, sid, 1400, 5, 0, "abcde", 1);
    ASSERT_TRUE(server.recvSink.out.Wait(kWaitMs));
    EXPECT_EQ(0u, server.recvSink.out.code) << server.recvSink.out.desc;
    EXPECT_EQ("abcde", ReadFile(dst));
    EXPECT_FALSE(Exists(PartOf(dst)));
}

TEST(TransferStorage, InterruptedTransferResumesFromItsPartFile) {
    const uint64_t size = 40 * 1400 + 123;
    const std::string src = TempPath("part_src"), dst = TempPath("part_dst");
    const std::string bytes = WriteRandomFile(src, size, 5);
    WriteFile(dst, std::string(3000, 'O'));
    // An earlier transfer stopped after two and a half blocks; the first two hold a marker so
    // that a restart would show.
    WriteFile(PartOf(dst), std::string(2800, 'M') + bytes.substr(2800, 700));

    Server server;
    server.getFile = src;
    Node node;
    RecvSink sink;
    std::unique_ptr<IVZUdpTransferReceiver> r(CreateUdpTransferReceiver());
    ASSERT_TRUE(r->InitByAddr(&sink, node.chn, "127.0.0.1", server.node.port, NewSessionId()));
    ASSERT_TRUE(r->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(dst.c_str())));
    ASSERT_TRUE(sink.out.Wait(kWaitMs));
    EXPECT_EQ(0u, sink.out.code) << sink.out.desc;
    EXPECT_EQ(3500u, server.lastRange);
    EXPECT_TRUE(ReadFile(dst) == std::string(2800, 'M') + bytes.substr(2800)) << "file differs";
    EXPECT_FALSE(Exists(PartOf(dst)));
}

// Limits the size of any file this process writes, for the life of the object.
struct FileSizeLimit {
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lim = saved;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

struct DiskCase {
    const char* name;
    rlim_t room;  // bytes the disk takes
};

class TransferDiskFull : public ::testing::TestWithParam<DiskCase> {};

TEST_P(TransferDiskFull, IsAFailureAndTheStoredFileSurvives) {
    const DiskCase c = GetParam();
    const uint64_t size = 4u << 20;
    const std::string src = TempPath(std::string("full_src_") + c.name);
    const std::string dst = TempPath(std::string("full_dst_") + c.name);
    const std::string bytes = WriteRandomFile(src, size, 11);
    // A stored file longer than the offer: the transfer starts over without touching it.
    const std::string old(size + 100, 'L');
    WriteFile(dst, old);
    std::remove(PartOf(dst).c_str());

    Server server;
    server.getFile = src;
    Node node;
    RecvSink sink;
    std::unique_ptr<IVZUdpTransferReceiver> r(CreateUdpTransferReceiver());
    {
        FileSizeLimit limit(c.room);
        ASSERT_TRUE(r->InitByAddr(&sink, node.chn, "127.0.0.1", server.node.port, NewSessionId()));
        ASSERT_TRUE(r->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(dst.c_str())));
        ASSERT_TRUE(sink.out.Wait(kWaitMs));
        r.reset();
    }
    EXPECT_EQ(6u, sink.out.code) << sink.out.desc;
    EXPECT_EQ("recvdata", sink.out.desc);
    ASSERT_TRUE(server.sendSink.out.Wait(kWaitMs));
    EXPECT_EQ(6u, server.sendSink.out.code);
    EXPECT_EQ("PeerOver-write fail", server.sendSink.out.desc);
    EXPECT_TRUE(ReadFile(dst) == old) << "the stored file was changed";
    // What is on disk is a true prefix of the file, no longer than the room.
    const std::string part = Exists(PartOf(dst)) ? ReadFile(PartOf(dst)) : std::string();
    EXPECT_LE(part.size(), c.room);
    EXPECT_TRUE(bytes.compare(0, part.size(), part) == 0) << "the part file is not a prefix";
}

INSTANTIATE_TEST_SUITE_P(Room, TransferDiskFull,
                         ::testing::Values(DiskCase{"none", 0},
                                           DiskCase{"midway", (1u << 20) + 5000}),
                         [](const ::testing::TestParamInfo<DiskCase>& i) {
                             return std::string(i.param.name);
                         });

// Takes every post into one path, each with its own receiver.
struct OnePathServer : IVZUdpTransferServiceSink {
    Node node;
    std::string path;
    std::mutex m;
    std::vector<std::unique_ptr<RecvSink>> sinks;
    std::vector<std::unique_ptr<IVZUdpTransferReceiver>> receivers;
    OnePathServer() { GetUdpTransferServiceInstance()->SetChannelAndSink(node.chn, this); }
    ~OnePathServer() override {
        receivers.clear();
        ReleaseUdpTransferServiceInstance();
    }
    void OnPostRequest(CVZUdpTransferPostRequest* req) override {
        std::lock_guard<std::mutex> g(m);
        sinks.emplace_back(new RecvSink());
        receivers.emplace_back(CreateUdpTransferReceiver());
        receivers.back()->InitByAddr(sinks.back().get(), node.chn, req->peerAddr, req->peerPort,
                                     req->sessionId);
        receivers.back()->ReceiveByPeerPost(req, vz::strutf16(path.c_str()));
    }
    void OnGetRequest(CVZUdpTransferGetRequest*) override {}
};

TEST(TransferStorage, SecondPostOfANameBeingReceivedIsRefused) {
    OnePathServer server;
    server.path = TempPath("same.bin");
    std::remove(server.path.c_str());

    // The first offer is answered and then waits for its data.
    RawPeer first;
    const uint64_t sid = NewSessionId();
    const std::string firstData = "first transfer's bytes";
    SendPost(first, server.node.port, sid, firstData.size(), "same.bin");
    tagVZUdpFtPostAck ack;
    ASSERT_TRUE(WaitPostAnswer(first, ack));

    // A second offer of the same name meanwhile learns the refusal.
    const std::string src = TempPath("same_src");
    WriteRandomFile(src, 100000, 3);
    Node node;
    SendSink sendSink;
    std::unique_ptr<IVZUdpTransferSender> s(CreateUdpTransferSender());
    ASSERT_TRUE(s->Init(&sendSink, node.chn, server.node.port, "127.0.0.1", NewSessionId()));
    ASSERT_TRUE(s->SendBySelfPost(vz::stream("same.bin", 8), vz::strutf16(src.c_str())));
    ASSERT_TRUE(sendSink.out.Wait(kWaitMs));
    EXPECT_EQ(8u, sendSink.out.code);
    EXPECT_EQ("PeerOver-busy", sendSink.out.desc);

    // The first one completes and the file is its data.
    first.SendBlock(server.node.port, sid, 1400, firstData.size(), 0, firstData, 1);
    RecvSink* firstSink;
    {
        std::lock_guard<std::mutex> g(server.m);
        ASSERT_EQ(2u, server.sinks.size());
        firstSink = server.sinks[0].get();
    }
    ASSERT_TRUE(firstSink->out.Wait(kWaitMs));
    EXPECT_EQ(0u, firstSink->out.code) << firstSink->out.desc;
    EXPECT_EQ(firstData, ReadFile(server.path));
}

}  // namespace
