// A trace of the sender window's state, for studying a transfer on a real path: one line per
// round trip or per fixed interval, to a file the application names. Text, one header line
// starting with '#', then whitespace-separated columns:
//   ms          milliseconds since the trace began (three decimals)
//   state       startup, drain, probe-bw or probe-rtt
//   rate_Bps    bottleneck rate estimate, bytes per second
//   pace_Bps    pacing rate
//   minrtt_us   base round trip; lastrtt_us the latest sample; srtt_us the smoothed one
//   inflight    blocks in flight; cap the cap on them
//   loss        share lost in the last 500 ms period; randloss the link's random loss as taken
//   lost        blocks declared lost so far; resent extra copies sent so far
//   queue       "-" no standing queue, "own" held down by one, "other" another flow's
//   acked_B     bytes acknowledged so far
// Off unless opened: a sender without a trace pays one pointer test per timer tick.
//
// Thread rule: the sender's owner task only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/strutf8.h"
#include "udp/detail/udpft_window.h"

namespace vz::detail {

class CVZUdpFtWindowLog {
public:
    CVZUdpFtWindowLog() = default;
    ~CVZUdpFtWindowLog();
    CVZUdpFtWindowLog(const CVZUdpFtWindowLog&) = delete;
    CVZUdpFtWindowLog& operator=(const CVZUdpFtWindowLog&) = delete;

    // Creates (or truncates) path and writes the header. intervalMs 0: a line each time the
    // window starts a new round trip; else one line per intervalMs. False, with errno, when the
    // file cannot be created or the header not written.
    bool Open(const vz::strutf16& path, uint32_t intervalMs);
    bool IsOpen() const { return m_fp != nullptr; }
    // A line when one is due at nowUs (the first call always writes one).
    void Maybe(const CVZUdpTransferSliderwin& w, uint64_t nowUs);
    // Writes the last state and closes the file. False when a write failed.
    bool Close(const CVZUdpTransferSliderwin* w, uint64_t nowUs);

private:
    void Line(const CVZUdpTransferSliderwin& w, uint64_t nowUs);

    FILE* m_fp = nullptr;
    bool m_bFailed = false;
    uint32_t m_nIntervalMs = 0;
    bool m_bStarted = false;
    uint64_t m_nStartUs = 0;
    uint64_t m_nLastUs = 0;
    uint64_t m_nLastRound = 0;
};

}  // namespace vz::detail
