// `vzkit put`: upload a file as a POST body or a multipart form.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/numtext.h"
#include "http/httpclient.h"
#include "http/url.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"

namespace {

const char kUsage[] =
    "usage: vzkit put URL FILE [--form FIELD] [--field k=v]... [--resume] [--json] [--quiet]\n"
    "\n"
    "Uploads FILE to URL (plain http:// only) as the POST body, or with --form as the file\n"
    "part named FIELD of a multipart form that also carries the --field values. With --resume\n"
    "the server's resume answer (206 with \"Range: bytes=N-\", the bytes it already holds) is\n"
    "followed: only the rest is sent. Exit status 0 on success, otherwise the completion code;\n"
    "a server that could not store the file (507, 500) or that is receiving the same name from\n"
    "another upload (409) is a failure.\n";

// The server's resume answer: "Range: bytes=N-" in the response head.
bool HeldByServer(vz::IHttpClient* c, uint64_t& held) {
    vz::strutf8 v;
    if (!c->QueryInfo("Range", v)) return false;
    std::string s = v.c_str();
    if (s.compare(0, 6, "bytes=") != 0) return false;
    size_t dash = s.find('-', 6);
    if (dash == std::string::npos) return false;
    return vz_strn2uint64_dec(s.data() + 6, dash - 6, &held);
}

// What a failed upload tells the user; the server's storage and conflict answers get their
// own words, everything else the common reason of the completion code.
std::string FailureReason(int code, uint32_t status) {
    const std::string http = " (HTTP " + std::to_string(status) + ")";
    if (status == 507 || status == 500) return "the server could not store the file" + http;
    if (status == 409) return "another upload of this file is running on the server" + http;
    return vzjob::CodeReason(static_cast<uint32_t>(code), status);
}

int RunPut(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string form;
    bool haveForm = vzcli::take_value(args, "--form", form);
    std::vector<std::string> fields = vzcli::take_values(args, "--field");
    bool resume = vzcli::take_flag(args, "--resume");
    if (args.size() != 2) {
        vzcli::fail("put", "URL and FILE are needed (see vzkit put --help)");
        return 2;
    }
    std::string url = args[0], file = args[1];
    vz::detail::HttpUrlParts parts;
    vz::detail::UrlError ue = vz::detail::CrackHttpUrl(url, parts);
    if (ue != vz::detail::UrlError::kOk) {
        vzcli::fail("put", std::string("bad URL: ") + vz::detail::UrlErrorText(ue));
        return 10;
    }
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        vzcli::fail("put", "FILE must be a non-empty regular file: " + file);
        return 10;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (haveForm && fields.empty()) fields.push_back("name=" + file.substr(file.find_last_of('/') + 1));
    if (!haveForm && !fields.empty()) {
        vzcli::fail("put", "--field needs --form");
        return 2;
    }

    vznet_init();
    vzjob::HttpJob job(common.quiet, file);
    vz::IHttpClient* c = job.Client();
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    double t0 = vzcli::now_seconds();
    uint64_t offset = 0, resumedFrom = 0;
    int code = 0;
    // A resume answer names what the server holds; follow it a bounded number of times.
    for (int round = 0; round < 4; ++round) {
        bool started;
        if (haveForm) {
            for (const std::string& f : fields) {
                size_t eq = f.find('=');
                if (eq == std::string::npos || eq == 0) {
                    vzcli::fail("put", "--field needs k=v");
                    return 2;
                }
                c->AddFormField(vz::strutf8(f.substr(0, eq).c_str()), vz::strutf8(f.substr(eq + 1).c_str()));
            }
            started = c->UploadFormData(vz::strutf16(url.c_str()), vz::strutf8(form.c_str()),
                                        vz::strutf16(file.c_str()), offset, {});
        } else {
            started = c->Upload(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()), offset, {});
        }
        if (!started) {
            vzcli::fail("put", "the upload could not be started");
            return 2;
        }
        code = job.Wait();
        uint64_t held = 0;
        if (code != 0 || !resume || !HeldByServer(c, held) || held == offset || held >= size) break;
        offset = resumedFrom = held;  // the server holds more (or less): send from there
    }
    vzcli::JobResult r;
    r.code = code;
    r.seconds = vzcli::now_seconds() - t0;
    r.resumed_from = resumedFrom;
    r.bytes = code == 0 ? size - resumedFrom : 0;
    if (code != 0) vzcli::fail("put", FailureReason(code, c->GetStatusCode()));
    if (common.json) vzcli::print_json(r);
    return code;
}

vzcli::Registration g_put({"put", "upload a file over HTTP (POST body or multipart form)", kUsage,
                           RunPut});

}  // namespace
