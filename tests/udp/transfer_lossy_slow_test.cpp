// Transfers through the in-process lossy relay: datagrams in both directions are dropped,
// duplicated and reordered by a seeded generator. Every transfer must complete byte-identical.
// Rates are printed for information only; speed is measured by the benchmarks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "transfer_testutil.h"
#include "udp/udp_lossy_relay.h"

using namespace udpft_test;

namespace {

// Three minutes per side, because at 20 % loss much of the time goes into repeats.
constexpr int kWaitMs = 180000;

struct LossCase {
    const char* name;
    // A share of one, so 0.05 drops 5 % of the datagrams.
    double loss;
    bool viaGet;
    uint64_t size;
};

class TransferLossy : public ::testing::TestWithParam<LossCase> {};

TEST_P(TransferLossy, CompletesByteIdentical) {
    const LossCase c = GetParam();
    const std::string src = TempPath(std::string("lsrc_") + c.name);
    const std::string dst = TempPath(std::string("ldst_") + c.name);
    const std::string bytes = WriteRandomFile(src, c.size, 11);
    // Without this a complete copy from an earlier run would end the transfer before any data
    // crossed the relay.
    std::remove(dst.c_str());

    Server server;
    // Both paths are set for every case. Which one is used depends only on whether the client asks
    // for a get or a post.
    server.getFile = src;
    server.postPath = dst;
    CVZUdpLossyRelay relay;
    tagVZUdpLossyRelayConfig cfg;
    // The same seed and the same duplicate, reorder and delay settings serve all cases, which
    // differ only in loss rate and direction.
    cfg.seed = 20261222;
    cfg.dropRate = c.loss;
    cfg.duplicateRate = 0.01;
    cfg.reorderRate = 0.02;
    cfg.reorderDelayMs = 2;
    cfg.delayMs = 1;
    // The relay needs the server's port to forward to, and its own PortA is known only once it
    // runs, so it starts before the client is set up.
    ASSERT_TRUE(relay.Start("127.0.0.1", server.node.port, cfg));

    Node client;
    RecvSink rsink;
    SendSink ssink;
    IVZUdpTransferReceiver* receiver = nullptr;
    IVZUdpTransferSender* sender = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    if (c.viaGet) {
        receiver = CreateUdpTransferReceiver();
        ASSERT_TRUE(
            receiver->InitByAddr(&rsink, client.chn, "127.0.0.1", relay.PortA(), NewSessionId()));
        ASSERT_TRUE(receiver->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(dst.c_str())));
    } else {
        sender = CreateUdpTransferSender();
        ASSERT_TRUE(sender->Init(&ssink, client.chn, relay.PortA(), "127.0.0.1", NewSessionId()));
        ASSERT_TRUE(sender->SendBySelfPost(vz::stream("x", 1), vz::strutf16(src.c_str())));
    }
    // The receiving end is the client on a get and the server on a post. Binding both here lets
    // one set of checks serve both directions.
    RecvSink& rs = c.viaGet ? rsink : server.recvSink;
    SendSink& ss = c.viaGet ? server.sendSink : ssink;
    ASSERT_TRUE(rs.out.Wait(kWaitMs)) << "receiver did not finish";
    ASSERT_TRUE(ss.out.Wait(kWaitMs)) << "sender did not finish";
    // Taken after both ends have reported, so the time includes the closing exchange and not just
    // the data.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(0u, rs.out.code) << rs.out.desc;
    EXPECT_EQ(0u, ss.out.code) << ss.out.desc;
    EXPECT_TRUE(ReadFile(dst) == bytes) << "file differs";
    const tagVZUdpLossyRelayStats st = relay.GetStats();
    std::printf(
        "[ info ] %s: %.1f MB/s (%.2f s), relay received %llu dropped %llu dup %llu "
        "reordered %llu\n",
        c.name, c.size / secs / 1e6, secs, static_cast<unsigned long long>(st.received),
        static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.duplicated),
        static_cast<unsigned long long>(st.reordered));
    // Deleted while their sinks and the client's channel still exist. One of the two is null.
    delete receiver;
    delete sender;
}

// 16 MiB are 11984 blocks of 1400 bytes, so even the 1 % case loses about 120 data blocks on the
// first pass and has to recover them.
INSTANTIATE_TEST_SUITE_P(Relay, TransferLossy,
                         ::testing::Values(LossCase{"get_1pct", 0.01, true, 16u << 20},
                                           LossCase{"get_5pct", 0.05, true, 16u << 20},
                                           LossCase{"get_10pct", 0.10, true, 16u << 20},
                                           LossCase{"get_20pct", 0.20, true, 16u << 20},
                                           LossCase{"post_10pct", 0.10, false, 16u << 20},
                                           LossCase{"post_20pct", 0.20, false, 16u << 20}),
                         [](const ::testing::TestParamInfo<LossCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
