// The download job of `vzkit get` (tools/vzkit/get_job.h).
#include "tools/vzkit/get_job.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/vzfile.h"
#include "base/vzio.h"
#include "net/socket_interfaces.h"

namespace vzjob {

namespace {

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

}  // namespace

bool PrepareGet(HttpJob& job, const GetRequest& req, std::string& error) {
    vz::IHttpClient* c = job.Client();
    ApplyToolDefaults(c);
    c->SetTimeout(5000, static_cast<uint32_t>(req.timeoutMs), static_cast<uint32_t>(req.retries));
    c->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    vzproxy::ApplyProxyOptions(c, req.proxy);
    c->SetTlsOptions(req.tls);
    for (const std::string& h : req.headers) {
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = "--header needs 'Name: value'";
            return false;
        }
        if (!c->AddHeader(vz::strutf16(h.substr(0, colon).c_str()),
                          vz::strutf16(h.substr(colon + 1).c_str()))) {
            error = "--header refused (empty, or a line break in it): " + h;
            return false;
        }
    }
    return true;
}

GetOutcome RunGetJob(HttpJob& job, const GetRequest& req) {
    GetOutcome out;
    vz::IHttpClient* c = job.Client();
    const bool toStdout = req.target == "-";
    const bool resume = req.resume;
    std::string target = req.target;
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
                out.status = 4;
                out.failure = "--resume: could not copy " + target + " to " + part;
                return out;
            }
            partIsCopy = true;
        }
        if (vz::io::CFile::Stat(part.c_str(), &st) == 0)
            resumedFrom = static_cast<uint64_t>(st.st_size);
    }
    // A disk that is full or a file size limit must give a write error, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    job.SetLimits(req.maxTimeMs, req.speedLimit, req.speedTimeMs);
    double t0 = vzcli::now_seconds();
    bool started;
    if (toStdout)
        started = c->DownloadToStream(vz::strutf16(req.url.c_str()), new StdoutWriter(), {});
    else
        started = c->Download(vz::strutf16(req.url.c_str()), vz::strutf16(part.c_str()), nullptr,
                              resume ? 1 : 0);
    if (!started) {
        out.status = 2;
        out.failure = "the download could not be started";
        return out;
    }
    out.started = true;
    int code = job.Wait();
    vzcli::JobResult& r = out.result;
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
        if (req.nameFromUrl && c->GetResponseFileName(n16)) {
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
            Failure f = DescribeFailure(c, code, req.timeoutMs);
            failure = f.message + vzproxy::ProxyFailureHint(req.proxy, code, c->GetStatusCode());
            code = r.code = f.status;
            std::string said = ServerMessage(c);
            if (!said.empty()) failure += "; the server said: " + said;
        }
        if (!direct && held > 0 && vz::io::CFile::IsExisted(part.c_str()))
            failure += "; " + std::to_string(held) + " bytes kept in " + part +
                       " (--resume continues from them)";
    }
    out.status = code;
    out.failure = failure;
    out.target = toStdout ? "-" : target;
    out.held = held;
    out.alreadyComplete = code == 0 && c->GetStatusCode() == 416;
    return out;
}

}  // namespace vzjob
