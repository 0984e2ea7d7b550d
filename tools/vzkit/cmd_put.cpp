// `vzkit put`: upload a file as a PUT or POST body or a multipart form, resumable.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/numtext.h"
#include "http/http_text.h"
#include "http/httpclient.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"
#include "tools/vzkit/tls_options.h"

namespace {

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

// The total of a "Content-Range: bytes S-E/TOTAL" answer.
bool RangeTotal(vz::IHttpClient* c, uint64_t& total) {
    vz::strutf8 v;
    if (!c->QueryInfo("Content-Range", v)) return false;
    std::string s = v.c_str();
    size_t slash = s.find('/');
    if (s.compare(0, 6, "bytes ") != 0 || slash == std::string::npos) return false;
    return vz_strn2uint64_dec(s.data() + slash + 1, s.size() - slash - 1, &total);
}

// Takes the one byte a size probe asks for; more is refused (the request then ends without
// reading a body the server sent whole).
class FirstByteWriter : public IVZStreamWriter {
public:
    void Close() override {}
    int64_t Write(const unsigned char*, uint32_t length) override {
        if (m_taken + length > 1) return 0;
        m_taken += length;
        return length;
    }

private:
    uint64_t m_taken = 0;
};

bool IsSuccess(int code, uint32_t status) {
    // The client completes 200 and 206 with 0; other 2xx answers (201 Created, 204 No
    // Content) end its request with code 2 and are success for an upload as well.
    return code == 0 || (code == vz::HTTP_COMPLETE_FAILED && status >= 200 && status < 300);
}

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
    if (args.size() != 2) {
        vzcli::fail("put", "URL and FILE are needed (see vzkit put --help)");
        return 2;
    }
    if (haveForm && post) {
        vzcli::fail("put", "--post and --form exclude each other (a form is always a POST)");
        return 2;
    }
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
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        vzcli::fail("put", "FILE must be a non-empty regular file: " + file);
        return 10;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (haveForm && fields.empty())
        fields.push_back("name=" + file.substr(file.find_last_of('/') + 1));
    if (!haveForm && !fields.empty()) {
        vzcli::fail("put", "--field needs --form");
        return 2;
    }
    for (const std::string& f : fields) {
        size_t eq = f.find('=');
        if (eq == std::string::npos || eq == 0) {
            vzcli::fail("put", "--field needs k=v");
            return 2;
        }
    }
    const bool put = !haveForm && !post;

    vznet_init();
    vzjob::HttpJob job(common.quiet, file);
    vz::IHttpClient* c = job.Client();
    vzjob::ApplyToolDefaults(c);
    c->SetTimeout(5000, static_cast<uint32_t>(timeoutMs), 3);
    c->SetUploadMethod(put ? "PUT" : "POST");
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    vzproxy::ApplyProxyOptions(c, proxy);
    c->SetTlsOptions(tls);
    double t0 = vzcli::now_seconds();

    // One upload of FILE from offset; false when it could not even start.
    auto upload = [&](uint64_t offset, bool contentRange, int& code) {
        c->SetUploadContentRange(contentRange ? 1 : 0);
        bool started;
        if (haveForm) {
            for (const std::string& f : fields) {
                size_t eq = f.find('=');
                c->AddFormField(vz::strutf8(f.substr(0, eq).c_str()),
                                vz::strutf8(f.substr(eq + 1).c_str()));
            }
            started = c->UploadFormData(vz::strutf16(url.c_str()), vz::strutf8(form.c_str()),
                                        vz::strutf16(file.c_str()), offset, {});
        } else {
            started = c->Upload(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()), offset, {});
        }
        if (!started) return false;
        code = job.Wait();
        return true;
    };
    auto say = [&](const std::string& text) {
        if (!common.quiet) std::fprintf(stderr, "vzkit put: %s\n", text.c_str());
    };

    uint64_t offset = 0, resumedFrom = 0;
    int code = 0;
    bool done = false, contentRange = false;
    // Which resume protocol the server speaks: the size a GET of the first byte names, or the
    // resume answer of vzkit serve (whose upload paths refuse a GET with 405, or answer it
    // with that protocol's "Range: bytes=HELD-"). Nothing is sent
    // to a server that shows neither, so a file it holds is never touched by a probe.
    bool serveProtocol = resume && !put;
    if (resume && put) {
        c->AddHeader(vz::strutf16("Range"), vz::strutf16("bytes=0-0"));
        if (c->DownloadToStream(vz::strutf16(url.c_str()), new FirstByteWriter(), {})) {
            const int probe = job.Wait();
            const uint32_t status = c->GetStatusCode();
            uint64_t held = 0;
            if (probe == 0 && status == 206 && RangeTotal(c, held)) {
                if (held == size) {
                    say("the server already holds all " + std::to_string(size) +
                        " bytes: nothing to send");
                    done = true;
                    resumedFrom = size;
                } else if (held < size) {
                    offset = resumedFrom = held;
                    contentRange = true;
                } else {
                    say("the server holds more (" + std::to_string(held) + " bytes) than " + file +
                        ": sending the whole file");
                }
            } else if (probe == vz::HTTP_COMPLETE_NOT_FOUND) {
                say("the server holds nothing of it yet: sending the whole file");
            } else if (status == 405 || HeldByServer(c, held)) {
                serveProtocol = true;  // an upload path, or one that answers in that protocol
            } else {
                say("the server does not say what it holds (HTTP " + std::to_string(status) +
                    " to a GET of the first byte): sending the whole file");
            }
        }
        c->ClearHeaders();
    }
    if (!done && serveProtocol) {
        // The resume protocol of vzkit serve: an upload of the last byte from SIZE-1 is taken
        // when the server holds exactly the rest, and otherwise answered with 206 and
        // "Range: bytes=HELD-". The probe's connection is not reused: the server may answer
        // before reading the byte.
        c->SetCloseConnection(1);
        if (!upload(size - 1, false, code)) {
            vzcli::fail("put", "the upload could not be started");
            return 2;
        }
        c->SetCloseConnection(0);
        uint64_t held = 0;
        if (IsSuccess(code, c->GetStatusCode()) && HeldByServer(c, held)) {
            if (held >= size) {
                done = true;
                resumedFrom = size - 1;
            } else {
                offset = resumedFrom = held;
            }
        } else if (IsSuccess(code, c->GetStatusCode())) {
            say("the server cannot resume uploads (it took the request without naming what it "
                "holds): sending the whole file");
        } else {
            offset = 0;  // the answer below tells the rest
        }
    }
    if (!done) {
        if (!upload(offset, contentRange, code)) {
            vzcli::fail("put", "the upload could not be started");
            return 2;
        }
        if (contentRange && !IsSuccess(code, c->GetStatusCode()) && c->GetStatusCode() >= 400) {
            say("the server cannot resume uploads (HTTP " + std::to_string(c->GetStatusCode()) +
                " to a partial PUT): sending the whole file");
            offset = resumedFrom = 0;
            if (!upload(0, false, code)) {
                vzcli::fail("put", "the upload could not be started");
                return 2;
            }
        }
    }
    const uint32_t status = c->GetStatusCode();
    if (done || IsSuccess(code, status)) code = 0;
    vzcli::JobResult r;
    r.seconds = vzcli::now_seconds() - t0;
    r.resumed_from = resumedFrom;
    r.bytes = code == 0 ? size - resumedFrom : 0;
    if (code != 0) {
        vzjob::Failure f = vzjob::DescribeFailure(c, code, timeoutMs);
        f.message += vzproxy::ProxyFailureHint(proxy, code, c->GetStatusCode());
        code = f.status;
        // A server that answers 507 or 500 to an upload has not stored it; a 409 says another
        // upload of the same name is being received there.
        if (status == 507 || status == 500)
            f.message = "the server could not store the file (HTTP " + std::to_string(status) + ")";
        else if (status == 409)
            f.message = "another upload of this file is running on the server (HTTP 409)";
        vzcli::fail("put", f.message);
    }
    r.code = code;
    if (common.json) {
        if (status) r.extra_json = ",\"status\":" + std::to_string(status);
        vzcli::print_json(r);
    }
    return code;
}

vzcli::Registration g_put({"put",
                           "upload a file over HTTP (PUT, POST or multipart form; resumable)",
                           kUsage, RunPut});

}  // namespace
