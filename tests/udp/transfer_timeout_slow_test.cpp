// Twelve seconds without progress end a transfer with 3 "OnTimer", on either side, and the
// peer is told with a file over; a sender whose peer never acknowledged anything ends sooner.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/vzsocket.h"
#include "transfer_testutil.h"
#include "udp/udpft_messages.h"

using namespace udpft_test;

namespace {

// A bound socket that never answers and remembers the first file over it is sent.
struct SilentPeer {
    vzsocket_t s;
    uint16_t port = 0;
    bool answerTrial = false;  // answer the first trial block, then fall silent
    SilentPeer() {
        s = vzsocket_create_block6(false, 0, 100, VZ_AF_INET);
        uint32_t lo = 0, ip = 0;
        vznet_inet_pton4("127.0.0.1", &lo);
        vzsocket_bind(s, lo, 0);
        vzsocket_getsockname(s, &ip, &port);
    }
    ~SilentPeer() { vzsocket_close(s); }
    // Reads until a file over arrives or ms pass; its code, or -1.
    int WaitOver(int ms) {
        std::vector<unsigned char> buf(65536);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        CVZUdpChnPacket* pk = new CVZUdpChnPacket();
        int code = -1;
        while (code < 0 && std::chrono::steady_clock::now() < end) {
            uint32_t ip = 0;
            uint16_t from = 0;
            const int n =
                vzsocket_recvfrom(s, buf.data(), static_cast<unsigned>(buf.size()), &ip, &from);
            const unsigned char* b = nullptr;
            uint32_t len = 0;
            if (n <= 0 || !VZUdpChnDecodePacket(buf.data(), static_cast<uint32_t>(n), pk, &b, &len))
                continue;
            if (answerTrial && pk->subCmd == VZUDP_CMD_FILE_TRYSIZE && pk->isNeedAck) {
                // The answer to a trial is its own head with an empty body.
                answerTrial = false;
                pk->isNeedAck = 0;
                pk->isAck = 1;
                vz::stream d;
                VZUdpChnEncodePacket(pk, d);
                vzsocket_sendto(s, d.data(), d.size(), "127.0.0.1", from);
                continue;
            }
            if (pk->subCmd == VZUDP_CMD_FILE_OVER) {
                tagVZUdpFtOver over;
                if (VZUdpTransferDecodeFileOver(b, len, &over)) code = static_cast<int>(over.code);
            }
        }
        pk->Release();
        return code;
    }
};

TEST(TransferTimeout, SilentSenderEndsTheReceiver) {
    Node node;
    SilentPeer peer;
    RecvSink sink;
    IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
    ASSERT_TRUE(r->InitByAddr(&sink, node.chn, "127.0.0.1", peer.port, NewSessionId()));
    CVZUdpTransferPostRequest* req = new CVZUdpTransferPostRequest();
    req->fileSize = 100000;
    req->seq = 3;
    const std::string dst = TempPath("timeout_recv");
    // Starts from no file at the destination.
    std::remove(dst.c_str());
    ASSERT_TRUE(r->ReceiveByPeerPost(req, vz::strutf16(dst.c_str())));
    req->Release();
    // The peer's socket is not read during these ten seconds; what arrives meanwhile queues in its
    // buffer for WaitOver. With the limit at twelve seconds, the file over is due about two
    // seconds into the next wait.
    EXPECT_FALSE(sink.out.Wait(10000));  // still waiting after 10 s
    EXPECT_EQ(3, peer.WaitOver(10000));
    ASSERT_TRUE(sink.out.Wait(5000));
    EXPECT_EQ(3u, sink.out.code);
    EXPECT_EQ("OnTimer", sink.out.desc);
    // The receiver holds the sink's address and the node's channel, so it goes before those locals
    // are destroyed.
    delete r;
}

// A peer that asked for a file and then acknowledges nothing (perhaps it never asked: its
// address was forged) ends the sender within a few seconds; one that answered the trial and
// then fell silent gets the full twelve seconds.
class TransferTimeoutSender : public ::testing::TestWithParam<bool> {};

TEST_P(TransferTimeoutSender, SilentReceiverEndsTheSender) {
    const bool answersTrial = GetParam();
    Node node;
    SilentPeer peer;
    peer.answerTrial = answersTrial;
    SendSink sink;
    const std::string src = TempPath("timeout_send");
    WriteRandomFile(src, 200000, 2);
    IVZUdpTransferSender* s = CreateUdpTransferSender();
    ASSERT_TRUE(s->Init(&sink, node.chn, peer.port, "127.0.0.1", NewSessionId()));
    CVZUdpTransferGetRequest* req = new CVZUdpTransferGetRequest();
    req->seq = 4;
    ASSERT_TRUE(s->AcceptByPeerGet(req, vz::strutf16(src.c_str())));
    req->Release();
    // The peer reads (and answers the trial) from the start.
    int over = -1;
    std::thread reader([&] { over = peer.WaitOver(20000); });
    if (answersTrial) {
        EXPECT_FALSE(sink.out.Wait(10000));
    }  // still streaming after 10 s
    reader.join();
    EXPECT_EQ(3, over);
    ASSERT_TRUE(sink.out.Wait(5000));
    EXPECT_EQ(3u, sink.out.code);
    EXPECT_EQ("OnTimer", sink.out.desc);
    delete s;
}

INSTANTIATE_TEST_SUITE_P(Peer, TransferTimeoutSender, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AnswersTheTrial"
                                                        : "AcknowledgesNothing");
                         });

TEST(TransferTimeout, GetWithoutAnswerEndsWithSendGetTimeout) {
    Node client;
    SilentPeer peer;
    RecvSink sink;
    IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
    ASSERT_TRUE(r->InitByAddr(&sink, client.chn, "127.0.0.1", peer.port, NewSessionId()));
    ASSERT_TRUE(
        r->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(TempPath("timeout_get").c_str())));
    // The get is not answered, so no transfer gets under way. The 30 seconds are an upper bound
    // for the report, not the expected delay.
    ASSERT_TRUE(sink.out.Wait(30000));
    EXPECT_EQ(3u, sink.out.code);
    // The code is the same 3 as for a stalled transfer; the text is what tells the two apart.
    EXPECT_EQ("sendgettimeout", sink.out.desc);
    delete r;
}

}  // namespace
