// The sender's sliding window: which block goes out next, and when.
//
// Blocks are numbered from the start of the file. The window keeps, for every block from the
// first unacknowledged one ("base") up to the newest one sent, when it was sent and what the
// connection had delivered at that moment, in a ring that grows with the window (at most
// kMaxSpanBlocks). How far ahead of base blocks may go:
// - the blocks in flight are capped at cwnd, the larger of gain x bottleneck rate x (minimum
//   round trip + acknowledgement delay) kept within the look-ahead below (a short path, where
//   the receiver's acknowledgement pass is most of the round trip) and gain x rate x minimum
//   round trip (a long path), nothing else, while no hole is open (no block above base is
//   acknowledged) or once the receiver is known to hold blocks far ahead; from a 15 ms round
//   trip on (the path's, not the receiver's) only min(gain, 2) x rate x round trip, start-up
//   included below 50 ms; below 50 ms, after the bottleneck's queue overflowed (below), at
//   most 0.7 x what was then in flight, growing by a block per round trip;
// - older receivers cache early blocks in a ring of look-ahead + 1 slots (500 blocks, or 1 MiB
//   of blocks when 500 blocks exceed 1 MiB) and drop what does not fit. Until a receiver has
//   shown that it holds more blocks above its first missing one than such a ring can (its
//   acknowledgements name them), no new block goes past base + look-ahead - 1 while a hole is
//   open, but for half as many again as probes. A receiver that acknowledges more than the cache
//   can hold above its first missing block is wide from then on; one that drops probes whose
//   slot partner (the block one ring earlier) it holds, 16 times and more often than probes
//   get through, is an older one and gets no more probes. Dropped blocks are found lost and resent:
//   no block is taken as held that was not acknowledged.
// - on a path under a millisecond, while cwnd fits within an acknowledgement's bitmap (800
//   blocks past the receiver's first missing one), no new block goes past that reach while a
//   hole is open, wide receiver or not: further blocks are acknowledged one datagram each.
//   Held there, the blocks in flight are taken as lost after two round trips and the
//   reordering allowance (at least 2 ms) without an acknowledgement, not the 10 ms an older
//   receiver's acknowledgement delay needs: nothing sent after the hole's resend could show
//   that resend lost.
//
// Congestion control is rate-based (in the manner of model-based controllers such as BBR):
// - every acknowledgement gives a round-trip sample and a delivery-rate sample (bytes delivered
//   between a block's send and its acknowledgement over the elapsed time);
// - the bottleneck rate is the maximum rate sample over the last 10 rounds, the base round trip
//   the minimum sample over 10 s;
// - blocks are paced at gain x rate (start-up 2.89 until the rate stops growing by 25 % for
//   three rounds, a round loses much of what it sent, or the last round trips all show a
//   queue at the bottleneck; then a drain, then an eight-phase probing cycle 1.25, 0.75,
//   1 x 6), unused
//   pacing credit never exceeds 32 blocks (a larger burst overflows the receiver's socket
//   buffer), and the blocks in flight are capped at cwnd (above); a sample counts as
//   application-limited only when the file had nothing more to send;
// - a standing queue is not kept: once the round trips have all exceeded the base round trip
//   by more than the headroom (max(acknowledgement delay, a quarter of the round trip)) for a
//   while, cwnd comes down to rate x (base round trip + half the headroom), whatever the two
//   bounds above say, until a sample comes back within a quarter of the headroom. When the
//   queue stays although cwnd was brought down, it is another flow's: both bounds hold again,
//   sized by the round trip with that queue (following it up by at most the headroom per
//   standing-queue time), until a sample comes back within the headroom, and loss in a
//   period that queue stood throughout is the shared bottleneck overflowing (the rate comes
//   down);
// - the base round trip is probed when it has not been seen again for 10 s: the blocks in
//   flight are held to 4 for 200 ms and a round, and the lowest sample of that probe becomes
//   the base round trip;
// - random loss does not shrink the rate: loss detection (a block is lost when blocks sent after
//   it are acknowledged and a reordering allowance has passed, or on the resend time-out; found
//   from the head of a list in send order, so an acknowledgement costs what it acknowledges
//   and declares lost, not the window's size) only queues the block for resending. The lowest loss
//   rate seen over the last seconds is taken as the link's random loss and the rate samples are
//   scaled up by it (periods the queue stood throughout do not count); loss that climbs more
//   than 0.08 above that floor is congestion and brings the rate down to what is being
//   delivered.
// - loss that comes with a queue is congestion: a period whose blocks sent while the round
//   trips showed a queue were lost far more often than the others (random loss hits both
//   alike) is the queue overflowing; the rate comes down and in flight is held (above).
//
// The window also keeps the classic figures of this protocol for its logs and for the
// quick-start parameters: the parallel-sender count (the cap on blocks in flight), its start-up
// upper limit (cut once during the first 1500 ms when more than a tenth of the blocks stay
// unanswered for two resend time-outs), and a resend time-out of max(longest sample + 250 ms,
// 6 x average sample) from the last 2000 samples.
//
// Thread rule: owner task ("udpftsend") only. Times are microseconds of a monotonic clock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/bool_array.h"
#include "udp/udpft_messages.h"

class CSliderWinParam;

namespace vz::detail {

class CVZUdpTransferSliderwin {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    explicit CVZUdpTransferSliderwin(uint64_t sessionId);

    // Starts with blocks [0, startBlock) counted as acknowledged. qs (may be null) gives the
    // parameters a previous transfer to this peer ended with. False when no block is missing.
    bool Start(uint32_t blockSize, uint64_t fileSize, uint32_t startBlock,
               const CSliderWinParam* qs, uint64_t nowUs);
    bool IsStarted() const { return m_nBlockSize != 0; }
    // Round trips counted so far (the trace's round, without building the whole trace).
    uint64_t RoundCount() const { return m_nRound; }

    // The block to send now (resends first), or kNone: then WaitUs() says when pacing allows
    // the next one (0 when the window is full or nothing is left to send).
    uint32_t NextToSend(uint64_t nowUs);
    uint64_t WaitUs(uint64_t nowUs) const;
    // Microseconds between two full blocks at the present pacing rate.
    uint64_t PaceGapUs() const;
    // Unused pacing credit is kept for at most this many blocks.
    static constexpr uint64_t kPaceCreditBlocks = 32;
    // Records that seq went out at nowUs.
    void OnSent(uint32_t seq, uint64_t nowUs);
    // Hands an unsent block back (the send failed); it is resent first.
    void OnSendFailed(uint32_t seq);

    // A data acknowledgement. Returns the number of blocks newly acknowledged. Block numbers
    // outside the file or never sent are ignored.
    uint32_t OnAck(const tagVZUdpFtDataAck& ack, uint64_t nowUs);
    // An automatic acknowledgement of one block.
    uint32_t OnAutoAck(uint32_t seq, uint64_t nowUs);
    // Every few milliseconds: declares the tail lost when acknowledgements stopped.
    void OnTick(uint64_t nowUs);
    // Every 50 ms: blocks whose resend time-out passed are queued again.
    void OnResendTimer(uint64_t nowUs);
    // Every 500 ms: resend time-out, start-up cut, loss tracking, speed log.
    void OnStatTimer(uint64_t nowUs);

    bool AllAcked() const { return m_nBlockCount != 0 && m_nAcked == m_nBlockCount; }
    uint32_t BlockSize() const { return m_nBlockSize; }
    uint64_t AckedBytes() const;
    uint64_t SentBlocks() const { return m_nSentTotal; }
    uint64_t DeliveredBlocks() const { return m_nDeliveredTotal; }
    // Figures for the quick-start parameters and logs.
    uint32_t SubSenderCount() const;
    uint32_t MaxThreshold() const { return m_nMaxThreshold; }
    uint64_t BandwidthBps() const;
    uint32_t MinRttMs() const;
    uint32_t ResendTimeoutMs() const { return static_cast<uint32_t>(m_nRtoUs / 1000); }
    // Average goodput since Start, bytes per second.
    uint64_t AverageSpeed(uint64_t nowUs) const;
    // The transfer was too short or too slow for its figures to be worth keeping.
    bool IsLowSpeed(uint64_t nowUs) const;
    // The look-ahead of older receivers in blocks (their cache size minus one): the limit
    // beyond base while a hole is open and the receiver has not shown it holds more.
    uint32_t LookAhead() const { return m_nLookAhead; }
    // The receiver has held more blocks above its first missing one than an older receiver's
    // cache can: the window is limited by cwnd alone.
    bool WideReceiver() const { return m_bWideReceiver; }
    // Blocks past LookAhead() sent while a hole is open, so that a receiver that holds more can
    // show it (0 once the receiver is known to be an older one).
    uint32_t ProbeBlocks() const;
    // Blocks between base and the newest block sent, at most.
    static constexpr uint32_t kMaxSpanBlocks = 1u << 16;

    // The window's state as a trace shows it (udp/detail/udpft_windowlog.h).
    struct TraceState {
        const char* mode = "";      // "startup", "drain", "probe-bw", "probe-rtt"
        uint64_t rateBps = 0;       // bottleneck rate estimate
        uint64_t pacingBps = 0;     // present pacing rate
        uint64_t minRttUs = 0;      // base round trip
        uint64_t lastRttUs = 0;     // latest round-trip sample
        uint64_t srttUs = 0;        // smoothed round trip
        uint32_t inFlight = 0;      // blocks
        uint32_t cwnd = 0;          // cap on blocks in flight
        uint64_t round = 0;         // round trips counted so far
        double periodLoss = 0;      // share lost in the last 500 ms period
        double randomLoss = 0;      // the link's random loss as the window takes it
        uint64_t lost = 0;          // blocks declared lost so far
        uint64_t resent = 0;        // blocks sent more than once so far (each extra copy)
        bool queueCapped = false;   // in flight held down by a standing queue
        bool foreignQueue = false;  // the standing queue is another flow's
    };
    TraceState Trace() const;

private:
    enum SlotState : uint8_t { kSlotFree = 0, kSlotInFlight, kSlotLost, kSlotAcked };
    struct Slot {
        uint32_t seq = 0;
        SlotState state = kSlotFree;
        bool appLimited = false;
        bool probe = false;   // sent past an older receiver's cache while a hole was open
        bool queued = false;  // sent while the round trips showed a queue at the bottleneck
        uint16_t sends = 0;
        uint64_t sentUs = 0;
        uint64_t txIndex = 0;
        uint64_t deliveredAtSend = 0;
        uint64_t deliveredTimeAtSend = 0;
        uint64_t firstSentAtSend = 0;
    };
    enum Mode { kStartup, kDrain, kProbeBw, kProbeRtt };

    Slot& SlotOf(uint32_t seq) { return m_slots[seq % m_slots.size()]; }
    // The in-flight slot of seq sent as transmission tx, or null when that send is settled.
    Slot* Outstanding(uint32_t seq, uint64_t tx);
    // Grows the ring so that [base, m_nNextNew] fits.
    bool Reserve();
    bool HoleOpen() const { return m_nAcked > m_nBase; }
    // A wide receiver's hole holds new blocks within the reach of an acknowledgement's bitmap
    // while cwnd fits in it; span is the blocks from base to the next new one, cwnd the
    // caller's CwndBlocks().
    bool HeldToAckReach(uint64_t span, uint32_t cwnd) const;
    // How long a hole held to that reach waits for an acknowledgement before its blocks in
    // flight are taken as lost.
    uint64_t HeldHoleTimeoutUs() const;
    // Declares lost, from the oldest send on, each block in flight for which due(slot) holds;
    // stops at the first that is not due (sends are in time order).
    template <typename Due>
    void ExpireFromHead(Due due);
    bool InWindow(uint32_t seq) const { return seq >= m_nBase && seq < m_nNextNew; }
    uint32_t BlockLen(uint32_t seq) const;
    // Marks seq acknowledged; true when it was new. Updates the rate sample candidate.
    bool MarkAcked(uint32_t seq, uint64_t nowUs, const Slot** latest);
    uint32_t FinishAck(uint32_t newly, const Slot* latest, uint32_t ackSeq, uint64_t nowUs);
    void MarkLost(Slot& s);
    void DetectLosses(uint64_t nowUs);
    void AddRttSample(uint64_t rttUs, uint64_t nowUs);
    void OnRateSample(const Slot& s, uint64_t nowUs);
    void UpdateModel(uint64_t nowUs);
    void EnterDrain();
    void EnterProbeBw(uint64_t nowUs);
    // How far above the base round trip a sample shows a queue at the bottleneck.
    uint64_t QueueHeadroomUs() const;
    // The latest round-trip sample shows a queue at the bottleneck.
    bool QueueShows() const;
    // This period's blocks sent with a queue showing were lost far more often than the others:
    // the bottleneck's queue overflows, whosever it is.
    bool QueueOverflowLoss() const;
    // The cap on blocks in flight that overflowing the queue left (0: none): it grows by one
    // block per round trip from where the last overflow set it.
    uint64_t OverflowCapBlocks() const;
    void OnQueueOverflow();
    // Standing queue and min-RTT probe bookkeeping for a round-trip sample.
    void TrackQueue(uint64_t rttUs, uint64_t nowUs);
    // The lowest round trip of the last moments (another flow's queue included).
    uint64_t RecentMinRttUs() const;
    void EnterProbeRtt(uint64_t nowUs);
    // Ends the min-RTT probe once it has held long enough.
    void CheckProbeRttDone(uint64_t nowUs);
    uint64_t MaxBw() const;
    uint64_t PacingRate() const;
    uint64_t CwndBytes() const;
    uint64_t LongPathCwndBytes(uint64_t bw, uint64_t rttUs) const;
    uint32_t CwndBlocks() const;

    uint64_t m_nSessionId;
    uint32_t m_nBlockSize = 0;
    uint64_t m_nFileSize = 0;
    uint32_t m_nBlockCount = 0;
    uint32_t m_nLookAhead = 0;
    uint32_t m_nStartBlock = 0;
    bool_array m_acked;
    uint32_t m_nAcked = 0;
    uint32_t m_nBase = 0;       // first block not acknowledged
    uint32_t m_nNextNew = 0;    // first block never sent
    std::vector<Slot> m_slots;  // a power of two > m_nNextNew - m_nBase, indexed by seq % size
    std::deque<uint32_t> m_resend;
    struct Send {
        uint32_t seq;
        uint64_t tx;
    };
    std::deque<Send> m_sendOrder;  // every transmission not yet settled, oldest first
    bool m_bWideReceiver = false;
    bool m_bOldReceiver = false;  // confirmed: no more probe blocks past its cache
    uint32_t m_nSlotClashes = 0;  // probes lost while their slot partner was held
    uint32_t m_nProbesAcked = 0;
    uint32_t m_nInFlight = 0;
    uint64_t m_nTxCount = 0;
    uint64_t m_nSentTotal = 0;
    uint64_t m_nDeliveredTotal = 0;
    uint64_t m_nLostTotal = 0;
    uint64_t m_nStartUs = 0;
    uint64_t m_nLastAckUs = 0;
    uint64_t m_nNextSendUs = 0;
    bool m_bAppLimited = false;
    uint32_t m_nBurstLeft = 0;  // blocks of the first window still to go unpaced

    // Delivery-rate sampling.
    uint64_t m_nDelivered = 0;  // bytes acknowledged in this session
    uint64_t m_nDeliveredTimeUs = 0;
    uint64_t m_nFirstSentUs = 0;
    uint64_t m_nRackTx = 0;  // highest transmission index acknowledged
    uint64_t m_nReoWndUs = 500;

    // Round trips.
    std::vector<uint32_t> m_rttSamplesUs;  // ring of at most 2000
    size_t m_nRttNext = 0;
    uint64_t m_nSrttUs = 0;
    uint64_t m_nLastRttUs = 0;
    uint64_t m_nMinRttUs = 0;
    uint64_t m_nMinRttStampUs = 0;
    static constexpr uint32_t kQueueSamples = 8;
    uint32_t m_recentRttUs[kQueueSamples] = {};  // the latest samples, during start-up
    uint32_t m_nRecentRtt = 0;
    uint64_t m_nRtoUs = 1000000;
    // Standing queue and min-RTT probe.
    uint64_t m_nQueueFreeUs = 0;   // last sample within the headroom of the base round trip
    bool m_bQueueCapped = false;   // cwnd is held to rate x (base round trip + headroom / 2)
    bool m_bForeignQueue = false;  // the queue stayed with cwnd held: another flow's
    uint64_t m_nRecentMinUs[2] = {UINT64_MAX, UINT64_MAX};  // this and the last time bucket
    uint64_t m_nRecentMinStampUs = 0;
    uint64_t m_nForeignRttUs = 0;    // the round trip the window is sized by beside it
    uint64_t m_nProbeBwSinceUs = 0;  // start-up and drain ended
    uint64_t m_nQueueCappedUs = 0;
    uint64_t m_nProbeRttHoldUs = 0;  // when the blocks in flight first fell to the probe's 4
    uint64_t m_nProbeRttRound = 0;   // the round then
    uint64_t m_nProbeRttMinUs = 0;   // lowest sample of the probe
    uint64_t m_nProbeRttStartUs = 0;

    // Model.
    Mode m_eMode = kStartup;
    double m_dPacingGain = 2.885;
    double m_dCwndGain = 2.885;
    uint64_t m_nRound = 0;
    uint64_t m_nDrainRound = 0;  // the round the drain began
    uint64_t m_nNextRoundDelivered = 0;
    struct BwEntry {
        uint64_t round;
        uint64_t bw;
    };
    BwEntry m_bw[10] = {};
    uint64_t m_nFullBw = 0;
    int m_nFullBwCount = 0;
    int m_nCycleIndex = 0;
    uint64_t m_nCycleStampUs = 0;
    uint64_t m_nInitialRate = 0;  // bytes/s before the first sample

    // Loss accounting per 500 ms period.
    uint64_t m_nPeriodSent = 0;
    uint64_t m_nPeriodLost = 0;
    uint64_t m_nPeriodDeliveredBytes = 0;
    double m_dPeriodLoss = 0;          // the last period's, for the trace
    uint64_t m_nPeriodSentQueued = 0;  // of the period's sends, those with a queue showing
    uint64_t m_nPeriodLostQueued = 0;
    uint32_t m_nPeriodMaxInFlight = 0;
    uint64_t m_nOverflowCap = 0;  // blocks in flight the last overflow left (0: none)
    uint64_t m_nOverflowRound =
        0;                      // the round it was set  // of the period's losses, blocks sent so
    uint64_t m_nRoundSent = 0;  // in the present round trip, for start-up's end
    uint64_t m_nRoundLost = 0;
    bool m_bSpanLimited = false;  // this round, an older receiver's cache held a block back
    double m_lossHistory[8] = {};
    int m_nLossHistoryCount = 0;
    double m_dRandomLoss = 0;   // floor of the recent period losses
    double m_dLossFloor = 0.2;  // lowest loss seen since the last rise (log figure)
    bool m_bLossMeasured = false;

    // Classic figures.
    uint32_t m_nWindow = 0;
    uint32_t m_nUpperLimitStart = 0;
    bool m_bStartCut = false;
    uint32_t m_nMaxThreshold = 0;
    uint64_t m_nLastSpeedLogUs = 0;
    uint64_t m_nLastSpeedBytes = 0;
};

}  // namespace vz::detail
