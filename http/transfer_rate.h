// Byte counters behind the readers' and writers' GetSpeed: bytes since the last query and
// since the start, and the rate over the time since the last query.
#pragma once

#include <cstdint>

namespace vz {

class TransferRate {
public:
    // Starts counting afresh at tick now (milliseconds).
    void Restart(uint64_t now) {
        m_nStartTick = now;
        m_nLastTick = now;
        m_nSinceLast = 0;
        m_nTotal = 0;
    }
    void Add(uint64_t bytes) {
        m_nSinceLast += bytes;
        m_nTotal += bytes;
    }
    // Bytes since the last query x 1000 / milliseconds since the last query. False (no
    // value, counters kept) when no time has passed since the last query.
    bool Query(uint64_t now, uint64_t& bytesPerSecond) {
        if (now <= m_nLastTick) return false;
        uint64_t elapsed = now - m_nLastTick;
        // Split the product so that a huge count cannot overflow it.
        bytesPerSecond = m_nSinceLast / elapsed * 1000 + m_nSinceLast % elapsed * 1000 / elapsed;
        m_nLastTick = now;
        m_nSinceLast = 0;
        return true;
    }
    uint64_t Total() const { return m_nTotal; }
    uint64_t StartTick() const { return m_nStartTick; }

private:
    uint64_t m_nStartTick = 0;
    uint64_t m_nLastTick = 0;
    uint64_t m_nSinceLast = 0;
    uint64_t m_nTotal = 0;
};

}  // namespace vz
