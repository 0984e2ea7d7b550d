// The steps of `vzkit demo`: each runs one of the subcommands' jobs on loopback and returns
// its row (whether the job succeeded; the copy it made is checked by the caller).
#pragma once

#include <cstdint>
#include <string>

#include "http/httpclient.h"
#include "http/httpserver.h"
#include "tools/vzkit/demo_report.h"
#include "tools/vzkit/serve_job.h"

namespace vzdemo {

// The name of the sample and of every copy of it.
constexpr char kSampleName[] = "sample.bin";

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

// `vzkit serve`: writes the sample into the folder "served" (the row "sample", the original)
// and serves it on a port of the embedded HTTP server, uploads going to "uploaded"; with TLS
// also on a second port with a throw-away certificate (uploads to "https-uploaded"; a
// failure is kept in httpsError).
Row MakeSampleAndServe(Demo& d);

// `vzkit get URL -o COPY`, cut after about a third, then `vzkit get --resume`, from port p into
// the folder dir.
Row Download(Demo& d, const ServedPort& p, const char* name, const char* label, const char* dir);

// `vzkit put URL SAMPLE --post`, cut after about a third, then `vzkit put --post --resume`,
// which asks the server what it holds and sends the rest from there.
Row Upload(Demo& d, const ServedPort& p, const char* name, const char* label);

// `vzkit udp-send` offers the sample to `vzkit udp-serve --dir udp`, every datagram passing
// a relay that drops lossPct % of them.
Row UdpTransfer(Demo& d);

}  // namespace vzdemo
