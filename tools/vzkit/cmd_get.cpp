// `vzkit get`: download a URL with the library's HTTP client.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/http_text.h"
#include "http/httpclient.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/get_job.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"
#include "tools/vzkit/tls_options.h"

namespace {

// Turns a command line into one HTTP download and the outcome of that download into an exit
// status. RunGet takes the options it knows out of args until just the URL should be left, checks
// the URL, settles proxy and target name, and copies everything into a GetRequest. PrepareGet and
// then RunGetJob work on that request together with one HttpJob. What comes back is told as a
// message or, with --json, as a JSON object. Mistakes in the options end with status 2, a bad URL
// with 10, and a transfer with the status the job gives.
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
    // The second lookup runs only when -o is absent. With both spellings given, --output and its
    // value stay in args, and the count check below refuses the command.
    bool haveOut = vzcli::take_value(args, "-o", out) || vzcli::take_value(args, "--output", out);
    bool resume = vzcli::take_flag(args, "--resume");
    // Proxy arguments leave args here so that they do not count as leftovers, but they are read
    // only after CheckHttpUrl, because TakeProxyOptions needs the host of the URL.
    std::vector<std::string> proxyArgs = vzproxy::SplitProxyArgs(args);
    std::vector<std::string> headers = vzcli::take_values(args, "--header");
    uint64_t timeoutMs = 60000, retries = 3;
    // The && skips parsing when the option is absent, so the default set above stays in force. A
    // given value outside the range ends the command instead of being clamped.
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
    // Seconds go in and milliseconds come out, so 2.5 becomes 2500. The bound is in seconds:
    // 31536000 is 365 days. Without the option maxTimeMs stays 0.
    if (vzcli::take_value(args, "--max-time", maxTimeText) &&
        !vzcli::parse_seconds(maxTimeText, 31536000, maxTimeMs)) {
        vzcli::fail("get", "--max-time needs seconds (such as 30 or 2.5), at most a year");
        return 2;
    }
    bool haveSpeedLimit = vzcli::take_value(args, "--speed-limit", speedLimitText);
    bool haveSpeedTime = vzcli::take_value(args, "--speed-time", speedTimeText);
    // The lower bound of 1 refuses a typed 0, so a speedLimit of 0 can only mean that no limit was
    // asked for.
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
    // So --speed-time 10 alone asks for 1 byte a second over 10000 ms, and with neither option
    // both values stay 0.
    if (haveSpeedTime && !haveSpeedLimit) speedLimit = 1;
    // Known options are gone by now, so one word must remain. The size test comes first, which
    // makes args[0] valid in the rest of the condition. A leftover such as --foo is refused as an
    // unknown option instead of being tried as a URL.
    if (args.size() != 1 || (!args.empty() && args[0].size() > 1 && args[0][0] == '-')) {
        vzcli::fail("get", args.empty() ? "a URL is needed (see vzkit get --help)"
                                        : "unexpected arguments (see vzkit get --help)");
        return 2;
    }
    // Blanks and raw UTF-8 typed in a URL are sent percent-encoded, as other command-line
    // clients do; what stays unsafe (control bytes) is refused below.
    std::string url = vz::EncodeHttpUrl(args[0]);
    vz::HttpUrlParts parts;
    // The encoded text is checked, not args[0], so the check sees the same URL that the request
    // carries. It also fills parts, whose host the proxy choice uses.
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
    // Only a "-" given with -o selects stdout. Resuming is refused for it because there is no
    // partial file whose length could tell where to go on.
    bool toStdout = haveOut && out == "-";
    if (toStdout && resume) {
        vzcli::fail("get", "--resume needs a file, not stdout");
        return 2;
    }
    std::string target = out;
    bool nameFromUrl = false;
    if (!haveOut) {
        // No answer has arrived yet, so the name can only come from the URL, with index.html when
        // the URL yields none. nameFromUrl tells the job that the user did not choose this name;
        // the messages below therefore print o.target, the name the job reports back.
        if (!vz::HttpResponseFileName("", url, target)) target = "index.html";
        nameFromUrl = true;
    }

    vznet_init();
    vzjob::HttpJob job(common.quiet, toStdout ? "download" : target);
    vzjob::GetRequest req;
    req.url = url;
    req.target = toStdout ? "-" : target;
    req.nameFromUrl = nameFromUrl;
    req.resume = resume;
    req.timeoutMs = timeoutMs;
    req.retries = retries;
    req.maxTimeMs = maxTimeMs;
    req.speedLimit = speedLimit;
    req.speedTimeMs = speedTimeMs;
    req.headers = headers;
    req.proxy = proxy;
    req.tls = tls;
    std::string headerError;
    // Extra headers are checked here, before the transfer runs, and a bad one counts as a usage
    // mistake with status 2.
    if (!vzjob::PrepareGet(job, req, headerError)) {
        vzcli::fail("get", headerError);
        return 2;
    }
    const vzjob::GetOutcome o = vzjob::RunGetJob(job, req);
    // A job that did not start returns at once, so no JSON is printed for it. One that started and
    // then failed gives both the failure message and, with --json, the JSON object.
    if (!o.started) {
        vzcli::fail("get", o.failure);
        return o.status;
    }
    if (o.status != 0) {
        vzcli::fail("get", o.failure);
    } else if (!common.quiet && !common.json && !toStdout) {
        if (o.alreadyComplete)  // the server confirmed the size of what is held
            std::fprintf(stderr, "vzkit get: %s is already complete (%llu bytes)\n",
                         o.target.c_str(), static_cast<unsigned long long>(o.held));
        else
            std::fprintf(stderr, "vzkit get: saved %s (%llu bytes)\n", o.target.c_str(),
                         static_cast<unsigned long long>(o.held));
    }
    if (common.json) {
        vzcli::JobResult r = o.result;
        // The fragment begins with a comma because it follows the fields print_json writes itself.
        // Escaping the name keeps a quote or backslash in it from breaking the JSON.
        r.extra_json = ",\"file\":\"" + vzcli::json_escape(o.target) + "\"";
        if (o.alreadyComplete) r.extra_json += ",\"already_complete\":true";
        vzcli::print_json(r);
    }
    return o.status;
}

// The constructor of this global does the registration at program start; nothing else here refers
// to it. In a static library a linker could drop the whole object file for that reason, and the
// command would be gone.
vzcli::Registration g_get({"get", "download a URL over HTTP (resume, redirects, retries)", kUsage,
                           RunGet});

}  // namespace
