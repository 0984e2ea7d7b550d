// `vzkit get`: download a URL with the library's HTTP client.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/vzfile.h"
#include "base/vzio.h"
#include "http/http_text.h"
#include "http/httpclient.h"
#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"
#include "tools/vzkit/tls_options.h"

namespace {

const char kUsage[] =
    "usage: vzkit get URL [-o FILE] [--resume] [--proxy URL [--proxy-tunnel]] [--proxy-env]\n"
    "                 [--header 'Name: value']... [--timeout MS] [--retries N]\n"
    "                 [--max-time S] [--speed-limit BYTES [--speed-time S]] [--json] [--quiet]\n"
    "                 [--cacert FILE] [--capath DIR] [--insecure|-k] [--allow-insecure-redirect]\n"
    "\n"
    "Downloads URL (http:// or https://) to FILE, by default the server's file name (or the\n"
    "last part of the URL) reduced to a safe base name in the current folder; -o - writes to\n"
    "stdout. The body goes to FILE.part first and replaces FILE only when the download has\n"
    "succeeded: a failed or refused download leaves FILE as it was, and keeps what arrived in\n"
    "FILE.part. --resume continues from FILE.part (or, when there is none, from a copy of FILE)\n"
    "and asks for the rest. --timeout is the data time-out in milliseconds (default 60000),\n"
    "--retries the connection attempts (default 3). --max-time ends the whole transfer after\n"
    "S seconds; --speed-limit ends it when fewer than BYTES a second arrived over the last\n"
    "--speed-time seconds (default 30; --speed-time alone sets a limit of 1 byte a second).\n"
    "A body without length that stops arriving (data time-out) is a failure, not a short file.\n"
    "An error answer's body is never saved; its first line is shown.\n"
    "Blanks and raw UTF-8 in URL are sent percent-encoded. Saved names are percent-decoded and\n"
    "reduced to a plain base name (Content-Disposition filename*= before filename=; no path,\n"
    "control or direction-override characters, no leading dots). --resume of a file that is\n"
    "already complete (the server answers 416 naming its size) succeeds without a transfer.\n"
    "Requests say \"User-Agent: vzkit/VERSION\" unless --header sets one; answers with heads\n"
    "up to 64 KiB are read.\n"
    "\n" VZTLS_CLIENT_USAGE "\n";

// Writes the body to stdout.
class StdoutWriter : public IVZStreamWriter {
public:
    void Close() override { std::fflush(stdout); }
    int64_t Write(const unsigned char* buffer, uint32_t length) override {
        size_t n = std::fwrite(buffer, 1, length, stdout);
        return static_cast<int64_t>(n);
    }
};

// The first line of an error answer's body (the client keeps its first few KiB), cut to
// 200 bytes, with control bytes shown as '?' so a server cannot drive the terminal.
std::string ServerMessage(vz::IHttpClient* c) {
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    if (c->GetStatusCode() < 400 || !c->GetDownloadedBuffer(data, length) || !data) return "";
    std::string line;
    for (uint32_t i = 0; i < length && line.size() < 200; ++i) {
        unsigned char b = data[i];
        if (b == '\r' || b == '\n') {
            if (!line.empty()) break;
            continue;
        }
        line += (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
    }
    return line;
}

int RunGet(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        std::fputs(vzproxy::kProxyUsage, stdout);
        std::fputs("\nExit status:\n", stdout);
        std::fputs(vzjob::kExitStatusHelp, stdout);
        return 0;
    }
    vz::tagHttpTlsOptions tls;
    std::string tlsError;
    if (!vztls::TakeClientOptions(args, "get", tls, tlsError)) {
        vzcli::fail("get", tlsError);
        return 2;
    }
    std::string out, timeoutText, retriesText;
    bool haveOut = vzcli::take_value(args, "-o", out) || vzcli::take_value(args, "--output", out);
    bool resume = vzcli::take_flag(args, "--resume");
    std::vector<std::string> proxyArgs = vzproxy::SplitProxyArgs(args);
    std::vector<std::string> headers = vzcli::take_values(args, "--header");
    uint64_t timeoutMs = 60000, retries = 3;
    if (vzcli::take_value(args, "--timeout", timeoutText) &&
        !vzcli::parse_u64(timeoutText, 1, 3600000, timeoutMs)) {
        vzcli::fail("get", "--timeout needs milliseconds in 1..3600000");
        return 2;
    }
    if (vzcli::take_value(args, "--retries", retriesText) &&
        !vzcli::parse_u64(retriesText, 1, 100, retries)) {
        vzcli::fail("get", "--retries needs a number in 1..100");
        return 2;
    }
    std::string maxTimeText, speedLimitText, speedTimeText;
    uint64_t maxTimeMs = 0, speedLimit = 0, speedTimeMs = 0;
    if (vzcli::take_value(args, "--max-time", maxTimeText) &&
        !vzcli::parse_seconds(maxTimeText, 31536000, maxTimeMs)) {
        vzcli::fail("get", "--max-time needs seconds (such as 30 or 2.5), at most a year");
        return 2;
    }
    bool haveSpeedLimit = vzcli::take_value(args, "--speed-limit", speedLimitText);
    bool haveSpeedTime = vzcli::take_value(args, "--speed-time", speedTimeText);
    if (haveSpeedLimit && !vzcli::parse_u64(speedLimitText, 1, UINT32_MAX, speedLimit)) {
        vzcli::fail("get", "--speed-limit needs bytes per second, at least 1");
        return 2;
    }
    if (haveSpeedTime && !vzcli::parse_seconds(speedTimeText, 31536000, speedTimeMs)) {
        vzcli::fail("get", "--speed-time needs seconds (such as 30 or 2.5), at most a year");
        return 2;
    }
    // As curl: either option alone turns the check on with the other's default.
    if (haveSpeedLimit && !haveSpeedTime) speedTimeMs = 30000;
    if (haveSpeedTime && !haveSpeedLimit) speedLimit = 1;
    if (args.size() != 1 || (!args.empty() && args[0].size() > 1 && args[0][0] == '-')) {
        vzcli::fail("get", args.empty() ? "a URL is needed (see vzkit get --help)"
                                        : "unexpected arguments (see vzkit get --help)");
        return 2;
    }
    // Blanks and raw UTF-8 typed in a URL are sent percent-encoded, as other command-line
    // clients do; what stays unsafe (control bytes) is refused below.
    std::string url = vz::EncodeHttpUrl(args[0]);
    vz::HttpUrlParts parts;
    vz::HttpUrlError ue = vz::CheckHttpUrl(url, &parts);
    if (ue != vz::HttpUrlError::kOk) {
        vzcli::fail("get", std::string("bad URL: ") + vz::HttpUrlErrorText(ue));
        return 10;
    }
    vzproxy::ProxyOptions proxy;
    std::string proxyError;
    if (!vzproxy::TakeProxyOptions(proxyArgs, parts.host, "get", common.quiet, proxy, proxyError)) {
        vzcli::fail("get", proxyError);
        return 2;
    }
    bool toStdout = haveOut && out == "-";
    if (toStdout && resume) {
        vzcli::fail("get", "--resume needs a file, not stdout");
        return 2;
    }
    std::string target = out;
    bool nameFromUrl = false;
    if (!haveOut) {
        if (!vz::HttpResponseFileName("", url, target)) target = "index.html";
        nameFromUrl = true;
    }

    vznet_init();
    vzjob::HttpJob job(common.quiet, toStdout ? "download" : target);
    vz::IHttpClient* c = job.Client();
    vzjob::ApplyToolDefaults(c);
    c->SetTimeout(5000, static_cast<uint32_t>(timeoutMs), static_cast<uint32_t>(retries));
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    vzproxy::ApplyProxyOptions(c, proxy);
    c->SetTlsOptions(tls);
    for (const std::string& h : headers) {
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) {
            vzcli::fail("get", "--header needs 'Name: value'");
            return 2;
        }
        if (!c->AddHeader(vz::strutf16(h.substr(0, colon).c_str()),
                          vz::strutf16(h.substr(colon + 1).c_str()))) {
            vzcli::fail("get", "--header refused (empty, or a line break in it): " + h);
            return 2;
        }
    }
    // The download goes to a sibling; the target is replaced only by a complete body. A
    // target that is no regular file (/dev/null, a pipe) is written as it is; a symbolic link
    // stays, the file it names is replaced.
    std::string landing = target;  // the path the finished body is renamed to
    bool direct = toStdout;
    struct stat tst;
    if (!toStdout && vz::io::CFile::Stat(target.c_str(), &tst) == 0 && !S_ISREG(tst.st_mode)) {
        direct = true;
    } else if (!toStdout && ::lstat(target.c_str(), &tst) == 0 && S_ISLNK(tst.st_mode)) {
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            landing = real;
            std::free(real);
        }
    }
    const std::string part = direct ? target : landing + ".part";
    uint64_t resumedFrom = 0;
    bool partIsCopy = false;  // the part was made from the target for this run
    if (resume && direct && !toStdout) {
        struct stat st;
        if (vz::io::CFile::Stat(target.c_str(), &st) == 0)
            resumedFrom = static_cast<uint64_t>(st.st_size);
    } else if (resume && !toStdout) {
        struct stat st;
        if (vz::io::CFile::Stat(part.c_str(), &st) != 0 &&
            vz::io::CFile::Stat(target.c_str(), &st) == 0 && st.st_size > 0) {
            if (!vzio_copyfile(target.c_str(), part.c_str())) {
                vz::io::CFile::Remove(part.c_str());
                vzcli::fail("get", "--resume: could not copy " + target + " to " + part);
                return 4;
            }
            partIsCopy = true;
        }
        if (vz::io::CFile::Stat(part.c_str(), &st) == 0)
            resumedFrom = static_cast<uint64_t>(st.st_size);
    }
    // A disk that is full or a file size limit must give a write error, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    job.SetLimits(maxTimeMs, speedLimit, speedTimeMs);
    double t0 = vzcli::now_seconds();
    bool started;
    if (toStdout)
        started = c->DownloadToStream(vz::strutf16(url.c_str()), new StdoutWriter(), {});
    else
        started = c->Download(vz::strutf16(url.c_str()), vz::strutf16(part.c_str()), nullptr,
                              resume ? 1 : 0);
    if (!started) {
        vzcli::fail("get", "the download could not be started");
        return 2;
    }
    int code = job.Wait();
    vzcli::JobResult r;
    r.seconds = vzcli::now_seconds() - t0;
    uint64_t held = c->GetReceivedLength();
    r.resumed_from = job.ResumedFrom() != UINT64_MAX ? job.ResumedFrom() : resumedFrom;
    if (r.resumed_from > held) r.resumed_from = 0;  // the server sent everything again
    r.bytes = held - r.resumed_from;
    std::string failure;
    if (toStdout && (std::fflush(stdout) != 0 || std::ferror(stdout)) &&
        code != vz::HTTP_COMPLETE_FILE_ERROR) {
        // Buffered bytes that could not be written are lost: the copy is not complete.
        code = vz::HTTP_COMPLETE_FILE_ERROR;
        failure = "writing to standard output failed";
    }
    if (code == 0 && !direct) {
        // The server's own name wins when it names one and nothing of that name exists.
        std::string final = landing;
        vz::strutf16 n16;
        if (nameFromUrl && c->GetResponseFileName(n16)) {
            std::string n = vz::strutf8(n16).c_str();
            if (n != target && !vz::io::CFile::IsExisted(n.c_str())) final = n;
        }
        if (vzio_rename(part.c_str(), final.c_str()) != 0) {
            code = vz::HTTP_COMPLETE_FILE_ERROR;
            failure = "the download is complete in " + part + " but could not replace " + final;
        } else if (final != landing) {
            target = final;
        }
    }
    r.code = code;
    if (code != 0) {
        if (!direct) {
            // What arrived stays for --resume; an empty part, or an untouched copy, goes.
            struct stat st;
            uint64_t partSize =
                vz::io::CFile::Stat(part.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            if (failure.empty() && (partSize == 0 || (partIsCopy && partSize == resumedFrom)))
                vz::io::CFile::Remove(part.c_str());
        }
        if (failure.empty() && !job.AbortReason().empty()) {
            failure = job.AbortReason();
        } else if (failure.empty()) {
            vzjob::Failure f = vzjob::DescribeFailure(c, code, timeoutMs);
            failure = f.message + vzproxy::ProxyFailureHint(proxy, code, c->GetStatusCode());
            code = r.code = f.status;
            std::string said = ServerMessage(c);
            if (!said.empty()) failure += "; the server said: " + said;
        }
        if (!direct && held > 0 && vz::io::CFile::IsExisted(part.c_str()))
            failure += "; " + std::to_string(held) + " bytes kept in " + part +
                       " (--resume continues from them)";
        vzcli::fail("get", failure);
    } else if (!common.quiet && !common.json && !toStdout) {
        if (c->GetStatusCode() == 416)  // the server confirmed the size of what is held
            std::fprintf(stderr, "vzkit get: %s is already complete (%llu bytes)\n", target.c_str(),
                         static_cast<unsigned long long>(held));
        else
            std::fprintf(stderr, "vzkit get: saved %s (%llu bytes)\n", target.c_str(),
                         static_cast<unsigned long long>(held));
    }
    if (common.json) {
        r.extra_json = ",\"file\":\"" + vzcli::json_escape(toStdout ? "-" : target) + "\"";
        if (code == 0 && c->GetStatusCode() == 416) r.extra_json += ",\"already_complete\":true";
        vzcli::print_json(r);
    }
    return code;
}

vzcli::Registration g_get({"get", "download a URL over HTTP (resume, redirects, retries)", kUsage,
                           RunGet});

}  // namespace

// ---- the job shared with `vzkit put` (declared in tools/vzkit/http_job.h) ----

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

void HttpJob::OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) {
    m_start = start;
    m_lastDone = start;
    m_progress.update(start, total);
}

void HttpJob::OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) {
    // Only growth counts as movement: a restart from 0 moves nothing by itself.
    if (done > m_lastDone) m_moved += done - m_lastDone;
    m_lastDone = done;
    m_progress.update(done, total);
}

void HttpJob::OnDownloadComplete(vz::IHttpClient*, uint32_t code) {
    std::lock_guard<std::mutex> g(m_m);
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
