// Send sequence numbers and duplicate detection for request/response channels.
//
// CBICSSeqMgr hands out 16-bit send numbers starting after a random value and remembers the
// last 100 received (command, sequence) keys in a ring, so a repeated request is recognised.
// Note: the ring starts filled with zero keys, so the pair (0, 0) counts as already seen.
//
// Thread rule: no lock; the owner serialises the calls.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

class VZ_API CBICSSeqMgr {
public:
    enum { kRingSize = 100 };

    CBICSSeqMgr();
    CBICSSeqMgr(const CBICSSeqMgr& other) = default;
    CBICSSeqMgr& operator=(const CBICSSeqMgr& other) = default;
    virtual ~CBICSSeqMgr();

    // New random starting point; clears the ring.
    void Reset();
    // Adds 1 to the last number (wrapping at 16 bits); cmd does not take part.
    unsigned short GetNextSendSeq(unsigned short cmd);
    // Key = cmd | seq << 16. True when the key is in the ring; else records it (overwriting
    // the oldest entry) and returns false.
    unsigned char IsCmdSeqRecved(unsigned short cmd, unsigned short seq);

private:
    uint16_t m_wLastSeq;
    uint32_t m_dwRecved[kRingSize];
    uint32_t m_nIndex;
};

namespace vz::detail {
// The process-wide generator of the channels' starting sequence numbers: seeded once with
// pid * time(s) + tick ms; x = x * 214013 + 2531011; returns bits 16..30. Separate from
// vz_rand's state on purpose.
unsigned seq_rand_next();
}  // namespace vz::detail
