// The reliable UDP channel and the UDP file transfer on loopback while sendto and recvfrom
// misbehave (the I/O fault plan): bursts of EAGAIN on sends (a full send buffer) and of
// EINTR on receives. Packets must still be delivered once each and acknowledged, files must
// arrive byte-identical with code 0, and a refused send must be reported as the channel
// documents it (Send returns false and keeps nothing). Slow: a lost acknowledgement waits for
// the channel's one-second retransmission timer.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "channel_testutil.h"
#include "net/io_fault_impl.h"
#include "transfer_testutil.h"

using namespace vz::detail;

namespace {

struct PlanCase {
    const char* name;
    IoFaultPlan plan;
};

IoFaultPlan Bursts(uint64_t sendEvery, uint32_t sendBurst, uint64_t recvEvery, uint32_t recvBurst) {
    IoFaultPlan p;
    p.rules.push_back(io_fault_rule(IoCall::kSendTo, IoFault::kEagain, 2, sendEvery, sendBurst));
    p.rules.push_back(io_fault_rule(IoCall::kRecvFrom, IoFault::kEintr, 1, recvEvery, recvBurst));
    return p;
}

IoFaultPlan Mixed(uint64_t seed) {
    IoFaultPlan p;
    p.random = true;
    p.rnd.seed = seed;
    p.rnd.eagain[static_cast<int>(IoCall::kSendTo)] = 0.05;
    p.rnd.eintr[static_cast<int>(IoCall::kSendTo)] = 0.02;
    p.rnd.eintr[static_cast<int>(IoCall::kRecvFrom)] = 0.1;
    p.rnd.eagain[static_cast<int>(IoCall::kRecvFrom)] = 0.05;
    p.rnd.max_run = 3;
    return p;
}

CVZUdpChnPacket* NewPacket(uint32_t cmd, uint64_t session, const std::string& body) {
    auto* pk = new CVZUdpChnPacket();
    pk->cmd = cmd;
    pk->subCmd = 1;
    pk->sessionId = session;
    pk->isNeedChnAutoAck = 1;
    pk->body.assign(body.data(), static_cast<uint32_t>(body.size()));
    return pk;
}

TEST(UdpChannelUnderFaults, PacketsAreDeliveredOnceAndAcknowledged) {
    udp_test::InstallLogCapture();
    const PlanCase cases[] = {
        {"sendto EAGAIN bursts of 3 every 7th, recvfrom EINTR bursts of 2 every 5th",
         Bursts(7, 3, 5, 2)},
        {"seeded mix", Mixed(11)},
    };
    constexpr int kPackets = 40;
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        udp_test::ChannelHolder a, b;
        ASSERT_TRUE(a.ok && b.ok);
        udp_test::RecordingSink receiver, client;
        ASSERT_TRUE(b.chn->AddRecvSink(&receiver, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
        const CVZUdpChnRetryInfo retry(1, 30, 100);
        std::vector<CVZUdpChnPacket*> sent;
        {
            IoFaultScope armed(c.plan);
            for (int i = 0; i < kPackets; ++i) {
                CVZUdpChnPacket* pk = NewPacket(100, 5, "packet " + std::to_string(i));
                // A refused send keeps nothing: the caller sends again (with a new number).
                bool ok = false;
                for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
                    pk->seq = 0;
                    ok = a.chn->Send("127.0.0.1", b.port, pk, &client, &retry);
                }
                ASSERT_TRUE(ok) << "packet " << i;
                sent.push_back(pk);
            }
            EXPECT_TRUE(client.WaitResponses(kPackets, 60000)) << client.responses().size();
            EXPECT_TRUE(receiver.WaitReceived(kPackets, 60000)) << receiver.received().size();
            const IoFaultStats st = io_fault_stats();
            EXPECT_GT(st.Faults(IoCall::kSendTo), 0u);
            EXPECT_GT(st.Faults(IoCall::kRecvFrom), 0u);
        }
        EXPECT_TRUE(client.timeouts().empty());
        // Each packet reached the receive sink exactly once, whatever was sent again.
        std::multiset<std::string> bodies;
        for (const auto& r : receiver.received()) bodies.insert(r.body);
        EXPECT_EQ(bodies.size(), static_cast<size_t>(kPackets));
        for (int i = 0; i < kPackets; ++i) {
            EXPECT_EQ(bodies.count("packet " + std::to_string(i)), 1u) << i;
        }
        // Every answer is an automatic acknowledgement of a packet we sent.
        std::set<uint32_t> seqs;
        for (auto* pk : sent) seqs.insert(pk->seq);
        for (const auto& r : client.responses()) {
            EXPECT_EQ(r.answerAutoAck, 1);
            EXPECT_EQ(seqs.count(r.answerSeq), 1u) << r.answerSeq;
        }
        a.chn->RemoveResponseSink(&client);
        b.chn->RemoveRecvSink(&receiver);
        for (auto* pk : sent) pk->Release();
    }
}

// A packet sent as several copies is on the wire once any copy has left: a refused later copy
// must not make Send drop the packet's record, or the answer to the copy that did leave is
// thrown away as unmatched (and a resend under the same number is eaten by the peer's
// duplicate filter).
TEST(UdpChannelUnderFaults, ARefusedLaterCopyKeepsThePacketPending) {
    udp_test::InstallLogCapture();
    udp_test::ChannelHolder a, b;
    ASSERT_TRUE(a.ok && b.ok);
    udp_test::RecordingSink receiver, client;
    ASSERT_TRUE(b.chn->AddRecvSink(&receiver, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    const CVZUdpChnRetryInfo threeCopies(3, 6, 500);
    CVZUdpChnPacket* pk = NewPacket(100, 5, "copies");
    IoFaultPlan plan;
    // the third copy
    plan.rules.push_back(io_fault_rule(IoCall::kSendTo, IoFault::kEagain, 3));
    bool sent;
    {
        IoFaultScope armed(plan);
        sent = a.chn->Send("127.0.0.1", b.port, pk, &client, &threeCopies);
    }
    ASSERT_TRUE(receiver.WaitReceived(1));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(client.WaitResponses(1, 10000));
    EXPECT_TRUE(client.timeouts().empty());
    a.chn->RemoveResponseSink(&client);
    b.chn->RemoveRecvSink(&receiver);
    pk->Release();
}

// The requesting side of a transfer: its own channel and one transfer object.
struct Client {
    udpft_test::Node node;
    udpft_test::RecvSink recvSink;
    udpft_test::SendSink sendSink;
    IVZUdpTransferReceiver* receiver = nullptr;
    IVZUdpTransferSender* sender = nullptr;
    ~Client() {
        delete receiver;
        delete sender;
    }
    bool Get(uint16_t port, const std::string& local) {
        receiver = CreateUdpTransferReceiver();
        if (!receiver->InitByAddr(&recvSink, node.chn, "127.0.0.1", port,
                                  udpft_test::NewSessionId()))
            return false;
        return receiver->ReceiveSelfGet(vz::stream("x", 1), vz::strutf16(local.c_str()));
    }
    bool Post(uint16_t port, const std::string& file) {
        sender = CreateUdpTransferSender();
        if (!sender->Init(&sendSink, node.chn, port, "127.0.0.1", udpft_test::NewSessionId()))
            return false;
        return sender->SendBySelfPost(vz::stream("name", 4), vz::strutf16(file.c_str()));
    }
};

TEST(UdpTransferUnderFaults, FilesArriveWholeWithCodeZero) {
    udp_test::InstallLogCapture();
    constexpr int kWaitMs = 120000;
    const uint64_t size = 2u << 20;
    const PlanCase cases[] = {
        {"sendto EAGAIN bursts of 3 every 50th, recvfrom EINTR bursts of 2 every 20th",
         Bursts(50, 3, 20, 2)},
        {"seeded mix", Mixed(23)},
    };
    int n = 0;
    for (const PlanCase& c : cases) {
        for (bool viaGet : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (viaGet ? " get" : " post"));
            const std::string tag = std::to_string(n++);
            const std::string src = udpft_test::TempPath("fault_src" + tag);
            const std::string dst = udpft_test::TempPath("fault_dst" + tag);
            const std::string bytes = udpft_test::WriteRandomFile(src, size, 31 + n);
            std::remove(dst.c_str());
            udpft_test::Server server;
            Client client;
            udpft_test::RecvSink* rs;
            udpft_test::SendSink* ss;
            IoFaultScope armed(c.plan);
            if (viaGet) {
                server.getFile = src;
                ASSERT_TRUE(client.Get(server.node.port, dst));
                rs = &client.recvSink;
                ss = &server.sendSink;
            } else {
                server.postPath = dst;
                ASSERT_TRUE(client.Post(server.node.port, src));
                rs = &server.recvSink;
                ss = &client.sendSink;
            }
            ASSERT_TRUE(rs->out.Wait(kWaitMs));
            ASSERT_TRUE(ss->out.Wait(kWaitMs));
            const IoFaultStats st = io_fault_stats();
            EXPECT_EQ(0u, rs->out.code) << rs->out.desc;
            EXPECT_EQ(0u, ss->out.code) << ss->out.desc;
            {
                std::lock_guard<std::mutex> g(rs->out.m);
                EXPECT_EQ(1, rs->out.reports);
            }
            {
                std::lock_guard<std::mutex> g(ss->out.m);
                EXPECT_EQ(1, ss->out.reports);
            }
            EXPECT_TRUE(udpft_test::ReadFile(dst) == bytes) << "file differs";
            EXPECT_GT(st.Faults(IoCall::kSendTo), 0u);
            EXPECT_GT(st.Faults(IoCall::kRecvFrom), 0u);
        }
    }
}

}  // namespace
