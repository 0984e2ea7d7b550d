// `vzkit get`: download a URL with the library's HTTP client.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/vzfile.h"
#include "http/httpclient.h"
#include "http/httpclient_impl.h"
#include "http/url.h"
#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"

namespace {

// Turns the command line of `vzkit get` into one HTTP download and reports how it ended. RunGet
// takes its options out of args, checks the URL, and drives a vzjob::HttpJob, which owns the
// client and its thread. The client reports back through the job's On... callbacks, while RunGet
// sleeps in Wait until the completion callback hands over a code that becomes the exit status.
// ApplyProxy must run before the download starts, because it fills process-wide proxy settings.
// The vzjob half also serves the upload command, which runs several transfers on one job.
const char kUsage[] =
    "usage: vzkit get URL [-o FILE] [--resume] [--proxy http://[user:pass@]host:port | socks5://...]\n"
    "                 [--proxy-env] [--header 'Name: value']... [--timeout MS] [--retries N]\n"
    "                 [--json] [--quiet]\n"
    "\n"
    "Downloads URL (plain http:// only) to FILE, by default the server's file name (or the\n"
    "last part of the URL) reduced to a safe base name in the current folder; -o - writes to\n"
    "stdout. --resume keeps what FILE holds and asks for the rest. --timeout is the data\n"
    "time-out in milliseconds (default 60000), --retries the connection attempts (default 3).\n"
    "--proxy goes through an HTTP CONNECT or SOCKS5 proxy and never bypasses it; --proxy-env\n"
    "takes the proxy from http_proxy, then all_proxy (either case) when --proxy is not given.\n"
    "Exit status 0 on success, otherwise the completion code (1 not modified, 2 failed,\n"
    "3 refused, 4 local file error, 5 no connection, 7 not found, 8 unavailable, 10 bad URL).\n";

// Writes the body to stdout.
class StdoutWriter : public IVZStreamWriter {
public:
    // stdout is buffered by stdio, so the tail of the body would stay in memory without this
    // flush.
    void Close() override { std::fflush(stdout); }
    // Returns the count fwrite accepted, which is below length when stdout fails, for example on a
    // full disk.
    int64_t Write(const unsigned char* buffer, uint32_t length) override {
        size_t n = std::fwrite(buffer, 1, length, stdout);
        return static_cast<int64_t>(n);
    }
};

// Each take_ call removes what it recognises from args, so the URL must be all that is left at the
// end. Settings are checked before the job exists, apart from the proxy and header texts, which
// need the client; returning there still stops the thread through the job's destructor.
int RunGet(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string out, proxy, timeoutText, retriesText;
    // The || stops at the first match, so giving both -o and --output leaves the second in args
    // and ends in the unexpected-arguments error.
    bool haveOut = vzcli::take_value(args, "-o", out) || vzcli::take_value(args, "--output", out);
    bool resume = vzcli::take_flag(args, "--resume");
    bool haveProxy = vzcli::take_value(args, "--proxy", proxy);
    // The flag is taken first so that it leaves args even when --proxy was given and wins.
    if (vzcli::take_flag(args, "--proxy-env") && !haveProxy) {
        // As other command-line clients do: http_proxy first, then all_proxy, either case.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            const char* v = std::getenv(name);
            // A variable set to nothing counts as unset: with http_proxy empty and all_proxy
            // filled, the search goes on to all_proxy.
            if (v && *v) {
                proxy = v;
                haveProxy = true;
                break;
            }
        }
    }
    std::vector<std::string> headers = vzcli::take_values(args, "--header");
    uint64_t timeoutMs = 60000, retries = 3;
    // Without the option the && stops early and the default of 60000 stands; a value outside the
    // range ends the command instead of being clamped.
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
    // A leftover longer than one character that starts with a dash is an unknown or misspelt
    // option, not a URL.
    if (args.size() != 1 || (!args.empty() && args[0].size() > 1 && args[0][0] == '-')) {
        vzcli::fail("get", args.empty() ? "a URL is needed (see vzkit get --help)"
                                        : "unexpected arguments (see vzkit get --help)");
        return 2;
    }
    std::string url = args[0];
    vz::detail::HttpUrlParts parts;
    // Checked before any network set-up, and answered with 10, the same number the completion
    // codes use for a bad URL.
    vz::detail::UrlError ue = vz::detail::CrackHttpUrl(url, parts);
    if (ue != vz::detail::UrlError::kOk) {
        vzcli::fail("get", std::string("bad URL: ") + vz::detail::UrlErrorText(ue));
        return 10;
    }
    bool toStdout = haveOut && out == "-";
    if (toStdout && resume) {
        vzcli::fail("get", "--resume needs a file, not stdout");
        return 2;
    }
    std::string target = out;
    bool nameFromUrl = false;
    if (!haveOut) {
        // No response exists yet, so this name is provisional and comes from the URL, with
        // index.html as the fallback. nameFromUrl allows the rename after a successful transfer; a
        // name given with -o is kept as it is.
        if (!vz::detail::ResponseFileName("", url, target)) target = "index.html";
        nameFromUrl = true;
    }

    vznet_init();
    // The constructor already starts the HTTP thread. The job lives to the end of this function,
    // so the client pointer taken from it stays usable for the status and length queries below.
    vzjob::HttpJob job(common.quiet, toStdout ? "download" : target);
    vz::IHttpClient* c = job.Client();
    c->SetTimeout(5000, static_cast<uint32_t>(timeoutMs), static_cast<uint32_t>(retries));
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    if (haveProxy) {
        std::string err;
        if (!vzjob::ApplyProxy(proxy, err)) {
            vzcli::fail("get", err);
            return 2;
        }
        // ApplyProxy stores the address globally; this call makes the client use it. The cast that
        // follows relies on the client really being a CVZHttpClient, since SetProxyOnly is called
        // through that class.
        c->SetUseProxy(1);
        // A proxy named on the command line is meant: never bypass it silently.
        static_cast<vz::CVZHttpClient*>(c)->SetProxyOnly(true);
    }
    for (const std::string& h : headers) {
        // Splits at the first colon, so a value may hold more of them: "X-Time: 10:30" gives the
        // name "X-Time" and the value " 10:30", leading space included. A line without a name
        // before the colon is refused.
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
    // Size of the file before the transfer, used as the resume offset if the job reports none. It
    // stays 0 when the file does not exist.
    uint64_t resumedFrom = 0;
    if (resume && !toStdout) {
        struct stat st;
        if (vz::io::CFile::Stat(target.c_str(), &st) == 0) resumedFrom = static_cast<uint64_t>(st.st_size);
    }
    double t0 = vzcli::now_seconds();
    bool started;
    if (toStdout)
        started = c->DownloadToStream(vz::strutf16(url.c_str()), new StdoutWriter(), {});
    else
        started = c->Download(vz::strutf16(url.c_str()), vz::strutf16(target.c_str()), nullptr,
                              resume ? 1 : 0);
    if (!started) {
        vzcli::fail("get", "the download could not be started");
        return 2;
    }
    // Blocks until OnDownloadComplete has run on the client's side; the results below are read
    // after that.
    int code = job.Wait();
    vzcli::JobResult r;
    r.code = code;
    r.seconds = vzcli::now_seconds() - t0;
    // The received length includes the part kept from before. With 400 bytes on disk and a file of
    // 1000, held is 1000, resumed_from 400 and bytes 600. The check on resumed_from also keeps the
    // unsigned subtraction from wrapping.
    uint64_t held = c->GetReceivedLength();
    r.resumed_from = job.ResumedFrom() != UINT64_MAX ? job.ResumedFrom() : resumedFrom;
    if (r.resumed_from > held) r.resumed_from = 0;  // the server sent everything again
    r.bytes = held - r.resumed_from;
    if (code == 0 && nameFromUrl) {
        // The server's own name wins when it names one and nothing of that name exists.
        vz::strutf16 n16;
        // If the move fails or the name is taken, target keeps the provisional name, so the
        // message and the JSON still name the file that was written.
        if (c->GetResponseFileName(n16)) {
            std::string n = vz::strutf8(n16).c_str();
            if (n != target && !vz::io::CFile::IsExisted(n.c_str()) &&
                vz::io::CFile::Move(target.c_str(), n.c_str()))
                target = n;
        }
    }
    if (code != 0) {
        // Clears away the file of a failed download that received nothing. With some bytes
        // received, or with --resume, the file stays, so a later --resume can continue from it.
        if (!toStdout && !resume && held == 0) vz::io::CFile::Remove(target.c_str());
        vzcli::fail("get", vzjob::CodeReason(static_cast<uint32_t>(code), c->GetStatusCode()));
    } else if (!common.quiet && !common.json && !toStdout) {
        std::fprintf(stderr, "vzkit get: saved %s (%llu bytes)\n", target.c_str(),
                     static_cast<unsigned long long>(held));
    }
    if (common.json) {
        // The leading comma joins this member to the ones print_json writes. It is built after the
        // rename, so it carries the final name.
        r.extra_json = ",\"file\":\"" + vzcli::json_escape(toStdout ? "-" : target) + "\"";
        vzcli::print_json(r);
    }
    return code;
}

// Constructing this object at static initialisation hands RunGet and its help text to the command
// list; nothing here calls RunGet directly.
vzcli::Registration g_get({"get", "download a URL over HTTP (resume, redirects, retries)", kUsage,
                           RunGet});

}  // namespace

// ---- the job shared with `vzkit put` (declared in tools/vzkit/http_job.h) ----

namespace vzjob {

// The sink is set before the thread starts, so no callback can come up without a receiver.
HttpJob::HttpJob(bool quiet, const std::string& label)
    : m_client(vz_create_httpclient()), m_progress(!quiet, label) {
    m_client->SetSink(this);
    m_client->StartHttpThread();
}

// The thread is stopped before the client is released and before the mutex, condition and progress
// members go away, because the callbacks use them.
HttpJob::~HttpJob() {
    m_client->StopHttpThread();
    m_client->Release();
}

// The predicate covers both a completion that arrives before the wait and a spurious wake-up.
// m_done is cleared again so the same job can wait for another transfer, as RunPut does on each
// round.
int HttpJob::Wait() {
    std::unique_lock<std::mutex> g(m_m);
    m_cv.wait(g, [&] { return m_done; });
    m_done = false;
    g.unlock();
    m_progress.finish();
    return m_code;
}

// start is the offset the transfer begins at, so a resumed one opens its progress display there
// rather than at zero.
void HttpJob::OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) {
    m_start = start;
    m_progress.update(start, total);
}

void HttpJob::OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) {
    m_progress.update(done, total);
}

// Code and flag change under one lock, so a waiter that sees m_done also sees the matching m_code.
void HttpJob::OnDownloadComplete(vz::IHttpClient*, uint32_t code) {
    std::lock_guard<std::mutex> g(m_m);
    m_code = static_cast<int>(code);
    m_done = true;
    m_cv.notify_all();
}

// Parses a proxy URL and stores it in the process-wide proxy settings. On false, error holds the
// reason and the settings are untouched, because they are written in the last step.
bool ApplyProxy(const std::string& proxyUrl, std::string& error) {
    VZProxyType type;
    std::string rest;
    if (proxyUrl.compare(0, 7, "http://") == 0) {
        type = VZPROXY_HTTP;
        rest = proxyUrl.substr(7);
    } else if (proxyUrl.compare(0, 9, "socks5://") == 0) {
        type = VZPROXY_SOCKS5;
        rest = proxyUrl.substr(9);
    } else {
        error = "--proxy needs http://[user:pass@]host:port or socks5://[user:pass@]host:port";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string user, pass;
    // The last @ ends the credentials and the first colon within them ends the user name, so a
    // password may contain both: "user:p@ss@host:3128" gives user "user", password "p@ss" and
    // "host:3128" as the rest.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = cred.find(':');
        user = cred.substr(0, colon);
        if (colon != std::string::npos) pass = cred.substr(colon + 1);
    }
    size_t colon = rest.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !vzcli::parse_u64(rest.substr(colon + 1), 1, 65535, port)) {
        error = "--proxy needs a host and a port";
        return false;
    }
    std::string host = rest.substr(0, colon);
    // Created just to learn whether this proxy kind is available, and deleted without being used,
    // so the problem shows up here and not as a failed connection later.
    CVZITCPCnnSocket* probe = VZCreateProxyCnnTCPSocket(type, host.c_str(),
                                                        static_cast<uint16_t>(port), nullptr, nullptr);
    if (!probe) {
        error = "proxy: this proxy kind cannot be created";
        return false;
    }
    delete probe;
    // An empty user or password is passed as null, not as an empty string.
    VZSetGlobalProxyInfo(type, host.c_str(), static_cast<uint16_t>(port),
                         user.empty() ? nullptr : user.c_str(), pass.empty() ? nullptr : pass.c_str());
    return true;
}

// Code 0 returns at once without a status. Other codes get the HTTP status added when there is
// one: 7 with 404 ends in "(HTTP 404)", while a status of 0 adds nothing. Codes without a text of
// their own fall to the numbered default.
std::string CodeReason(uint32_t code, uint32_t status) {
    std::string s;
    switch (code) {
        case 0: return "ok";
        case 1: s = "not modified"; break;
        case 2: s = "failed (bad status, malformed response, redirect limit or upload source)"; break;
        case 3: s = "refused, or the connection closed before an answer"; break;
        case 4: s = "local file error"; break;
        case 5: s = "no connection could be made"; break;
        case 7: s = "not found, or a redirect that cannot be followed"; break;
        case 8: s = "service unavailable"; break;
        case 10: s = "bad request (URL or upload source unusable)"; break;
        default: s = "failed with code " + std::to_string(code); break;
    }
    if (status) s += " (HTTP " + std::to_string(status) + ")";
    return s;
}

}  // namespace vzjob
