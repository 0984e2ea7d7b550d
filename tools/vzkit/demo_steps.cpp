// The steps of `vzkit demo` (tools/vzkit/demo_steps.h).
#include "tools/vzkit/demo_steps.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/demo_frame.h"
#include "tools/vzkit/get_job.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/put_job.h"
#include "tools/vzkit/udp_job.h"
#ifdef VZKIT_HAS_TLS
#include "net/tls_context.h"
#endif
#include "udp/udp_lossy_relay.h"

namespace vzdemo {

namespace {

// The client's data time-out in the demo: a stalled transfer fails well before the step's
// deadline.
constexpr uint64_t kDataTimeoutMs = 15000;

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

// The row of a job that moves the whole sample.
Row NewRow(const Demo& d, const std::string& name) {
    Row row;
    row.job = name;
    row.bytes = d.size;
    return row;
}

// A client job as the subcommands make it, with each attempt on a fresh connection (the
// server ends a connection after a resume answer).
void FreshConnections(vzjob::HttpJob& job) { job.Client()->SetCloseConnection(1); }

}  // namespace

// ---- step 1: the sample and the servers ---------------------------------------------------

Row MakeSampleAndServe(Demo& d) {
    Row row = NewRow(d, "sample");
    std::string err;
    const double t0 = vzcli::now_seconds();
    if (!MakeSample(d.sample, d.size, d.progress, d.sha, err)) {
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

// `vzkit get URL -o COPY`, cut after about a third, then `vzkit get --resume`.
Row Download(Demo& d, const ServedPort& p, const char* name, const char* label, const char* dir) {
    Row row = NewRow(d, name);
    const Clock::time_point deadline = After(d.timeoutS);
    vzjob::HttpJob job(!d.progress, label);
    vzjob::GetRequest req;
    req.url = p.base + "/files/" + kSampleName;
    req.target = d.Copy(dir);
    req.timeoutMs = kDataTimeoutMs;
    req.tls = p.tls;
    req.maxTimeMs = MsLeft(deadline);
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
        req.maxTimeMs = MsLeft(deadline);
        if (req.maxTimeMs) o = vzjob::RunGetJob(job, req);
        timedOut = !req.maxTimeMs || !job.AbortReason().empty();
        row.resumedFrom = o.result.resumed_from;
        row.note = "cut at " + Mib(held) + ", resumed from " + Mib(row.resumedFrom);
        if (held && !row.resumedFrom) row.note += " (the server ignored the range)";
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = o.status == 0 && !timedOut;
    if (!row.ok) AddNote(row, timedOut ? "timed out" : o.failure);
    return row;
}

// `vzkit put URL SAMPLE --post`, cut after about a third, then `vzkit put --post --resume`,
// which asks the server what it holds and sends the rest from there.
Row Upload(Demo& d, const ServedPort& p, const char* name, const char* label) {
    Row row = NewRow(d, name);
    const Clock::time_point deadline = After(d.timeoutS);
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
    job.SetLimits(MsLeft(deadline), 0, 0);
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
            const uint64_t left = MsLeft(deadline);
            if (left) {
                job.SetLimits(left, 0, 0);
                o = vzjob::RunPutJob(job, req);
            }
            timedOut = !left || !job.AbortReason().empty();
            row.resumedFrom = o.result.resumed_from;
            row.note = "cut at " + Mib(sent) + " sent, server held " + Mib(row.resumedFrom) +
                       ", resumed from there";
        }
    }
    row.seconds = vzcli::now_seconds() - t0;
    row.ok = o.status == 0 && !timedOut;
    if (!row.ok) AddNote(row, timedOut ? "timed out" : o.failure);
    return row;
}

// ---- the UDP transfer ---------------------------------------------------------------------

// `vzkit udp-send` offers the sample to `vzkit udp-serve --dir udp`, every datagram passing
// a relay that drops lossPct % of them.
Row UdpTransfer(Demo& d) {
    char job[48];
    std::snprintf(job, sizeof job, "udp transfer (%.4g %% loss)", d.lossPct);
    Row row = NewRow(d, job);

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
    const Clock::time_point deadline = After(d.timeoutS);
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

}  // namespace vzdemo
