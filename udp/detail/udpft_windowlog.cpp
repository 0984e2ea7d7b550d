/*
 * Writes the sender window's state to a text file, one row at a time. Maybe decides whether a row
 * is due, and Line writes it and stores the time and round that the next decision compares
 * against. A failed row is remembered in a flag, and Close reports it.
 */
#include "udp/detail/udpft_windowlog.h"

#include <cerrno>
#include <cinttypes>

#include "base/vzfile.h"

namespace vz::detail {

CVZUdpFtWindowLog::~CVZUdpFtWindowLog() { Close(nullptr, 0); }

bool CVZUdpFtWindowLog::Open(const vz::strutf16& path, uint32_t intervalMs) {
    Close(nullptr, 0);
    vz::io::CFile file;
    if (!file.Open(path.c_str(), "w")) return false;
    m_fp = file.Detach();
    m_bFailed = false;
    m_nIntervalMs = intervalMs;
    m_bStarted = false;
    if (std::fprintf(m_fp,
                     "# ms state rate_Bps pace_Bps minrtt_us lastrtt_us srtt_us inflight cap "
                     "loss randloss lost resent queue acked_B\n") < 0 ||
        std::fflush(m_fp) != 0) {
        // fclose may overwrite errno, and the caller needs the value from the failed write.
        const int err = errno;
        std::fclose(m_fp);
        m_fp = nullptr;
        errno = err;
        return false;
    }
    return true;
}

void CVZUdpFtWindowLog::Maybe(const CVZUdpTransferSliderwin& w, uint64_t nowUs) {
    if (!m_fp || !w.IsStarted()) return;
    // The first row skips this test, since no earlier row of this trace exists to compare with.
    // With an interval of 200, a row at 1000000 us makes the next one due from 1200000 us.
    if (m_bStarted) {
        if (m_nIntervalMs == 0) {
            if (w.RoundCount() == m_nLastRound) return;
        } else if (nowUs - m_nLastUs < static_cast<uint64_t>(m_nIntervalMs) * 1000) {
            return;
        }
    }
    Line(w, nowUs);
}

void CVZUdpFtWindowLog::Line(const CVZUdpTransferSliderwin& w, uint64_t nowUs) {
    if (!m_bStarted) {
        m_bStarted = true;
        m_nStartUs = nowUs;
    }
    const CVZUdpTransferSliderwin::TraceState t = w.Trace();
    m_nLastUs = nowUs;
    m_nLastRound = t.round;
    const char* queue = t.foreignQueue ? "other" : t.queueCapped ? "own" : "-";
    // Counted from the first row, which therefore shows 0.000; 1234567 us prints as 1234.567.
    const uint64_t us = nowUs - m_nStartUs;
    if (std::fprintf(m_fp,
                     "%" PRIu64 ".%03u %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                     " %u %u %.4f %.4f %" PRIu64 " %" PRIu64 " %s %" PRIu64 "\n",
                     us / 1000, static_cast<unsigned>(us % 1000), t.mode, t.rateBps, t.pacingBps,
                     t.minRttUs, t.lastRttUs, t.srttUs, t.inFlight, t.cwnd, t.periodLoss,
                     t.randomLoss, t.lost, t.resent, queue, w.AckedBytes()) < 0)
        m_bFailed = true;
}

bool CVZUdpFtWindowLog::Close(const CVZUdpTransferSliderwin* w, uint64_t nowUs) {
    if (!m_fp) return true;
    if (w && w->IsStarted()) Line(*w, nowUs);
    // fclose comes first so that the file is closed even after a failed row.
    const bool ok = std::fclose(m_fp) == 0 && !m_bFailed;
    m_fp = nullptr;
    return ok;
}

}  // namespace vz::detail
