// Shared by `vzkit get`, `vzkit put` and `vzkit demo`: one HTTP client job waited for on the
// main thread, with the progress bar, proxy options and the reason texts of completion codes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/httpclient.h"
#include "tools/vzkit/cli.h"

namespace vzjob {

class HttpJob : public vz::IHttpClientSink {
public:
    HttpJob(bool quiet, const std::string& label);
    ~HttpJob() override;
    vz::IHttpClient* Client() { return m_client; }
    // Limits of the whole transfer, as curl's -m and -Y/-y: a deadline from Wait's start
    // (0: none), and an abort when fewer than speedLimit bytes a second moved over the last
    // speedTimeMs (speedLimit 0: none). Set before Wait.
    void SetLimits(uint64_t maxTimeMs, uint64_t speedLimit, uint64_t speedTimeMs);
    // Waits for the completion; returns its code. A limit that is hit cancels the transfer
    // (code 2) and leaves its reason in AbortReason.
    int Wait();
    // Why a limit ended the transfer ("" when none did).
    const std::string& AbortReason() const { return m_abortReason; }
    // The start offset the client reported for the last transfer (UINT64_MAX: none).
    uint64_t ResumedFrom() const { return m_start; }
    // Cancels the next request once it has moved at least `bytes` but not all of its body
    // (an interruption on purpose; the request then ends with code 2). 0: never.
    void CutAfter(uint64_t bytes);
    // Where the last cut happened (bytes moved), 0 when no request was cut.
    uint64_t CutAt();
    // Draws the progress bar of the next requests or not (a probe's is left out).
    void ShowProgress(bool show) { m_showProgress = show; }

    void OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) override;
    void OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) override;
    void OnDownloadComplete(vz::IHttpClient*, uint32_t code) override;

private:
    vz::IHttpClient* m_client;
    vzcli::Progress m_progress;
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_code = 0;
    uint64_t m_start = UINT64_MAX;
    std::atomic<uint64_t> m_moved{0};  // bytes moved by all progress reports so far
    uint64_t m_lastDone = 0;           // the last progress report's count (sink thread only)
    uint64_t m_maxTimeMs = 0, m_speedLimit = 0, m_speedTimeMs = 0;
    std::string m_abortReason;
    uint64_t m_cutAfter = 0, m_cutAt = 0;  // guarded by m_m
    std::atomic<bool> m_showProgress{true};
};

// "not found (HTTP 404)" and the like.
std::string CodeReason(uint32_t code, uint32_t status);

// Exit statuses of get and put: the library's completion codes (0-10), and beyond them the
// finer reason of a failure the client reports (eHttpFailReason).
enum ExitStatus : int {
    kExitNameNotResolved = 11,
    kExitConnectRefused = 12,
    kExitConnectTimeout = 13,
    kExitUnreachable = 14,
    kExitProxyUnreachable = 15,
    kExitProxyAuthMissing = 16,
    kExitProxyAuthRefused = 17,
    kExitProxyRefused = 18,
    kExitProxyError = 19,
    kExitDataTimeout = 20,
    kExitClosedBeforeAnswer = 21,
    kExitClosedInBody = 22,
    kExitHeadTooLarge = 23,
    kExitTlsRefused = 24,
    kExitInsecureRedirect = 25,
};
// The exit statuses as --help lists them (one line each, indented).
extern const char kExitStatusHelp[];

// Exit status and message for a request that ended with `code`: the code itself, or the
// finer status of the client's fail reason, with a message naming host and port.
// dataTimeoutMs is the --timeout in effect (for the message).
struct Failure {
    int status = 0;
    std::string message;
};
Failure DescribeFailure(vz::IHttpClient* c, int code, uint64_t dataTimeoutMs);

// What get and put set on their client: User-Agent "vzkit/VERSION" and response heads up to
// 64 KiB.
void ApplyToolDefaults(vz::IHttpClient* c);
// The longest response head the tool accepts.
constexpr uint32_t kToolMaxResponseHead = 65536;

}  // namespace vzjob
