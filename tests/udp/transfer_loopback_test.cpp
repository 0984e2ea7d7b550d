// Whole transfers between two channels on loopback: get and post, resume, refusal, cancel.
#include <gtest/gtest.h>

#include <string>

#include "transfer_testutil.h"
#include "udp/udp_lossy_relay.h"

using namespace udpft_test;

namespace {

// Upper limit for one wait in this file. Each wait sits in an ASSERT, so running into the limit
// fails the test.
constexpr int kWaitMs = 60000;

// The requesting side: its own channel and one transfer object.
struct Client {
    // Order matters at destruction. The destructor body deletes both transfer objects first, and
    // only then do the sinks and the node go, so a transfer never outlives the channel it sends on
    // or the sink it reports to.
    Node node;
    RecvSink recvSink;
    SendSink sendSink;
    IVZUdpTransferReceiver* receiver = nullptr;
    IVZUdpTransferSender* sender = nullptr;
    // A client normally uses just one of the two. Deleting the other, still null, does nothing.
    ~Client() {
        delete receiver;
        delete sender;
    }

    // Starts a get with a fresh session id and returns false if either the set-up or the start
    // fails. The receiver stays in its field even then, because a failed start still reports to
    // recvSink and the destructor frees the object. Call it once per Client, as the pointer is
    // overwritten.
    bool Get(uint16_t port, const std::string& name, const std::string& local,
             const char* peer = "127.0.0.1") {
        receiver = CreateUdpTransferReceiver();
        if (!receiver->InitByAddr(&recvSink, node.chn, peer, port, NewSessionId())) return false;
        return receiver->ReceiveSelfGet(vz::stream(name.data(), static_cast<uint32_t>(name.size())),
                                        vz::strutf16(local.c_str()));
    }
    // The mirror of Get for sending a local file, with the same ownership and the same meaning of
    // false. Note that Init takes the port before the address, while InitByAddr takes them the
    // other way round.
    bool Post(uint16_t port, const std::string& file, const char* peer = "127.0.0.1") {
        sender = CreateUdpTransferSender();
        if (!sender->Init(&sendSink, node.chn, port, peer, NewSessionId())) return false;
        return sender->SendBySelfPost(vz::stream("name", 4), vz::strutf16(file.c_str()));
    }
};

// Runs one transfer of src into dst, a get from the server or a post to it, and waits until
// both sides ended well; rs and ss are set to the receiving and the sending side.
void RunTransfer(Server& server, Client& client, bool viaGet, const std::string& src,
                 const std::string& dst, RecvSink*& rs, SendSink*& ss) {
    // The server's path is set before the client starts, since the request can reach the server as
    // soon as it is sent. The roles then swap: on a get the client receives and the server sends,
    // on a post it is the reverse.
    if (viaGet) {
        server.getFile = src;
        ASSERT_TRUE(client.Get(server.node.port, "x", dst));
        rs = &client.recvSink;
        ss = &server.sendSink;
    } else {
        server.postPath = dst;
        ASSERT_TRUE(client.Post(server.node.port, src));
        rs = &server.recvSink;
        ss = &client.sendSink;
    }
    // A fatal failure leaves only this function, possibly with rs and ss still null if the start
    // failed. Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE before they touch either
    // pointer.
    ASSERT_TRUE(rs->out.Wait(kWaitMs));
    ASSERT_TRUE(ss->out.Wait(kWaitMs));
    // Non-fatal checks, so that a failed transfer shows the code and description of both sides.
    EXPECT_EQ(0u, rs->out.code) << rs->out.desc;
    EXPECT_EQ(0u, ss->out.code) << ss->out.desc;
}

// One file size with the texts both ends must report. An empty text means that the test does not
// compare that side.
struct SizeCase {
    uint64_t size;
    const char* senderDesc;    // expected sender description (empty: any)
    const char* receiverDesc;  // expected receiver description (empty: any)
};

class TransferSizes : public ::testing::TestWithParam<std::tuple<bool, SizeCase>> {};

TEST_P(TransferSizes, ArrivesWhole) {
    const bool viaGet = std::get<0>(GetParam());
    const SizeCase c = std::get<1>(GetParam());
    const std::string tag = std::to_string(c.size) + (viaGet ? "g" : "p");
    const std::string src = TempPath("src" + tag), dst = TempPath("dst" + tag);
    const std::string bytes = WriteRandomFile(src, c.size, c.size + 7);
    std::remove(dst.c_str());

    Server server;
    Client client;
    RecvSink* rs = nullptr;
    SendSink* ss = nullptr;
    ASSERT_NO_FATAL_FAILURE(RunTransfer(server, client, viaGet, src, dst, rs, ss));
    if (*c.receiverDesc) {
        EXPECT_EQ(c.receiverDesc, rs->out.desc);
    }
    if (*c.senderDesc) {
        EXPECT_EQ(c.senderDesc, ss->out.desc);
    }
    EXPECT_TRUE(ReadFile(dst) == bytes) << "file differs";
}

// Expected descriptions: the side that ends the transfer reports its own text, the other side
// the peer's file over.
const SizeCase kGetSizes[] = {
    {0, "locallenok", "peerOver-locallenok"},
    {1, "trySize", "trySize"},
    {1400, "trySize", "trySize"},
    {1401, "", "data"},
    {10u << 20, "", "data"},
};
// On a post the receiver knows both lengths, so for an empty file it ends the transfer and the
// sender sees the prefixed text, the reverse of the get table. Files of up to 1400 bytes fit in
// the trial block and end there. At 1401 a second block with one byte is needed, so the receiver
// ends with "data".
const SizeCase kPostSizes[] = {
    {0, "PeerOver-locallenok", "locallenok"},
    {1, "trySize", "trySize"},
    {1400, "trySize", "trySize"},
    {1401, "", "data"},
    {10u << 20, "", "data"},
};
// Combine pairs the single direction with every table entry, which gives five tests here and five
// for the post.
INSTANTIATE_TEST_SUITE_P(Get, TransferSizes,
                         ::testing::Combine(::testing::Values(true),
                                            ::testing::ValuesIn(kGetSizes)));
INSTANTIATE_TEST_SUITE_P(Post, TransferSizes,
                         ::testing::Combine(::testing::Values(false),
                                            ::testing::ValuesIn(kPostSizes)));

// The local file decides where the transfer starts.
struct ResumeCase {
    const char* name;
    bool viaGet;
    int kind;  // 0: 2.5 blocks present, 1: complete copy, 2: longer than the offer
};

class TransferResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(TransferResume, StartsWhereTheLocalFileSays) {
    const ResumeCase c = GetParam();
    // 56123 bytes: 40 whole blocks and a last one of 123, so the end of the file is a short block
    // as well.
    const uint64_t size = 40 * 1400 + 123;
    const std::string src = TempPath(std::string("rsrc_") + c.name);
    const std::string dst = TempPath(std::string("rdst_") + c.name);
    const std::string bytes = WriteRandomFile(src, size, 99);
    std::string local;
    if (c.kind == 0) {
        // Two and a half blocks; the first two hold a marker so that a restart would show.
        local = std::string(2800, 'M') + bytes.substr(2800, 700);
    } else if (c.kind == 1) {
        local = bytes;
    } else {
        // 112246 bytes, none of which may survive: the target has to shrink to the offered size.
        local = std::string(size * 2, 'L');
    }
    WriteFile(dst, local);

    Server server;
    Client client;
    RecvSink* rs = nullptr;
    SendSink* ss = nullptr;
    ASSERT_NO_FATAL_FAILURE(RunTransfer(server, client, c.viaGet, src, dst, rs, ss));
    const std::string got = ReadFile(dst);
    // Fatal, because substr(2800) below throws if the file is shorter than that.
    ASSERT_EQ(size, got.size());
    // The local file held 3500 bytes. The half block from 2800 to 3499 is cut off and sent again,
    // while blocks 0 and 1 are never requested, so their marker bytes differ from the source on
    // purpose.
    if (c.kind == 0) {
        // Cut to two whole blocks and resumed at block 2: the marker stays.
        EXPECT_EQ(std::string(2800, 'M'), got.substr(0, 2800));
        EXPECT_TRUE(got.substr(2800) == bytes.substr(2800));
    } else {
        EXPECT_TRUE(got == bytes);
    }
    // With nothing left to send, the side that can compare the two lengths ends the transfer: the
    // sender on a get, the receiver on a post. The other side reports the same text behind its
    // prefix, spelled "PeerOver-" by senders and "peerOver-" by receivers.
    if (c.kind == 1) {
        EXPECT_EQ(c.viaGet ? "locallenok" : "PeerOver-locallenok", ss->out.desc);
        EXPECT_EQ(c.viaGet ? "peerOver-locallenok" : "locallenok", rs->out.desc);
    }
    // A get tells the server how long the local file is, before any cutting: 3500, 56123 or 112246
    // bytes for kinds 0, 1 and 2. The field is shared with the service's callback, hence the lock.
    if (c.viaGet) {
        std::lock_guard<std::mutex> g(server.m);
        EXPECT_EQ(local.size(), server.lastRange);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Local, TransferResume,
    ::testing::Values(ResumeCase{"get_half", true, 0}, ResumeCase{"post_half", false, 0},
                      ResumeCase{"get_complete", true, 1}, ResumeCase{"post_complete", false, 1},
                      ResumeCase{"get_longer", true, 2}, ResumeCase{"post_longer", false, 2}),
    [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

TEST(TransferRefusal, RefusedGetAndPostEndWithEight) {
    const std::string src = TempPath("refsrc");
    WriteRandomFile(src, 5000, 1);
    {
        // Each half has its own scope, so that the first server is gone before the next one takes
        // over the service's sink.
        Server server;
        server.refuseCode = 0xFFFF;  // refuse without a code of its own
        Client client;
        ASSERT_TRUE(client.Get(server.node.port, "x", TempPath("refdst_get")));
        ASSERT_TRUE(client.recvSink.out.Wait(kWaitMs));
        EXPECT_EQ(8u, client.recvSink.out.code);
        // The refusal comes from the service and not from a transfer object, so the serving side
        // has no completion to report.
        EXPECT_EQ(0, server.sendSink.out.reports);
    }
    {
        Server server;
        server.refuseCode = 0xFFFF;
        server.postPath = TempPath("refdst_post");
        Client client;
        ASSERT_TRUE(client.Post(server.node.port, src));
        ASSERT_TRUE(client.sendSink.out.Wait(kWaitMs));
        EXPECT_EQ(8u, client.sendSink.out.code);
        EXPECT_EQ(0, server.recvSink.out.reports);
    }
}

TEST(TransferErrors, FilesThatDoNotOpenEndWithFour) {
    {
        // The served file is missing: the sender tells the peer.
        Server server;
        // The two ends describe the same failure differently: the server's sender names the call
        // that failed, and the client gets the text of the file over message behind its prefix.
        server.getFile = TempPath("no_such_file");
        Client client;
        ASSERT_TRUE(client.Get(server.node.port, "x", TempPath("err_dst")));
        ASSERT_TRUE(client.recvSink.out.Wait(kWaitMs));
        EXPECT_EQ(4u, client.recvSink.out.code);
        EXPECT_EQ("peerOver-open file fail", client.recvSink.out.desc);
        ASSERT_TRUE(server.sendSink.out.Wait(kWaitMs));
        EXPECT_EQ("AcceptByPeerGet", server.sendSink.out.desc);
    }
    {
        // A local target that cannot be created: nothing is sent.
        Client client;
        Server server;
        // A failed start shows up twice, as the false result and as a report with code 4 to the
        // sink. The file is opened before the request goes out, which is why the server has
        // counted no request.
        EXPECT_FALSE(client.Get(server.node.port, "x", TempPath("no_dir/file")));
        ASSERT_TRUE(client.recvSink.out.Wait(kWaitMs));
        EXPECT_EQ(4u, client.recvSink.out.code);
        EXPECT_EQ("ReceiveSelfGet", client.recvSink.out.desc);
        EXPECT_EQ(0, server.requests);
    }
    {
        Client client;
        Server server;
        EXPECT_FALSE(client.Post(server.node.port, TempPath("no_such_file")));
        ASSERT_TRUE(client.sendSink.out.Wait(kWaitMs));
        EXPECT_EQ(4u, client.sendSink.out.code);
        EXPECT_EQ("SendBySelfPost", client.sendSink.out.desc);
    }
}

// Cancelling either side ends both with 7. The relay slows the link so that the transfer is
// still running when the cancel comes.
class TransferCancel : public ::testing::TestWithParam<bool> {};

TEST_P(TransferCancel, BothSidesReportSeven) {
    const bool cancelReceiver = GetParam();
    const std::string src = TempPath("csrc"), dst = TempPath(cancelReceiver ? "cdst_r" : "cdst_s");
    // 8 MiB over a link limited to 1 MiB per second takes about eight seconds, which leaves ample
    // time to cancel in the middle.
    WriteRandomFile(src, 8u << 20, 5);
    std::remove(dst.c_str());
    Server server;
    server.getFile = src;
    CVZUdpLossyRelay relay;
    tagVZUdpLossyRelayConfig cfg;
    cfg.rateBytesPerSec = 1 << 20;
    ASSERT_TRUE(relay.Start("127.0.0.1", server.node.port, cfg));
    Client client;
    // The client talks to the relay's port, not to the server's, or the rate limit would not
    // apply.
    ASSERT_TRUE(client.Get(relay.PortA(), "x", dst));
    // Wait until data flows, then cancel.
    ASSERT_TRUE(client.recvSink.out.WaitProgress(kWaitMs));
    {
        // The server creates its sender while handling the request, so the pointer is read under
        // the lock and must be set before the test cancels through it.
        std::lock_guard<std::mutex> g(server.m);
        ASSERT_NE(nullptr, server.sender);
    }
    if (cancelReceiver)
        client.receiver->Cancel();
    else
        server.sender->Cancel();
    ASSERT_TRUE(client.recvSink.out.Wait(kWaitMs));
    ASSERT_TRUE(server.sendSink.out.Wait(kWaitMs));
    EXPECT_EQ(7u, client.recvSink.out.code);
    EXPECT_EQ(7u, server.sendSink.out.code);
    // The side that cancels reports the plain text, and the other side reports it with the peer
    // prefix. The descriptions thus prove which end started the cancel.
    EXPECT_EQ(cancelReceiver ? "user cancel" : "peerOver-user cancel", client.recvSink.out.desc);
    EXPECT_EQ(cancelReceiver ? "PeerOver-user cancel" : "user cancel", server.sendSink.out.desc);
    // Exactly one report per side: a cancel and the file over message that follows from it must
    // not both be reported.
    EXPECT_EQ(1, client.recvSink.out.reports);
    EXPECT_EQ(1, server.sendSink.out.reports);
}

INSTANTIATE_TEST_SUITE_P(Side, TransferCancel, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Receiver" : "Sender");
                         });

TEST(TransferQuickStart, OnlyTheEndpointThatCompletedATransferSkipsTheTrial) {
    const std::string src = TempPath("qsrc");
    WriteRandomFile(src, 4u << 20, 3);
    const std::string small = TempPath("qsmall");
    const std::string smallBytes = WriteRandomFile(small, 1000, 4);
    Server server;
    server.getFile = src;
    Client client;
    ASSERT_TRUE(client.Get(server.node.port, "x", TempPath("qdst1")));
    ASSERT_TRUE(client.recvSink.out.Wait(kWaitMs));
    ASSERT_TRUE(server.sendSink.out.Wait(kWaitMs));
    ASSERT_EQ(0u, client.recvSink.out.code);

    CSliderWinParam* p = nullptr;
    ASSERT_TRUE(
        GetUdpTransferServiceInstance()->GetQuickStartParam("127.0.0.1", client.node.port, &p));
    EXPECT_EQ(1400u, p->blockSize);
    EXPECT_GT(p->sliderWinCount, 0u);
    p->Release();
    // Another port of the same address learned nothing.
    const uint16_t otherPort = client.node.port == 1 ? 2 : 1;
    EXPECT_FALSE(GetUdpTransferServiceInstance()->GetQuickStartParam("127.0.0.1", otherPort, &p));

    // A small file to the same endpoint goes without a trial: it ends with data, not trySize.
    struct Case {
        Client* to;
        const char* receiverDesc;
    };
    Client stranger;  // same address, another port: a trial as for any new peer
    for (const Case c : {Case{&client, "data"}, Case{&stranger, "trySize"}}) {
        SCOPED_TRACE(c.receiverDesc);
        Server sender;  // takes over the service's sink; the saved parameters stay
        sender.getFile = small;
        delete c.to->receiver;
        c.to->receiver = nullptr;
        c.to->recvSink.out.reports = 0;
        const std::string dst = TempPath(std::string("qdst_") + c.receiverDesc);
        std::remove(dst.c_str());
        ASSERT_TRUE(c.to->Get(sender.node.port, "q", dst));
        ASSERT_TRUE(c.to->recvSink.out.Wait(kWaitMs));
        EXPECT_EQ(0u, c.to->recvSink.out.code);
        EXPECT_EQ(c.receiverDesc, c.to->recvSink.out.desc);
        EXPECT_TRUE(ReadFile(dst) == smallBytes);
    }
}

// Sinks that delete the transfer object from inside its completion report.
struct DeletingRecvSink : RecvSink {
    IVZUdpTransferReceiver* owned = nullptr;
    // Deletes first and records the report afterwards. The waiting test thus goes on only when the
    // object is gone, and the base class gets nullptr instead of a dangling pointer. The
    // description is read after the delete, so it must not live inside the transfer object.
    void OnRecvComplete(IVZUdpTransferReceiver* r, uint32_t code, const vz::strutf8& d) override {
        EXPECT_EQ(owned, r);
        delete r;
        RecvSink::OnRecvComplete(nullptr, code, d);
    }
};
struct DeletingSendSink : SendSink {
    IVZUdpTransferSender* owned = nullptr;
    // Same order as in the receiving sink: check the pointer, delete, then record.
    void OnSendComplete(IVZUdpTransferSender* s, uint32_t code, const vz::strutf8& d) override {
        EXPECT_EQ(owned, s);
        delete s;
        SendSink::OnSendComplete(nullptr, code, d);
    }
};

TEST(TransferLifetime, SinkMayDeleteTheTransferInItsReport) {
    const std::string src = TempPath("del_src");
    // 300000 bytes make 215 blocks, so completion is reported from the data path and not from the
    // trial.
    const std::string bytes = WriteRandomFile(src, 300000, 6);
    Server server;
    server.getFile = src;
    server.postPath = TempPath("del_post");
    std::remove(server.postPath.c_str());
    // Both transfers share this channel, so the second one also shows that the channel still works
    // after a transfer was deleted inside its own report.
    Node node;
    DeletingRecvSink rs;
    rs.owned = CreateUdpTransferReceiver();
    ASSERT_TRUE(rs.owned->InitByAddr(&rs, node.chn, "127.0.0.1", server.node.port, NewSessionId()));
    const std::string dst = TempPath("del_get");
    std::remove(dst.c_str());
    ASSERT_TRUE(rs.owned->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(dst.c_str())));
    ASSERT_TRUE(rs.out.Wait(kWaitMs));
    EXPECT_EQ(0u, rs.out.code);
    EXPECT_TRUE(ReadFile(dst) == bytes);

    DeletingSendSink ss;
    ss.owned = CreateUdpTransferSender();
    ASSERT_TRUE(ss.owned->Init(&ss, node.chn, server.node.port, "127.0.0.1", NewSessionId()));
    ASSERT_TRUE(ss.owned->SendBySelfPost(vz::stream("x", 1), vz::strutf16(src.c_str())));
    ASSERT_TRUE(ss.out.Wait(kWaitMs));
    EXPECT_EQ(0u, ss.out.code);
    // The sender's report does not prove that the server has finished its file, so its receiver is
    // awaited before the file is read.
    ASSERT_TRUE(server.recvSink.out.Wait(kWaitMs));
    EXPECT_TRUE(ReadFile(server.postPath) == bytes);
}

TEST(TransferService, SavingTwiceKeepsTheSecond) {
    IVZUdpTransferService* svc = GetUdpTransferServiceInstance();
    CSliderWinParam* a = new CSliderWinParam();
    a->blockSize = 1400;
    CSliderWinParam* b = new CSliderWinParam();
    b->blockSize = 2000;
    svc->SaveQuickStartParam("::1", 2, a);
    svc->SaveQuickStartParam("::1", 2, b);
    svc->SaveQuickStartParam("", 2, a);           // ignored
    svc->SaveQuickStartParam("::1", 2, nullptr);  // ignored
    CSliderWinParam* got = nullptr;
    ASSERT_TRUE(svc->GetQuickStartParam("::1", 2, &got));
    EXPECT_EQ(b, got);
    EXPECT_EQ(3, b->RefCount());  // ours, the store's, the caller's
    got->Release();
    EXPECT_FALSE(svc->GetQuickStartParam("::2", 2, &got));
    EXPECT_FALSE(svc->GetQuickStartParam("::1", 9, &got));  // the port is part of the key
    ReleaseUdpTransferServiceInstance();
    EXPECT_EQ(1, a->RefCount());
    EXPECT_EQ(1, b->RefCount());
    a->Release();
    b->Release();
}

}  // namespace
