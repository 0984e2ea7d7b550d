// Loss statistics of a received packet stream.
//
// RecvData(seq) places each packet at an offset from `base` (the sequence number just before
// offset 1), tracks the highest offset seen and keeps the gaps that are still open as
// half-open ranges [start, end). UpdateStat() publishes the figures of the period (open gaps,
// span, packets received) and starts a new period after the span.
//
// A packet up to 199 behind base is ignored; one more than 2000 ahead restarts the stream
// (the current figures are published first). A duplicate packet is never counted twice, so
// the received count never exceeds the span.
//
// Thread rule: any thread; one thread may feed packets while another publishes.
#pragma once

#include <cstdint>
#include <map>

#include "base/sync.h"
#include "exports/vzkit_export.h"

class VZ_API CPktFlowStat {
public:
    CPktFlowStat();
    // Copies the counting state; the copy has its own lock and gap map.
    CPktFlowStat(const CPktFlowStat& other);
    CPktFlowStat& operator=(const CPktFlowStat& other);
    ~CPktFlowStat();

    // The next RecvData takes its sequence number as the new start.
    void Reset();
    void RecvData(unsigned seq);
    void UpdateStat();

    // Figures of the last UpdateStat.
    unsigned GetLossTimes() const;
    unsigned GetTotalPkt() const;
    unsigned GetRecvPkt() const;

private:
    void UpdateStatLocked();

    mutable CVZLock m_lock;
    bool m_bResetPending;
    std::map<uint32_t, uint32_t> m_gaps;  // start -> end (exclusive)
    uint32_t m_nBase;
    uint32_t m_nMaxOffset;
    uint32_t m_nRecvCount;
    uint32_t m_nLossTimes;
    uint32_t m_nTotalPkt;
    uint32_t m_nRecvPkt;
};
