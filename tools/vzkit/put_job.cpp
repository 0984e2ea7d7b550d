// The upload job of `vzkit put` (tools/vzkit/put_job.h).
#include "tools/vzkit/put_job.h"

#include <cstdio>

#include "base/numtext.h"
#include "net/socket_interfaces.h"

namespace vzjob {

namespace {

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

}  // namespace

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

bool IsUploadSuccess(int code, uint32_t status) {
    // The client completes 200 and 206 with 0; other 2xx answers (201 Created, 204 No
    // Content) end its request with code 2 and are success for an upload as well.
    return code == 0 || (code == vz::HTTP_COMPLETE_FAILED && status >= 200 && status < 300);
}

void PreparePut(HttpJob& job, const PutRequest& req) {
    vz::IHttpClient* c = job.Client();
    ApplyToolDefaults(c);
    c->SetTimeout(5000, static_cast<uint32_t>(req.timeoutMs), 3);
    c->SetUploadMethod(!req.haveForm && !req.post ? "PUT" : "POST");
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    vzproxy::ApplyProxyOptions(c, req.proxy);
    c->SetTlsOptions(req.tls);
}

PutOutcome RunPutJob(HttpJob& job, const PutRequest& req) {
    PutOutcome out;
    out.started = true;
    auto NotStarted = [&out]() {
        out.started = false;
        out.status = 2;
        out.failure = "the upload could not be started";
        return out;
    };
    vz::IHttpClient* c = job.Client();
    const bool put = !req.haveForm && !req.post;
    const uint64_t size = req.size;
    const bool resume = req.resume;
    double t0 = vzcli::now_seconds();

    // One upload of FILE from offset; false when it could not even start.
    auto upload = [&](uint64_t offset, bool contentRange, int& code) {
        c->SetUploadContentRange(contentRange ? 1 : 0);
        bool started;
        if (req.haveForm) {
            for (const std::string& f : req.fields) {
                size_t eq = f.find('=');
                c->AddFormField(vz::strutf8(f.substr(0, eq).c_str()),
                                vz::strutf8(f.substr(eq + 1).c_str()));
            }
            started =
                c->UploadFormData(vz::strutf16(req.url.c_str()), vz::strutf8(req.form.c_str()),
                                  vz::strutf16(req.file.c_str()), offset, {});
        } else {
            started = c->Upload(vz::strutf16(req.url.c_str()), vz::strutf16(req.file.c_str()),
                                offset, {});
        }
        if (!started) return false;
        code = job.Wait();
        return true;
    };
    auto say = [&](const std::string& text) {
        if (!req.quiet) std::fprintf(stderr, "vzkit put: %s\n", text.c_str());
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
        if (c->DownloadToStream(vz::strutf16(req.url.c_str()), new FirstByteWriter(), {})) {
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
                    say("the server holds more (" + std::to_string(held) + " bytes) than " +
                        req.file + ": sending the whole file");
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
            return NotStarted();
        }
        c->SetCloseConnection(0);
        uint64_t held = 0;
        if (IsUploadSuccess(code, c->GetStatusCode()) && HeldByServer(c, held)) {
            if (held >= size) {
                done = true;
                resumedFrom = size - 1;
            } else {
                offset = resumedFrom = held;
            }
        } else if (IsUploadSuccess(code, c->GetStatusCode())) {
            say("the server cannot resume uploads (it took the request without naming what it "
                "holds): sending the whole file");
        } else {
            offset = 0;  // the answer below tells the rest
        }
    }
    if (!done) {
        if (!upload(offset, contentRange, code)) {
            return NotStarted();
        }
        if (contentRange && !IsUploadSuccess(code, c->GetStatusCode()) &&
            c->GetStatusCode() >= 400) {
            say("the server cannot resume uploads (HTTP " + std::to_string(c->GetStatusCode()) +
                " to a partial PUT): sending the whole file");
            resumedFrom = 0;
            if (!upload(0, false, code)) {
                return NotStarted();
            }
        }
    }
    const uint32_t status = c->GetStatusCode();
    if (done || IsUploadSuccess(code, status)) code = 0;
    vzcli::JobResult& r = out.result;
    r.seconds = vzcli::now_seconds() - t0;
    r.resumed_from = resumedFrom;
    r.bytes = code == 0 ? size - resumedFrom : 0;
    if (code != 0) {
        Failure f = DescribeFailure(c, code, req.timeoutMs);
        f.message += vzproxy::ProxyFailureHint(req.proxy, code, c->GetStatusCode());
        code = f.status;
        // A server that answers 507 or 500 to an upload has not stored it; a 409 says another
        // upload of the same name is being received there.
        if (status == 507 || status == 500)
            f.message = "the server could not store the file (HTTP " + std::to_string(status) + ")";
        else if (status == 409)
            f.message = "another upload of this file is running on the server (HTTP 409)";
        out.failure = f.message;
    }
    r.code = code;
    out.status = code;
    out.httpStatus = status;
    return out;
}

}  // namespace vzjob
