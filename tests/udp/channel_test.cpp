// The reliable UDP channel on loopback: sending and numbering, answers, automatic
// acknowledgements, duplicates, routing, sink removal and sender checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/vztime.h"
#include "channel_testutil.h"
#include "net/io_fault_impl.h"
#include "udp/udp_channel_impl.h"
#include "udp/udpft_messages.h"

using udp_test::ChannelHolder;
using udp_test::Datagram;
using udp_test::MakeDatagram;
using udp_test::RawPeer;
using udp_test::RecordingSink;

namespace {

// A plan that makes the first call of one kind on one port fail with fault (none: no rule).
vz::detail::IoFaultPlan FirstCallFault(vz::detail::IoCall call, vz::detail::IoFault fault,
                                       uint16_t port) {
    vz::detail::IoFaultPlan plan;
    // With kNone the plan has no rule but still names the port, so the case without a fault runs
    // under the same armed scope as the others.
    if (fault != vz::detail::IoFault::kNone)
        plan.rules.push_back(vz::detail::io_fault_rule(call, fault, 1));
    plan.only_port = port;
    return plan;
}

struct Decoded {
    CVZUdpChnPacket pk;
    std::string body;
};

Decoded Decode(const Datagram& d) {
    Decoded out;
    const unsigned char* body = nullptr;
    uint32_t len = 0;
    EXPECT_TRUE(VZUdpChnDecodePacket(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), &out.pk,
                                     &body, &len));
    out.body.assign(reinterpret_cast<const char*>(body), len);
    return out;
}

CVZUdpChnPacket* NewPacket(uint32_t cmd, uint32_t subCmd, uint64_t session,
                           const std::string& body = "") {
    // The caller owns the creation reference and must Release it, also after a Send. The number
    // stays 0 until a Send or EncodeHead assigns one.
    auto* pk = new CVZUdpChnPacket();
    pk->cmd = cmd;
    pk->subCmd = subCmd;
    pk->sessionId = session;
    pk->body.assign(body.data(), static_cast<uint32_t>(body.size()));
    return pk;
}

CVZUdpChannel* Impl(IVZUdpChannel* chn) { return static_cast<CVZUdpChannel*>(chn); }

class UdpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        udp_test::InstallLogCapture();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use a and
        // peer without checking them again.
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(peer.ok());
    }
    ChannelHolder a;
    RawPeer peer;
};

TEST_F(UdpChannelTest, SendCopiesAndNumbersWithoutKeepingARecord) {
    CVZUdpChnPacket* pk = NewPacket(100, 4, 258, "abc");
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), pk, nullptr, nullptr));
    // Send writes the number it chose back into the caller's packet; the tests use it to recognise
    // the datagram and its answers.
    EXPECT_NE(pk->seq, 0u);
    Datagram d;
    ASSERT_TRUE(peer.Recv(&d));
    Decoded got = Decode(d);
    EXPECT_EQ(got.pk.seq, pk->seq);
    EXPECT_EQ(got.pk.sessionId, 258u);
    EXPECT_EQ(got.body, "abc");
    EXPECT_EQ(d.port, a.port);
    EXPECT_EQ(Impl(a.chn)->PendingCountForTest(), 0u);

    // Three copies back to back carry the same number; the next packet gets the next one.
    CVZUdpChnPacket* pk2 = NewPacket(100, 4, 258);
    // The three values are the copies sent back to back, the number of transmissions and the
    // interval between them in milliseconds. Here that means three copies at once and no later
    // retry.
    const CVZUdpChnRetryInfo three(3, 0, 0);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), pk2, nullptr, &three));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.Recv(&d));
        EXPECT_EQ(Decode(d).pk.seq, pk2->seq);
    }
    EXPECT_EQ(pk2->seq, pk->seq + 1);

    // interval 0: no retransmission record, so never resent and never timed out.
    CVZUdpChnPacket* pk3 = NewPacket(100, 1, 1);
    pk3->isNeedAck = 1;
    const CVZUdpChnRetryInfo noInterval(1, 5, 0);
    RecordingSink sink;
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), pk3, &sink, &noInterval));
    EXPECT_EQ(Impl(a.chn)->PendingCountForTest(), 0u);
    // The fixture's channel outlives this local sink, so the sink has to be taken out before the
    // test returns.
    a.chn->RemoveResponseSink(&sink);
    pk->Release();
    pk2->Release();
    pk3->Release();
}

TEST_F(UdpChannelTest, BadArgumentsFail) {
    CVZUdpChnPacket* pk = NewPacket(100, 1, 1);
    udp_test::ClearLog();
    // Each of these four calls spoils one argument: an empty address, port 0, no packet, the
    // wildcard address. Each leaves one log line, hence the count of 4.
    EXPECT_FALSE(a.chn->Send("", peer.port(), pk, nullptr, nullptr));
    EXPECT_FALSE(a.chn->Send("127.0.0.1", 0, pk, nullptr, nullptr));
    EXPECT_FALSE(a.chn->Send("127.0.0.1", peer.port(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(a.chn->Send("0.0.0.0", peer.port(), pk, nullptr, nullptr));
    EXPECT_EQ(udp_test::LoggedCount("Send Param Error"), 4);
    EXPECT_EQ(pk->seq, 0u);  // nothing numbered by a refused send

    vz::stream data("x", 1);
    EXPECT_FALSE(a.chn->SendRaw("", peer.port(), data));
    EXPECT_FALSE(a.chn->SendRaw("127.0.0.1", 0, data));
    EXPECT_FALSE(a.chn->SendRaw("127.0.0.1", peer.port(), vz::stream()));
    EXPECT_FALSE(a.chn->SendRaw("not-an-address", peer.port(), data));  // a real send error

    RecordingSink sink;
    // Both registrations are refused, so this sink needs no removal before it goes out of scope.
    EXPECT_FALSE(a.chn->AddRecvSink(&sink, 0xFFFFFFFFu, 1, 1));
    EXPECT_FALSE(a.chn->AddRecvSink(nullptr, 100, 1, 1));

    // Without a socket.
    IVZUdpChannel* closed = CreateNewUdpChannel();
    // The arguments are the ones that work on an open channel, so the failure comes from the
    // missing Create call.
    EXPECT_FALSE(closed->Send("127.0.0.1", peer.port(), pk, nullptr, nullptr));
    EXPECT_FALSE(closed->SendRaw("127.0.0.1", peer.port(), data));
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_FALSE(closed->GetLocalAddr(&ip, &port));
    delete closed;
    pk->Release();
}

TEST_F(UdpChannelTest, AnswerReachesTheResponseSinkWithItsPayload) {
    ChannelHolder b;
    ASSERT_TRUE(b.ok);
    // The answer goes back to the sender's port (from the sink's arguments).
    struct Answerer : RecordingSink {
        void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                           const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override {
            // The request is recorded before the answer goes out. Once the client has its
            // response, the request is therefore already in received().
            RecordingSink::OnReceiveData(pk, body, len, ip, port, chn);
            CVZUdpChnPacket* ans = new CVZUdpChnPacket();
            // The copied head carries the number that the requester matches on, and Send keeps a
            // number that is already set. The flags come along too, so isNeedAck is cleared, or
            // the answer would itself ask for an answer.
            ans->CopyHeadFrom(*pk);
            ans->isNeedAck = 0;
            ans->isAck = 1;
            ans->body.assign("pong", 4);
            const CVZUdpChnRetryInfo five(5, 0, 0);
            chn->Send(ip, port, ans, nullptr, &five);
            ans->Release();
        }
    } answerer;
    ASSERT_TRUE(b.chn->AddRecvSink(&answerer, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));

    RecordingSink client;
    CVZUdpChnPacket* req = NewPacket(100, 1, 5, "ping");
    req->isNeedAck = 1;
    // Up to six transmissions 500 ms apart. The interval is what makes the channel keep a record
    // of the request, and the answer is matched against that record.
    const CVZUdpChnRetryInfo retry(1, 6, 500);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", b.port, req, &client, &retry));
    ASSERT_TRUE(client.WaitResponses(1));
    auto responses = client.responses();
    EXPECT_EQ(responses[0].sentSeq, req->seq);
    EXPECT_EQ(responses[0].answerSeq, req->seq);
    EXPECT_EQ(responses[0].answerBody, "pong");
    // The matched answer has taken the record out, so no further retransmission follows.
    EXPECT_EQ(Impl(a.chn)->PendingCountForTest(), 0u);
    ASSERT_TRUE(answerer.WaitReceived(1));
    EXPECT_EQ(answerer.received()[0].body, "ping");
    EXPECT_EQ(answerer.received()[0].ip, "127.0.0.1");

    // The four further copies of the answer are duplicates: no second response, no log of an
    // unmatched answer for them.
    CVZUdpChnPacket* req2 = NewPacket(100, 2, 5, "ping2");
    req2->isNeedAck = 1;
    ASSERT_TRUE(a.chn->Send("127.0.0.1", b.port, req2, &client, &retry));
    ASSERT_TRUE(client.WaitResponses(2));
    EXPECT_EQ(client.responses().size(), 2u);
    EXPECT_FALSE(udp_test::Logged("recv ack pk,but not find send pk cmd[100] seq[" +
                                  std::to_string(req->seq) + "]"));

    a.chn->RemoveResponseSink(&client);
    // answerer is declared after b and is therefore destroyed first; without this removal b could
    // still call a sink that no longer exists.
    b.chn->RemoveRecvSink(&answerer);
    req->Release();
    req2->Release();
}

TEST_F(UdpChannelTest, UnmatchedAnswerIsLogged) {
    udp_test::ClearLog();
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 4242, 3, 1, 0, 1, 0, 0, 0, ""), a.port));
    EXPECT_TRUE(
        udp_test::WaitLogged("recv ack pk,but not find send pk cmd[100] seq[4242] subcmd[3]"));
}

TEST_F(UdpChannelTest, AutoAckEvenForDuplicatesWhichAreDeliveredOnce) {
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    const auto dg = MakeDatagram(100, 77, 4, 9, 0, 0, 1, 0, 0xABCDEF0123ull, "block");
    // The same bytes go out twice. The second copy must be acknowledged as well, since a sender
    // repeats a packet when the first acknowledgement got lost, but the sink must not see it
    // again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.SendTo(dg, a.port));
        Datagram ack;
        ASSERT_TRUE(peer.Recv(&ack));
        Decoded got = Decode(ack);
        EXPECT_EQ(got.pk.cmd, 100u);
        EXPECT_EQ(got.pk.seq, 77u);
        EXPECT_EQ(got.pk.subCmd, 4u);
        EXPECT_EQ(got.pk.sessionId, 9u);
        EXPECT_EQ(got.pk.extData, 0xABCDEF0123ull);
        EXPECT_EQ(got.pk.isChnAutoAck, 1);
        // The sum checks three flags in one go: an acknowledgement that asked for an answer or
        // another acknowledgement could start an endless exchange.
        EXPECT_EQ(got.pk.isAck + got.pk.isNeedAck + got.pk.isNeedChnAutoAck, 0);
        EXPECT_TRUE(got.body.empty());
    }
    // A marker after the duplicate: once it arrives, the duplicate has been handled.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 78, 4, 9, 0, 0, 0, 0, 0, "marker"), a.port));
    ASSERT_TRUE(sink.WaitReceived(2));
    auto got = sink.received();
    // Three datagrams were sent and two arrive: "block" once and the marker.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "block");
    EXPECT_EQ(got[1].body, "marker");

    // A packet that asks for both an answer and an automatic ack gets no automatic ack.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 79, 4, 9, 1, 0, 1, 0, 0, "both"), a.port));
    ASSERT_TRUE(sink.WaitReceived(3));
    Datagram none;
    EXPECT_FALSE(peer.Recv(&none, 200));
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, RoutingPrefersTheMostSpecificRegistration) {
    RecordingSink any, bySub, bySession, bySubSession;
    ASSERT_TRUE(a.chn->AddRecvSink(&any, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    ASSERT_TRUE(a.chn->AddRecvSink(&bySub, 100, 2, VZUDP_ANY_SESSION));
    ASSERT_TRUE(a.chn->AddRecvSink(&bySession, 100, VZUDP_ANY_SUBCMD, 7));
    ASSERT_TRUE(a.chn->AddRecvSink(&bySubSession, 100, 4, 9));
    struct Case {
        uint32_t subCmd;
        uint64_t session;
        RecordingSink* expected;
    } cases[] = {
        {4, 9, &bySubSession}, {4, 8, &any},       {2, 8, &bySub},
        {2, 7, &bySession},    {4, 7, &bySession}, {3, 9, &any},
    };
    RecordingSink* sinks[] = {&any, &bySub, &bySession, &bySubSession};
    size_t expectedCount[4] = {};
    uint32_t seq = 1000;
    for (const Case& c : cases) {
        ASSERT_TRUE(
            peer.SendTo(MakeDatagram(100, seq++, c.subCmd, c.session, 0, 0, 0, 0, 0, ""), a.port));
        for (int i = 0; i < 4; ++i)
            if (sinks[i] == c.expected) ++expectedCount[i];
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(sinks[i]->WaitReceived(expectedCount[i]));
    }
    // An unregistered command is dropped; a marker shows it was handled.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(101, seq++, 4, 9, 0, 0, 0, 0, 0, ""), a.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, seq++, 4, 9, 0, 0, 0, 0, 0, ""), a.port));
    ASSERT_TRUE(bySubSession.WaitReceived(2));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sinks[i]->received().size(), expectedCount[i] + (i == 3 ? 1 : 0)) << i;
    EXPECT_EQ(bySubSession.received()[0].session, 9u);

    // After removal the next level takes over.
    a.chn->RemoveRecvSink(&bySubSession);
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, seq++, 4, 9, 0, 0, 0, 0, 0, ""), a.port));
    ASSERT_TRUE(any.WaitReceived(expectedCount[0] + 1));
    for (RecordingSink* s : sinks) a.chn->RemoveRecvSink(s);
}

TEST_F(UdpChannelTest, DuplicateListKeepsTheLatestHundredPairs) {
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    // isNeedAck is set because the duplicate filter applies to flagged packets; unflagged ones
    // would pass regardless of the list.
    auto flagged = [](uint32_t seq) { return MakeDatagram(100, seq, 1, 1, 1, 0, 0, 0, 0, ""); };
    for (uint32_t seq = 1; seq <= 101; ++seq) ASSERT_TRUE(peer.SendTo(flagged(seq), a.port));
    ASSERT_TRUE(sink.WaitReceived(101));
    // Accepting 1 again puts it back in the list and pushes out 2, leaving 3 to 101 and 1. That is
    // why the next checks use 101 and 3, and not 2.
    ASSERT_TRUE(peer.SendTo(flagged(1), a.port));    // evicted by the 101st: accepted again
    ASSERT_TRUE(peer.SendTo(flagged(101), a.port));  // still listed: dropped
    ASSERT_TRUE(peer.SendTo(flagged(3), a.port));    // still listed: dropped
    // Packets without any flag are never filtered.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 50, 1, 1, 0, 0, 0, 0, 0, "plain"), a.port));
    // Number 50 is in the list at this point, so these two would be dropped if the filter ignored
    // the flags.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 50, 1, 1, 0, 0, 0, 0, 0, "plain"), a.port));
    // 101 first arrivals, the second acceptance of number 1 and the two plain packets make 104.
    // The last three therefore sit at indexes 101 to 103.
    ASSERT_TRUE(sink.WaitReceived(104));
    auto got = sink.received();
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(got[101].seq, 1u);
    EXPECT_EQ(got[102].body, "plain");
    EXPECT_EQ(got[103].body, "plain");
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, DuplicatesAreTrackedPerSender) {
    RawPeer other;
    ASSERT_TRUE(other.ok());
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    // Both sockets send identical bytes from the same address, so the port is what tells the two
    // senders apart.
    const auto dg = MakeDatagram(100, 5, 1, 1, 1, 0, 0, 0, 0, "same");
    ASSERT_TRUE(peer.SendTo(dg, a.port));
    ASSERT_TRUE(other.SendTo(dg, a.port));
    ASSERT_TRUE(sink.WaitReceived(2));
    auto got = sink.received();
    EXPECT_EQ(got[0].port, peer.port());
    EXPECT_EQ(got[1].port, other.port());
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, AnswersFromAnotherAddressOrPortAreIgnored) {
    // A dual-stack channel sees IPv4 senders in mapped form; the match must still hold.
    ChannelHolder dual("");
    ASSERT_TRUE(dual.ok);
    RawPeer forger;
    ASSERT_TRUE(forger.ok());
    RecordingSink client;
    CVZUdpChnPacket* req = NewPacket(100, 1, 3, "req");
    req->isNeedAck = 1;
    const CVZUdpChnRetryInfo retry(1, 6, 500);
    ASSERT_TRUE(dual.chn->Send("127.0.0.1", peer.port(), req, &client, &retry));
    Datagram d;
    ASSERT_TRUE(peer.Recv(&d));
    udp_test::ClearLog();
    ASSERT_TRUE(
        forger.SendTo(MakeDatagram(100, req->seq, 1, 3, 0, 1, 0, 0, 0, "forged"), dual.port));
    ASSERT_TRUE(forger.SendTo(MakeDatagram(100, req->seq, 1, 3, 0, 0, 0, 1, 0, ""), dual.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, req->seq, 1, 3, 0, 1, 0, 0, 0, "real"), dual.port));
    ASSERT_TRUE(client.WaitResponses(1));
    auto responses = client.responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].answerBody, "real");
    EXPECT_EQ(udp_test::LoggedCount("but sent to [127.0.0.1:" + std::to_string(peer.port())), 2);
    EXPECT_EQ(Impl(dual.chn)->PendingCountForTest(), 0u);
    dual.chn->RemoveResponseSink(&client);
    req->Release();
}

TEST_F(UdpChannelTest, SequenceNumbersWrapPastZero) {
    ChannelHolder b;
    ASSERT_TRUE(b.ok);
    CVZUdpChannel* impl = Impl(a.chn);
    // The counter holds the last number given out. The first Send takes 0xFFFFFFFE + 1 =
    // 0xFFFFFFFF; the next one overflows to 0, skips it and takes 1.
    impl->SetSeqCounterForTest(0xFFFFFFFEu);

    // Automatic acknowledgements answer packets numbered on both sides of the wrap.
    RecordingSink receiver, client;
    ASSERT_TRUE(b.chn->AddRecvSink(&receiver, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    const CVZUdpChnRetryInfo retry(1, 6, 500);
    CVZUdpChnPacket* p1 = NewPacket(100, 4, 1, "one");
    CVZUdpChnPacket* p2 = NewPacket(100, 4, 1, "two");
    p1->isNeedChnAutoAck = 1;
    p2->isNeedChnAutoAck = 1;
    ASSERT_TRUE(a.chn->Send("127.0.0.1", b.port, p1, &client, &retry));
    ASSERT_TRUE(a.chn->Send("127.0.0.1", b.port, p2, &client, &retry));
    EXPECT_EQ(p1->seq, 0xFFFFFFFFu);
    EXPECT_EQ(p2->seq, 1u);  // 0 is skipped: it means "not numbered"
    ASSERT_TRUE(client.WaitResponses(2));
    auto responses = client.responses();
    EXPECT_EQ(responses[0].answerSeq, 0xFFFFFFFFu);
    EXPECT_EQ(responses[0].answerAutoAck, 1);
    EXPECT_EQ(responses[1].answerSeq, 1u);
    EXPECT_EQ(impl->PendingCountForTest(), 0u);

    // Duplicates are still recognised on both sides of the wrap.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 0xFFFFFFFFu, 1, 1, 1, 0, 0, 0, 0, "a"), b.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 0xFFFFFFFFu, 1, 1, 1, 0, 0, 0, 0, "a"), b.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 1, 0, 0, 0, 0, "b"), b.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 1, 0, 0, 0, 0, "b"), b.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 2, 1, 1, 0, 0, 0, 0, 0, "marker"), b.port));
    // Five deliveries: "one" and "two" from channel a, then "a", "b" and "marker" from peer, with
    // both repeats dropped.
    ASSERT_TRUE(receiver.WaitReceived(5));
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2].body, "a");
    EXPECT_EQ(got[3].body, "b");
    EXPECT_EQ(got[4].body, "marker");
    a.chn->RemoveResponseSink(&client);
    b.chn->RemoveRecvSink(&receiver);
    p1->Release();
    p2->Release();
}

TEST_F(UdpChannelTest, EncodeHeadAndSendRawCarryAPrebuiltDatagram) {
    ChannelHolder b;
    ASSERT_TRUE(b.ok);
    RecordingSink sink;
    ASSERT_TRUE(b.chn->AddRecvSink(&sink, 100, 4, 11));
    // [channel header][block head][data], the header written last.
    const std::string data = "0123456789";
    vz::stream buf;
    buf.resize(36 + 21 + static_cast<uint32_t>(data.size()));
    VZUdpTransferEncodeFileDataHead(buf.data() + 36, 1400, 10, 0, 0, 10);
    memcpy(buf.data() + 57, data.data(), data.size());
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(VZUDP_FT_MSG_DATA_BLOCK, 11);
    ASSERT_TRUE(a.chn->EncodeHead(pk, buf, 21 + 10));
    EXPECT_NE(pk->seq, 0u);
    ASSERT_TRUE(a.chn->SendRaw("127.0.0.1", b.port, buf));
    ASSERT_TRUE(sink.WaitReceived(1));
    auto got = sink.received();
    tagVZUdpFtBlock block;
    ASSERT_TRUE(
        VZUdpTransferDecodeFileData(reinterpret_cast<const unsigned char*>(got[0].body.data()),
                                    static_cast<uint32_t>(got[0].body.size()), &block));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data), block.dataLen), data);
    EXPECT_EQ(got[0].seq, pk->seq);
    b.chn->RemoveRecvSink(&sink);
    pk->Release();
}

TEST_F(UdpChannelTest, DiscoverSendsThreeCopiesThatReceiversOnlyLog) {
    a.chn->Discover("127.0.0.1", peer.port());
    uint32_t seq = 0;
    for (int i = 0; i < 3; ++i) {
        Datagram d;
        ASSERT_TRUE(peer.Recv(&d));
        Decoded got = Decode(d);
        EXPECT_EQ(got.pk.cmd, 1u);
        EXPECT_EQ(got.pk.subCmd, 0u);
        EXPECT_NE(got.pk.seq, 0u);
        if (i) {
            EXPECT_EQ(got.pk.seq, seq);
        }
        seq = got.pk.seq;
    }
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 1, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    udp_test::ClearLog();
    ASSERT_TRUE(peer.SendTo(MakeDatagram(1, 9, 0, 0, 1, 0, 0, 0, 0, ""), a.port));
    EXPECT_TRUE(udp_test::WaitLogged("Recv VZUDP_CMD_DISCOVER from[127.0.0.1:"));
    EXPECT_TRUE(sink.received().empty());
    Datagram none;
    EXPECT_FALSE(peer.Recv(&none, 200));  // nothing answered
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, UndecodableDatagramsAreDroppedAndLogged) {
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    udp_test::ClearLog();
    // 36 header bytes plus 3 of body are 39; with one cut off, 38 bytes arrive while the header
    // still announces a body of 3. The second datagram, at 35 bytes, is too short even for the
    // header.
    auto shortBody = MakeDatagram(100, 1, 1, 1, 0, 0, 0, 0, 0, "abc");
    shortBody.pop_back();
    ASSERT_TRUE(peer.SendTo(shortBody, a.port));
    ASSERT_TRUE(peer.SendTo(std::vector<unsigned char>(35, 0), a.port));
    // The wait is for the datagram sent second. Once its line is in the log, the line for the
    // first must be there too, so that one is checked without waiting.
    EXPECT_TRUE(udp_test::WaitLogged("onRecv decode fail uDataLen[35] from[127.0.0.1:"));
    EXPECT_TRUE(udp_test::Logged("onRecv decode fail uDataLen[38]"));
    EXPECT_TRUE(sink.received().empty());
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, RemoveRecvSinkWaitsForARunningCall) {
    struct BlockingSink : RecordingSink {
        udp_test::Waiter w;
        bool entered = false, release = false;
        std::atomic<bool> finished{false};
        void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                           const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override {
            w.Notify([&] { entered = true; });
            // This parks the channel's task inside the callback, which gives the removal on the
            // other thread a running call to wait for.
            w.WaitFor([&] { return release; });
            RecordingSink::OnReceiveData(pk, body, len, ip, port, chn);
            // Set as the last step of the callback, so a removal that returns after it has waited
            // for the whole call.
            finished = true;
        }
    } sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 0, 0, 0, 0, 0, ""), a.port));
    ASSERT_TRUE(sink.w.WaitFor([&] { return sink.entered; }));
    std::atomic<bool> removed{false};
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        a.chn->RemoveRecvSink(&sink);
        // Read directly after the removal returns. The plain bool can be checked on the test
        // thread because join comes first.
        finishedWhenRemoved = sink.finished;
        removed = true;
    });
    // Give a removal that does not wait the chance to return early.
    vz_msleep(50);
    // The callback is still parked, so the removal must not have returned yet.
    EXPECT_FALSE(removed);
    sink.w.Notify([&] { sink.release = true; });
    remover.join();
    EXPECT_TRUE(finishedWhenRemoved);
}

TEST_F(UdpChannelTest, SinkMayRemoveItselfOrDestroyTheChannel) {
    // A channel of its own, because the second sink deletes it; the fixture's channel is still
    // owned by its holder.
    IVZUdpChannel* chn = CreateNewUdpChannel();
    ASSERT_TRUE(chn->Create(0, "127.0.0.1"));
    vz::strutf8 ip;
    uint16_t port = 0;
    ASSERT_TRUE(chn->GetLocalAddr6(ip, &port));
    EXPECT_EQ(std::string(ip.c_str()), "127.0.0.1");
    uint32_t ip4 = 0;
    uint16_t port4 = 0;
    ASSERT_TRUE(chn->GetLocalAddr(&ip4, &port4));
    EXPECT_EQ(port4, port);

    RecordingSink self;
    // The removal runs inside the very call it would otherwise wait for. It must recognise this
    // and return, or the channel's task would block on itself.
    self.onReceive = [&self](CVZUdpChnPacket*, IVZUdpChannel* c) { c->RemoveRecvSink(&self); };
    ASSERT_TRUE(chn->AddRecvSink(&self, 100, 1, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 0, 0, 0, 0, 0, ""), port));
    ASSERT_TRUE(self.WaitReceived(1));

    udp_test::Waiter done;
    bool destroyed = false;
    RecordingSink killer;
    killer.onReceive = [&](CVZUdpChnPacket*, IVZUdpChannel* c) {
        // The destructor runs on the channel's own task, within its callback. After it the
        // callback touches just the test's locals, and no removal of killer follows because the
        // channel is gone.
        delete c;
        done.Notify([&] { destroyed = true; });
    };
    ASSERT_TRUE(chn->AddRecvSink(&killer, 100, 2, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 2, 2, 1, 0, 0, 0, 0, 0, ""), port));
    ASSERT_TRUE(done.WaitFor([&] { return destroyed; }));
    EXPECT_EQ(self.received().size(), 1u);
}

TEST_F(UdpChannelTest, CloseDropsEverythingAndCreateRebinds) {
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    CVZUdpChnPacket* pk = NewPacket(100, 1, 1);
    pk->isNeedAck = 1;
    const CVZUdpChnRetryInfo retry(1, 6, 500);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), pk, &sink, &retry));
    // peer does not answer, so the record of this packet stays until Close drops it.
    EXPECT_EQ(Impl(a.chn)->PendingCountForTest(), 1u);
    const uint32_t counter = Impl(a.chn)->GetSeqCounterForTest();
    a.chn->Close();
    EXPECT_EQ(Impl(a.chn)->PendingCountForTest(), 0u);
    // The counter survives Close. Starting again from the beginning would reuse numbers that a
    // peer may still hold in its duplicate list.
    EXPECT_EQ(Impl(a.chn)->GetSeqCounterForTest(), counter);
    EXPECT_FALSE(a.chn->Send("127.0.0.1", peer.port(), pk, nullptr, nullptr));

    // Open again on the same port: the sink maps were emptied.
    ASSERT_TRUE(a.chn->Create(a.port, "127.0.0.1"));
    RecordingSink marker;
    // A sink for another command acts as the marker: when its datagram arrives, "lost" has been
    // handled with no sink registered for command 100.
    ASSERT_TRUE(a.chn->AddRecvSink(&marker, 200, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 0, 0, 0, 0, 0, "lost"), a.port));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(200, 1, 1, 1, 0, 0, 0, 0, 0, ""), a.port));
    ASSERT_TRUE(marker.WaitReceived(1));
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 2, 1, 1, 0, 0, 0, 0, 0, "kept"), a.port));
    ASSERT_TRUE(sink.WaitReceived(1));
    // Create on a live channel hands a new socket to the same task; binding elsewhere first
    // frees the port for the next Create (the rebind sequence).
    CVZTaskBase* task = Impl(a.chn)->GetTaskForTest();
    EXPECT_FALSE(a.chn->Create(a.port, "127.0.0.1"));  // still taken by the live socket
    // Port 0 lets the system choose a free port. Moving there closes the socket on the old port,
    // so the next call can bind it.
    ASSERT_TRUE(a.chn->Create(0, "127.0.0.1"));
    ASSERT_TRUE(a.chn->Create(a.port, "127.0.0.1"));
    EXPECT_EQ(Impl(a.chn)->GetTaskForTest(), task);
    // Unlike Close, a Create on a live channel keeps the registrations: sink gets this datagram
    // without being added again.
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 3, 1, 1, 0, 0, 0, 0, 0, "again"), a.port));
    ASSERT_TRUE(sink.WaitReceived(2));
    auto got = sink.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "kept");
    EXPECT_EQ(got[1].body, "again");
    a.chn->RemoveRecvSink(&marker);
    a.chn->RemoveRecvSink(&sink);
    // The same object also served as response sink in the Send above, so it is removed from both
    // roles.
    a.chn->RemoveResponseSink(&sink);
    pk->Release();
}

}  // namespace

namespace {

// Receiving does not wait for a send in progress: a sender holds the send lock through its
// system call, and the receive path once took it for every datagram (the two threads then
// woke each other on every acknowledgement of a transfer).
TEST_F(UdpChannelTest, DatagramsArriveWhileASendHoldsTheSendLock) {
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    {
        std::lock_guard<std::mutex> sending(Impl(a.chn)->SendLockForTest());
        for (uint32_t seq = 1; seq <= 3; ++seq)
            ASSERT_TRUE(peer.SendTo(MakeDatagram(100, seq, 1, 1, 0, 0, 0, 0, 0, "in"), a.port));
        EXPECT_TRUE(sink.WaitReceived(3));
    }
    a.chn->RemoveRecvSink(&sink);
}

TEST_F(UdpChannelTest, BrokenSocketIsReboundToTheSamePort) {
    udp_test::ClearLog();
    CVZUdpChannel* impl = Impl(a.chn);
    CVZTaskBase* task = impl->GetTaskForTest();
    impl->BreakSendHandleForTest();
    CVZUdpChnPacket* pk = NewPacket(100, 1, 1, "after rebind");
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), pk, nullptr, nullptr));
    EXPECT_TRUE(
        udp_test::Logged("fail $$$$ nret[-1],to rebind udp port[" + std::to_string(a.port) + "]"));
    EXPECT_TRUE(udp_test::Logged("rebind udp port[" + std::to_string(a.port) + "] suc"));
    Datagram d;
    ASSERT_TRUE(peer.Recv(&d));
    EXPECT_EQ(Decode(d).body, "after rebind");
    EXPECT_EQ(d.port, a.port);
    EXPECT_EQ(impl->GetTaskForTest(), task);

    // The rebound socket receives on the old port too.
    RecordingSink sink;
    ASSERT_TRUE(a.chn->AddRecvSink(&sink, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 1, 1, 0, 0, 0, 0, 0, "in"), a.port));
    ASSERT_TRUE(sink.WaitReceived(1));

    // On the channel's own task the rebind is skipped and the send fails.
    bool sentOnTask = true;
    udp_test::Waiter w;
    bool done = false;
    RecordingSink onTask;
    onTask.onReceive = [&](CVZUdpChnPacket*, IVZUdpChannel* chn) {
        static_cast<CVZUdpChannel*>(chn)->BreakSendHandleForTest();
        CVZUdpChnPacket* p = NewPacket(100, 1, 1);
        sentOnTask = chn->Send("127.0.0.1", peer.port(), p, nullptr, nullptr);
        p->Release();
        w.Notify([&] { done = true; });
    };
    ASSERT_TRUE(a.chn->AddRecvSink(&onTask, 100, 2, VZUDP_ANY_SESSION));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 2, 2, 1, 0, 0, 0, 0, 0, "in"), a.port));
    ASSERT_TRUE(w.WaitFor([&] { return done; }));
    EXPECT_FALSE(sentOnTask);
    a.chn->RemoveRecvSink(&onTask);
    a.chn->RemoveRecvSink(&sink);
    pk->Release();
}

}  // namespace

namespace {

TEST(UdpChannelIpv6, AnswersMatchOverIpv6Loopback) {
    udp_test::InstallLogCapture();
    ChannelHolder a("::1"), b("::1");
    if (!a.ok || !b.ok) GTEST_SKIP() << "no IPv6 loopback on this host";
    struct Echo : RecordingSink {
        void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                           const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override {
            RecordingSink::OnReceiveData(pk, body, len, ip, port, chn);
            CVZUdpChnPacket* ans = new CVZUdpChnPacket();
            ans->CopyHeadFrom(*pk);
            ans->isNeedAck = 0;
            ans->isAck = 1;
            // The address arrives as text that Send accepts as it is, so the answer needs no
            // knowledge of the address family.
            chn->Send(ip, port, ans, nullptr, nullptr);
            ans->Release();
        }
    } echo;
    ASSERT_TRUE(b.chn->AddRecvSink(&echo, 100, VZUDP_ANY_SUBCMD, VZUDP_ANY_SESSION));
    RecordingSink client;
    CVZUdpChnPacket* req = NewPacket(100, 1, 1, "v6");
    req->isNeedAck = 1;
    const CVZUdpChnRetryInfo retry(1, 6, 500);
    ASSERT_TRUE(a.chn->Send("::1", b.port, req, &client, &retry));
    ASSERT_TRUE(client.WaitResponses(1));
    // Echo records the request before it answers, so after the client's response the entry is
    // there without another wait.
    EXPECT_EQ(echo.received()[0].ip, "::1");
    a.chn->RemoveResponseSink(&client);
    b.chn->RemoveRecvSink(&echo);
    req->Release();
}

}  // namespace

// A run of datagrams laid back to back goes out in segmented calls of at most 64 and arrives
// as separate datagrams, in order, the short last one included. A segmented call refused with
// an error that is not about segmentation is retried one datagram per call; a full send
// buffer (EAGAIN) loses that call's datagrams, as SendRaw would.
TEST_F(UdpChannelTest, SegmentedSendArrivesAsSeparateDatagrams) {
    using vz::detail::IoCall;
    using vz::detail::IoFault;
    // expected and firstSeq describe what survives the fault. With EAGAIN the first call's 64
    // datagrams are lost: 70 - 64 = 6 arrive, starting at number 65. EINTR loses none, because
    // that call is repeated one datagram at a time.
    struct Case {
        const char* name;
        IoFault fault;
        size_t expected;
        uint32_t firstSeq;
    };
    const Case cases[] = {
        {"no fault", IoFault::kNone, 70, 1},
        {"EINTR on the first call", IoFault::kEintr, 70, 1},
        {"EAGAIN on the first call", IoFault::kEagain, 6, 65},
    };
    constexpr uint32_t kCount = 70, kSeg = 36 + 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver on its own port keeps late datagrams of one case out of the count of the
        // next.
        ChannelHolder b;
        ASSERT_TRUE(b.ok);
        RecordingSink sink;
        ASSERT_TRUE(b.chn->AddRecvSink(&sink, 100, 4, 12));
        std::vector<unsigned char> run;
        for (uint32_t i = 1; i <= kCount; ++i) {
            // The letter depends on the number, 1 giving 'b' and 26 giving 'a', so a body cut at
            // the wrong place or paired with the wrong header shows up.
            const std::string body(i == kCount ? 37 : 100, static_cast<char>('a' + i % 26));
            const auto dg = MakeDatagram(100, i, 4, 12, 0, 0, 0, 0, i, body);
            run.insert(run.end(), dg.begin(), dg.end());
        }
        // 69 full segments of 136 bytes and a last one of 73 make 9457. Just the last may be
        // shorter, since the run is cut at multiples of kSeg.
        ASSERT_EQ(run.size(), (kCount - 1) * kSeg + 36 + 37);
        {
            vz::detail::IoFaultScope armed(FirstCallFault(IoCall::kSendTo, c.fault, a.port));
            // The call reports success in all three cases: datagrams lost to a full send buffer do
            // not count as a failure.
            EXPECT_TRUE(vz::detail::udp_channel_send_segments(
                a.chn, "127.0.0.1", b.port, run.data(), static_cast<uint32_t>(run.size()), kSeg));
        }
        ASSERT_TRUE(sink.WaitReceived(c.expected));
        vz_msleep(50);  // nothing more comes
        const auto got = sink.received();
        ASSERT_EQ(got.size(), c.expected);
        for (size_t k = 0; k < got.size(); ++k) {
            // Numbers must be consecutive from firstSeq. After EAGAIN, k = 0 is number 65 and k =
            // 5 is number 70, the short one.
            const uint32_t seq = c.firstSeq + static_cast<uint32_t>(k);
            EXPECT_EQ(got[k].seq, seq);
            EXPECT_EQ(got[k].extData, seq);
            EXPECT_EQ(got[k].body,
                      std::string(seq == kCount ? 37 : 100, static_cast<char>('a' + seq % 26)));
        }
        b.chn->RemoveRecvSink(&sink);
    }
}

// The transfer's batch path: the channel writes the packet's head in front of every body of a
// run, numbering the packet once (the first run), and sends the run as separate datagrams, the
// short last one included. Bad runs fail without using up a number.
TEST_F(UdpChannelTest, BatchPathWritesTheHeadOfEveryDatagramOfARun) {
    vz::detail::IVZUdpChnBatchSend* batch = a.chn->InternalBatchSend();
    ASSERT_NE(batch, nullptr);
    constexpr uint32_t kCount = 5, kBody = 100, kLastBody = 37, kStride = 36 + kBody;
    std::vector<unsigned char> buf(kCount * kStride, 0xEE);  // heads left as garbage
    for (uint32_t i = 0; i < kCount; ++i)
        memset(buf.data() + i * kStride + 36, 'a' + static_cast<int>(i), kBody);
    CVZUdpChnPacket* pk = NewPacket(100, 4, 12);
    pk->extData = 7;
    uint32_t firstSeq = 0;
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(batch->SendPacketRun("127.0.0.1", peer.port(), pk, buf.data(), kCount, kStride,
                                         kLastBody));
        ASSERT_NE(pk->seq, 0u);
        if (run == 0) firstSeq = pk->seq;
        EXPECT_EQ(pk->seq, firstSeq);
        for (uint32_t i = 0; i < kCount; ++i) {
            Datagram d;
            ASSERT_TRUE(peer.Recv(&d));
            const Decoded got = Decode(d);
            EXPECT_EQ(got.pk.cmd, 100u);
            EXPECT_EQ(got.pk.subCmd, 4u);
            EXPECT_EQ(got.pk.sessionId, 12u);
            EXPECT_EQ(got.pk.extData, 7u);
            EXPECT_EQ(got.pk.seq, pk->seq);
            EXPECT_EQ(got.body,
                      std::string(i + 1 == kCount ? kLastBody : kBody, static_cast<char>('a' + i)));
        }
    }

    struct Bad {
        const char* name;
        bool nullPacket;
        uint32_t count, stride, lastBody;
    };
    const Bad bad[] = {
        {"no packet", true, kCount, kStride, kLastBody},
        {"no datagram", false, 0, kStride, kLastBody},
        {"no room for a body", false, kCount, 36, 0},
        {"last body longer than a slot", false, kCount, kStride, kBody + 1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        CVZUdpChnPacket* fresh = NewPacket(100, 4, 12);
        EXPECT_FALSE(batch->SendPacketRun("127.0.0.1", peer.port(), b.nullPacket ? nullptr : fresh,
                                          buf.data(), b.count, b.stride, b.lastBody));
        EXPECT_EQ(fresh->seq, 0u);
        fresh->Release();
    }
    Datagram none;
    EXPECT_FALSE(peer.Recv(&none, 100));
    pk->Release();
}

namespace {

// A run of count datagrams (cmd 100, subCmd 4, session 12) with sequence numbers from firstSeq,
// bodies of bodyLen bytes (the last one shorter by 7 when shortLast), back to back.
std::vector<unsigned char> DatagramRun(uint32_t firstSeq, uint32_t count, uint32_t bodyLen,
                                       bool shortLast) {
    std::vector<unsigned char> run;
    for (uint32_t seq = firstSeq; seq < firstSeq + count; ++seq) {
        // With firstSeq 2 and count 8 the numbers run from 2 to 9, and 9 + 1 == 2 + 8 marks the
        // last.
        const bool last = seq + 1 == firstSeq + count;
        // bodyLen must be at least 7 when shortLast is set, because the subtraction is unsigned. A
        // length of 200 gives a last body of 193.
        const std::string body(shortLast && last ? bodyLen - 7 : bodyLen,
                               static_cast<char>('a' + seq % 26));
        const auto dg = MakeDatagram(100, seq, 4, 12, 0, 0, 0, 0, seq, body);
        run.insert(run.end(), dg.begin(), dg.end());
    }
    return run;
}

}  // namespace

// The channel's socket lets the system join datagrams that arrive together (a segmented send)
// into one read, taken by one system call (none more to hear that nothing else waits). Every
// joined datagram reaches the sink whole and in order, the short last one included, also when the
// first read of a join is refused (EINTR, EAGAIN) and the join is read on the next readable event.
TEST_F(UdpChannelTest, JoinedDatagramsArriveWholeAndInOrder) {
    using vz::detail::IoCall;
    using vz::detail::IoFault;
    struct Case {
        const char* name;
        IoFault fault;
        uint32_t count, bodyLen;
    };
    const Case cases[] = {
        {"16 blocks of 1364 bytes", IoFault::kNone, 16, 1364},
        {"45 of 1400 (near one datagram's limit)", IoFault::kNone, 45, 1400},
        {"EINTR on the first read", IoFault::kEintr, 16, 1364},
        {"EAGAIN on the first read", IoFault::kEagain, 16, 1364},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelHolder b;
        ASSERT_TRUE(b.ok);
        EXPECT_TRUE(vzsocket_getudpgro(Impl(b.chn)->SocketForTest()));
        RecordingSink sink;
        ASSERT_TRUE(b.chn->AddRecvSink(&sink, 100, 4, 12));
        const auto run = DatagramRun(1, c.count, c.bodyLen, true);
        ASSERT_LE(run.size(), 65507u);
        {
            vz::detail::IoFaultScope armed(FirstCallFault(IoCall::kRecvFrom, c.fault, b.port));
            EXPECT_TRUE(vz::detail::udp_channel_send_segments(
                a.chn, "127.0.0.1", b.port, run.data(), static_cast<uint32_t>(run.size()),
                36 + c.bodyLen));
            ASSERT_TRUE(sink.WaitReceived(c.count));
            const auto stats = vz::detail::io_fault_stats();
            if (c.fault != IoFault::kNone)
                EXPECT_EQ(stats.Faults(IoCall::kRecvFrom), 1u);
            else  // joined into one read, and a read that leaves room unused ends the event
                EXPECT_EQ(stats.calls[static_cast<int>(IoCall::kRecvFrom)], 1u);
        }
        vz_msleep(50);  // nothing more comes
        const auto got = sink.received();
        ASSERT_EQ(got.size(), c.count);
        for (uint32_t k = 0; k < c.count; ++k) {
            const uint32_t seq = k + 1;
            EXPECT_EQ(got[k].seq, seq);
            EXPECT_EQ(got[k].body, std::string(seq == c.count ? c.bodyLen - 7 : c.bodyLen,
                                               static_cast<char>('a' + seq % 26)));
        }
        b.chn->RemoveRecvSink(&sink);
    }
}

// Joins and single datagrams that wait together are read in one go and delivered in the order
// they arrived; a sink that destroys the channel in the middle of a join ends the delivery.
TEST_F(UdpChannelTest, WaitingJoinsKeepTheirOrderAndASinkMayEndThem) {
    ChannelHolder b;
    ASSERT_TRUE(b.ok);
    // The first datagram holds the channel's task until everything else is waiting.
    udp_test::Waiter gate;
    bool open = false;
    RecordingSink sink;
    sink.onReceive = [&](CVZUdpChnPacket* pk, IVZUdpChannel*) {
        if (pk->seq == 1) {
            ASSERT_TRUE(gate.WaitFor([&] { return open; }));
        }
    };
    ASSERT_TRUE(b.chn->AddRecvSink(&sink, 100, 4, 12));
    ASSERT_TRUE(peer.SendTo(MakeDatagram(100, 1, 4, 12, 0, 0, 0, 0, 1, "x"), b.port));
    ASSERT_TRUE(sink.WaitReceived(1));
    // 30 joins of 8 with a single datagram after each: more than one event's reads.
    uint32_t seq = 2;
    for (int j = 0; j < 30; ++j) {
        const auto run = DatagramRun(seq, 8, 200, j % 2 == 0);
        ASSERT_TRUE(vz::detail::udp_channel_send_segments(a.chn, "127.0.0.1", b.port, run.data(),
                                                          static_cast<uint32_t>(run.size()), 236));
        seq += 8;
        ASSERT_TRUE(peer.SendTo(MakeDatagram(100, seq, 4, 12, 0, 0, 0, 0, seq, "single"), b.port));
        ++seq;
    }
    gate.Notify([&] { open = true; });
    ASSERT_TRUE(sink.WaitReceived(seq - 1));
    vz_msleep(50);
    const auto got = sink.received();
    ASSERT_EQ(got.size(), seq - 1);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].seq, k + 1);
    b.chn->RemoveRecvSink(&sink);

    // Destroyed on the second datagram of a join of five: nothing after it is delivered.
    IVZUdpChannel* chn = CreateNewUdpChannel();
    ASSERT_TRUE(chn->Create(0, "127.0.0.1"));
    uint16_t port = 0;
    vz::strutf8 ip;
    ASSERT_TRUE(chn->GetLocalAddr6(ip, &port));
    udp_test::Waiter done;
    bool destroyed = false;
    RecordingSink killer;
    killer.onReceive = [&](CVZUdpChnPacket* pk, IVZUdpChannel* c) {
        if (pk->seq != 2) return;
        delete c;
        done.Notify([&] { destroyed = true; });
    };
    ASSERT_TRUE(chn->AddRecvSink(&killer, 100, 4, 12));
    const auto run = DatagramRun(1, 5, 300, false);
    ASSERT_TRUE(vz::detail::udp_channel_send_segments(a.chn, "127.0.0.1", port, run.data(),
                                                      static_cast<uint32_t>(run.size()), 336));
    ASSERT_TRUE(done.WaitFor([&] { return destroyed; }));
    vz_msleep(50);
    EXPECT_EQ(killer.received().size(), 2u);
}

// The retransmission timer ticks at the shortest interval pending (a message asking for 200 ms
// between copies is not held to a one-second tick, which stalled a transfer whose trial block
// was lost), and returns to its one-second tick once only longer intervals are left. The quick
// copies do not shorten the time a peer has to answer: the time-out comes no sooner than the
// one-second tick gave it (two ticks for two copies).
TEST_F(UdpChannelTest, RetryTimerFollowsTheShortestPendingInterval) {
    CVZUdpChannel* impl = Impl(a.chn);
    RecordingSink sink;
    auto period_is = [impl](unsigned ms) {
        return vztest::WaitUntil([&] { return impl->RetryTimerPeriodForTest() == ms; });
    };
    CVZUdpChnPacket* slow = NewPacket(100, 1, 7, "slow");
    slow->isNeedAck = 1;
    const CVZUdpChnRetryInfo everyTwoSeconds(1, 3, 2000);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), slow, &sink, &everyTwoSeconds));
    EXPECT_TRUE(period_is(CVZUdpChannel::kRetryTimerPeriodMs));

    CVZUdpChnPacket* quick = NewPacket(100, 2, 7, "quick");
    quick->isNeedAck = 1;
    const CVZUdpChnRetryInfo twice200(1, 2, 200);
    const uint64_t quickQueued = vz_gettickcount();
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), quick, &sink, &twice200));
    EXPECT_TRUE(period_is(200));

    // Both copies of the quick packet arrive before the slow one's retransmission, then its
    // time-out; the timer goes back to its one-second tick for the slow packet alone.
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        Datagram d;
        ASSERT_TRUE(peer.Recv(&d));
        bodies.push_back(Decode(d).body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"slow", "quick", "quick"}));
    ASSERT_TRUE(sink.WaitTimeouts(1));
    EXPECT_GE(vz_gettickcount() - quickQueued, 2 * uint64_t{CVZUdpChannel::kRetryTimerPeriodMs});
    EXPECT_EQ(sink.timeouts()[0], quick->seq);
    EXPECT_TRUE(period_is(CVZUdpChannel::kRetryTimerPeriodMs));

    // A period below the floor is raised to it.
    CVZUdpChnPacket* tiny = NewPacket(100, 3, 7, "tiny");
    tiny->isNeedAck = 1;
    const CVZUdpChnRetryInfo every1ms(1, 50, 1);
    ASSERT_TRUE(a.chn->Send("127.0.0.1", peer.port(), tiny, &sink, &every1ms));
    EXPECT_TRUE(period_is(CVZUdpChannel::kRetryTimerMinPeriodMs));

    a.chn->RemoveResponseSink(&sink);
    slow->Release();
    quick->Release();
    tiny->Release();
}
