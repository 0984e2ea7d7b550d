// A get request whose sender never acknowledges anything (its source address may be forged)
// brings back only a small, bounded answer, even from an endpoint that completed a transfer
// before and so has quick-start parameters saved. Counted at the requesting socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "transfer_testutil.h"

using namespace udpft_test;

namespace {

constexpr uint64_t kMaxAnswerBytes = 256 * 1024;

// Reads every datagram for ms milliseconds (or until done() holds and a second has passed);
// the bytes that arrived.
template <class Done>
uint64_t CountBytes(RawPeer& peer, int ms, Done done) {
    std::vector<unsigned char> buf(65536);
    uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    auto doneAt = start + std::chrono::milliseconds(ms);
    bool seenDone = false;
    while (std::chrono::steady_clock::now() < doneAt) {
        uint32_t ip = 0;
        uint16_t from = 0;
        const int n =
            vzsocket_recvfrom(peer.s, buf.data(), static_cast<unsigned>(buf.size()), &ip, &from);
        if (n > 0) total += static_cast<uint64_t>(n);
        if (!seenDone && done()) {
            seenDone = true;
            doneAt = std::min(doneAt, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        }
    }
    return total;
}

class TransferAmplification : public ::testing::TestWithParam<bool> {};

TEST_P(TransferAmplification, UnacknowledgedGetGetsABoundedAnswer) {
    const bool knownEndpoint = GetParam();
    const std::string src = TempPath("amp_src");
    WriteRandomFile(src, 10u << 20, 8);
    Server server;
    server.getFile = src;
    uint16_t port = 0;
    if (knownEndpoint) {
        // A real transfer to this endpoint first: its parameters are saved for the next one.
        Node node;
        RecvSink sink;
        IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
        ASSERT_TRUE(r->InitByAddr(&sink, node.chn, "127.0.0.1", server.node.port, NewSessionId()));
        const std::string dst = TempPath("amp_dst");
        std::remove(dst.c_str());
        ASSERT_TRUE(r->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(dst.c_str())));
        ASSERT_TRUE(sink.out.Wait(60000));
        ASSERT_EQ(0u, sink.out.code);
        ASSERT_TRUE(server.sendSink.out.Wait(60000));
        delete r;
        port = node.port;
        CSliderWinParam* p = nullptr;
        ASSERT_TRUE(GetUdpTransferServiceInstance()->GetQuickStartParam("127.0.0.1", port, &p));
        p->Release();
        // The server takes the next request with a new sender.
        std::lock_guard<std::mutex> g(server.m);
        delete server.sender;
        server.sender = nullptr;
        server.sendSink.out.reports = 0;
    }
    RawPeer peer(port);  // the same endpoint again, now silent
    ASSERT_TRUE(!knownEndpoint || peer.port == port);
    vz::stream body;
    VZUdpTransferEncodeFileGet(0, "amp_src", 7, body);
    EXPECT_EQ(55u, VZUDP_CHN_HEAD_LEN + body.size());
    peer.Send(server.node.port, VZUDP_CMD_FILE_GET, NewSessionId(), body, 1, 0, 9);

    const uint64_t bytes = CountBytes(peer, 15000, [&] {
        std::lock_guard<std::mutex> g(server.sendSink.out.m);
        return server.sendSink.out.reports > 0;
    });
    ASSERT_TRUE(server.sendSink.out.Wait(1000)) << "the sender did not end";
    EXPECT_EQ(3u, server.sendSink.out.code) << server.sendSink.out.desc;
    RecordProperty("answer_bytes", std::to_string(bytes));
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, kMaxAnswerBytes);
    // A transfer that never completed teaches nothing about the endpoint.
    if (!knownEndpoint) {
        CSliderWinParam* p = nullptr;
        EXPECT_FALSE(
            GetUdpTransferServiceInstance()->GetQuickStartParam("127.0.0.1", peer.port, &p));
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, TransferAmplification, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "KnownEndpoint" : "NewEndpoint");
                         });

}  // namespace
