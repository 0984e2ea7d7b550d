// The download job of `vzkit get`, also run by `vzkit demo`: one URL into a file through a
// sibling ".part" file that replaces the target only when the body is complete, resumable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/httpclient.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"

namespace vzjob {

struct GetRequest {
    std::string url;           // encoded and checked
    std::string target;        // the file to write, or "-" for stdout
    bool nameFromUrl = false;  // target was derived from the URL: the server's name may win
    bool resume = false;
    uint64_t timeoutMs = 60000;                               // data time-out
    uint64_t retries = 3;                                     // connection attempts
    uint64_t maxTimeMs = 0, speedLimit = 0, speedTimeMs = 0;  // see HttpJob::SetLimits
    std::vector<std::string> headers;                         // "Name: value"
    vzproxy::ProxyOptions proxy;
    vz::tagHttpTlsOptions tls;
};

struct GetOutcome {
    bool started = false;  // false: nothing was requested (failure says why)
    int status = 0;        // the exit status of `vzkit get`
    std::string failure;   // why it failed ("" on success)
    std::string target;    // the file the body was saved as (the server's name may have won)
    bool alreadyComplete = false;  // the server confirmed that all of it was held (416)
    uint64_t held = 0;             // bytes the file holds at the end
    vzcli::JobResult result;
};

// Sets job's client up for req: the tool's defaults, time-outs, notifications, proxy, TLS and
// headers. False with a message for a header the client refuses.
bool PrepareGet(HttpJob& job, const GetRequest& req, std::string& error);

// Runs the download on job's client (prepared by PrepareGet) and waits for it.
GetOutcome RunGetJob(HttpJob& job, const GetRequest& req);

}  // namespace vzjob
