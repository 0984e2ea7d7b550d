// `vzkit demo`: the library's main jobs in one command, on loopback, with nothing to set up.
// It is a list of steps over the jobs the subcommands run: `vzkit serve` serves a
// pseudo-random sample, `vzkit get` downloads it (cut, then resumed), `vzkit put` uploads it
// back (cut, then resumed from what the server says it holds), the same two over TLS, and
// `vzkit udp-send` offers it to `vzkit udp-serve` through a relay that drops datagrams; every
// copy is proven byte-identical with SHA-256.
//
// Every wait is bounded: each step has a deadline (a timed-out step is cancelled and fails),
// and a watchdog ends the process if the whole run ever outlives the sum of them.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "http/httpserver.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/demo_frame.h"
#include "tools/vzkit/demo_report.h"
#include "tools/vzkit/get_job.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/put_job.h"
#include "tools/vzkit/serve_job.h"
#include "tools/vzkit/sha256.h"
#include "tools/vzkit/udp_job.h"
#ifdef VZKIT_HAS_TLS
#include "net/tls_context.h"
#endif
#include "udp/udp_lossy_relay.h"

namespace {

using vzdemo::Clock;
using vzdemo::kMiB;
using vzdemo::Row;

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

const char kSampleName[] = "sample.bin";

// The client's data time-out in the demo: a stalled transfer fails well before the step's
// deadline.
constexpr uint64_t kDataTimeoutMs = 15000;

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

// ---- what the steps share -----------------------------------------------------------------

// A port of the embedded HTTP server with `vzkit serve`'s handler on it.
struct ServedPort {
    uint16_t port = 0;
    vzjob::ServeHandler* handler = nullptr;  // lives for the process (the server calls it)
    std::string base;                        // "http://127.0.0.1:PORT"
    vz::tagHttpTlsOptions tls;               // what the client needs to trust the port
};

struct Demo {
    uint64_t size = 0;
    double lossPct = 0;
    double timeoutS = 0;  // each step's deadline
    bool progress = false;
    std::string work, sample, sha;
    IHttpServer* server = nullptr;
    ServedPort http;
#ifdef VZKIT_HAS_TLS
    ServedPort https;
    std::string httpsError;  // why the TLS port could not be set up ("" when it is)
#endif

    std::string Dir(const char* name) const { return work + "/" + name; }
    std::string Copy(const char* dir) const { return Dir(dir) + "/" + kSampleName; }
};

// One step: the line it is announced with, the job it runs (the row says whether the job
// succeeded), and the folder of the copy whose SHA-256 must equal the sample's afterwards.
struct Step {
    std::string (*line)(const Demo&);
    Row (*run)(Demo&);
    const char* copyDir;        // nullptr: the step makes no copy
    bool (*skip)(const Demo&);  // nullptr, or whether an earlier step's failure leaves it out
};

// A port of the server that answers as `vzkit serve --root served --upload uploadDir`.
bool ServePort(Demo& d, const std::string& uploadDir, ServedPort& out) {
    if (!d.server->Listen(0, 0, out.port, htonl(INADDR_LOOPBACK))) return false;
    out.handler = new vzjob::ServeHandler(d.Dir("served"), uploadDir, 0, true);
    return true;
}

void Route(Demo& d, ServedPort& p, const char* scheme) {
    d.server->RegisterRequest("/", p.port, p.handler);
    p.base = std::string(scheme) + "://127.0.0.1:" + std::to_string(p.port);
}

// ---- the HTTPS port -----------------------------------------------------------------------

#ifdef VZKIT_HAS_TLS
// Writes a certificate (public) to path.
bool WriteCertFile(const std::string& path, const vz::strutf8& pem) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(pem.c_str(), 1, pem.size(), f) == pem.size();
    return std::fclose(f) == 0 && written;
}

// A second port of the server with a throw-away certificate for 127.0.0.1; the client trusts
// that certificate alone (a CA file holding just it), so verification stays on.
bool ServeHttps(Demo& d) {
    tagVZTLSSelfSigned cert;
    vz::strutf8 err;
    const std::string caFile = d.work + "/https-ca.pem";
    if (!vz_tls_make_self_signed({vz::strutf8("127.0.0.1")}, 1, &cert, &err) ||
        !ServePort(d, d.Dir("https-uploaded"), d.https) ||
        !d.server->SetPortTlsPem(d.https.port, cert.cert_pem, cert.key_pem, err) ||
        !WriteCertFile(caFile, cert.cert_pem)) {
        d.httpsError = std::string("the TLS port could not be set up: ") +
                       (err.empty() ? "no port or no CA file" : err.c_str());
        if (d.https.port) d.server->StopListen(d.https.port, 0);
        return false;
    }
    d.https.tls.strCAFile = vz::strutf8(caFile.c_str());
    Route(d, d.https, "https");
    return true;
}

#endif

// ---- step 1: the sample and the servers ---------------------------------------------------

Row MakeSampleAndServe(Demo& d) {
    Row row;
    row.job = "sample";
    row.bytes = d.size;
    std::string err;
    const double t0 = vzcli::now_seconds();
    if (!vzdemo::MakeSample(d.sample, d.size, d.progress, d.sha, err)) {
        row.note = "cannot write the sample: " + err;
        return row;
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.match = row.reference = true;
    row.note = d.sha.substr(0, 16) + "...";
    vznet_init();
    d.server = GetHttpServerInstance();
    vzjob::ConfigureServeServer(d.server, 200, 100);
    if (!ServePort(d, d.Dir("uploaded"), d.http)) {
        row.note = "the HTTP server cannot listen on 127.0.0.1";
        return row;
    }
    Route(d, d.http, "http");
#ifdef VZKIT_HAS_TLS
    ServeHttps(d);  // a failure is the https rows' to report
#endif
    row.ok = true;
    return row;
}

// ---- the HTTP client steps ----------------------------------------------------------------

// A client job as the subcommands make it, with each attempt on a fresh connection (the
// server ends a connection after a resume answer).
void FreshConnections(vzjob::HttpJob& job) { job.Client()->SetCloseConnection(1); }

// `vzkit get URL -o COPY`, cut after about a third, then `vzkit get --resume`.
Row Download(Demo& d, const ServedPort& p, const char* name, const char* label, const char* dir) {
    Row row;
    row.job = name;
    row.bytes = d.size;
    const Clock::time_point deadline = vzdemo::After(d.timeoutS);
    vzjob::HttpJob job(!d.progress, label);
    vzjob::GetRequest req;
    req.url = p.base + "/files/" + kSampleName;
    req.target = d.Copy(dir);
    req.timeoutMs = kDataTimeoutMs;
    req.tls = p.tls;
    req.maxTimeMs = vzdemo::MsLeft(deadline);
    std::string err;
    if (!vzjob::PrepareGet(job, req, err)) {
        row.note = err;
        return row;
    }
    FreshConnections(job);
    const double t0 = vzcli::now_seconds();
    job.CutAfter(d.size / 3);
    vzjob::GetOutcome o = vzjob::RunGetJob(job, req);
    const uint64_t cut = job.CutAt();
    bool timedOut = !job.AbortReason().empty();
    if (o.status == 0) {
        row.note = "finished before the cut";
    } else if (cut && o.started && !timedOut) {
        const uint64_t held = vzcli::regular_file_length(req.target + ".part");
        req.resume = true;
        req.maxTimeMs = vzdemo::MsLeft(deadline);
        if (req.maxTimeMs) o = vzjob::RunGetJob(job, req);
        timedOut = !req.maxTimeMs || !job.AbortReason().empty();
        row.resumedFrom = o.result.resumed_from;
        row.note = "cut at " + vzdemo::Mib(held) + ", resumed from " + vzdemo::Mib(row.resumedFrom);
        if (held && !row.resumedFrom) row.note += " (the server ignored the range)";
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = o.status == 0 && !timedOut;
    if (!row.ok) vzdemo::AddNote(row, timedOut ? "timed out" : o.failure);
    return row;
}

// `vzkit put URL SAMPLE --post`, cut after about a third, then `vzkit put --post --resume`,
// which asks the server what it holds and sends the rest from there.
Row Upload(Demo& d, const ServedPort& p, const char* name, const char* label) {
    Row row;
    row.job = name;
    row.bytes = d.size;
    const Clock::time_point deadline = vzdemo::After(d.timeoutS);
    vzjob::HttpJob job(!d.progress, label);
    vzjob::PutRequest req;
    req.url = p.base + "/upload/" + kSampleName;
    req.file = d.sample;
    req.size = d.size;
    req.post = true;
    req.timeoutMs = kDataTimeoutMs;
    req.tls = p.tls;
    req.quiet = true;
    vzjob::PreparePut(job, req);
    FreshConnections(job);
    const double t0 = vzcli::now_seconds();
    job.SetLimits(vzdemo::MsLeft(deadline), 0, 0);
    job.CutAfter(d.size / 3);
    vzjob::PutOutcome o = vzjob::RunPutJob(job, req);
    const uint64_t sent = job.CutAt();
    bool timedOut = !job.AbortReason().empty();
    if (o.status == 0) {
        row.note = "finished before the cut";
    } else if (sent && o.started && !timedOut) {
        // The server's side of the cut exchange must be over before asking what it holds.
        if (!p.handler->WaitUploadsEnded(1, deadline)) {
            row.note = "the server did not end the cut upload";
            timedOut = true;
        } else {
            req.resume = true;
            job.SetLimits(vzdemo::MsLeft(deadline), 0, 0);
            o = vzjob::RunPutJob(job, req);
            timedOut = !job.AbortReason().empty() || Clock::now() >= deadline;
            row.resumedFrom = o.result.resumed_from;
            row.note = "cut at " + vzdemo::Mib(sent) + " sent, server held " +
                       vzdemo::Mib(row.resumedFrom) + ", resumed from there";
        }
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = o.status == 0 && !timedOut;
    if (!row.ok) vzdemo::AddNote(row, timedOut ? "timed out" : o.failure);
    return row;
}

// ---- the UDP transfer ---------------------------------------------------------------------

// `vzkit udp-send` offers the sample to `vzkit udp-serve --dir udp`, every datagram passing
// a relay that drops lossPct % of them.
Row UdpTransfer(Demo& d) {
    Row row;
    char job[48];
    std::snprintf(job, sizeof job, "udp transfer (%.4g %% loss)", d.lossPct);
    row.job = job;
    row.bytes = d.size;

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
    cfg.dropRate = d.lossPct / 100.0;
    if (!relay.Start("127.0.0.1", servicePort, cfg)) {
        row.note = "cannot start the relay on 127.0.0.1";
        delete client;
        delete service;
        return row;
    }
    const uint64_t sessionId = vzjob::NewUdpSessionId();
    // The service takes the demo's own offer only (any other is refused).
    vzjob::UdpServeHandler receiving(service, d.Dir("udp"), std::string());
    receiving.OnlySession(sessionId);
    GetUdpTransferServiceInstance()->SetChannelAndSink(service, &receiving);

    const double t0 = vzcli::now_seconds();
    const Clock::time_point deadline = vzdemo::After(d.timeoutS);
    bool started = false, timedOut = false, recvDone = false;
    uint32_t sendCode = 0, recvCode = 0;
    std::string sendDesc, recvDesc;
    {
        vzjob::UdpSendJob sending;
        started = sending.Start(client, "127.0.0.1", relay.PortA(), sessionId) &&
                  sending.Offer(kSampleName, d.sample);
        if (started) {
            vzjob::UdpWaiter& w = sending.Waiter();
            vzcli::Progress bar(d.progress, "udp         ");
            // Both sides must end (the receiver's end means its file is complete and in
            // place), unless one of them fails: then the other is not waited for.
            for (;;) {
                receiving.Reap([&](const vzjob::UdpServeResult& r) {
                    if (r.incoming && r.sessionId == sessionId) {
                        recvDone = true;
                        recvCode = r.code;
                        recvDesc = r.desc;
                    }
                });
                bool sendDone;
                uint64_t done, total;
                {
                    std::lock_guard<std::mutex> g(w.m);
                    sendDone = w.done;
                    sendCode = w.code;
                    sendDesc = w.desc;
                    done = w.doneBytes;
                    total = w.total;
                }
                bar.update(done, total ? total : d.size);
                if ((recvDone && sendDone) || (recvDone && recvCode) || (sendDone && sendCode))
                    break;
                if (Clock::now() >= deadline) {
                    timedOut = true;
                    break;
                }
                w.WaitFor(100);
            }
            if (!timedOut) bar.update(d.size, d.size);
            bar.finish();
            // Whatever still runs is told (file over 7) before it is deleted.
            sending.Cancel();
            if (!recvDone) receiving.CancelAll();
        }
    }
    row.seconds = vzcli::now_seconds() - t0;
    const tagVZUdpLossyRelayStats st = relay.GetStats();
    ReleaseUdpTransferServiceInstance();
    receiving.DeleteAll();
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
    row.ok = recvCode == 0 && sendCode == 0;
    if (!row.ok) {
        char why[160];
        std::snprintf(why, sizeof why, "; sender code %u \"%s\", receiver code %u \"%s\"", sendCode,
                      sendDesc.c_str(), recvCode, recvDesc.c_str());
        row.note += why;
    }
    return row;
}

// ---- the list of steps --------------------------------------------------------------------

std::string SampleLine(const Demo& d) {
    return "writing the " + vzdemo::Mib(d.size) + " sample and starting the servers";
}

std::string HttpDownloadLine(const Demo& d) {
    return "HTTP download from " + d.http.base + ", cut after a third, then resumed";
}
Row HttpDownload(Demo& d) {
    return Download(d, d.http, "http download", "download    ", "downloaded");
}

std::string HttpUploadLine(const Demo& d) {
    return "HTTP upload to " + d.http.base + ", cut after a third, then resumed";
}
Row HttpUpload(Demo& d) { return Upload(d, d.http, "http upload", "upload      "); }

#ifdef VZKIT_HAS_TLS
std::string HttpsDownloadLine(const Demo& d) {
    if (!d.httpsError.empty()) return "HTTPS: " + d.httpsError;
    return "HTTPS download from " + d.https.base + ", cut after a third, then resumed";
}
Row HttpsDownload(Demo& d) {
    if (!d.httpsError.empty()) {
        Row failed;
        failed.job = "https";
        failed.bytes = d.size;
        failed.note = d.httpsError;
        return failed;
    }
    return Download(d, d.https, "https download", "https down  ", "https-downloaded");
}

std::string HttpsUploadLine(const Demo& d) {
    return "HTTPS upload to " + d.https.base + ", cut after a third, then resumed";
}
Row HttpsUpload(Demo& d) { return Upload(d, d.https, "https upload", "https up    "); }
// Its port did not come up: the download step's row said so already.
bool NoHttps(const Demo& d) { return !d.httpsError.empty(); }
#endif

std::string UdpLine(const Demo& d) {
    char line[96];
    std::snprintf(line, sizeof line, "UDP transfer through a relay that drops %.4g %% of datagrams",
                  d.lossPct);
    return line;
}

// What the demo runs, in order; each row's copy is compared with the sample.
const Step kSteps[] = {
    {SampleLine, MakeSampleAndServe, nullptr, nullptr},
    {HttpDownloadLine, HttpDownload, "downloaded", nullptr},
    {HttpUploadLine, HttpUpload, "uploaded", nullptr},
#ifdef VZKIT_HAS_TLS
    {HttpsDownloadLine, HttpsDownload, "https-downloaded", nullptr},
    {HttpsUploadLine, HttpsUpload, "https-uploaded", NoHttps},
#endif
    {UdpLine, UdpTransfer, "udp", nullptr},
};
constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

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
    vzdemo::Watchdog::BlockStopSignals();
    Demo d;
    d.size = sizeMiB * kMiB;
    d.lossPct = lossPct;
    d.timeoutS = static_cast<double>(timeoutS);
    d.progress = !common.quiet && !common.json;
    Narrator say;
    say.on = d.progress && isatty(STDERR_FILENO);

    std::string tmpl = dir + "/vzkit-demo-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        vzcli::fail("demo", "cannot make a folder in " + dir + ": " + std::strerror(errno));
        return 1;
    }
    d.work = buf.data();
    // Every step within timeoutS, plus room for the sample and the checks.
    vzdemo::Watchdog watchdog(static_cast<double>(kStepCount) * d.timeoutS + 60,
                              keep ? std::string() : d.work);
    for (const char* sub :
         {"served", "downloaded", "uploaded", "udp", "https-downloaded", "https-uploaded"})
        ::mkdir(d.Dir(sub).c_str(), 0700);
    d.sample = d.Copy("served");

    std::vector<Row> rows;
    for (size_t i = 0; i < kStepCount; ++i) {
        const Step& step = kSteps[i];
        if (step.skip && step.skip(d)) continue;
        say.Step("[" + std::to_string(i + 1) + "/" + std::to_string(kStepCount) + "] " +
                 step.line(d));
        Row row = step.run(d);
        if (row.ok && step.copyDir) vzdemo::CheckCopy(row, d.Copy(step.copyDir), d.sha);
        rows.push_back(row);
        // Without the sample and the server nothing else can run.
        if (i == 0 && !row.ok) {
            vzcli::fail("demo", row.note);
            if (!row.reference) rows.clear();  // no sample: no table
            break;
        }
    }
    bool all = rows.size() > 1;
    for (const Row& r : rows) all = all && r.ok && r.match;
    const int exitCode = all ? 0 : 1;

    if (common.json)
        vzdemo::PrintJson(rows, d.size, lossPct, d.sha, exitCode, keep ? d.work : std::string());
    else if (!rows.empty())
        vzdemo::PrintTable(rows, d.size, lossPct, d.sha);
    if (keep) {
        if (!common.json) std::printf("files kept in %s\n", d.work.c_str());
    } else {
        vzdemo::RemoveTree(d.work);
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
