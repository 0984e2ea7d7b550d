// Send sequence numbers, duplicate ring and packet-flow statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/syslog.h"
#include "pack/pktflowstat.h"
#include "pack/seqmgr.h"

namespace {

TEST(BICSSeqMgr, SendNumbersWrapAndIgnoreTheCommand) {
    CBICSSeqMgr m;
    unsigned short first = m.GetNextSendSeq(1);
    EXPECT_EQ(m.GetNextSendSeq(99), static_cast<unsigned short>(first + 1));
    // 70000 calls carry the 16-bit number past its end. They return first + 2 up to first + 70001,
    // so the next call gives first + 70002, which is first + 4466 modulo 65536.
    for (int i = 0; i < 70000; ++i) m.GetNextSendSeq(0);
    EXPECT_EQ(m.GetNextSendSeq(0), static_cast<unsigned short>(first + 2 + 70000));
}

TEST(BICSSeqMgr, RingRemembersTheLast100Keys) {
    CBICSSeqMgr m;
    EXPECT_TRUE(m.IsCmdSeqRecved(0, 0));  // the ring starts filled with zero keys
    EXPECT_FALSE(m.IsCmdSeqRecved(1, 0));
    EXPECT_TRUE(m.IsCmdSeqRecved(1, 0));
    EXPECT_FALSE(m.IsCmdSeqRecved(0, 1));  // command and sequence are distinct halves
    for (unsigned short s = 2; s <= 100; ++s) EXPECT_FALSE(m.IsCmdSeqRecved(1, s));
    // 100 keys stored: (1,0), (0,1), (1,2)..(1,99); (1,100) overwrote (1,0).
    EXPECT_FALSE(m.IsCmdSeqRecved(1, 0));
    // Storing (1,0) again took the slot of (0,1), by then the oldest key, so (1,50) is untouched.
    EXPECT_TRUE(m.IsCmdSeqRecved(1, 50));

    // The copy is taken before the reset and must hold its own ring: the reset makes m forget
    // (1,50), while the copy still knows it.
    CBICSSeqMgr copy(m);
    m.Reset();
    EXPECT_FALSE(m.IsCmdSeqRecved(1, 50));
    EXPECT_TRUE(copy.IsCmdSeqRecved(1, 50));
}

struct Figures {
    unsigned loss, total, recv;
};

// UpdateStat has to come first, because the getters return the figures published last, not the
// running ones.
Figures update(CPktFlowStat& s) {
    s.UpdateStat();
    return {s.GetLossTimes(), s.GetTotalPkt(), s.GetRecvPkt()};
}

void feed(CPktFlowStat& s, std::initializer_list<unsigned> seqs) {
    for (unsigned q : seqs) s.RecvData(q);
}

// Loss counts gaps, not missing packets: 1, 2, 5 lacks both 3 and 4 yet gives a loss of 1. In 1,
// 6, 3 the late 3 splits the gap [2, 6) into [2, 3) and [4, 6), so the loss is 2 while the span
// stays 6.
TEST(PktFlowStat, CountsGapsSpanAndReceived) {
    struct Case {
        const char* name;
        std::initializer_list<unsigned> seqs;
        Figures expect;
    } cases[] = {
        {"in order", {1, 2, 3, 4}, {0, 4, 4}},
        {"one gap", {1, 2, 5}, {1, 5, 3}},
        {"late fills", {1, 2, 5, 3, 4}, {0, 5, 5}},
        {"late splits", {1, 6, 3}, {2, 6, 3}},
        {"duplicates", {1, 2, 2, 2, 1}, {0, 2, 2}},
        {"start anywhere", {70000, 70001, 70003}, {1, 4, 3}},
        {"far behind ignored", {500, 501, 400}, {0, 2, 2}},
        {"wraps at 32 bits", {0xFFFFFFFFu, 0, 1}, {0, 3, 3}},
    };
    for (auto& c : cases) {
        CPktFlowStat s;
        feed(s, c.seqs);
        Figures f = update(s);
        EXPECT_EQ(f.loss, c.expect.loss) << c.name;
        EXPECT_EQ(f.total, c.expect.total) << c.name;
        EXPECT_EQ(f.recv, c.expect.recv) << c.name;
    }
}

TEST(PktFlowStat, LatePacketShrinksAGapAndPeriodsContinue) {
    CPktFlowStat s;
    feed(s, {1, 2, 5, 3});
    Figures f = update(s);
    EXPECT_EQ(f.loss, 1u);  // [4, 5) still open
    EXPECT_EQ(f.recv, 4u);
    // The next period starts after the span: 6 is offset 1 again.
    feed(s, {6, 7});
    f = update(s);
    EXPECT_EQ(f.total, 2u);
    EXPECT_EQ(f.loss, 0u);
    // A packet of the old period (4) is now behind base and ignored.
    feed(s, {4, 8});
    f = update(s);
    EXPECT_EQ(f.recv, 1u);
}

std::atomic<int> g_lines{0};
std::string g_last;
void hook(int, const char* module, int, const char* text, int) {
    if (std::string(module) == "PktFlowStat") {
        ++g_lines;
        g_last = text;
    }
}

TEST(PktFlowStat, FarAheadPublishesAndRestarts) {
    syslog_hook(hook);
    CPktFlowStat s;
    feed(s, {1, 2, 4});
    // 2502 is too far ahead of 4 to be taken as a gap, so the stream restarts with base 2501 and
    // 2502 becomes offset 1. The three numbers logged are received, total and loss of the old
    // stream.
    s.RecvData(2 + 2500);
    // The figures of the old stream were published by the restart.
    EXPECT_EQ(s.GetTotalPkt(), 4u);
    EXPECT_EQ(s.GetRecvPkt(), 3u);
    EXPECT_EQ(s.GetLossTimes(), 1u);
    EXPECT_EQ(g_lines.load(), 1);
    EXPECT_NE(g_last.find("Reset PkgSeq(2502), delta(1), base(2501) (3|4|1)"), std::string::npos)
        << g_last;
    s.RecvData(2503);
    Figures f = update(s);
    EXPECT_EQ(f.total, 2u);
    EXPECT_EQ(f.recv, 2u);

    // After a reset the next packet starts a stream of its own, so the jump from 2503 to 9000
    // publishes nothing and the line count stays at 1.
    s.Reset();
    feed(s, {9000, 9001});
    f = update(s);
    EXPECT_EQ(f.total, 2u);
    EXPECT_EQ(g_lines.load(), 1);
}

TEST(PktFlowStat, FeedingAndPublishingFromTwoThreads) {
    CPktFlowStat s;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done.load()) s.UpdateStat();
    });
    for (unsigned q = 1; q <= 200000; ++q) s.RecvData(q);
    done = true;
    publisher.join();
    // How many packets this last period holds depends on the publisher's timing, so only received
    // <= total can be checked.
    Figures f = update(s);
    EXPECT_LE(f.recv, f.total);
    CPktFlowStat copy(s);
    EXPECT_EQ(copy.GetTotalPkt(), s.GetTotalPkt());
}

}  // namespace
