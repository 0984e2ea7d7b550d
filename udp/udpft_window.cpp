#include "udp/detail/udpft_window.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "udp/detail/udpft_filewriter.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_service.h"

namespace vz::detail {
namespace {
constexpr double kStartupGain = 2.885;
constexpr double kCycleGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr uint32_t kMinCwndBlocks = 8;
constexpr uint64_t kAckAllowanceUs = 10000;  // the receiver acknowledges every few ms
constexpr uint64_t kMinRttWindowUs = 10000000;
constexpr uint64_t kStartPhaseUs = 1500000;
constexpr size_t kMaxRttSamples = 2000;
constexpr uint32_t kDupThresh = 3;
constexpr double kLossRiseLimit = 0.08;
constexpr size_t kInitialSlots = 1024;  // above the older receivers' look-ahead
constexpr uint32_t kOldReceiverClashes = 16;
// A queue that stays this long (and at least four base round trips) is a standing one.
constexpr uint64_t kStandingQueueUs = 250000;
// The min-RTT probe: blocks in flight, and how long they are held there.
constexpr uint32_t kProbeRttBlocks = 4;
constexpr uint64_t kProbeRttHoldUs = 200000;
// Loss this far above the link's random loss, in a period the queue stood throughout, is the
// shared bottleneck overflowing: the rate estimate comes down to this share of the delivered.
constexpr double kQueuedLossRise = 0.005;
constexpr double kQueuedLossBackoff = 0.8;
// Blocks sent with a queue showing that are lost this much more often than the others (by this
// share and by this factor) overflow the queue: random loss hits both alike.
constexpr double kOverflowLossMargin = 0.005;
constexpr double kOverflowLossFactor = 2.0;
constexpr uint64_t kOverflowMinSends = 256;
// After such an overflow the blocks in flight are held to this share of the most the period
// had in flight, growing by a block per round trip from there (as a loss-based flow does, so
// that one sharing a shallow queue keeps its part of it).
constexpr double kOverflowCapShare = 0.7;
// A round trip this long is the path's: the receiver's acknowledgement delay is a small part of
// it, and the blocks in flight are held to kLongPathCwndGain x rate x round trip.
constexpr uint64_t kLongPathRttUs = 15000;
constexpr double kLongPathCwndGain = 2.0;
// Start-up is held to that gain too on paths up to this round trip.
constexpr uint64_t kStartupHoldRttUs = 50000;
// Start-up leaves at most about twice the path's contents queued; pacing at a third of the
// rate drains that within three rounds.
constexpr uint64_t kMaxDrainRounds = 3;
// Below this base round trip a hole is mended quickly (see HeldToAckReach).
constexpr uint64_t kShortPathRttUs = 1000;
// The least time a hole held there waits for an acknowledgement (the sender ticks every ms).
constexpr uint64_t kHeldHoleMinTimeoutUs = 2000;
}  // namespace

CVZUdpTransferSliderwin::CVZUdpTransferSliderwin(uint64_t sessionId) : m_nSessionId(sessionId) {}

bool CVZUdpTransferSliderwin::Start(uint32_t blockSize, uint64_t fileSize, uint32_t startBlock,
                                    const CSliderWinParam* qs, uint64_t nowUs) {
    if (blockSize == 0 || blockSize > kUdpFtMaxBlockSize || fileSize == 0) return false;
    const uint64_t count = fileSize / blockSize + (fileSize % blockSize ? 1 : 0);
    if (count > 0xFFFFFFFFull || startBlock >= count) {
        UDP_LOG(ERROR, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] err CVZUdpTransferSliderwin::Start MinimizeStart", m_nSessionId);
        return false;
    }
    if (!m_acked.create(static_cast<bool_array::size_type>(count))) return false;
    for (uint32_t k = 0; k < startBlock; ++k) m_acked.set(k);
    m_nBlockSize = blockSize;
    m_nFileSize = fileSize;
    m_nBlockCount = static_cast<uint32_t>(count);
    m_nStartBlock = startBlock;
    m_nAcked = startBlock;
    m_nBase = startBlock;
    m_nNextNew = startBlock;
    m_nLookAhead = udpft_lookahead_blocks(blockSize);
    size_t slots = kInitialSlots;
    while (slots < m_nLookAhead + 1u) slots *= 2;
    m_slots.assign(slots, Slot());
    m_rttSamplesUs.reserve(kMaxRttSamples);
    m_nStartUs = nowUs;
    m_nLastAckUs = nowUs;
    m_nDeliveredTimeUs = nowUs;
    m_nFirstSentUs = nowUs;
    m_nNextSendUs = nowUs;
    m_nCycleStampUs = nowUs;
    m_nLastSpeedLogUs = nowUs;
    m_nQueueFreeUs = nowUs;

    m_nWindow = std::max<uint32_t>(196607u / blockSize, 2);
    uint32_t subSenders = m_nWindow / 8 + 1;
    m_nUpperLimitStart = m_nWindow / 2;
    m_dLossFloor = 0.2;
    // Before any sample: the first blocks go at once, then one window per 10 ms.
    m_nInitialRate = static_cast<uint64_t>(subSenders) * blockSize * 100;
    if (qs && qs->blockSize == blockSize && qs->sliderWinCount > 0) {
        subSenders = std::min(qs->sliderWinCount, m_nLookAhead);
        if (qs->maxThreshold) m_nUpperLimitStart = std::max(m_nUpperLimitStart, qs->maxThreshold);
        if (qs->bandwidth) {
            // Quick start: begin probing at the rate the last transfer measured.
            m_bw[0] = {0, qs->bandwidth};
            m_nFullBw = qs->bandwidth;
            m_eMode = kProbeBw;
            m_dPacingGain = 1.0;
            m_dCwndGain = 2.0;
            m_nInitialRate = qs->bandwidth;
        }
        if (qs->minRttMs) {
            m_nMinRttUs = static_cast<uint64_t>(qs->minRttMs) * 1000;
            m_nMinRttStampUs = nowUs;
        }
    }
    m_nMaxThreshold = subSenders;
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64
            "] Start m_uSubSenderCount[%u] m_uMaxThreshold[%u] "
            "m_uSubSenderCountUpperLimitStart[%u]",
            m_nSessionId, subSenders, m_nWindow, m_nUpperLimitStart);
    // The first window goes out back to back.
    m_nBurstLeft = subSenders;
    m_nNextSendUs = nowUs;
    return true;
}

// The last block may be short and a number past the end gives 0: with 2500 bytes in blocks of
// 1000, block 2 has 500 bytes and block 3 has none. The product is 64-bit because large files
// overflow 32 bits.
uint32_t CVZUdpTransferSliderwin::BlockLen(uint32_t seq) const {
    const uint64_t start = static_cast<uint64_t>(seq) * m_nBlockSize;
    if (start >= m_nFileSize) return 0;
    const uint64_t left = m_nFileSize - start;
    return left < m_nBlockSize ? static_cast<uint32_t>(left) : m_nBlockSize;
}

uint64_t CVZUdpTransferSliderwin::AckedBytes() const {
    if (!m_nBlockCount) return 0;
    uint64_t bytes = static_cast<uint64_t>(m_nAcked) * m_nBlockSize;
    // Takes off the part the short last block lacks: 3 blocks of 1000 for a 2500-byte file give
    // 3000 - 500 = 2500.
    if (m_acked.at(m_nBlockCount - 1)) bytes -= m_nBlockSize - BlockLen(m_nBlockCount - 1);
    return bytes;
}

// The highest rate of the last ten rounds: an entry from round 5 counts through round 14. Zero
// means no estimate yet.
uint64_t CVZUdpTransferSliderwin::MaxBw() const {
    uint64_t m = 0;
    for (const BwEntry& e : m_bw)
        if (e.bw > m && e.round + 10 > m_nRound) m = e.bw;
    return m;
}

uint64_t CVZUdpTransferSliderwin::BandwidthBps() const { return MaxBw(); }

uint32_t CVZUdpTransferSliderwin::MinRttMs() const {
    // Rounds up, so a measured time below a millisecond does not become 0, which Start would treat
    // as missing.
    return static_cast<uint32_t>((m_nMinRttUs + 999) / 1000);
}

uint64_t CVZUdpTransferSliderwin::PacingRate() const {
    const uint64_t bw = MaxBw();
    if (bw == 0) return m_nInitialRate;
    // The floor of 100 blocks per second keeps blocks moving when the estimate is tiny or the
    // drain gain applies.
    return std::max<uint64_t>(static_cast<uint64_t>(bw * m_dPacingGain), m_nBlockSize * 100ull);
}

uint64_t CVZUdpTransferSliderwin::CwndBytes() const {
    const uint64_t bw = MaxBw();
    if (bw == 0 || m_nMinRttUs == 0) return static_cast<uint64_t>(m_nLookAhead) * m_nBlockSize;
    // Beside another flow's standing queue the path holds what the round trip with that queue
    // says: sized by the base round trip alone, this flow would shrink round by round.
    const uint64_t rtt = m_bForeignQueue ? std::max(m_nMinRttUs, m_nForeignRttUs) : m_nMinRttUs;
    // Two bounds, the larger counts. On a short path the receiver's acknowledgement pass (a few
    // ms) is most of the round trip: gain x rate x (round trip + that delay), kept within the
    // look-ahead of older versions, as before (more only overfills a receiver that is itself
    // the bottleneck). On a long path the path's own gain x rate x round trip, however far
    // that is beyond the look-ahead.
    if (rtt >= kLongPathRttUs) return LongPathCwndBytes(bw, rtt);
    const uint64_t lookAheadBytes = static_cast<uint64_t>(m_nLookAhead) * m_nBlockSize;
    const double shortPath =
        static_cast<double>(bw) * static_cast<double>(rtt + kAckAllowanceUs) / 1e6;
    const double longPath = static_cast<double>(bw) * static_cast<double>(rtt) / 1e6;
    const uint64_t first =
        std::min<uint64_t>(static_cast<uint64_t>(shortPath * m_dCwndGain), lookAheadBytes);
    return std::max<uint64_t>(first, static_cast<uint64_t>(longPath * m_dCwndGain));
}

uint64_t CVZUdpTransferSliderwin::LongPathCwndBytes(uint64_t bw, uint64_t rttUs) const {
    // Where the round trip is the path's and not the receiver's acknowledgement pass, twice
    // what the path holds; up to kStartupHoldRttUs in start-up too: start-up's own gain let
    // nearly three times the path out, which overflowed a shallow queue by the path's contents
    // and killed the slow start of a flow beside it. On longer paths start-up keeps its gain:
    // its rate samples grow by less than twice a round, and held to twice the path it took
    // seconds more to fill a 200 ms path under random loss.
    const bool rising = (m_eMode == kStartup || m_eMode == kDrain) && rttUs >= kStartupHoldRttUs;
    const double gain = rising ? m_dCwndGain : std::min(m_dCwndGain, kLongPathCwndGain);
    return static_cast<uint64_t>(static_cast<double>(bw) * static_cast<double>(rttUs) / 1e6 * gain);
}

uint32_t CVZUdpTransferSliderwin::CwndBlocks() const {
    // The min-RTT probe empties this flow's part of the queue.
    if (m_eMode == kProbeRtt) return kProbeRttBlocks;
    uint64_t blocks = CwndBytes() / m_nBlockSize;
    if (m_bQueueCapped) {
        // A standing queue: the blocks in flight come down to what the path holds plus half
        // the headroom, below both bounds (the look-ahead bound of a short path is a ceiling,
        // not a floor, once a queue shows), so the queue drains and stays short.
        const uint64_t spanUs = m_nMinRttUs + QueueHeadroomUs() / 2;  // whole microseconds
        const double target = static_cast<double>(MaxBw()) * static_cast<double>(spanUs) / 1e6;
        blocks = std::min<uint64_t>(blocks, static_cast<uint64_t>(target) / m_nBlockSize);
    }
    if (m_nOverflowCap) blocks = std::min(blocks, OverflowCapBlocks());
    blocks = std::max<uint64_t>(blocks, kMinCwndBlocks);
    // A start-up cut caps the blocks in flight for the rest of the start phase.
    if (m_bStartCut && m_nLastAckUs - m_nStartUs < kStartPhaseUs)
        blocks = std::min<uint64_t>(blocks, m_nUpperLimitStart);
    return static_cast<uint32_t>(std::min<uint64_t>(blocks, kMaxSpanBlocks));
}

bool CVZUdpTransferSliderwin::Reserve() {
    const uint64_t need = static_cast<uint64_t>(m_nNextNew) + 1 - m_nBase;
    if (need <= m_slots.size()) return true;
    size_t size = m_slots.size();
    while (size < need) size *= 2;
    try {
        std::vector<Slot> grown(size);
        for (uint32_t k = m_nBase; k < m_nNextNew; ++k)
            grown[k % size] = m_slots[k % m_slots.size()];
        m_slots.swap(grown);
    } catch (const std::bad_alloc&) {
        return false;  // the window stays where it is
    }
    return true;
}

CVZUdpTransferSliderwin::Slot* CVZUdpTransferSliderwin::Outstanding(uint32_t seq, uint64_t tx) {
    if (!InWindow(seq)) return nullptr;
    Slot& s = SlotOf(seq);
    if (s.seq != seq || s.state != kSlotInFlight || s.txIndex != tx) return nullptr;
    return &s;
}

template <typename Due>
void CVZUdpTransferSliderwin::ExpireFromHead(Due due) {
    while (!m_sendOrder.empty()) {
        const Send head = m_sendOrder.front();
        Slot* s = Outstanding(head.seq, head.tx);
        if (s && !due(*s)) return;
        if (s) MarkLost(*s);
        m_sendOrder.pop_front();
    }
}

// The check keeps CwndBlocks from dividing by a zero block size before Start.
uint32_t CVZUdpTransferSliderwin::SubSenderCount() const { return m_nBlockSize ? CwndBlocks() : 0; }

uint32_t CVZUdpTransferSliderwin::NextToSend(uint64_t nowUs) {
    if (!m_nBlockSize || AllAcked()) return kNone;
    const uint32_t cwnd = CwndBlocks();
    if (m_nInFlight >= cwnd) {
        m_bAppLimited = false;
        return kNone;
    }
    if (nowUs < m_nNextSendUs) return kNone;
    while (!m_resend.empty()) {
        const uint32_t seq = m_resend.front();
        m_resend.pop_front();
        if (InWindow(seq) && SlotOf(seq).seq == seq && SlotOf(seq).state == kSlotLost) return seq;
    }
    if (m_nNextNew >= m_nBlockCount) {
        m_bAppLimited = true;  // nothing new to send: the only real application limit
        return kNone;
    }
    m_bAppLimited = false;
    const uint64_t span = static_cast<uint64_t>(m_nNextNew) - m_nBase;
    // A receiver not yet known to hold blocks far ahead gets none past an older receiver's
    // cache while a hole is open, but for a few probe blocks that let a wide receiver show
    // itself (until the receiver is known to be an older one).
    if (!m_bWideReceiver && HoleOpen() && span >= m_nLookAhead + ProbeBlocks()) {
        m_bSpanLimited = true;
        return kNone;
    }
    if (HeldToAckReach(span, cwnd)) return kNone;
    if (span >= kMaxSpanBlocks || !Reserve()) return kNone;
    return m_nNextNew;
}

bool CVZUdpTransferSliderwin::HeldToAckReach(uint64_t span, uint32_t cwnd) const {
    // On a path of a few hundred microseconds (two hosts on a LAN, two namespaces of one
    // host) a hole is mended within a millisecond or two, and blocks in flight that fit within
    // an acknowledgement's bitmap keep the link busy meanwhile. Beyond that reach every block
    // held needs a datagram of its own to be acknowledged: those come at the data rate,
    // overflow the sender's socket, fall to the same random loss, and each one missing has its
    // block resent, which opens more holes. So there a hole holds new blocks to the reach. On a
    // longer path, or where cwnd itself is beyond the reach, the window goes as far as cwnd.
    return m_bWideReceiver && HoleOpen() && span > VZUDP_FT_DATAACK_MAX_SPAN &&
           m_nMinRttUs < kShortPathRttUs && cwnd <= VZUDP_FT_DATAACK_MAX_SPAN;
}

uint64_t CVZUdpTransferSliderwin::HeldHoleTimeoutUs() const {
    // Held at the bitmap's reach, nothing goes out after the hole's resend, so no later block's
    // acknowledgement can show that resend lost too, and the link idles until the time-out. A
    // receiver that holds blocks far ahead answers each pass over what arrived at once: on a
    // path under a millisecond two round trips and the reordering allowance are enough, not the
    // acknowledgement delay allowed for older receivers (10 ms, several MB at these rates).
    const uint64_t reo = std::max<uint64_t>(m_nReoWndUs, m_nMinRttUs / 4);
    return std::max<uint64_t>(2 * m_nSrttUs + reo, kHeldHoleMinTimeoutUs);
}

uint64_t CVZUdpTransferSliderwin::PaceGapUs() const {
    const uint64_t rate = std::max<uint64_t>(PacingRate(), 1);
    return static_cast<uint64_t>(m_nBlockSize) * 1000000ull / rate;
}

uint64_t CVZUdpTransferSliderwin::WaitUs(uint64_t nowUs) const {
    return m_nNextSendUs > nowUs ? m_nNextSendUs - nowUs : 0;
}

void CVZUdpTransferSliderwin::OnSent(uint32_t seq, uint64_t nowUs) {
    if (!m_nBlockSize || seq >= m_nBlockCount) return;
    if (seq == m_nNextNew) {
        ++m_nNextNew;
        Slot& fresh = SlotOf(seq);
        fresh = Slot();
        fresh.seq = seq;
    }
    Slot& s = SlotOf(seq);
    if (s.seq != seq || s.state == kSlotAcked) return;
    if (s.state != kSlotInFlight) ++m_nInFlight;
    s.state = kSlotInFlight;
    ++s.sends;
    s.sentUs = nowUs;
    s.txIndex = ++m_nTxCount;
    if (m_nInFlight == 1) {
        // Nothing was in flight: the rate interval starts now.
        m_nFirstSentUs = nowUs;
        m_nDeliveredTimeUs = nowUs;
    }
    s.deliveredAtSend = m_nDelivered;
    s.deliveredTimeAtSend = m_nDeliveredTimeUs;
    s.firstSentAtSend = m_nFirstSentUs;
    s.appLimited = m_bAppLimited;
    m_sendOrder.push_back({seq, s.txIndex});
    s.probe =
        !m_bWideReceiver && HoleOpen() && seq >= static_cast<uint64_t>(m_nBase) + m_nLookAhead;
    // Only while probing: start-up overfills the queue on purpose, and its losses are still
    // being found rounds after it on a long path.
    s.queued = m_eMode == kProbeBw && QueueShows();
    if (s.queued) ++m_nPeriodSentQueued;
    m_nPeriodMaxInFlight = std::max(m_nPeriodMaxInFlight, m_nInFlight);
    ++m_nSentTotal;
    ++m_nPeriodSent;
    ++m_nRoundSent;
    m_nMaxThreshold = std::max(m_nMaxThreshold, m_nInFlight);
    if (m_nBurstLeft > 0) {
        --m_nBurstLeft;
        return;
    }
    // Pacing: unused credit does not pile up beyond kPaceCreditBlocks blocks (nor a
    // millisecond). The receiver's socket buffer holds only some tens of datagrams, and a
    // burst larger than that is dropped there while the receiving thread catches up.
    const uint64_t rate = std::max<uint64_t>(PacingRate(), 1);
    const uint64_t gap = static_cast<uint64_t>(BlockLen(seq)) * 1000000ull / rate;
    const uint64_t creditUs = std::min<uint64_t>(1000, kPaceCreditBlocks * gap);
    const uint64_t floorUs = nowUs > creditUs ? nowUs - creditUs : 0;
    m_nNextSendUs = std::max(m_nNextSendUs, floorUs) + gap;
}

// The block goes to the front of the queue and is not counted in the loss figures, because the
// path did not drop it. A new block that never reached OnSent needs no entry, since m_nNextNew
// still points at it.
void CVZUdpTransferSliderwin::OnSendFailed(uint32_t seq) {
    if (!InWindow(seq)) return;
    Slot& s = SlotOf(seq);
    if (s.seq != seq || s.state == kSlotAcked) return;
    if (s.state == kSlotInFlight) --m_nInFlight;
    s.state = kSlotLost;
    m_resend.push_front(seq);
}

bool CVZUdpTransferSliderwin::MarkAcked(uint32_t seq, uint64_t nowUs, const Slot** latest) {
    if (seq >= m_nBlockCount || m_acked.at(seq)) return false;
    // Only blocks of this session's window; blocks never sent cannot have arrived.
    if (!InWindow(seq)) return false;
    Slot& s = SlotOf(seq);
    if (s.seq != seq) return false;
    m_acked.set(seq);
    ++m_nAcked;
    ++m_nDeliveredTotal;
    if (s.state == kSlotInFlight) --m_nInFlight;
    if (s.probe) ++m_nProbesAcked;
    s.state = kSlotAcked;
    const uint32_t len = BlockLen(seq);
    m_nDelivered += len;
    m_nPeriodDeliveredBytes += len;
    m_nDeliveredTimeUs = nowUs;
    if (s.txIndex > m_nRackTx) m_nRackTx = s.txIndex;
    if (!*latest || s.sentUs > (*latest)->sentUs) *latest = &s;
    return true;
}

uint32_t CVZUdpTransferSliderwin::OnAck(const tagVZUdpFtDataAck& ack, uint64_t nowUs) {
    if (!m_nBlockSize) return 0;
    m_nLastAckUs = nowUs;  // the receiver is alive, whatever the acknowledgement says
    const Slot* latest = nullptr;
    uint32_t newly = 0;
    const uint32_t end = std::min(m_nNextNew, m_nBlockCount);
    // Cumulative part: every block below fromSeq arrived.
    const uint32_t cumEnd = std::min(ack.fromSeq, end);
    for (uint32_t k = m_nBase; k < cumEnd; ++k)
        if (MarkAcked(k, nowUs, &latest)) ++newly;
    // The block that prompted the acknowledgement has just been taken by the receiver (every
    // receiver acknowledges only blocks it holds); beyond the bitmap's reach it is the only
    // word about a block far ahead of a hole.
    if (MarkAcked(ack.ackSeq, nowUs, &latest)) ++newly;
    // Bitmap part, bounded by the window (and by the checks of the decoder).
    if (ack.bitmap && ack.fromSeq < end) {
        const uint32_t from = std::max(ack.fromSeq, m_nBase);
        const uint32_t to = std::min<uint32_t>(ack.toSeq, end - 1);
        for (uint32_t k = from; k <= to && k >= from; ++k)
            if (VZUdpTransferDataAckHasBlock(ack, k) && MarkAcked(k, nowUs, &latest)) ++newly;
    }
    const uint32_t taken = FinishAck(newly, latest, ack.ackSeq, nowUs);
    // An acknowledgement that is current (its first missing block is our base) while more
    // blocks above it are acknowledged than an older receiver's cache can hold: this receiver
    // keeps early blocks elsewhere, and the window may go as far as cwnd while a hole is open.
    if (!m_bWideReceiver && ack.fromSeq == m_nBase && m_nAcked - m_nBase > m_nLookAhead + 1u) {
        m_bWideReceiver = true;
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] receiver holds [%u] blocks above [%u]: window follows cwnd",
                m_nSessionId, m_nAcked - m_nBase, m_nBase);
    }
    return taken;
}

// Acknowledges a single block, which also serves as the round-trip candidate. Unlike OnAck, a
// repeat does not even refresh m_nLastAckUs.
uint32_t CVZUdpTransferSliderwin::OnAutoAck(uint32_t seq, uint64_t nowUs) {
    if (!m_nBlockSize) return 0;
    const Slot* latest = nullptr;
    const uint32_t newly = MarkAcked(seq, nowUs, &latest) ? 1 : 0;
    return FinishAck(newly, latest, seq, nowUs);
}

// The order matters: the round trip is updated before OnRateSample, which rejects intervals too
// short for it; m_nBase moves before the loss scan that starts there; and UpdateModel comes last
// because it needs the in-flight count without the blocks just declared lost.
uint32_t CVZUdpTransferSliderwin::FinishAck(uint32_t newly, const Slot* latest, uint32_t ackSeq,
                                            uint64_t nowUs) {
    if (newly == 0) return 0;
    m_nLastAckUs = nowUs;
    // Round-trip sample: the block that prompted the acknowledgement when it went out once,
    // else the latest-sent block acknowledged now (a resent block gives no sample).
    const Slot* sample = nullptr;
    if (InWindow(ackSeq) || ackSeq < m_nNextNew) {
        // The slot may meanwhile hold another block, so its seq is checked before use.
        const Slot& a = m_slots[ackSeq % m_slots.size()];
        if (a.seq == ackSeq && a.state == kSlotAcked && a.sends == 1) sample = &a;
    }
    if (!sample && latest && latest->sends == 1) sample = latest;
    if (sample && nowUs >= sample->sentUs) AddRttSample(nowUs - sample->sentUs, nowUs);
    // For example, with a minimum of 40 ms, a resent block acknowledged 15 ms after the resend
    // must be answering the earlier copy. The allowance doubles, up to the smoothed round trip or
    // 2 ms, whichever is larger.
    if (latest && latest->sends > 1 && m_nMinRttUs && nowUs - latest->sentUs < m_nMinRttUs / 2) {
        // Acknowledged sooner than any round trip: the first copy arrived after all, so the
        // block was resent too early. Allow more reordering.
        m_nReoWndUs = std::min<uint64_t>(m_nReoWndUs * 2, std::max<uint64_t>(m_nSrttUs, 2000));
    }
    if (latest) OnRateSample(*latest, nowUs);
    while (m_nBase < m_nBlockCount && m_acked.at(m_nBase)) ++m_nBase;
    DetectLosses(nowUs);
    UpdateModel(nowUs);
    return newly;
}

uint32_t CVZUdpTransferSliderwin::ProbeBlocks() const {
    return m_bOldReceiver ? 0 : m_nLookAhead / 2;
}

void CVZUdpTransferSliderwin::MarkLost(Slot& s) {
    if (s.state != kSlotInFlight) return;
    // An older receiver drops a block whose cache slot holds the block one ring earlier: a
    // probe lost while that block is held, again and again and more often than probes get
    // through, is its signature (loss on the path hits such pairs only at the loss rate).
    const uint32_t ring = m_nLookAhead + 1;
    if (s.probe && !m_bWideReceiver && !m_bOldReceiver && s.seq >= ring &&
        m_acked.at(s.seq - ring) && ++m_nSlotClashes >= kOldReceiverClashes &&
        m_nSlotClashes > m_nProbesAcked) {
        m_bOldReceiver = true;
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64
                "] receiver caches [%u] blocks: the window keeps to them while a "
                "hole is open",
                m_nSessionId, ring);
    }
    s.state = kSlotLost;
    --m_nInFlight;
    ++m_nLostTotal;
    ++m_nPeriodLost;
    if (s.queued) ++m_nPeriodLostQueued;
    ++m_nRoundLost;
    m_resend.push_back(s.seq);
}

void CVZUdpTransferSliderwin::DetectLosses(uint64_t nowUs) {
    // A block is lost when at least kDupThresh blocks sent after it were acknowledged and the
    // reordering allowance has passed since it went out.
    if (m_nRackTx <= kDupThresh) return;
    const uint64_t limitTx = m_nRackTx - kDupThresh;
    const uint64_t reo = std::max<uint64_t>(m_nReoWndUs, m_nMinRttUs / 4);
    ExpireFromHead([&](const Slot& s) { return s.txIndex < limitTx && nowUs >= s.sentUs + reo; });
}

void CVZUdpTransferSliderwin::OnTick(uint64_t nowUs) {
    if (!m_nBlockSize) return;
    CheckProbeRttDone(nowUs);  // a probe whose last blocks were lost ends on time
    if (m_nInFlight == 0) return;
    // Tail loss: acknowledgements stopped while blocks are out. Before the first round-trip
    // sample the path's length is unknown: the first flight waits for the resend time-out
    // rather than going out again every few milliseconds on a long path.
    // Once every block has gone out no later block can reveal a loss of the last ones: they
    // are given up a reordering allowance after their acknowledgement was due.
    const uint64_t reo = std::max<uint64_t>(m_nReoWndUs, m_nMinRttUs / 4);
    const uint64_t tail = m_nNextNew >= m_nBlockCount
                              ? m_nSrttUs + std::max<uint64_t>(reo, kAckAllowanceUs)
                              : 2 * m_nSrttUs + kAckAllowanceUs;
    uint64_t pto = m_nSrttUs ? std::max<uint64_t>(tail, 5000) : m_nRtoUs;
    if (m_nSrttUs && HeldToAckReach(static_cast<uint64_t>(m_nNextNew) - m_nBase, CwndBlocks()))
        pto = std::min(pto, HeldHoleTimeoutUs());
    if (nowUs - m_nLastAckUs < pto) return;
    ExpireFromHead([&](const Slot& s) { return nowUs >= s.sentUs + pto; });
    m_nLastAckUs = nowUs;  // one probe per time-out
}

void CVZUdpTransferSliderwin::OnResendTimer(uint64_t nowUs) {
    if (!m_nBlockSize) return;
    ExpireFromHead([&](const Slot& s) {
        if (nowUs < s.sentUs + m_nRtoUs) return false;
        UDP_LOG(DEBUG, vz::logtag::udpfsend,
                "@_@ Resend dwSeq[%u] [%u>%u] SenderCount[%u] upperlimit[%u] maxshold[%u] "
                "nTotalCount[%u]",
                s.seq, static_cast<uint32_t>((nowUs - s.sentUs) / 1000),
                static_cast<uint32_t>(m_nRtoUs / 1000), CwndBlocks(), m_nUpperLimitStart,
                m_nMaxThreshold, m_nBlockCount);
        return true;
    });
}

void CVZUdpTransferSliderwin::AddRttSample(uint64_t rttUs, uint64_t nowUs) {
    if (rttUs == 0) rttUs = 1;
    const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(rttUs, 0xFFFFFFFFu));
    if (m_rttSamplesUs.size() < kMaxRttSamples) {
        m_rttSamplesUs.push_back(v);
    } else {
        m_rttSamplesUs[m_nRttNext] = v;  // overwrite the oldest
        m_nRttNext = (m_nRttNext + 1) % kMaxRttSamples;
    }
    m_nSrttUs = m_nSrttUs ? (m_nSrttUs * 7 + rttUs) / 8 : rttUs;
    m_nLastRttUs = rttUs;
    if (m_eMode == kProbeRtt && (m_nProbeRttMinUs == 0 || rttUs < m_nProbeRttMinUs))
        m_nProbeRttMinUs = rttUs;
    // While probing for bandwidth an old base round trip is renewed by the min-RTT probe;
    // before that (start-up, drain) the next sample replaces it.
    const bool expired = nowUs - m_nMinRttStampUs > kMinRttWindowUs;
    if (m_nMinRttUs == 0 || rttUs <= m_nMinRttUs ||
        (expired && (m_eMode == kStartup || m_eMode == kDrain))) {
        m_nMinRttUs = rttUs;
        m_nMinRttStampUs = nowUs;
    }
    if (m_eMode == kProbeBw) TrackQueue(rttUs, nowUs);
    if (m_eMode != kStartup) return;
    // Start-up sends nearly three times what it measured, so once the link is full its queue
    // grows by twice the path's contents per round trip: three rounds without growth, the
    // other end of start-up, overflow any queue of a long path several times over. A queue
    // shows sooner in the round trips: when every one of the last kQueueSamples samples came
    // back later than the base round trip by more than the receiver's acknowledgement delay
    // and a quarter of the round trip, the pipe is full and start-up ends.
    m_recentRttUs[m_nRecentRtt++ % kQueueSamples] = v;
    if (m_nRecentRtt < kQueueSamples || MaxBw() == 0) return;
    const uint64_t queued = m_nMinRttUs + QueueHeadroomUs();
    for (uint32_t r : m_recentRttUs)
        if (r <= queued) return;
    EnterDrain();
}

uint64_t CVZUdpTransferSliderwin::QueueHeadroomUs() const {
    // The receiver's acknowledgement delay, and a quarter of the round trip on a long path.
    return std::max<uint64_t>(kAckAllowanceUs, m_nMinRttUs / 4);
}

bool CVZUdpTransferSliderwin::QueueShows() const {
    return m_nMinRttUs != 0 && m_nLastRttUs > m_nMinRttUs + QueueHeadroomUs();
}

bool CVZUdpTransferSliderwin::QueueOverflowLoss() const {
    // A shallow queue beside another flow fills and overflows within a round trip and drains
    // as often, so no standing queue shows; the losses still come when it is full. Random loss
    // does not care whether a queue shows.
    if (m_nPeriodSentQueued < kOverflowMinSends || m_nPeriodSent <= m_nPeriodSentQueued)
        return false;
    const double queued =
        static_cast<double>(m_nPeriodLostQueued) / static_cast<double>(m_nPeriodSentQueued);
    const uint64_t sentFree = m_nPeriodSent - m_nPeriodSentQueued;
    const uint64_t lostFree =
        m_nPeriodLost > m_nPeriodLostQueued ? m_nPeriodLost - m_nPeriodLostQueued : 0;
    const double free = sentFree >= kOverflowMinSends
                            ? static_cast<double>(lostFree) / static_cast<double>(sentFree)
                            : m_dRandomLoss;
    return queued > free + kOverflowLossMargin && queued > kOverflowLossFactor * free;
}

uint64_t CVZUdpTransferSliderwin::OverflowCapBlocks() const {
    return m_nOverflowCap + (m_nRound - m_nOverflowRound);
}

void CVZUdpTransferSliderwin::OnQueueOverflow() {
    uint64_t from = m_nPeriodMaxInFlight;
    if (m_nOverflowCap) from = std::min(from, OverflowCapBlocks());
    m_nOverflowCap = std::max<uint64_t>(
        static_cast<uint64_t>(static_cast<double>(from) * kOverflowCapShare), kMinCwndBlocks);
    m_nOverflowRound = m_nRound;
}

uint64_t CVZUdpTransferSliderwin::RecentMinRttUs() const {
    return std::min(m_nRecentMinUs[0], m_nRecentMinUs[1]);
}

void CVZUdpTransferSliderwin::TrackQueue(uint64_t rttUs, uint64_t nowUs) {
    const uint64_t headroom = QueueHeadroomUs();
    // The lowest sample of the last one to two standing-queue times.
    if (nowUs - m_nRecentMinStampUs > std::max<uint64_t>(kStandingQueueUs, 4 * m_nMinRttUs)) {
        m_nRecentMinUs[1] = m_nRecentMinUs[0];
        m_nRecentMinUs[0] = UINT64_MAX;
        m_nRecentMinStampUs = nowUs;
        // Beside another flow's queue the window follows that queue up by at most the
        // headroom per standing-queue time: what this flow queues itself would otherwise
        // widen its own window round after round.
        if (m_bForeignQueue)
            m_nForeignRttUs = std::min(RecentMinRttUs(), m_nForeignRttUs + headroom);
    }
    m_nRecentMinUs[0] = std::min(m_nRecentMinUs[0], rttUs);
    if (m_bForeignQueue) m_nForeignRttUs = std::min(m_nForeignRttUs, rttUs);
    if (rttUs <= m_nMinRttUs + headroom) m_nQueueFreeUs = nowUs;
    if (m_bQueueCapped && rttUs <= m_nMinRttUs + headroom / 4) {
        // The queue is gone (another flow left, or the path got faster): both bounds again.
        m_bQueueCapped = false;
    }
    if (rttUs <= m_nMinRttUs + headroom) m_bForeignQueue = false;
    const uint64_t standing = std::max<uint64_t>(kStandingQueueUs, 4 * m_nMinRttUs);
    const uint64_t queuedFor = nowUs - m_nQueueFreeUs;
    if (!m_bQueueCapped && !m_bForeignQueue && queuedFor > standing) {
        m_bQueueCapped = true;
        m_nQueueCappedUs = nowUs;
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] standing queue: round trip [%" PRIu64 "] us over [%" PRIu64
                "] us for [%" PRIu64 "] ms, in flight held to the path",
                m_nSessionId, m_nSrttUs, m_nMinRttUs, queuedFor / 1000);
    }
    if (m_bQueueCapped && queuedFor > standing && nowUs - m_nQueueCappedUs > standing) {
        // The queue stays although this flow's part of it should have drained: another flow
        // keeps it. Held down, this flow would only shrink beside it; both bounds hold again
        // until the queue is gone, and loss while it stands is taken as congestion.
        m_bQueueCapped = false;
        m_bForeignQueue = true;
        m_nForeignRttUs = RecentMinRttUs();
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64 "] the queue stays without this transfer's part: another flow's",
                m_nSessionId);
    }
    // The base round trip expires when no sample has come back as low for a while.
    if (nowUs - m_nMinRttStampUs > kMinRttWindowUs) EnterProbeRtt(nowUs);
}

void CVZUdpTransferSliderwin::EnterProbeRtt(uint64_t nowUs) {
    m_eMode = kProbeRtt;
    m_dPacingGain = 1.0;
    m_nProbeRttStartUs = nowUs;
    m_nProbeRttHoldUs = 0;
    m_nProbeRttMinUs = 0;
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] min-RTT probe: base round trip [%" PRIu64 "] us, smoothed [%" PRIu64
            "] us",
            m_nSessionId, m_nMinRttUs, m_nSrttUs);
}

void CVZUdpTransferSliderwin::CheckProbeRttDone(uint64_t nowUs) {
    if (m_eMode != kProbeRtt) return;
    if (m_nProbeRttHoldUs == 0) {
        if (m_nInFlight > kProbeRttBlocks) return;
        m_nProbeRttHoldUs = nowUs;
        m_nProbeRttRound = m_nRound;
        return;
    }
    // Held for 200 ms and a round trip (a block sent during the hold came back), or, when
    // nothing comes back, for a resend time-out more.
    const uint64_t held = nowUs - m_nProbeRttHoldUs;
    if (held < kProbeRttHoldUs) return;
    if (m_nRound <= m_nProbeRttRound && held < kProbeRttHoldUs + m_nRtoUs) return;
    if (m_nProbeRttMinUs) m_nMinRttUs = m_nProbeRttMinUs;
    m_nMinRttStampUs = nowUs;
    m_bQueueCapped = false;
    UDP_LOG(NOTICE, vz::logtag::udpfsend,
            "sid[%" PRIu64 "] min-RTT probe done after [%" PRIu64 "] ms: base round trip [%" PRIu64
            "] us",
            m_nSessionId, (nowUs - m_nProbeRttStartUs) / 1000, m_nMinRttUs);
    EnterProbeBw(nowUs);
}

void CVZUdpTransferSliderwin::EnterProbeBw(uint64_t nowUs) {
    m_eMode = kProbeBw;
    m_nCycleIndex = 2;
    m_nCycleStampUs = nowUs;
    m_dPacingGain = kCycleGains[m_nCycleIndex];
    m_dCwndGain = 2.0;
    m_nQueueFreeUs = nowUs;
}

void CVZUdpTransferSliderwin::EnterDrain() {
    m_eMode = kDrain;
    m_nDrainRound = m_nRound;
    m_dPacingGain = 1.0 / kStartupGain;
    m_dCwndGain = kStartupGain;
}

void CVZUdpTransferSliderwin::OnRateSample(const Slot& s, uint64_t nowUs) {
    // A new round starts when a block sent after the previous round's start is acknowledged.
    if (s.deliveredAtSend >= m_nNextRoundDelivered) {
        m_nNextRoundDelivered = m_nDelivered;
        ++m_nRound;
        // Start-up doubles the rate every round; a round that lost much while the rate
        // stopped growing has overfilled the bottleneck's queue: the pipe is full. (Random
        // loss, however high, does not stop the growth.)
        const bool overfilled = m_nRoundSent >= 64 && m_nRoundLost * 100 > m_nRoundSent * 30 &&
                                MaxBw() < m_nFullBw + m_nFullBw / 4;
        // A round held back by the receiver's cache says nothing about the path.
        const bool receiverLimited = m_bSpanLimited;
        m_nRoundSent = 0;
        m_nRoundLost = 0;
        m_bSpanLimited = false;
        if (m_eMode == kStartup && overfilled && MaxBw() > 0) {
            // The path says so, whatever held the window back.
            EnterDrain();
        } else if (m_eMode == kStartup && receiverLimited) {
            // Start-up goes on once the receiver lets the window grow.
        } else if (m_eMode == kStartup && MaxBw() > 0) {
            const uint64_t bw = MaxBw();
            if (bw >= m_nFullBw + m_nFullBw / 4) {
                m_nFullBw = bw;
                m_nFullBwCount = 0;
            } else if (++m_nFullBwCount >= 3) {
                EnterDrain();
            }
        }
    }
    m_nFirstSentUs = s.sentUs;
    const uint64_t sendElapsed = s.sentUs - s.firstSentAtSend;
    const uint64_t ackElapsed = nowUs - s.deliveredTimeAtSend;
    const uint64_t interval = std::max(sendElapsed, ackElapsed);
    if (interval == 0 || interval < m_nMinRttUs / 2) return;
    const uint64_t bytes = m_nDelivered - s.deliveredAtSend;
    double rate = static_cast<double>(bytes) * 1e6 / static_cast<double>(interval);
    // Random loss of the link is no sign of a full pipe: count what was lost as sent.
    if (m_dRandomLoss > 0) rate /= (1.0 - std::min(m_dRandomLoss, 0.5));
    const uint64_t bw = static_cast<uint64_t>(rate);
    if (s.appLimited && bw <= MaxBw()) return;
    BwEntry& slot = m_bw[m_nRound % 10];
    if (slot.round != m_nRound) slot = {m_nRound, 0};
    if (bw > slot.bw) slot.bw = bw;
}

void CVZUdpTransferSliderwin::UpdateModel(uint64_t nowUs) {
    if (m_eMode == kDrain) {
        const double bdp = static_cast<double>(MaxBw()) * (m_nMinRttUs + kAckAllowanceUs) / 1e6;
        // Drained, or three rounds on: a queue that outlasts that is another flow's, and
        // pacing below the rate beside it would only shrink the estimate round by round.
        if (static_cast<double>(m_nInFlight) * m_nBlockSize <= bdp ||
            m_nRound >= m_nDrainRound + kMaxDrainRounds) {
            EnterProbeBw(nowUs);
            m_nProbeBwSinceUs = nowUs;
        }
    } else if (m_eMode == kProbeRtt) {
        CheckProbeRttDone(nowUs);
    } else if (m_eMode == kProbeBw) {
        const uint64_t phase = std::max<uint64_t>(m_nMinRttUs, 20000);
        if (nowUs - m_nCycleStampUs >= phase) {
            m_nCycleIndex = (m_nCycleIndex + 1) % 8;
            m_nCycleStampUs = nowUs;
            m_dPacingGain = kCycleGains[m_nCycleIndex];
        }
    }
}

CVZUdpTransferSliderwin::TraceState CVZUdpTransferSliderwin::Trace() const {
    static const char* const kModeNames[] = {"startup", "drain", "probe-bw", "probe-rtt"};
    TraceState t;
    if (!m_nBlockSize) return t;
    t.mode = kModeNames[m_eMode];
    t.rateBps = MaxBw();
    t.pacingBps = PacingRate();
    t.minRttUs = m_nMinRttUs;
    t.lastRttUs = m_nLastRttUs;
    t.srttUs = m_nSrttUs;
    t.inFlight = m_nInFlight;
    t.cwnd = CwndBlocks();
    t.round = m_nRound;
    t.periodLoss = m_dPeriodLoss;
    t.randomLoss = m_dRandomLoss;
    t.lost = m_nLostTotal;
    t.resent = m_nSentTotal - (m_nNextNew - m_nStartBlock);
    t.queueCapped = m_bQueueCapped;
    t.foreignQueue = m_bForeignQueue;
    return t;
}

// Delivered bytes since Start; blocks the peer already held are not included.
uint64_t CVZUdpTransferSliderwin::AverageSpeed(uint64_t nowUs) const {
    const uint64_t us = nowUs > m_nStartUs ? nowUs - m_nStartUs : 0;
    if (us == 0) return 0;
    return static_cast<uint64_t>(static_cast<double>(m_nDelivered) * 1e6 / us);
}

bool CVZUdpTransferSliderwin::IsLowSpeed(uint64_t nowUs) const {
    // Fewer than 256 blocks or under 64 KB/s tell nothing about the path.
    return m_nDeliveredTotal < 256 || AverageSpeed(nowUs) < 65536 || MaxBw() == 0;
}

void CVZUdpTransferSliderwin::OnStatTimer(uint64_t nowUs) {
    if (!m_nBlockSize) return;
    // Resend time-out from the kept samples.
    if (!m_rttSamplesUs.empty()) {
        uint64_t sum = 0, mx = 0;
        for (uint32_t v : m_rttSamplesUs) {
            sum += v;
            mx = std::max<uint64_t>(mx, v);
        }
        const uint64_t avg = std::max<uint64_t>(sum / m_rttSamplesUs.size(), 80000);
        m_nRtoUs = std::max(mx + 250000, 6 * avg);
    }
    const uint64_t elapsed = nowUs - m_nStartUs;
    if (elapsed < kStartPhaseUs) {
        // Start phase: blocks still unanswered two time-outs after they went out.
        if (!m_bStartCut && m_nInFlight > 0) {
            uint32_t stale = 0;
            for (uint32_t k = m_nBase; k < m_nNextNew; ++k) {
                const Slot& s = SlotOf(k);
                if (s.seq == k && s.state != kSlotAcked && nowUs >= s.sentUs + 2 * m_nRtoUs &&
                    s.sends > 1)
                    ++stale;
            }
            if (static_cast<double>(stale) / m_nInFlight > 0.1) {
                uint64_t avg = 0;
                for (uint32_t v : m_rttSamplesUs) avg += v;
                if (!m_rttSamplesUs.empty()) avg /= m_rttSamplesUs.size();
                const uint32_t base = avg < 100000 ? m_nUpperLimitStart / 3 : m_nUpperLimitStart;
                m_nUpperLimitStart = base / 2 + 1;
                m_bStartCut = true;
                UDP_LOG(NOTICE, vz::logtag::udpfsend,
                        "sid[%" PRIu64
                        "] SubSenderCountCalc SubSenderCountUpperLimitStart cut "
                        "off m_uSubSenderCountUpperLimitStart[%u]",
                        m_nSessionId, m_nUpperLimitStart);
            }
        }
    } else if (m_nPeriodSent >= 64) {
        const double loss = static_cast<double>(m_nPeriodLost) / static_cast<double>(m_nPeriodSent);
        m_dPeriodLoss = loss;
        if (!m_bLossMeasured) {
            m_bLossMeasured = true;
            UDP_LOG(NOTICE, vz::logtag::udpfsend,
                    "sid[%" PRIu64 "] SubSenderCountCalc dbLossBeforeUseNormalLoss[%.2f]",
                    m_nSessionId, loss);
        }
        if (loss > m_dLossFloor + kLossRiseLimit) {
            UDP_LOG(NOTICE, vz::logtag::udpfsend,
                    "sid[%" PRIu64 "] SubSenderCountCalc dbLoss up from %.2f to %.2f", m_nSessionId,
                    m_dLossFloor, loss);
            m_dLossFloor = 0.2;
        } else if (loss < m_dLossFloor) {
            m_dLossFloor = loss;
        }
        // Random loss does not depend on the queue; loss while another flow's queue stood all
        // period long (RTT samples all above the headroom), or loss that hits the blocks sent
        // with a queue showing far more than the others (a shallow queue filling and draining
        // within a round trip), is the bottleneck overflowing. Start-up's overshoot is still
        // being resent in the first second after it.
        const bool settled = m_eMode == kProbeBw && nowUs - m_nProbeBwSinceUs >= 1000000;
        // A path of a few milliseconds keeps the rules it had: a queue that shows there is
        // mostly the receiver's own processing, not a bottleneck's.
        const bool overflow = settled && m_nMinRttUs >= kLongPathRttUs && QueueOverflowLoss();
        // The hold grows by a block per round trip: on a path of hundreds of milliseconds that
        // would take many seconds to give back what a deep queue's overflow took.
        if (overflow && m_nMinRttUs < kStartupHoldRttUs) OnQueueOverflow();
        const bool queued =
            overflow || (settled && m_bForeignQueue && nowUs - m_nQueueFreeUs >= 500000);
        if (queued && loss > m_dRandomLoss + kQueuedLossRise) {
            const uint64_t delivered = static_cast<uint64_t>(
                static_cast<double>(m_nPeriodDeliveredBytes) * 2 * kQueuedLossBackoff);
            for (BwEntry& e : m_bw) e.bw = std::min(e.bw, delivered);
            UDP_LOG(NOTICE, vz::logtag::udpfsend,
                    "sid[%" PRIu64 "] loss %.3f while the queue stood: rate down to [%" PRIu64
                    "] B/s",
                    m_nSessionId, loss, delivered);
        } else if (m_nLossHistoryCount >= 2 && loss > m_dRandomLoss + kLossRiseLimit) {
            // Loss well above the link's usual level: congestion. Come down to what is delivered.
            const uint64_t delivered = m_nPeriodDeliveredBytes * 2;  // per second (500 ms period)
            for (BwEntry& e : m_bw) e.bw = std::min(e.bw, delivered);
            m_bw[m_nRound % 10] = {m_nRound, delivered};
        }
        // The link's own loss is learnt while probing only: start-up and drain overfill the
        // queue on purpose, and their losses say nothing about the link.
        if (m_eMode == kProbeBw && !queued) {
            m_lossHistory[m_nLossHistoryCount % 8] = std::min(loss, 1.0);
            ++m_nLossHistoryCount;
            double floorLoss = 1.0;
            for (int i = 0; i < std::min(m_nLossHistoryCount, 8); ++i)
                floorLoss = std::min(floorLoss, m_lossHistory[i]);
            // A floor from a single period is not trusted yet.
            m_dRandomLoss = m_nLossHistoryCount >= 2 ? floorLoss : 0;
        }
    }
    m_nPeriodSent = 0;
    m_nPeriodLost = 0;
    m_nPeriodSentQueued = 0;
    m_nPeriodLostQueued = 0;
    m_nPeriodMaxInFlight = m_nInFlight;
    m_nPeriodDeliveredBytes = 0;

    if (nowUs - m_nLastSpeedLogUs >= 2000000) {
        const uint64_t bytes = m_nDelivered - m_nLastSpeedBytes;
        const uint64_t us = nowUs - m_nLastSpeedLogUs;
        const uint32_t kbs = static_cast<uint32_t>(static_cast<double>(bytes) * 1e6 / us / 1024);
        const uint32_t eff =
            m_nSentTotal ? static_cast<uint32_t>(m_nDeliveredTotal * 100 / m_nSentTotal) : 0;
        UDP_LOG(NOTICE, vz::logtag::udpfsend, "%s",
                "==================================================");
        UDP_LOG(NOTICE, vz::logtag::udpfsend,
                "sid[%" PRIu64 "]dwSpeed=%uKB/s dwEfficiencyOfSend=%u%%", m_nSessionId, kbs, eff);
        UDP_LOG(NOTICE, vz::logtag::udpfsend, "%s",
                "==================================================");
        m_nLastSpeedLogUs = nowUs;
        m_nLastSpeedBytes = m_nDelivered;
    }
}

}  // namespace vz::detail
