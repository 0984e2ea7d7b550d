// `vzkit demo`: the library's main jobs in one command, on loopback, with nothing to set up.
// It serves a pseudo-random sample file with the embedded HTTP server, downloads it with the
// HTTP client (cut, then resumed), uploads it back (cut, then resumed from what the server
// says it holds), sends it over the UDP file transfer through a relay that drops datagrams,
// and proves every copy byte-identical with SHA-256.
//
// Every wait is bounded: each step has a deadline (a timed-out step is cancelled and fails),
// and a watchdog ends the process if the whole run ever outlives the sum of them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/httpclient.h"
#include "http/httpserver.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/sha256.h"
#ifdef VZKIT_HAS_TLS
#include "net/tls_context.h"
#endif
#include "http/http_text.h"
#include "udp/udp_channel.h"
#include "udp/udp_lossy_relay.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace {

const char kUsage[] =
    "usage: vzkit demo [--loss PCT] [--size MIB] [--dir DIR] [--keep] [--timeout S] [--json]\n"
    "                  [--quiet]\n"
    "\n"
    "Shows the library's main jobs on loopback (127.0.0.1, ports the system picks), with\n"
    "nothing to configure, and checks every copy with SHA-256:\n"
    "\n"
    "  1. sample     writes MIB MiB of deterministic pseudo-random bytes into a new temporary\n"
    "                folder and starts the embedded HTTP server and the UDP transfer service.\n"
    "  2. download   the HTTP client fetches the sample from the server; the first attempt is\n"
    "                cancelled after about a third, the second resumes from the bytes already\n"
    "                on disk (\"Range: bytes=N-\", answered 206).\n"
    "  3. upload     the HTTP client posts the sample back to the server; the first attempt is\n"
    "                cancelled after about a third, then the client asks the server what it\n"
    "                holds (the server answers \"Range: bytes=N-\") and sends the rest from N.\n"
    "  4. https      the download and the upload again over TLS, from a second port of the\n"
    "                server with a throw-away certificate the client is told to trust\n"
    "                (rows \"https download\" and \"https upload\"; left out in a build without\n"
    "                TLS).\n"
    "  5. udp        a UDP transfer sender offers the sample to the transfer service, which\n"
    "                takes it with a receiver; every datagram in both directions passes an\n"
    "                in-process relay that drops PCT % of them (picked by a seeded generator).\n"
    "\n"
    "Then it prints a table (job, bytes, time, speed, sha256 match) and removes the folder.\n"
    "The folder needs room for six copies of the sample; an interrupted run (Ctrl-C) removes\n"
    "it as well.\n"
    "\n"
    "  --loss PCT    share of datagrams the relay drops, 0 to 50 (default 5; decimals allowed)\n"
    "  --size MIB    size of the sample in MiB, 1 to 4096 (default 64)\n"
    "  --dir DIR     make the temporary folder inside DIR (default $TMPDIR, else /tmp)\n"
    "  --keep        keep the folder and its files, and print where it is\n"
    "  --timeout S   time limit of each step in seconds (default 60 + 2 per MiB); a step that\n"
    "                runs out is cancelled and counts as failed\n"
    "  --json        print one JSON line with every job instead of the table\n"
    "  --quiet       no step lines or progress bars on stderr (they appear only on a terminal)\n"
    "\n"
    "Exit status 0 when every copy is byte-identical and every job succeeded, 1 when one\n"
    "failed or timed out, 2 for bad options, 128 + the signal number when interrupted.\n";

constexpr uint64_t kMiB = 1024 * 1024;
const char kSampleName[] = "sample.bin";

// ---- small helpers ------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

Clock::time_point After(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

uint64_t FileLength(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::string Mib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(bytes) / kMiB);
    return buf;
}

// Removes a folder the demo made, without following symbolic links out of it.
void RemoveTree(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// "5", "2.5", "0.25" in [0, 50].
bool ParsePercent(const std::string& text, double& out) {
    if (text.empty() || text.size() > 12) return false;
    bool dot = false, digit = false;
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    const double v = std::strtod(text.c_str(), nullptr);
    if (!(v >= 0 && v <= 50)) return false;
    out = v;
    return true;
}

// Step lines go to stderr on a terminal only, as the progress bars do.
struct Narrator {
    bool on = false;
    void Step(const std::string& text) const {
        if (!on) return;
        std::fprintf(stderr, "vzkit demo: %s\n", text.c_str());
        std::fflush(stderr);
    }
};

// ---- results ------------------------------------------------------------------------------

struct Row {
    std::string job;
    uint64_t bytes = 0;
    double seconds = 0;
    bool ok = false;     // the job reported success
    bool match = false;  // the copy's SHA-256 equals the original's
    uint64_t resumedFrom = 0;
    std::string note;
    bool reference = false;  // the original every copy is compared with
};

std::string Speed(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", static_cast<double>(bytes) / kMiB / seconds);
    return buf;
}

void PrintTable(const std::vector<Row>& rows, uint64_t size, double lossPct,
                const std::string& sha) {
    std::printf("vzkit demo: %s of pseudo-random bytes, everything on loopback\n\n",
                Mib(size).c_str());
    std::printf("%-26s %12s %9s %13s  %-8s %s\n", "job", "bytes", "time", "speed", "sha256",
                "notes");
    for (const Row& r : rows) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f s", r.seconds);
        std::printf("%-26s %12" PRIu64 " %9s %13s  %-8s %s\n", r.job.c_str(), r.bytes, secs,
                    r.ok ? Speed(r.bytes, r.seconds).c_str() : "-",
                    r.reference         ? "original"
                    : !r.ok && !r.match ? "-"
                    : r.match           ? "match"
                                        : "MISMATCH",
                    r.note.c_str());
    }
    std::string failed;
    for (const Row& r : rows)
        if (!r.ok || !r.match) failed += (failed.empty() ? "" : ", ") + r.job;
    if (failed.empty())
        std::printf("\nevery copy is byte-identical (sha256 %s, UDP loss %.4g %%)\n", sha.c_str(),
                    lossPct);
    else
        std::printf("\nFAILED: %s (see the notes)\n", failed.c_str());
    std::fflush(stdout);
}

void PrintJson(const std::vector<Row>& rows, uint64_t size, double lossPct, const std::string& sha,
               int code, const std::string& dir) {
    std::string s = "{\"code\":" + std::to_string(code) + ",\"size\":" + std::to_string(size);
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.4g", lossPct);
    s += std::string(",\"loss_percent\":") + loss + ",\"sha256\":\"" + sha + "\"";
    if (!dir.empty()) s += ",\"dir\":\"" + vzcli::json_escape(dir) + "\"";
    s += ",\"jobs\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", r.seconds);
        const uint64_t bps = r.seconds > 0 ? static_cast<uint64_t>(r.bytes / r.seconds) : 0;
        s += std::string(i ? "," : "") + "{\"job\":\"" + vzcli::json_escape(r.job) +
             "\",\"ok\":" + (r.ok ? "true" : "false") + ",\"bytes\":" + std::to_string(r.bytes) +
             ",\"seconds\":" + secs + ",\"bytes_per_second\":" + std::to_string(bps) +
             ",\"sha256_match\":" + (r.match ? "true" : "false") +
             ",\"resumed_from\":" + std::to_string(r.resumedFrom) + ",\"note\":\"" +
             vzcli::json_escape(r.note) + "\"}";
    }
    s += "]}";
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Compares a copy with the original and notes why when it differs.
void CheckCopy(Row& row, const std::string& path, const std::string& wantSha) {
    std::string sha, err;
    if (!vzcli::Sha256File(path, sha, err)) {
        row.match = false;
        row.note += (row.note.empty() ? "" : "; ") + err;
        return;
    }
    row.match = sha == wantSha;
    if (!row.match) {
        row.note += (row.note.empty() ? "" : "; ") + std::string("copy holds ") +
                    std::to_string(FileLength(path)) + " bytes, sha256 " + sha.substr(0, 16);
    }
}

// ---- the watchdog -------------------------------------------------------------------------

// Ends the process when the run outlives its budget, so that a stuck library call can never
// hang the demo (each step has its own deadline well inside the budget), and when the user
// interrupts it (SIGINT, SIGTERM, SIGHUP); either way the temporary folder goes unless kept.
// BlockStopSignals() must run before any thread starts, so that only the watchdog takes them.
class Watchdog {
public:
    static void BlockStopSignals() {
        sigset_t set = StopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    Watchdog(double seconds, std::string dirToRemove)
        : m_dir(std::move(dirToRemove)), m_thread([this, seconds] { Run(seconds); }) {}
    ~Watchdog() {
        m_done = true;
        m_thread.join();
    }

private:
    static sigset_t StopSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        return set;
    }

    void Run(double seconds) {
        const sigset_t set = StopSignals();
        const Clock::time_point end = After(seconds);
        const timespec tick = {0, 100 * 1000 * 1000};
        int sig = -1;
        while (!m_done) {
            sig = sigtimedwait(&set, nullptr, &tick);
            if (sig > 0 || Clock::now() >= end) break;
        }
        if (m_done) return;
        if (sig > 0)
            std::fprintf(stderr, "\nvzkit demo: interrupted\n");
        else
            std::fprintf(stderr,
                         "\nvzkit demo: the run exceeded its time budget of %.0f s; "
                         "giving up\n",
                         seconds);
        if (!m_dir.empty()) RemoveTree(m_dir);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(sig > 0 ? 128 + sig : 1);
    }

    std::atomic<bool> m_done{false};
    std::string m_dir;
    std::thread m_thread;
};

// ---- step 1: the sample -------------------------------------------------------------------

// Deterministic bytes (splitmix64), the same for every run of a given size.
bool MakeSample(const std::string& path, uint64_t size, bool progress, std::string& sha,
                std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    vzcli::Progress bar(progress, "sample      ");
    vzcli::Sha256 h;
    std::vector<uint64_t> block(kMiB / 8);
    uint64_t state = 0x767a6b697464656full;  // any fixed seed
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& w : block) {
            uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(block.data());
        for (size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, p + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = path + ": " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            off += static_cast<size_t>(w);
        }
        h.Update(p, n);
        done += n;
        bar.update(done, size);
    }
    bar.finish();
    if (::close(fd) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    sha = h.HexDigest();
    return true;
}

// ---- the HTTP server side -----------------------------------------------------------------

// Serves the sample under /files/sample.bin and takes uploads of /upload/sample.bin; anything
// else is refused. Counts finished receptions so the demo knows when a cut upload has ended
// on the server's side too.
class DemoHttpHandler : public CHttpRequestNotify, public CHttpNotify {
public:
    DemoHttpHandler(std::string servePath, std::string uploadPath)
        : m_servePath(std::move(servePath)), m_uploadPath(std::move(uploadPath)) {}

    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8& type,
                   const tagHttpSvrRequestInfo& info) override {
        IHttpServer* server = GetHttpServerInstance();
        const std::string method = info.method.c_str();
        const std::string path = info.path.c_str();
        if (type == "/files/" && path == std::string("/files/") + kSampleName &&
            (method == "GET" || method == "HEAD")) {
            server->Accept_SendFile(id, m_servePath.c_str(), this, false,
                                    method == "HEAD" ? uint32_t{VZ_HTTPSVR_SENDFILE_HEADONLY} : 0u);
        } else if (type == "/upload/" && path == std::string("/upload/") + kSampleName &&
                   (method == "POST" || method == "PUT")) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_receiving.push_back(id);
            }
            server->Accept_RecvFile(id, m_uploadPath.c_str(), this, false);
        } else {
            server->Refuse(id, 404, "not found", 0);
        }
    }

    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}

    void OnComplete(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult&) override {
        std::lock_guard<std::mutex> g(m_lock);
        for (uint64_t r : m_receiving)
            if (r == id) ++m_receptionsDone;
        m_cv.notify_all();
    }

    // Waits until n upload exchanges have ended on the server; false at the deadline.
    bool WaitReceptions(size_t n, Clock::time_point deadline) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_until(g, deadline, [&] { return m_receptionsDone >= n; });
    }

private:
    std::string m_servePath, m_uploadPath;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<uint64_t> m_receiving;
    size_t m_receptionsDone = 0;
};

// Registers a new handler for the demo's routes on port. The server calls its notifies until
// the process ends: the handler is never freed.
DemoHttpHandler* ServeDemoRoutes(IHttpServer* server, uint16_t port, const std::string& sample,
                                 const std::string& uploadPath) {
    auto* handler = new DemoHttpHandler(sample, uploadPath);
    server->RegisterRequest("/files/", port, handler);
    server->RegisterRequest("/upload/", port, handler);
    return handler;
}

// ---- the HTTP client side -----------------------------------------------------------------

// One HTTP client whose requests are waited for with a deadline; it can cancel its request
// once the transfer passes a given byte count (the "interruption").
class DemoHttpJob : public vz::IHttpClientSink {
public:
    DemoHttpJob(bool progress, const std::string& label, const vz::tagHttpTlsOptions& tls)
        : m_client(vz_create_httpclient()), m_bar(progress, label) {
        m_client->SetSink(this);
        m_client->SetTlsOptions(tls);
        // A stalled transfer fails well before the step's deadline.
        m_client->SetTimeout(5000, 15000, 3);
        m_client->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
        // Each attempt on a fresh connection: the server ends a connection after a resume answer.
        m_client->SetCloseConnection(1);
        m_client->StartHttpThread();
    }
    ~DemoHttpJob() override {
        m_client->StopHttpThread();
        m_client->Release();
    }
    vz::IHttpClient* Client() { return m_client; }

    // Cancel the next request once it has moved this many bytes (0: never).
    void CutAt(uint64_t bytes) {
        std::lock_guard<std::mutex> g(m_lock);
        m_cutAt = bytes;
        m_cutDone = 0;
    }
    uint64_t CutDone() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_cutDone;
    }
    uint64_t Start() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_start;
    }
    // No progress bar for the next requests (the one-byte question of the upload resume).
    void Mute(bool mute) { m_muted = mute; }

    // The completion code, or -1 when the deadline passed (the request is then cancelled).
    int Wait(Clock::time_point deadline) {
        std::unique_lock<std::mutex> g(m_lock);
        bool done = m_cv.wait_until(g, deadline, [&] { return m_done; });
        if (!done) {
            g.unlock();
            m_client->Cancel();
            g.lock();
            m_cv.wait_for(g, std::chrono::seconds(5), [&] { return m_done; });
        }
        m_done = false;
        const int code = done ? m_code : -1;
        g.unlock();
        m_bar.finish();
        return code;
    }

    void OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_start = start;
        }
        if (!m_muted) m_bar.update(start, total);
    }
    void OnProgress(vz::IHttpClient* c, uint64_t done, uint64_t total) override {
        bool cut = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_cutAt && !m_cutDone && done >= m_cutAt && done < total) {
                m_cutDone = done;
                cut = true;
            }
        }
        if (!m_muted) m_bar.update(done, total);
        // Queued to the client's task: the request ends with code 2 right after this call.
        if (cut) c->Cancel();
    }
    void OnDownloadComplete(vz::IHttpClient*, uint32_t code) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_cutAt = 0;
        m_code = static_cast<int>(code);
        m_done = true;
        m_cv.notify_all();
    }

private:
    vz::IHttpClient* m_client;
    vzcli::Progress m_bar;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_muted{false};
    int m_code = 0;
    uint64_t m_cutAt = 0, m_cutDone = 0, m_start = 0;
};

std::string HttpFailure(int code, vz::IHttpClient* c) {
    if (code < 0) return "timed out";
    return vzjob::CodeReason(static_cast<uint32_t>(code), c->GetStatusCode());
}

// The length the server says it holds: "Range: bytes=N-" in its answer to an upload.
bool ServerHolds(vz::IHttpClient* c, uint64_t& held) {
    vz::strutf8 v;
    if (!c->QueryInfo("Range", v)) return false;
    const std::string s = v.c_str();
    if (s.compare(0, 6, "bytes=") != 0 || s.size() < 8 || s.back() != '-') return false;
    return vzcli::parse_u64(s.substr(6, s.size() - 7), 0, UINT64_MAX, held);
}

// Step 2: download with a cut at about a third and a resume.
Row RunDownload(const std::string& url, const std::string& target, uint64_t size,
                const std::string& wantSha, bool progress, double timeoutS,
                const vz::tagHttpTlsOptions& tls = {}) {
    const bool secure = vz::IsHttpsUrl(url);
    Row row;
    row.job = secure ? "https download" : "http download";
    row.bytes = size;
    const Clock::time_point deadline = After(timeoutS);
    DemoHttpJob job(progress, secure ? "https down  " : "download    ", tls);
    vz::IHttpClient* c = job.Client();
    const double t0 = vzcli::now_seconds();
    job.CutAt(size / 3);
    if (!c->Download(vz::strutf16(url.c_str()), vz::strutf16(target.c_str()), nullptr, 0)) {
        row.note = "the download could not be started";
        return row;
    }
    int code = job.Wait(deadline);
    const uint64_t cut = job.CutDone();
    if (code == 0 && FileLength(target) == size) {
        row.note = "finished before the cut";
    } else if (cut && code == vz::HTTP_COMPLETE_FAILED) {
        const uint64_t held = FileLength(target);
        if (!c->Download(vz::strutf16(url.c_str()), vz::strutf16(target.c_str()), nullptr, 1)) {
            row.note = "the resumed download could not be started";
            return row;
        }
        code = job.Wait(deadline);
        row.resumedFrom = job.Start();
        row.note = "cut at " + Mib(held) + ", resumed from " + Mib(row.resumedFrom);
        if (held && !row.resumedFrom) row.note += " (the server ignored the range)";
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = code == 0;
    if (!row.ok) {
        row.note = (row.note.empty() ? "" : row.note + "; ") + HttpFailure(code, c);
        return row;
    }
    CheckCopy(row, target, wantSha);
    return row;
}

// Step 3: upload with a cut at about a third; the resume starts where the server says.
Row RunUpload(const std::string& url, const std::string& source, const std::string& received,
              uint64_t size, const std::string& wantSha, DemoHttpHandler& handler, bool progress,
              double timeoutS, const vz::tagHttpTlsOptions& tls = {}) {
    const bool secure = vz::IsHttpsUrl(url);
    Row row;
    row.job = secure ? "https upload" : "http upload";
    row.bytes = size;
    const Clock::time_point deadline = After(timeoutS);
    DemoHttpJob job(progress, secure ? "https up    " : "upload      ", tls);
    vz::IHttpClient* c = job.Client();
    const vz::strutf16 url16(url.c_str()), source16(source.c_str());
    const double t0 = vzcli::now_seconds();
    job.CutAt(size / 3);
    if (!c->Upload(url16, source16, 0, {})) {
        row.note = "the upload could not be started";
        return row;
    }
    int code = job.Wait(deadline);
    uint64_t held = 0;
    if (code == 0) {
        if (ServerHolds(c, held) && held == size) row.note = "finished before the cut";
    } else if (job.CutDone() && code == vz::HTTP_COMPLETE_FAILED) {
        const uint64_t sent = job.CutDone();
        // The server's side of the cut exchange must be over before asking what it holds.
        if (!handler.WaitReceptions(1, deadline)) {
            row.note = "the server did not end the cut upload";
            code = -1;
        } else {
            // Ask with the last byte: unless the server holds exactly the rest, it answers
            // with the length it holds, and the body it did not take is one byte.
            job.Mute(true);
            code = c->Upload(url16, source16, size - 1, {}) ? job.Wait(deadline) : 2;
            job.Mute(false);
            if (code == 0 && !ServerHolds(c, held)) {
                row.note = "the server's answer names no length";
                code = 2;
            }
            if (code == 0 && held < size) {
                row.resumedFrom = held;
                code = c->Upload(url16, source16, held, {}) ? job.Wait(deadline) : 2;
                if (code == 0 && (!ServerHolds(c, held) || held != size)) {
                    row.note = "the server confirms " + std::to_string(held) + " bytes";
                    code = 2;
                }
            }
            if (code == 0)
                row.note = "cut at " + Mib(sent) + " sent, server held " + Mib(row.resumedFrom) +
                           ", resumed from there";
        }
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = code == 0;
    if (!row.ok) {
        if (row.note.empty()) row.note = HttpFailure(code, c);
        return row;
    }
    CheckCopy(row, received, wantSha);
    return row;
}

// ---- step 4: the UDP transfer -------------------------------------------------------------

// Waits for one side of a transfer and keeps its progress.
struct UdpWaiter {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    uint32_t code = 0;
    std::string desc;
    uint64_t doneBytes = 0, total = 0;

    void Finish(uint32_t c, const vz::strutf8& d) {
        std::lock_guard<std::mutex> g(lock);
        if (done) return;
        done = true;
        code = c;
        desc = d.c_str();
        cv.notify_all();
    }
    void Progress(uint64_t d, uint64_t t) {
        std::lock_guard<std::mutex> g(lock);
        doneBytes = d;
        total = t;
    }
    bool Done() {
        std::lock_guard<std::mutex> g(lock);
        return done;
    }
};

struct UdpSenderSide : IVZUdpTransferSenderSink {
    UdpWaiter w;
    void OnSendProgress(IVZUdpTransferSender*, uint64_t d, uint64_t t, uint32_t,
                        uint64_t) override {
        w.Progress(d, t);
    }
    void OnSendComplete(IVZUdpTransferSender*, uint32_t c, const vz::strutf8& d) override {
        w.Finish(c, d);
    }
};

// The service's side: takes the one offer of the demo's session into the target file and
// refuses any other.
class UdpReceiverSide : public IVZUdpTransferServiceSink, public IVZUdpTransferReceiverSink {
public:
    UdpReceiverSide(IVZUdpChannel* chn, std::string target, uint64_t sessionId)
        : m_chn(chn), m_target(std::move(target)), m_sessionId(sessionId) {}
    ~UdpReceiverSide() override { DeleteReceivers(); }

    // Before the channel goes (and after the service stopped calling): receivers must not
    // outlive the channel they are registered with.
    void DeleteReceivers() {
        std::lock_guard<std::mutex> g(m_lock);
        delete m_receiver;
        m_receiver = nullptr;
        for (IVZUdpTransferReceiver* r : m_refused) delete r;
        m_refused.clear();
    }

    void OnPostRequest(CVZUdpTransferPostRequest* req) override {
        std::lock_guard<std::mutex> g(m_lock);
        // A repeated offer of the demo's own session is already being received: a second
        // receiver would take over the session's registration, so it is left alone.
        if (req->sessionId == m_sessionId && m_receiver) return;
        IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
        if (!r->InitByAddr(this, m_chn, req->peerAddr, req->peerPort, req->sessionId)) {
            delete r;
            return;
        }
        if (req->sessionId != m_sessionId) {
            r->RefuseByPeerPost(8);  // somebody else's offer: told, not taken
            m_refused.push_back(r);
            return;
        }
        m_receiver = r;
        r->ReceiveByPeerPost(req, vz::strutf16(m_target.c_str()));
    }
    void OnGetRequest(CVZUdpTransferGetRequest*) override {}  // nothing is offered for gets

    void OnRecvProgress(IVZUdpTransferReceiver*, uint64_t d, uint64_t t, uint32_t,
                        uint64_t) override {
        w.Progress(d, t);
    }
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t c, const vz::strutf8& d) override {
        w.Finish(c, d);
    }

    void Cancel() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_receiver) m_receiver->Cancel();
    }

    UdpWaiter w;

private:
    IVZUdpChannel* m_chn;
    std::string m_target;
    uint64_t m_sessionId;
    std::mutex m_lock;
    IVZUdpTransferReceiver* m_receiver = nullptr;
    std::vector<IVZUdpTransferReceiver*> m_refused;
};

uint64_t NewSessionId() {
    std::random_device rd;
    uint64_t v = 0;
    while (v == 0 || v == ~0ull) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return v;
}

#ifdef VZKIT_HAS_TLS
// Writes a certificate (public) to path.
bool WriteCertFile(const std::string& path, const vz::strutf8& pem) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(pem.c_str(), 1, pem.size(), f) == pem.size();
    return std::fclose(f) == 0 && written;
}

// Steps 4 and 5: the same download and upload over TLS, from a second port of the server with
// a throw-away certificate for 127.0.0.1; the client trusts that certificate alone (a CA file
// holding just it), so verification stays on.
void RunHttps(IHttpServer* server, const std::string& sample, const std::string& downDir,
              const std::string& upDir, const std::string& work, uint64_t size,
              const std::string& sha, bool progress, double timeoutS, Narrator& say,
              std::vector<Row>& rows) {
    tagVZTLSSelfSigned cert;
    vz::strutf8 err;
    uint16_t port = 0;
    const std::string caFile = work + "/https-ca.pem";
    if (!vz_tls_make_self_signed({vz::strutf8("127.0.0.1")}, 1, &cert, &err) ||
        !server->Listen(0, 0, port, htonl(INADDR_LOOPBACK)) ||
        !server->SetPortTlsPem(port, cert.cert_pem, cert.key_pem, err) ||
        !WriteCertFile(caFile, cert.cert_pem)) {
        Row failed;
        failed.job = "https";
        failed.bytes = size;
        failed.note = std::string("the TLS port could not be set up: ") +
                      (err.empty() ? "no port or no CA file" : err.c_str());
        rows.push_back(failed);
        if (port) server->StopListen(port, 0);
        return;
    }
    vz::tagHttpTlsOptions tls;
    tls.strCAFile = vz::strutf8(caFile.c_str());
    DemoHttpHandler* handler = ServeDemoRoutes(server, port, sample, upDir + "/" + kSampleName);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    say.Step("[4/6] HTTPS download from " + base + ", cut after a third, then resumed");
    rows.push_back(RunDownload(base + "/files/" + kSampleName, downDir + "/" + kSampleName, size,
                               sha, progress, timeoutS, tls));
    say.Step("[5/6] HTTPS upload to " + base + ", cut after a third, then resumed");
    rows.push_back(RunUpload(base + "/upload/" + kSampleName, sample, upDir + "/" + kSampleName,
                             size, sha, *handler, progress, timeoutS, tls));
    server->StopListen(port, 0);
}
#endif

Row RunUdp(const std::string& source, const std::string& target, uint64_t size,
           const std::string& wantSha, double lossPct, bool progress, double timeoutS) {
    Row row;
    char job[48];
    std::snprintf(job, sizeof job, "udp transfer (%.4g %% loss)", lossPct);
    row.job = job;
    row.bytes = size;

    IVZUdpChannel* service = CreateNewUdpChannel();
    IVZUdpChannel* client = CreateNewUdpChannel();
    CVZUdpLossyRelay relay;
    vz::strutf8 ip;
    uint16_t servicePort = 0;
    if (!service->Create(0, "127.0.0.1") || !service->GetLocalAddr6(ip, &servicePort) ||
        !client->Create(0, "127.0.0.1")) {
        row.note = "cannot open the UDP channels on 127.0.0.1";
        delete client;
        delete service;
        return row;
    }
    tagVZUdpLossyRelayConfig cfg;
    cfg.seed = 1;
    cfg.dropRate = lossPct / 100.0;
    if (!relay.Start("127.0.0.1", servicePort, cfg)) {
        row.note = "cannot start the relay on 127.0.0.1";
        delete client;
        delete service;
        return row;
    }
    const uint64_t sessionId = NewSessionId();
    UdpReceiverSide receiving(service, target, sessionId);
    GetUdpTransferServiceInstance()->SetChannelAndSink(service, &receiving);
    UdpSenderSide sending;
    IVZUdpTransferSender* sender = CreateUdpTransferSender();

    const double t0 = vzcli::now_seconds();
    const Clock::time_point deadline = After(timeoutS);
    bool started = sender->Init(&sending, client, relay.PortA(), "127.0.0.1", sessionId) &&
                   sender->SendBySelfPost(vz::stream(kSampleName), vz::strutf16(source.c_str()));
    bool timedOut = false;
    if (started) {
        vzcli::Progress bar(progress, "udp         ");
        // Both sides must end (the receiver's end means its file is complete and flushed),
        // unless one of them fails: then the other is not waited for.
        for (;;) {
            bool recvDone, sendDone;
            uint32_t recvCode, sendCode;
            uint64_t held, total;
            {
                std::lock_guard<std::mutex> g(receiving.w.lock);
                recvDone = receiving.w.done;
                recvCode = receiving.w.code;
                held = receiving.w.doneBytes;
                total = receiving.w.total;
            }
            {
                std::lock_guard<std::mutex> g(sending.w.lock);
                sendDone = sending.w.done;
                sendCode = sending.w.code;
            }
            bar.update(held, total ? total : size);
            if ((recvDone && sendDone) || (recvDone && recvCode) || (sendDone && sendCode)) break;
            if (Clock::now() >= deadline) {
                timedOut = true;
                break;
            }
            std::unique_lock<std::mutex> g(receiving.w.lock);
            receiving.w.cv.wait_for(g, std::chrono::milliseconds(100));
        }
        if (!timedOut) bar.update(size, size);
        bar.finish();
        // Whatever still runs is told (file over 7) before it is deleted.
        if (!sending.w.Done()) sender->Cancel();
        if (!receiving.w.Done()) receiving.Cancel();
    }
    row.seconds = vzcli::now_seconds() - t0;
    const tagVZUdpLossyRelayStats st = relay.GetStats();

    delete sender;
    ReleaseUdpTransferServiceInstance();
    receiving.DeleteReceivers();
    relay.Stop();
    delete client;
    delete service;

    char drops[96];
    std::snprintf(drops, sizeof drops, "relay dropped %" PRIu64 " of %" PRIu64 " datagrams",
                  st.dropped, st.received);
    row.note = drops;
    if (!started) {
        row.note += "; the transfer could not be started";
        return row;
    }
    if (timedOut) {
        row.note += "; timed out";
        return row;
    }
    row.ok = receiving.w.code == 0 && sending.w.code == 0;
    if (!row.ok) {
        char why[160];
        std::snprintf(why, sizeof why, "; sender code %u \"%s\", receiver code %u \"%s\"",
                      sending.w.code, sending.w.desc.c_str(), receiving.w.code,
                      receiving.w.desc.c_str());
        row.note += why;
    }
    CheckCopy(row, target, wantSha);
    return row;
}

// ---- the command --------------------------------------------------------------------------

int RunDemo(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string lossText, sizeText, dir, timeoutText;
    const bool haveLoss = vzcli::take_value(args, "--loss", lossText);
    const bool haveSize = vzcli::take_value(args, "--size", sizeText);
    const bool haveDir = vzcli::take_value(args, "--dir", dir);
    const bool haveTimeout = vzcli::take_value(args, "--timeout", timeoutText);
    const bool keep = vzcli::take_flag(args, "--keep");
    if (!args.empty()) {
        vzcli::fail("demo", "unexpected argument '" + args[0] + "' (see vzkit demo --help)");
        return 2;
    }
    double lossPct = 5;
    if (haveLoss && !ParsePercent(lossText, lossPct)) {
        vzcli::fail("demo", "--loss needs a percentage from 0 to 50, got '" + lossText + "'");
        return 2;
    }
    uint64_t sizeMiB = 64;
    if (haveSize && !vzcli::parse_u64(sizeText, 1, 4096, sizeMiB)) {
        vzcli::fail("demo", "--size needs MiB from 1 to 4096, got '" + sizeText + "'");
        return 2;
    }
    uint64_t timeoutS = 60 + 2 * sizeMiB;
    if (haveTimeout && !vzcli::parse_u64(timeoutText, 1, 86400, timeoutS)) {
        vzcli::fail("demo", "--timeout needs seconds from 1 to 86400, got '" + timeoutText + "'");
        return 2;
    }
    if (!haveDir) {
        const char* t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
    }
    struct stat st;
    char real[PATH_MAX];
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !::realpath(dir.c_str(), real)) {
        vzcli::fail("demo", "--dir: not a folder: " + dir);
        return 2;
    }
    dir = real;
    if (!vzcli::Sha256SelfTest()) {
        vzcli::fail("demo", "SHA-256 self-test failed: this build cannot check copies");
        return 1;
    }
    Watchdog::BlockStopSignals();
    const uint64_t size = sizeMiB * kMiB;
    const bool progress = !common.quiet && !common.json;
    Narrator say;
    say.on = progress && isatty(STDERR_FILENO);

    std::string tmpl = dir + "/vzkit-demo-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        vzcli::fail("demo", "cannot make a folder in " + dir + ": " + std::strerror(errno));
        return 1;
    }
    const std::string work = buf.data();
    // Six steps of at most timeoutS each, plus room for the sample and the checks.
    Watchdog watchdog(6.0 * static_cast<double>(timeoutS) + 60, keep ? std::string() : work);
    const std::string served = work + "/served", downloaded = work + "/downloaded",
                      uploaded = work + "/uploaded", udp = work + "/udp",
                      tlsDown = work + "/https-downloaded", tlsUp = work + "/https-uploaded";
    for (const std::string& d : {served, downloaded, uploaded, udp, tlsDown, tlsUp})
        ::mkdir(d.c_str(), 0700);
    const std::string sample = served + "/" + kSampleName;

    int exitCode = 1;
    std::vector<Row> rows;
    std::string sha;
    do {
        say.Step("[1/6] writing the " + Mib(size) + " sample and starting the servers");
        std::string err;
        const double t0 = vzcli::now_seconds();
        if (!MakeSample(sample, size, progress, sha, err)) {
            vzcli::fail("demo", "cannot write the sample: " + err);
            break;
        }
        Row made;
        made.job = "sample";
        made.bytes = size;
        made.seconds = vzcli::now_seconds() - t0;
        made.ok = made.match = made.reference = true;
        made.note = sha.substr(0, 16) + "...";
        rows.push_back(made);

        vznet_init();
        IHttpServer* server = GetHttpServerInstance();
        uint16_t port = 0;
        if (!server->Listen(0, 0, port, htonl(INADDR_LOOPBACK))) {
            vzcli::fail("demo", "the HTTP server cannot listen on 127.0.0.1");
            break;
        }
        DemoHttpHandler* handler =
            ServeDemoRoutes(server, port, sample, uploaded + "/" + kSampleName);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);

        say.Step("[2/6] HTTP download from " + base + ", cut after a third, then resumed");
        rows.push_back(RunDownload(base + "/files/" + kSampleName, downloaded + "/" + kSampleName,
                                   size, sha, progress, static_cast<double>(timeoutS)));

        say.Step("[3/6] HTTP upload to " + base + ", cut after a third, then resumed");
        rows.push_back(RunUpload(base + "/upload/" + kSampleName, sample,
                                 uploaded + "/" + kSampleName, size, sha, *handler, progress,
                                 static_cast<double>(timeoutS)));
        server->StopListen(port, 0);
#ifdef VZKIT_HAS_TLS
        RunHttps(server, sample, tlsDown, tlsUp, work, size, sha, progress,
                 static_cast<double>(timeoutS), say, rows);
#endif

        char lossLine[96];
        std::snprintf(lossLine, sizeof lossLine,
                      "[6/6] UDP transfer through a relay that drops %.4g %% of datagrams",
                      lossPct);
        say.Step(lossLine);
        rows.push_back(RunUdp(sample, udp + "/" + kSampleName, size, sha, lossPct, progress,
                              static_cast<double>(timeoutS)));

        bool all = true;
        for (const Row& r : rows) all = all && r.ok && r.match;
        exitCode = all ? 0 : 1;
    } while (false);

    if (common.json)
        PrintJson(rows, size, lossPct, sha, exitCode, keep ? work : std::string());
    else if (!rows.empty())
        PrintTable(rows, size, lossPct, sha);
    if (keep) {
        if (!common.json) std::printf("files kept in %s\n", work.c_str());
    } else {
        RemoveTree(work);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The HTTP server and its threads live for the process; leave without their teardown.
    _exit(exitCode);
}

vzcli::Registration g_demo({"demo",
                            "download, upload and UDP-send a sample on loopback, checked by "
                            "SHA-256",
                            kUsage, RunDemo});

}  // namespace
