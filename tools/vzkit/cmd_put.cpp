// `vzkit put`: upload a file as a PUT or POST body or a multipart form, resumable.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/http_text.h"
#include "http/httpclient.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"
#include "tools/vzkit/put_job.h"
#include "tools/vzkit/tls_options.h"

namespace {

// Uploads one local file over HTTP as a PUT body, a POST body or the file part of a multipart
// form. RunPut strips the options from args until URL and FILE remain, then checks the URL, the
// file on disk and the form fields before it sets up the network. The checked values go into a
// PutRequest, which PreparePut and then RunPutJob use with the same HttpJob. Usage mistakes end
// with 2, a bad URL or an unsuitable file with 10, and otherwise the status comes from the job.
const char kUsage[] =
    "usage: vzkit put URL FILE [--post | --form FIELD [--field k=v]...] [--resume]\n"
    "                 [--timeout MS] [--json] [--quiet] [--proxy URL [--proxy-tunnel]] "
    "[--proxy-env]\n"
    "                 [--cacert FILE] [--capath DIR] [--insecure|-k] [--allow-insecure-redirect]\n"
    "\n"
    "Uploads FILE to URL (http:// or https://): as the body of a PUT (as curl -T), with --post\n"
    "as the body of a POST, with --form as the file part named FIELD of a multipart POST that\n"
    "also carries the --field values. Any 2xx answer (200, 201, 204, 206) is success.\n"
    "--resume sends only what the server does not hold yet. It first asks: a server that\n"
    "serves the partial file (a GET of its first byte names the size) gets the rest as a PUT\n"
    "with \"Content-Range: bytes HELD-END/SIZE\"; otherwise the resume protocol of vzkit serve\n"
    "is used (the server answers 206 with \"Range: bytes=HELD-\", then the rest is sent from\n"
    "there). A server that cannot resume is named and the whole file is sent.\n"
    "\n" VZTLS_CLIENT_USAGE "\n";

int RunPut(std::vector<std::string>& args) {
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
    if (!vztls::TakeClientOptions(args, "put", tls, tlsError)) {
        vzcli::fail("put", tlsError);
        return 2;
    }
    // Taken out first so that the count of two words below sees only URL and FILE. The proxy
    // arguments are read later, once the host is known.
    std::vector<std::string> proxyArgs = vzproxy::SplitProxyArgs(args);
    std::string form, timeoutText;
    bool haveForm = vzcli::take_value(args, "--form", form);
    bool post = vzcli::take_flag(args, "--post");
    std::vector<std::string> fields = vzcli::take_values(args, "--field");
    bool resume = vzcli::take_flag(args, "--resume");
    uint64_t timeoutMs = 60000;
    if (vzcli::take_value(args, "--timeout", timeoutText) &&
        !vzcli::parse_u64(timeoutText, 1, 3600000, timeoutMs)) {
        vzcli::fail("put", "--timeout needs milliseconds in 1..3600000");
        return 2;
    }
    // An unknown option is not looked for by name: it stays in args as an extra word and makes
    // this count fail.
    if (args.size() != 2) {
        vzcli::fail("put", "URL and FILE are needed (see vzkit put --help)");
        return 2;
    }
    if (haveForm && post) {
        vzcli::fail("put", "--post and --form exclude each other (a form is always a POST)");
        return 2;
    }
    // Only the URL is encoded. FILE is a local path and must reach stat and the job exactly as
    // typed.
    std::string url = vz::EncodeHttpUrl(args[0]), file = args[1];
    vz::HttpUrlParts parts;
    vz::HttpUrlError ue = vz::CheckHttpUrl(url, &parts);
    if (ue != vz::HttpUrlError::kOk) {
        vzcli::fail("put", std::string("bad URL: ") + vz::HttpUrlErrorText(ue));
        return 10;
    }
    vzproxy::ProxyOptions proxy;
    std::string proxyError;
    if (!vzproxy::TakeProxyOptions(proxyArgs, parts.host, "put", common.quiet, proxy, proxyError)) {
        vzcli::fail("put", proxyError);
        return 2;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted. Folders, pipes and
    // devices are refused: st_size becomes the size of the upload, and they have no dependable
    // one. An empty file is refused as well.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        vzcli::fail("put", "FILE must be a non-empty regular file: " + file);
        return 10;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A form without --field gets one default field: /tmp/a.bin gives name=a.bin. For a path
    // without a slash find_last_of returns npos, and npos + 1 wraps to 0, so substr keeps the
    // whole name.
    if (haveForm && fields.empty())
        fields.push_back("name=" + file.substr(file.find_last_of('/') + 1));
    if (!haveForm && !fields.empty()) {
        vzcli::fail("put", "--field needs --form");
        return 2;
    }
    // The first '=' must follow at least one character: "k=" passes with an empty value and
    // "a=b=c" passes too, while "=v" and "k" are refused.
    for (const std::string& f : fields) {
        size_t eq = f.find('=');
        if (eq == std::string::npos || eq == 0) {
            vzcli::fail("put", "--field needs k=v");
            return 2;
        }
    }

    vznet_init();
    vzjob::HttpJob job(common.quiet, file);
    vzjob::PutRequest req;
    req.url = url;
    req.file = file;
    req.size = size;
    req.post = post;
    req.haveForm = haveForm;
    req.form = form;
    req.fields = fields;
    req.resume = resume;
    req.timeoutMs = timeoutMs;
    req.proxy = proxy;
    req.tls = tls;
    req.quiet = common.quiet;
    vzjob::PreparePut(job, req);
    const vzjob::PutOutcome o = vzjob::RunPutJob(job, req);
    // The message depends on its text alone, so a job that started can print one as well. A job
    // that did not start then returns without JSON.
    if (!o.failure.empty()) vzcli::fail("put", o.failure);
    if (!o.started) return o.status;
    if (common.json) {
        vzcli::JobResult r = o.result;
        // A zero httpStatus is left out of the JSON; 201 adds "status":201 after the standard
        // fields.
        if (o.httpStatus) r.extra_json = ",\"status\":" + std::to_string(o.httpStatus);
        vzcli::print_json(r);
    }
    return o.status;
}

// Registered by its constructor at program start, which is the only way the command table learns
// of RunPut.
vzcli::Registration g_put({"put",
                           "upload a file over HTTP (PUT, POST or multipart form; resumable)",
                           kUsage, RunPut});

}  // namespace
