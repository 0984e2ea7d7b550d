// The sender's sliding window: which block goes out next, and when.
//
// Blocks are numbered from the start of the file. The window keeps, for every block from the
// first unacknowledged one ("base") up to the look-ahead limit (500 blocks, or 1 MiB of blocks
// when 500 blocks exceed 1 MiB, beyond base), when it was sent and what the connection had
// delivered at that moment. The receiver's cache holds exactly that look-ahead, so nothing
// beyond it is ever sent.
//
// Congestion control is rate-based (in the manner of model-based controllers such as BBR):
// - every acknowledgement gives a round-trip sample and a delivery-rate sample (bytes delivered
//   between a block's send and its acknowledgement over the elapsed time);
// - the bottleneck rate is the maximum rate sample over the last 10 rounds, the base round trip
//   the minimum sample over 10 s;
// - blocks are paced at gain x rate (start-up 2.89 until the rate stops growing by 25 % for
//   three rounds, then a drain, then an eight-phase probing cycle 1.25, 0.75, 1 x 6), unused
//   pacing credit never exceeds 32 blocks (a larger burst overflows the receiver's socket
//   buffer), and the blocks in flight are capped at 2 x rate x (round trip + acknowledgement
//   delay);
// - random loss does not shrink the rate: loss detection (a block is lost when blocks sent after
//   it are acknowledged and a reordering allowance has passed, or on the resend time-out) only
//   queues the block for resending. The lowest loss rate seen over the last seconds is taken as
//   the link's random loss and the rate samples are scaled up by it; loss that climbs more than
//   0.08 above that floor is congestion and brings the rate down to what is being delivered.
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
    // The look-ahead in blocks (also the receiver's cache size minus one).
    uint32_t LookAhead() const { return m_nLookAhead; }

  private:
    enum SlotState : uint8_t { kSlotFree = 0, kSlotInFlight, kSlotLost, kSlotAcked };
    struct Slot {
        uint32_t seq = 0;
        SlotState state = kSlotFree;
        bool appLimited = false;
        uint16_t sends = 0;
        uint64_t sentUs = 0;
        uint64_t txIndex = 0;
        uint64_t deliveredAtSend = 0;
        uint64_t deliveredTimeAtSend = 0;
        uint64_t firstSentAtSend = 0;
    };
    enum Mode { kStartup, kDrain, kProbeBw };

    Slot& SlotOf(uint32_t seq) { return m_slots[seq % m_slots.size()]; }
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
    uint64_t MaxBw() const;
    uint64_t PacingRate() const;
    uint64_t CwndBytes() const;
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
    std::vector<Slot> m_slots;  // look-ahead + 1, indexed by seq % size
    std::deque<uint32_t> m_resend;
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
    uint64_t m_nMinRttUs = 0;
    uint64_t m_nMinRttStampUs = 0;
    uint64_t m_nRtoUs = 1000000;

    // Model.
    Mode m_eMode = kStartup;
    double m_dPacingGain = 2.885;
    double m_dCwndGain = 2.885;
    uint64_t m_nRound = 0;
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
