// The sender's sliding window: acknowledgement bounds, loss detection and resend order, and
// its congestion control on a simulated link in virtual time (a bottleneck with a queue, a
// delay, random loss in both directions, and a receiver that acknowledges every 5 ms).
#include <gtest/gtest.h>

#include <cstdio>
#include <queue>
#include <random>
#include <vector>

#include "base/bool_array.h"
#include "udp/detail/udpft_filewriter.h"
#include "udp/detail/udpft_window.h"
#include "udp/udpft_messages.h"

using vz::detail::CVZUdpTransferSliderwin;

namespace {

constexpr uint32_t kB = 1400;

tagVZUdpFtDataAck MakeAck(uint32_t ackSeq, uint32_t from, uint32_t to, const bool_array& bits,
                          vz::stream& store) {
    tagVZUdpFtDataAck ack;
    EXPECT_TRUE(VZUdpTransferEncodeFileDataAck(ackSeq, from, to, bits, store));
    EXPECT_TRUE(VZUdpTransferDecodeFileDataAck(store.data(), store.size(), &ack));
    return ack;
}

// Sends everything the window allows at time t; returns the blocks sent.
std::vector<uint32_t> SendAll(CVZUdpTransferSliderwin& w, uint64_t t) {
    std::vector<uint32_t> out;
    for (uint32_t seq; (seq = w.NextToSend(t)) != CVZUdpTransferSliderwin::kNone;) {
        w.OnSent(seq, t);
        out.push_back(seq);
    }
    return out;
}

TEST(TransferWindow, AcknowledgementsOnlyCountForBlocksSent) {
    CVZUdpTransferSliderwin w(1);
    const uint64_t t0 = 1000000000;
    ASSERT_TRUE(w.Start(kB, 100ull * kB, 0, nullptr, t0));
    const std::vector<uint32_t> sent = SendAll(w, t0);
    ASSERT_FALSE(sent.empty());
    ASSERT_LT(sent.size(), 100u);
    // "Everything up to 2^32-2 arrived": only the blocks actually sent are marked.
    vz::stream s;
    bool_array none(1);
    const tagVZUdpFtDataAck all = MakeAck(0, 0xFFFFFFFFu, 0xFFFFFFFEu, none, s);
    EXPECT_EQ(sent.size(), w.OnAck(all, t0 + 1000));
    EXPECT_FALSE(w.AllAcked());
    EXPECT_EQ(sent.size() * kB, w.AckedBytes());
    // A duplicate of the same acknowledgement adds nothing.
    EXPECT_EQ(0u, w.OnAck(all, t0 + 2000));
    EXPECT_EQ(0u, w.OnAutoAck(5000, t0 + 2000));
    EXPECT_FALSE(
        CVZUdpTransferSliderwin(2).Start(kB, 10 * kB, 10, nullptr, t0));  // nothing missing
}

TEST(TransferWindow, LostBlockIsDetectedAndResentFirst) {
    CVZUdpTransferSliderwin w(1);
    uint64_t t = 1000000000;
    ASSERT_TRUE(w.Start(kB, 1000ull * kB, 0, nullptr, t));
    const std::vector<uint32_t> sent = SendAll(w, t);
    ASSERT_GE(sent.size(), 10u);
    // Everything of the first ten but block 2 arrives 20 ms later.
    bool_array got(1000);
    for (uint32_t k = 0; k < 10; ++k)
        if (k != 2) got.set(k);
    vz::stream s;
    t += 20000;
    EXPECT_EQ(9u, w.OnAck(MakeAck(9, 2, 9, got, s), t));
    EXPECT_EQ(2u, w.NextToSend(t + 5000));
}

// ---- the simulated link ------------------------------------------------------------------

struct SimResult {
    double goodputMBps;
    double seconds;
    double efficiency;  // delivered / sent
    bool finished;
    bool wide;          // the window took the receiver for one that holds blocks far ahead
    uint32_t maxAhead;  // furthest a block went past the receiver's first missing one
    double queueMs;     // mean wait of this flow's blocks in the bottleneck queue after 2 s
    double otherMBps;   // goodput of the competing flow while the transfer ran
    uint32_t minRttMs;  // the window's base round trip at the end
    double randomLoss;  // the link's random loss as the window took it at the end
    // Most blocks in flight once the window had a rate and round-trip estimate, over what the
    // path holds (capacity x the path's round trip without a queue).
    double maxFlightOverPath;
};

// A competing loss-based flow in the manner of TCP Reno: a window of full frames, one frame
// more per round trip, halved (once per round trip) when the queue drops one of its frames,
// which it notices a round trip later and sends again. With a window above the path's contents
// it keeps a standing queue of the difference between its losses.
struct Competitor {
    uint64_t windowBytes = 0;  // at the start
};

// kWide holds every early block and acknowledges one that its bitmap cannot reach (more than
// 800 past the first missing block) on its own, as the block that prompted an acknowledgement;
// kOldCache keeps early blocks in a ring of look-ahead + 1 slots and drops one whose slot is
// taken, unmarked, as receivers of the fixed-window versions do.
enum class Receiver { kWide, kOldCache };

SimResult Simulate(double loss, uint64_t capacityBps, uint64_t oneWayUs, uint64_t fileBytes,
                   uint64_t seed, Receiver kind = Receiver::kWide, uint64_t queueLimit = 256 * 1024,
                   Competitor other = {}, uint64_t ackEveryUs = 5000,
                   uint64_t lossAboveQueueUs = 0) {
    struct Ev {
        uint64_t t;
        int kind;  // 0 data arrives at the receiver, 1 ack arrives at the sender, 2 the
                   // competitor's frame reaches the bottleneck, 3 it arrives, 4 its
                   // acknowledgement arrives, 5 the competitor notices its frame dropped
        uint32_t seq;
        std::vector<unsigned char> ack;
        bool operator>(const Ev& o) const { return t > o.t; }
    };
    std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> evs;
    std::mt19937_64 rng(seed);
    auto draw = [&rng] { return static_cast<double>(rng() >> 11) / 9007199254740992.0; };

    const uint64_t t0 = 1000000000;
    CVZUdpTransferSliderwin w(7);
    EXPECT_TRUE(w.Start(kB, fileBytes, 0, nullptr, t0));
    const uint32_t blocks = static_cast<uint32_t>((fileBytes + kB - 1) / kB);
    bool_array recv(blocks);
    uint32_t recvCount = 0, firstMissing = 0, highest = 0, lastTaken = 0;
    bool tookSinceAck = false, ackNow = false, anyArrived = false;
    uint32_t highestArrived = 0;
    uint64_t lastEarly = 0;
    std::vector<int64_t> ring(vz::detail::udpft_lookahead_blocks(kB) + 1, -1);
    std::vector<uint32_t> far;  // taken since the last acknowledgement, beyond the bitmap
    uint32_t maxAhead = 0, maxFlight = 0;
    uint64_t linkFree = t0;
    uint64_t sent = 0;
    uint64_t queuedUs = 0, queuedBlocks = 0, otherBytes = 0;
    // Enqueues a frame at the bottleneck at time at; false when the queue is full.
    auto enqueue = [&](uint64_t at, uint64_t* leaves) {
        const uint64_t start = std::max(linkFree, at);
        const uint64_t backlog = (start - at) * capacityBps / 1000000;
        if (backlog + kB > queueLimit) return false;
        linkFree = start + kB * 1000000ull / capacityBps;
        *leaves = linkFree;
        return true;
    };
    double otherWindow = static_cast<double>(other.windowBytes);
    uint64_t otherInFlight = other.windowBytes / kB, otherHalvedUs = 0;
    for (uint64_t i = 0; i < otherInFlight; ++i)
        evs.push(Ev{t0 + i * 2 * oneWayUs / otherInFlight, 2, 0, {}});
    auto otherSend = [&](uint64_t at) {
        for (; otherInFlight * kB < otherWindow; ++otherInFlight) evs.push(Ev{at, 2, 0, {}});
    };

    uint64_t t = t0;
    uint64_t nextTick = t0, next50 = t0 + 50000, next500 = t0 + 500000, nextAck = t0 + ackEveryUs;
    const uint64_t limit = t0 + 120000000ull;
    while (t < limit && !w.AllAcked()) {
        // Sender side work at t.
        for (uint32_t seq; (seq = w.NextToSend(t)) != CVZUdpTransferSliderwin::kNone;) {
            w.OnSent(seq, t);
            if (w.Trace().rateBps) maxFlight = std::max(maxFlight, w.Trace().inFlight);
            ++sent;
            if (seq > firstMissing) maxAhead = std::max(maxAhead, seq - firstMissing);
            uint64_t leaves = 0;
            if (!enqueue(t, &leaves)) continue;  // queue full
            if (t >= t0 + 2000000) {
                queuedUs += leaves - t - kB * 1000000ull / capacityBps;
                ++queuedBlocks;
            }
            // Loss of the link, or (lossAboveQueueUs) only of frames that find the queue
            // holding more than that: a bottleneck that drops as its queue fills.
            if (draw() < loss && leaves - t >= lossAboveQueueUs) continue;
            evs.push(Ev{linkFree + oneWayUs, 0, seq, {}});
        }
        // Next moment something happens.
        uint64_t next = std::min({nextTick, next50, next500, nextAck});
        if (!evs.empty()) next = std::min(next, evs.top().t);
        t = std::max(t, next);
        while (!evs.empty() && evs.top().t <= t) {
            Ev e = evs.top();
            evs.pop();
            if (e.kind == 2) {
                uint64_t leaves = 0;
                if (enqueue(e.t, &leaves))
                    evs.push(Ev{leaves + oneWayUs, 3, 0, {}});
                else
                    evs.push(Ev{e.t + 2 * oneWayUs, 5, 0, {}});
            } else if (e.kind == 3) {
                otherBytes += kB;
                evs.push(Ev{e.t + oneWayUs, 4, 0, {}});
            } else if (e.kind == 4 || e.kind == 5) {
                --otherInFlight;
                const uint64_t rtt = 2 * oneWayUs + (linkFree > e.t ? linkFree - e.t : 0);
                if (e.kind == 4) {
                    otherWindow += static_cast<double>(kB) * kB / otherWindow;
                } else if (e.t - otherHalvedUs > rtt) {
                    otherHalvedUs = e.t;
                    otherWindow = std::max<double>(otherWindow / 2, 2 * kB);
                }
                otherSend(e.t);
            } else if (e.kind == 0) {
                if (!recv.at(e.seq) && kind == Receiver::kOldCache && e.seq != firstMissing) {
                    int64_t& slot = ring[e.seq % ring.size()];
                    if (slot >= 0) continue;  // its slot is taken: dropped unmarked
                    slot = e.seq;
                }
                if (!recv.at(e.seq)) {
                    recv.set(e.seq);
                    ++recvCount;
                    while (firstMissing < blocks && recv.at(firstMissing)) {
                        int64_t& slot = ring[firstMissing % ring.size()];
                        if (slot == static_cast<int64_t>(firstMissing)) slot = -1;
                        ++firstMissing;
                    }
                    if (e.seq > highest) highest = e.seq;
                }
                if (kind == Receiver::kWide) far.push_back(e.seq);
                // The receiver acknowledges a gap or a filled gap at once (at most once a ms).
                if (anyArrived && (e.seq > highestArrived + 1 || e.seq < highestArrived) &&
                    t - lastEarly >= 1000) {
                    lastEarly = t;
                    ackNow = true;
                }
                anyArrived = true;
                if (e.seq > highestArrived) highestArrived = e.seq;
                tookSinceAck = true;
                lastTaken = e.seq;
            } else {
                tagVZUdpFtDataAck ack;
                const bool ok = VZUdpTransferDecodeFileDataAck(
                    e.ack.data(), static_cast<uint32_t>(e.ack.size()), &ack);
                EXPECT_TRUE(ok);
                if (ok) w.OnAck(ack, t);
            }
        }
        if (t >= nextAck || ackNow) {
            if (t >= nextAck) nextAck += ackEveryUs;
            ackNow = false;
            if (tookSinceAck) {
                tookSinceAck = false;
                uint32_t to = highest < firstMissing ? firstMissing - 1 : highest;
                vz::stream body;
                if (firstMissing != to &&
                    VZUdpTransferEncodeFileDataAck(lastTaken, firstMissing, to, recv, body) &&
                    draw() >= loss)
                    evs.push(
                        Ev{t + oneWayUs, 1, 0,
                           std::vector<unsigned char>(body.data(), body.data() + body.size())});
                for (uint32_t seq : far) {
                    if (seq <= firstMissing + VZUDP_FT_DATAACK_MAX_SPAN || firstMissing == to ||
                        !VZUdpTransferEncodeFileDataAck(seq, firstMissing, to, recv, body) ||
                        draw() < loss)
                        continue;
                    evs.push(
                        Ev{t + oneWayUs, 1, 0,
                           std::vector<unsigned char>(body.data(), body.data() + body.size())});
                }
            }
            far.clear();
        }
        if (t >= nextTick) {
            nextTick += 1000;
            w.OnTick(t);
        }
        if (t >= next50) {
            next50 += 50000;
            w.OnResendTimer(t);
        }
        if (t >= next500) {
            next500 += 500000;
            w.OnStatTimer(t);
        }
    }
    SimResult r;
    r.finished = w.AllAcked() && recvCount == blocks;
    r.seconds = static_cast<double>(t - t0) / 1e6;
    r.goodputMBps = static_cast<double>(fileBytes) / r.seconds / 1e6;
    r.efficiency = sent ? static_cast<double>(blocks) / sent : 0;
    r.wide = w.WideReceiver();
    r.maxAhead = maxAhead;
    r.queueMs = queuedBlocks ? static_cast<double>(queuedUs) / queuedBlocks / 1000 : 0;
    r.otherMBps = static_cast<double>(otherBytes) / r.seconds / 1e6;
    r.minRttMs = w.MinRttMs();
    r.randomLoss = w.Trace().randomLoss;
    r.maxFlightOverPath = static_cast<double>(maxFlight) * kB /
                          (static_cast<double>(capacityBps) * 2 * oneWayUs / 1e6);
    return r;
}

TEST(TransferWindow, SimulatedLinkIsFilledAndRandomLossDoesNotCollapseTheRate) {
    const uint64_t capacity = 40ull * 1000 * 1000;  // 40 MB/s bottleneck
    const uint64_t size = 40ull << 20;
    struct Row {
        double loss;
        SimResult r;
    } rows[] = {{0.0, {}}, {0.01, {}}, {0.05, {}}, {0.10, {}}, {0.20, {}}};
    for (Row& row : rows) {
        row.r = Simulate(row.loss, capacity, 5000, size, 42);
        std::printf("[ info ] loss %.2f: %.1f MB/s of 40, %.1f s, efficiency %.2f\n", row.loss,
                    row.r.goodputMBps, row.r.seconds, row.r.efficiency);
        EXPECT_TRUE(row.r.finished) << row.loss;
    }
    // A clean link is mostly filled (virtual time: this is the model's behaviour, not a speed
    // measurement of the machine).
    EXPECT_GT(rows[0].r.goodputMBps, 0.6 * 40);
    // Random loss costs about its share of the link, not a collapse.
    EXPECT_GT(rows[3].r.goodputMBps, 0.5 * rows[1].r.goodputMBps);
    EXPECT_GT(rows[4].r.goodputMBps, 0.35 * rows[1].r.goodputMBps);
    // Resends stay near what the loss forces (the bottleneck's queue overflows rarely).
    EXPECT_GT(rows[0].r.efficiency, 0.9);
}

// A 100 Mbit/s path with a 100 ms round trip holds about 900 blocks, more than an older
// receiver's 500-block cache. A receiver that holds blocks far ahead shows it by acknowledging
// more of them above a hole than such a cache could, and then gets a window as wide as the path
// even under random loss; an older one never does, is kept to its cache while a hole is open,
// and still gets every block, none counted as held that it dropped.
TEST(TransferWindow, TheWindowWidensOnlyForAReceiverThatHoldsBlocksFarAhead) {
    const uint64_t capacity = 12500000;  // bytes per second
    const uint64_t size = 24ull << 20;
    struct Row {
        Receiver kind;
        double loss;
        bool wide;
        SimResult r;
    } rows[] = {{Receiver::kWide, 0.01, true, {}},
                {Receiver::kWide, 0.05, true, {}},
                {Receiver::kOldCache, 0.01, false, {}}};
    for (Row& row : rows) {
        row.r = Simulate(row.loss, capacity, 50000, size, 7, row.kind);
        std::printf(
            "[ info ] %s receiver, loss %.2f: %.1f MB/s of 12.5, %.1f s, efficiency "
            "%.2f, up to %u blocks past the first missing one\n",
            row.kind == Receiver::kWide ? "wide" : "older", row.loss, row.r.goodputMBps,
            row.r.seconds, row.r.efficiency, row.r.maxAhead);
        EXPECT_TRUE(row.r.finished) << row.loss;
        EXPECT_EQ(row.wide, row.r.wide) << row.loss;
    }
    // Past the older receivers' look-ahead, and by more than the acknowledgement bitmap reaches.
    EXPECT_GT(rows[0].r.maxAhead, 2 * VZUDP_FT_DATAACK_MAX_SPAN);
    // Random loss does not hold the window at its oldest hole (virtual time: the model's
    // behaviour, not a speed measurement of the machine).
    EXPECT_GT(rows[0].r.goodputMBps, 0.65 * 12.5);
    EXPECT_GT(rows[1].r.goodputMBps, 0.55 * 12.5);
    EXPECT_GT(rows[0].r.goodputMBps, 1.5 * rows[2].r.goodputMBps);
}

// A long clean path with a deep bottleneck queue (1.5 MB, about 120 ms at 100 Mbit/s): start-up
// finds the rate without overfilling the queue so far that most of a round is lost and sent
// again, and the transfer runs near the link's rate from 20 to 200 ms round trips.
TEST(TransferWindow, StartUpOnALongPathLeavesTheQueueWithoutMassLoss) {
    const uint64_t capacity = 12500000;
    const uint64_t size = 64ull << 20;
    struct Row {
        uint64_t oneWayUs;
        SimResult r;
    } rows[] = {{10000, {}}, {50000, {}}, {100000, {}}};
    for (Row& row : rows) {
        row.r = Simulate(0, capacity, row.oneWayUs, size, 3, Receiver::kWide, 1500000);
        std::printf("[ info ] %u ms: %.2f MB/s of 12.5, %.2f s, efficiency %.3f\n",
                    static_cast<unsigned>(2 * row.oneWayUs / 1000), row.r.goodputMBps,
                    row.r.seconds, row.r.efficiency);
        EXPECT_TRUE(row.r.finished) << row.oneWayUs;
        // Virtual time: the model's behaviour, not a speed measurement of the machine. Start-up
        // that waits for three rounds without growth resends more than a tenth of a 200 ms
        // path's file here.
        EXPECT_GT(row.r.efficiency, 0.92) << row.oneWayUs;
        EXPECT_GT(row.r.goodputMBps, 0.85 * 12.5) << row.oneWayUs;
    }
}

// Alone on a 20 ms, 100 Mbit/s path with a deep queue (1.5 MB, 120 ms), the transfer keeps
// the link full without a standing queue: the window's look-ahead bound of a short path
// (700 kB, nearly three times the path's 250 kB) no longer holds the queue at 30-40 ms.
TEST(TransferWindow, NoStandingQueueIsKeptOnADeepQueue) {
    const SimResult r = Simulate(0, 12500000, 10000, 64ull << 20, 3, Receiver::kWide, 1500000);
    std::printf("[ info ] alone: %.2f MB/s of 12.5, mean queue wait %.1f ms\n", r.goodputMBps,
                r.queueMs);
    EXPECT_TRUE(r.finished);
    // Within the headroom (10 ms), while the link stays filled (virtual time: the model's
    // behaviour, not a speed measurement of the machine).
    EXPECT_LT(r.queueMs, 10.0);
    EXPECT_GT(r.goodputMBps, 0.9 * 12.5);
}

// Beside a loss-based flow that already keeps a standing queue when the transfer starts, the
// transfer neither collapses (taking that queue for its own: draining beside it for good, or
// sizing its window by a base round trip the queue hides, it shrank to 1-2 % of the link) nor
// starves the other flow. A table of the other flow's queue depth on the 20 ms path; the
// other flow has the link to itself at the start, so an even split is not expected in this
// short run (virtual time: the model's behaviour, not a speed measurement of the machine).
TEST(TransferWindow, BesideAnotherFlowsQueueTheTransferDoesNotCollapse) {
    const uint64_t capacity = 12500000;
    const uint64_t path = capacity * 20000 / 1000000;  // 250 kB in flight fill the path
    struct Row {
        uint64_t otherQueue;
        SimResult r;
    } rows[] = {{500000, {}}, {1000000, {}}};
    for (Row& row : rows) {
        row.r = Simulate(0, capacity, 10000, 32ull << 20, 5, Receiver::kWide, 1500000,
                         Competitor{path + row.otherQueue});
        const double share = row.r.goodputMBps / (row.r.goodputMBps + row.r.otherMBps);
        std::printf(
            "[ info ] beside a %u kB queue: %.2f MB/s, the other flow %.2f MB/s (%.0f %%)\n",
            static_cast<unsigned>(row.otherQueue / 1000), row.r.goodputMBps, row.r.otherMBps,
            100 * share);
        EXPECT_TRUE(row.r.finished) << row.otherQueue;
        EXPECT_GT(share, 0.15) << row.otherQueue;
        EXPECT_LT(share, 2.0 / 3) << row.otherQueue;
    }
    // The deeper queue never drains and the run outlasts 10 s: the base round trip was probed
    // again (in flight held to a few blocks) and now includes the queue that stays, instead
    // of the 20 ms seen once at the start.
    ASSERT_GT(rows[1].r.seconds, 10.5);
    EXPECT_GT(rows[1].r.minRttMs, 40u);
}

}  // namespace

// A zero-delay path (30 us each way, as between two namespaces on one host) at 400 MB/s, a
// receiver that acknowledges after every pass over what arrived (every 200 us here), a 1 MB
// queue (more than the short path's window of 700 kB, so that only the loss and the resends
// decide), random loss in both directions. While a hole is open the window must not run so far
// ahead of it that blocks are acknowledged one datagram each (beyond the bitmap's reach): those
// acknowledgements fall to the same loss, every one missing has its block resent, and a fifth
// of what goes out is sent again. Resends stay near what the loss forces (virtual time: the
// model's behaviour, not a speed measurement of the machine).
TEST(TransferWindow, AZeroDelayLossyPathResendsOnlyWhatTheLossForces) {
    const uint64_t capacity = 400ull * 1000 * 1000;
    const double losses[] = {0.01, 0.05, 0.10};
    for (double loss : losses) {
        const SimResult r =
            Simulate(loss, capacity, 30, 64ull << 20, 11, Receiver::kWide, 1000000, {}, 200);
        std::printf("[ info ] zero delay, loss %.2f: %.1f MB/s, efficiency %.3f, up to %u ahead\n",
                    loss, r.goodputMBps, r.efficiency, r.maxAhead);
        EXPECT_TRUE(r.finished) << loss;
        // A block is lost with the loss rate and so is its resend: 1 - loss is the best.
        EXPECT_GT(r.efficiency, 1 - 1.5 * loss) << loss;
    }
}

// On the same zero-delay path a hole that holds the window at the bitmap's reach has nothing
// sent after its resend, so no later acknowledgement can show that resend lost as well: it is
// taken as lost after a few round trips, not after the 10 ms allowed for an older receiver's
// acknowledgement delay (at 400 MB/s that idles the link for 4 MB each time).
TEST(TransferWindow, AHoleHeldAtTheBitmapsReachIsResentWithinAFewRoundTrips) {
    CVZUdpTransferSliderwin w(1);
    uint64_t t = 1000000000;
    const uint32_t blocks = 20000;
    ASSERT_TRUE(w.Start(kB, uint64_t{blocks} * kB, 0, nullptr, t));
    bool_array got(blocks);
    uint32_t highest = 0;
    vz::stream s;
    std::vector<uint64_t> sendsOfZero;
    uint64_t heldSince = 0;
    // Every block but block 0 arrives and is acknowledged 100 us later; every copy of block 0
    // is lost. Once the window is held at the reach, the sends of block 0 show how long each
    // copy is waited for.
    for (int step = 0; step < 4000 && sendsOfZero.size() < 2; ++step) {
        bool arrived = false;  // the receiver answers each pass that took blocks
        for (uint32_t seq : SendAll(w, t)) {
            if (seq == 0) {
                if (heldSince) sendsOfZero.push_back(t);
                continue;
            }
            got.set(seq);
            highest = std::max(highest, seq);
            arrived = true;
        }
        t += 100;
        if (arrived) w.OnAck(MakeAck(highest, 0, highest, got, s), t);
        w.OnTick(t);
        if (!heldSince && highest == VZUDP_FT_DATAACK_MAX_SPAN) heldSince = t;
    }
    ASSERT_TRUE(w.WideReceiver());
    ASSERT_EQ(VZUDP_FT_DATAACK_MAX_SPAN, highest);  // held at the reach
    ASSERT_EQ(2u, sendsOfZero.size());
    EXPECT_LT(sendsOfZero[1] - sendsOfZero[0], 5000u);
}
namespace {

// A path whose round trip is its own (tens of milliseconds, not the receiver's few) holds
// rate x round trip; start-up's own gain let nearly three times that out, which overflowed a
// shallow queue (250 kB: 20 ms at 100 Mbit/s, the path's contents at 20 ms) by the path's
// contents and killed the slow start of a flow beside it. Up to 50 ms the blocks in flight
// now stay near twice the path, in start-up too (virtual time: the model's behaviour, not a
// speed measurement of the machine).
TEST(TransferWindow, OnAPathOfTensOfMillisecondsTheBlocksInFlightStayNearTwiceThePath) {
    const uint64_t capacity = 12500000;
    struct Row {
        uint64_t oneWayUs;
        uint64_t queue;
        SimResult r;
    } rows[] = {{10000, 250000, {}}, {20000, 250000, {}}, {10000, 1500000, {}}};
    for (Row& row : rows) {
        row.r = Simulate(0, capacity, row.oneWayUs, 64ull << 20, 3, Receiver::kWide, row.queue);
        std::printf(
            "[ info ] %u ms, %u kB queue: %.2f MB/s, efficiency %.3f, at most %.2fx the path "
            "in flight\n",
            static_cast<unsigned>(2 * row.oneWayUs / 1000), static_cast<unsigned>(row.queue / 1000),
            row.r.goodputMBps, row.r.efficiency, row.r.maxFlightOverPath);
        EXPECT_TRUE(row.r.finished) << row.oneWayUs;
        EXPECT_LT(row.r.maxFlightOverPath, 2.25) << row.oneWayUs;
        EXPECT_GT(row.r.efficiency, 0.99) << row.oneWayUs;
        EXPECT_GT(row.r.goodputMBps, 0.9 * 12.5) << row.oneWayUs;
    }
}

// A bottleneck that drops frames only once its queue holds more than a few milliseconds (as a
// shallow queue shared with another flow overflows: within a round trip, too briefly for a
// standing queue to show) is congestion, not the link's random loss: the blocks sent while the
// round trips showed a queue are lost far more often than the others. The window then does not
// learn that loss as random (it scaled its rate up by it and kept the queue at the drop
// point), and backs off; loss that hits every block alike is still taken as random.
TEST(TransferWindow, LossThatComesWithAQueueIsCongestionNotRandomLoss) {
    const uint64_t capacity = 12500000;
    struct Row {
        double loss;
        uint64_t aboveQueueUs;  // 0: every frame alike
        bool random;
        SimResult r;
    } rows[] = {{0.05, 5000, false, {}}, {0.02, 0, true, {}}};
    for (Row& row : rows) {
        row.r = Simulate(row.loss, capacity, 10000, 64ull << 20, 3, Receiver::kWide, 1500000, {},
                         5000, row.aboveQueueUs);
        std::printf(
            "[ info ] loss %.2f of frames queued %u us and more: %.2f MB/s, efficiency %.3f, "
            "taken as random %.4f, mean queue wait %.1f ms\n",
            row.loss, static_cast<unsigned>(row.aboveQueueUs), row.r.goodputMBps, row.r.efficiency,
            row.r.randomLoss, row.r.queueMs);
        EXPECT_TRUE(row.r.finished) << row.aboveQueueUs;
        if (row.random) {
            EXPECT_GT(row.r.randomLoss, row.loss / 2);
        } else {
            EXPECT_LT(row.r.randomLoss, 0.01);
            EXPECT_LT(row.r.queueMs, 6.0);
            EXPECT_GT(row.r.efficiency, 0.965);
        }
    }
}

}  // namespace
