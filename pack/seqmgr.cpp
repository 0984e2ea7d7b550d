// Send sequence numbers and the ring of recently received (command, sequence) keys.
#include "pack/seqmgr.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "base/vztime.h"

namespace vz::detail {

namespace {
std::atomic<uint32_t> g_seqState{0};
std::atomic<bool> g_seqSeeded{false};
}  // namespace

unsigned seq_rand_next() {
    if (!g_seqSeeded.load(std::memory_order_acquire)) {
        uint32_t seed =
            static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(std::time(nullptr)) +
            static_cast<uint32_t>(vz_gettickcount());
        uint32_t zero = 0;
        // Several threads can compute a seed at first use. Only an exchange that still finds 0
        // stores one, so a late seeder leaves a state that others have already advanced.
        g_seqState.compare_exchange_strong(zero, seed);
        g_seqSeeded.store(true, std::memory_order_release);
    }
    uint32_t x = g_seqState.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads x with the current state, so next is worked out again from it.
    do {
        next = x * 214013u + 2531011u;
    } while (!g_seqState.compare_exchange_weak(x, next, std::memory_order_relaxed));
    return (next >> 16) & 0x7FFFu;
}

}  // namespace vz::detail

CBICSSeqMgr::CBICSSeqMgr() { Reset(); }

CBICSSeqMgr::~CBICSSeqMgr() = default;

void CBICSSeqMgr::Reset() {
    // The generator returns 0 to 32767, so the first number sent lies between 1 and 32768.
    m_wLastSeq = static_cast<uint16_t>(vz::detail::seq_rand_next() % 65535u);
    std::memset(m_dwRecved, 0, sizeof m_dwRecved);
    m_nIndex = 0;
}

unsigned short CBICSSeqMgr::GetNextSendSeq(unsigned short /*cmd*/) {
    m_wLastSeq = static_cast<uint16_t>(m_wLastSeq + 1);
    return m_wLastSeq;
}

unsigned char CBICSSeqMgr::IsCmdSeqRecved(unsigned short cmd, unsigned short seq) {
    // For example, cmd 0x0102 with seq 0x0003 gives 0x00030102.
    const uint32_t key = uint32_t(cmd) | uint32_t(seq) << 16;
    for (uint32_t k : m_dwRecved) {
        if (k == key) return 1;
    }
    m_dwRecved[m_nIndex] = key;
    // A repeated key returns before this step, so a repeat does not renew its place in the ring.
    m_nIndex = (m_nIndex + 1) % kRingSize;
    return 0;
}
