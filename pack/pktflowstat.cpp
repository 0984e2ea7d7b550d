// Loss statistics over received sequence numbers: open gaps, span and received count.
#include "pack/pktflowstat.h"

#include "base/syslog.h"
#include "pack/pack_log_impl.h"

namespace {
constexpr char kTag[] = "PktFlowStat";
constexpr uint32_t kRestartAhead = 2000;  // further ahead restarts the stream
constexpr int32_t kBehindIgnored = 199;   // this far behind base is ignored
}  // namespace

// Starting with a reset pending lets the first packet received, whatever its number, set the base.
CPktFlowStat::CPktFlowStat()
    : m_bResetPending(true),
      m_nBase(0),
      m_nMaxOffset(0),
      m_nRecvCount(0),
      m_nLossTimes(0),
      m_nTotalPkt(0),
      m_nRecvPkt(0) {}

CPktFlowStat::CPktFlowStat(const CPktFlowStat& other) : CPktFlowStat() { *this = other; }

CPktFlowStat& CPktFlowStat::operator=(const CPktFlowStat& other) {
    if (this == &other) return *this;
    // Copying through a local snapshot means the two locks are not held together, so two threads
    // assigning a pair of objects to each other cannot deadlock.
    CPktFlowStat snapshot;
    {
        CVZAutolock hold(other.m_lock);
        snapshot.m_bResetPending = other.m_bResetPending;
        snapshot.m_gaps = other.m_gaps;
        snapshot.m_nBase = other.m_nBase;
        snapshot.m_nMaxOffset = other.m_nMaxOffset;
        snapshot.m_nRecvCount = other.m_nRecvCount;
        snapshot.m_nLossTimes = other.m_nLossTimes;
        snapshot.m_nTotalPkt = other.m_nTotalPkt;
        snapshot.m_nRecvPkt = other.m_nRecvPkt;
    }
    CVZAutolock hold(m_lock);
    m_bResetPending = snapshot.m_bResetPending;
    m_gaps.swap(snapshot.m_gaps);
    m_nBase = snapshot.m_nBase;
    m_nMaxOffset = snapshot.m_nMaxOffset;
    m_nRecvCount = snapshot.m_nRecvCount;
    m_nLossTimes = snapshot.m_nLossTimes;
    m_nTotalPkt = snapshot.m_nTotalPkt;
    m_nRecvPkt = snapshot.m_nRecvPkt;
    return *this;
}

CPktFlowStat::~CPktFlowStat() = default;

void CPktFlowStat::Reset() {
    CVZAutolock hold(m_lock);
    m_bResetPending = true;
}

void CPktFlowStat::RecvData(unsigned seq) {
    bool restarted = false;
    uint32_t logRecv = 0, logTotal = 0, logLoss = 0;
    {
        // The whole step runs under the lock so a concurrent UpdateStat cannot move base or
        // maxOffset halfway; only the log line is written outside it.
        CVZAutolock hold(m_lock);
        if (m_bResetPending) {
            m_nBase = seq - 1;
            m_nMaxOffset = 0;
            m_bResetPending = false;
        }
        uint32_t offset = seq - m_nBase;
        int32_t signedOffset = static_cast<int32_t>(offset);
        if (signedOffset >= -kBehindIgnored && signedOffset <= -1) return;
        if (offset > kRestartAhead) {
            UpdateStatLocked();
            m_nMaxOffset = 0;
            m_nBase = seq - 1;
            offset = 1;
            restarted = true;
            logRecv = m_nRecvPkt;
            logTotal = m_nTotalPkt;
            logLoss = m_nLossTimes;
        }
        if (offset > m_nMaxOffset) {
            if (offset - m_nMaxOffset >= 2) m_gaps[m_nMaxOffset + 1] = offset;
            m_nMaxOffset = offset;
            ++m_nRecvCount;
        } else {
            // A late packet fills its place in a gap; a duplicate finds no gap and is ignored.
            auto it = m_gaps.upper_bound(offset);
            if (it != m_gaps.begin()) {
                --it;
                uint32_t start = it->first, end = it->second;
                if (offset < end) {
                    if (start == offset) {
                        m_gaps.erase(it);
                    } else {
                        it->second = offset;
                    }
                    if (offset + 1 < end) m_gaps[offset + 1] = end;
                    ++m_nRecvCount;
                }
            }
        }
    }
    if (restarted) {
        PACK_LOG(ERROR, kTag, "Reset PkgSeq(%u), delta(%u), base(%d) (%u|%u|%u)", seq, 1u,
                 static_cast<int>(seq - 1), logRecv, logTotal, logLoss);
    }
}

// Caller holds m_lock. Publishes the period and starts the next at its highest packet: base 100
// with 101 to 110 received except 104 gives total 10, received 9, loss 1 and base 110. Loss counts
// gaps, not packets.
void CPktFlowStat::UpdateStatLocked() {
    m_nLossTimes = static_cast<uint32_t>(m_gaps.size());
    m_nTotalPkt = m_nMaxOffset;
    m_nRecvPkt = m_nRecvCount;
    m_gaps.clear();
    m_nBase += m_nMaxOffset;
    m_nMaxOffset = 0;
    m_nRecvCount = 0;
}

void CPktFlowStat::UpdateStat() {
    CVZAutolock hold(m_lock);
    UpdateStatLocked();
}

// The getters return the last closed period, not the running one, and lock separately, so an
// update may fall between two calls.
unsigned CPktFlowStat::GetLossTimes() const {
    CVZAutolock hold(m_lock);
    return m_nLossTimes;
}

unsigned CPktFlowStat::GetTotalPkt() const {
    CVZAutolock hold(m_lock);
    return m_nTotalPkt;
}

unsigned CPktFlowStat::GetRecvPkt() const {
    CVZAutolock hold(m_lock);
    return m_nRecvPkt;
}
