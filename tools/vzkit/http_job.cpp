// The HTTP client job of `vzkit get`, `vzkit put` and `vzkit demo` (tools/vzkit/http_job.h).
#include "tools/vzkit/http_job.h"

#include <chrono>
#include <deque>
#include <string>

#include "http/http_text.h"

namespace vzjob {

HttpJob::HttpJob(bool quiet, const std::string& label)
    : m_client(vz_create_httpclient()), m_progress(!quiet, label) {
    m_client->SetSink(this);
    m_client->StartHttpThread();
}

HttpJob::~HttpJob() {
    m_client->StopHttpThread();
    m_client->Release();
}

void HttpJob::SetLimits(uint64_t maxTimeMs, uint64_t speedLimit, uint64_t speedTimeMs) {
    m_maxTimeMs = maxTimeMs;
    m_speedLimit = speedLimit;
    m_speedTimeMs = speedTimeMs;
}

int HttpJob::Wait() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    const bool watch = m_maxTimeMs > 0 || (m_speedLimit > 0 && m_speedTimeMs > 0);
    // (ms since start, bytes moved): the oldest kept sample is the newest one at least
    // speedTime old, so the speed is always taken over a span of speedTime or a bit more.
    std::deque<std::pair<uint64_t, uint64_t>> samples;
    samples.emplace_back(0, 0);
    m_abortReason.clear();
    std::unique_lock<std::mutex> g(m_m);
    while (!m_done) {
        if (!watch || !m_abortReason.empty()) {
            m_cv.wait(g, [&] { return m_done; });
            break;
        }
        if (m_cv.wait_for(g, std::chrono::milliseconds(100), [&] { return m_done; })) break;
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        if (m_maxTimeMs > 0 && now >= m_maxTimeMs) {
            m_abortReason = "transfer aborted: --max-time of " + vzcli::seconds_text(m_maxTimeMs) +
                            " s reached";
        } else if (m_speedLimit > 0 && m_speedTimeMs > 0) {
            const uint64_t moved = m_moved.load();
            samples.emplace_back(now, moved);
            while (samples.size() > 1 && samples[1].first + m_speedTimeMs <= now)
                samples.pop_front();
            const auto& from = samples.front();
            const uint64_t span = now - from.first;
            if (span >= m_speedTimeMs && (moved - from.second) * 1000 < m_speedLimit * span) {
                m_abortReason = "transfer aborted: slower than " + std::to_string(m_speedLimit) +
                                " bytes/s for " + vzcli::seconds_text(m_speedTimeMs) + " s";
            }
        }
        if (!m_abortReason.empty()) {
            g.unlock();
            m_client->Cancel();
            g.lock();
        }
    }
    m_done = false;
    g.unlock();
    m_progress.finish();
    return m_code;
}

void HttpJob::CutAfter(uint64_t bytes) {
    std::lock_guard<std::mutex> g(m_m);
    m_cutAfter = bytes;
    m_cutAt = 0;
}

uint64_t HttpJob::CutAt() {
    std::lock_guard<std::mutex> g(m_m);
    return m_cutAt;
}

void HttpJob::OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) {
    m_start = start;
    m_lastDone = start;
    if (m_showProgress) m_progress.update(start, total);
}

void HttpJob::OnProgress(vz::IHttpClient* c, uint64_t done, uint64_t total) {
    // Only growth counts as movement: a restart from 0 moves nothing by itself.
    if (done > m_lastDone) m_moved += done - m_lastDone;
    m_lastDone = done;
    bool cut = false;
    {
        std::lock_guard<std::mutex> g(m_m);
        if (m_cutAfter && !m_cutAt && done >= m_cutAfter && done < total) {
            m_cutAt = done;
            cut = true;
        }
    }
    if (m_showProgress) m_progress.update(done, total);
    // Queued to the client's task: the request ends with code 2 right after this call.
    if (cut) c->Cancel();
}

void HttpJob::OnDownloadComplete(vz::IHttpClient*, uint32_t code) {
    std::lock_guard<std::mutex> g(m_m);
    m_cutAfter = 0;  // a cut is for one request
    m_code = static_cast<int>(code);
    m_done = true;
    m_cv.notify_all();
}

const char kExitStatusHelp[] =
    "  0 success (also: --resume of a file that is already complete)\n"
    "  1 not modified          2 failed (bad answer, redirect limit, aborted by a limit)\n"
    "  3 refused (401/402)     4 local file error\n"
    "  5 no connection (no finer reason known)\n"
    "  7 not found (404)       8 unavailable (503)      10 bad URL or upload source\n"
    " 11 host name not resolved                12 connection refused (port closed)\n"
    " 13 connect time-out                      14 network or host unreachable\n"
    " 15 proxy not reachable                   16 proxy wants credentials, none given\n"
    " 17 proxy refused the credentials         18 proxy refused to reach the server\n"
    " 19 proxy broke off the exchange          20 data time-out (nothing arrived in --timeout)\n"
    " 21 closed before any answer              22 connection lost in the middle of the body\n"
    " 23 response head larger than 64 KiB\n"
    " 24 TLS refused (the certificate, its name, or no common TLS version)\n"
    " 25 redirect from https:// to http:// refused (--allow-insecure-redirect)\n";

namespace {
std::string HostPort(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}
// Exit status and message of each fail reason; in the text, {at} stands for host:port,
// {host} for the host alone and {ms} for the data time-out.
struct ReasonText {
    uint32_t reason;
    int status;
    const char* text;
};
const ReasonText kReasonTexts[] = {
    {vz::HTTP_FAIL_NAME_NOT_RESOLVED, kExitNameNotResolved,
     "could not resolve the host name {host}"},
    {vz::HTTP_FAIL_CONNECT_REFUSED, kExitConnectRefused,
     "connection refused by {at} (nothing listens on that port)"},
    {vz::HTTP_FAIL_CONNECT_TIMEOUT, kExitConnectTimeout, "connecting to {at} timed out"},
    {vz::HTTP_FAIL_UNREACHABLE, kExitUnreachable, "{at} is unreachable"},
    {vz::HTTP_FAIL_PROXY_UNREACHABLE, kExitProxyUnreachable, "the proxy {at} could not be reached"},
    {vz::HTTP_FAIL_PROXY_AUTH_MISSING, kExitProxyAuthMissing,
     "the proxy {at} wants a user name and password (--proxy http://user:pass@host:port)"},
    {vz::HTTP_FAIL_PROXY_AUTH_REFUSED, kExitProxyAuthRefused,
     "the proxy {at} refused the user name or password"},
    {vz::HTTP_FAIL_PROXY_REFUSED, kExitProxyRefused,
     "the proxy {at} refused to connect to the server"},
    {vz::HTTP_FAIL_PROXY_ERROR, kExitProxyError, "the proxy {at} broke off the exchange"},
    {vz::HTTP_FAIL_DATA_TIMEOUT, kExitDataTimeout, "no data from {at} for {ms} ms (--timeout)"},
    {vz::HTTP_FAIL_CLOSED_BEFORE_ANSWER, kExitClosedBeforeAnswer,
     "{at} closed the connection before any answer"},
    {vz::HTTP_FAIL_CLOSED_IN_BODY, kExitClosedInBody,
     "the connection to {at} was lost in the middle of the body"},
    {vz::HTTP_FAIL_HEAD_TOO_LARGE, kExitHeadTooLarge,
     "the answer of {at} has a head larger than 64 KiB"},
};

void ReplaceAll(std::string& text, const std::string& key, const std::string& value) {
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size()))
        text.replace(p, key.size(), value);
}
}  // namespace

Failure DescribeFailure(vz::IHttpClient* c, int code, uint64_t dataTimeoutMs) {
    Failure f;
    f.status = code;
    f.message = CodeReason(static_cast<uint32_t>(code), c->GetStatusCode());
    if (code == 0) return f;
    vz::strutf8 tlsReason;
    if (c->GetTlsFailure(tlsReason)) {
        // The TLS library's own words say what was refused.
        const bool redirect = code == vz::HTTP_COMPLETE_INSECURE_REDIRECT;
        f.status = redirect ? kExitInsecureRedirect : kExitTlsRefused;
        f.message = std::string(redirect ? "" : "TLS refused: ") + tlsReason.c_str();
        return f;
    }
    vz::strutf8 host;
    uint16_t port = 0;
    const uint32_t reason = c->GetFailReason(host, port);
    for (const ReasonText& t : kReasonTexts) {
        if (t.reason != reason) continue;
        f.status = t.status;
        f.message = t.text;
        ReplaceAll(f.message, "{at}", HostPort(host.c_str(), port));
        ReplaceAll(f.message, "{host}", host.c_str());
        ReplaceAll(f.message, "{ms}", std::to_string(dataTimeoutMs));
    }
    return f;
}

void ApplyToolDefaults(vz::IHttpClient* c) {
    c->SetUserAgent(vz::strutf8("vzkit/" VZKIT_TOOL_VERSION));
    c->SetMaxResponseHead(kToolMaxResponseHead);
}

std::string CodeReason(uint32_t code, uint32_t status) {
    const char* text = vz::HttpCompleteCodeText(code);
    if (code == vz::HTTP_COMPLETE_OK) return text;
    std::string s = text ? text : "failed with code " + std::to_string(code);
    if (status) s += " (HTTP " + std::to_string(status) + ")";
    return s;
}

}  // namespace vzjob
