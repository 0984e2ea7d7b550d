// The rows of `vzkit demo` (tools/vzkit/demo_report.h).
#include "tools/vzkit/demo_report.h"

#include <cinttypes>
#include <cstdio>

#include "tools/vzkit/cli.h"
#include "tools/vzkit/sha256.h"

namespace vzdemo {

namespace {

// Judges a finished copy by its SHA-256 and prints the collected rows as a table or as one JSON
// line. CheckCopy() sets a row's match and leaves ok as the job reported it, so it has to run
// before the rows are printed. Both printers only read the rows; the table counts a row as failed
// when either flag is false. Notes gather in the row, one text after another.
std::string Speed(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", static_cast<double>(bytes) / kMiB / seconds);
    return buf;
}

}  // namespace

std::string Mib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(bytes) / kMiB);
    return buf;
}

void AddNote(Row& row, const std::string& text) {
    row.note += (row.note.empty() ? "" : "; ") + text;
}

void PrintTable(const std::vector<Row>& rows, uint64_t size, double lossPct,
                const std::string& sha) {
    std::printf("vzkit demo: %s of pseudo-random bytes, everything on loopback\n\n",
                Mib(size).c_str());
    std::printf("%-26s %12s %9s %13s  %-8s %s\n", "job", "bytes", "time", "speed", "sha256",
                "notes");
    for (const Row& r : rows) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f s", r.seconds);
        // The order of the tests matters: the reference row shows "original" even if its step
        // failed, and a failed job without a match shows "-". MISMATCH is left for a job that
        // reported success but whose copy did not pass.
        std::printf("%-26s %12" PRIu64 " %9s %13s  %-8s %s\n", r.job.c_str(), r.bytes, secs,
                    r.ok ? Speed(r.bytes, r.seconds).c_str() : "-",
                    r.reference         ? "original"
                    : !r.ok && !r.match ? "-"
                    : r.match           ? "match"
                                        : "MISMATCH",
                    r.note.c_str());
    }
    std::string failed;
    for (const Row& r : rows)
        if (!r.ok || !r.match) failed += (failed.empty() ? "" : ", ") + r.job;
    if (failed.empty())
        std::printf("\nevery copy is byte-identical (sha256 %s, UDP loss %.4g %%)\n", sha.c_str(),
                    lossPct);
    else
        std::printf("\nFAILED: %s (see the notes)\n", failed.c_str());
    std::fflush(stdout);
}

void PrintJson(const std::vector<Row>& rows, uint64_t size, double lossPct, const std::string& sha,
               int code, const std::string& dir) {
    std::string s = "{\"code\":" + std::to_string(code) + ",\"size\":" + std::to_string(size);
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.4g", lossPct);
    s += std::string(",\"loss_percent\":") + loss + ",\"sha256\":\"" + sha + "\"";
    // The key is left out altogether when no folder was kept.
    if (!dir.empty()) s += ",\"dir\":\"" + vzcli::json_escape(dir) + "\"";
    s += ",\"jobs\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", r.seconds);
        // Uses the unrounded time and drops the fraction: 1000 bytes in 0.3 s give 3333. A row
        // without a measured time gets 0, which avoids a division by zero and keeps the field a
        // number.
        const uint64_t bps = r.seconds > 0 ? static_cast<uint64_t>(r.bytes / r.seconds) : 0;
        s += std::string(i ? "," : "") + "{\"job\":\"" + vzcli::json_escape(r.job) +
             "\",\"ok\":" + (r.ok ? "true" : "false") + ",\"bytes\":" + std::to_string(r.bytes) +
             ",\"seconds\":" + secs + ",\"bytes_per_second\":" + std::to_string(bps) +
             ",\"sha256_match\":" + (r.match ? "true" : "false") +
             ",\"resumed_from\":" + std::to_string(r.resumedFrom) + ",\"note\":\"" +
             vzcli::json_escape(r.note) + "\"}";
    }
    s += "]}";
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Compares a copy with the original and notes why when it differs.
void CheckCopy(Row& row, const std::string& path, const std::string& wantSha) {
    std::string sha, err;
    // A copy that cannot be hashed counts as not matching, with the error as its note.
    if (!vzcli::Sha256File(path, sha, err)) {
        row.match = false;
        AddNote(row, err);
        return;
    }
    row.match = sha == wantSha;
    if (!row.match) {
        // The length helps to tell a copy that was cut short from one of full size with different
        // bytes. The first 16 of the 64 hex digits keep the note short.
        AddNote(row, "copy holds " + std::to_string(vzcli::regular_file_length(path)) +
                         " bytes, sha256 " + sha.substr(0, 16));
    }
}

}  // namespace vzdemo
