// The upload job of `vzkit put`, also run by `vzkit demo`: a file as a PUT or POST body or a
// multipart form, resumed from what the server says it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/httpclient.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/http_job.h"
#include "tools/vzkit/proxy_env.h"

namespace vzjob {

struct PutRequest {
    std::string url;    // encoded and checked
    std::string file;   // a non-empty regular file
    uint64_t size = 0;  // its length
    bool post = false;  // a POST body instead of a PUT
    bool haveForm = false;
    std::string form;                 // the file part's field name (haveForm)
    std::vector<std::string> fields;  // "k=v" form fields (haveForm)
    bool resume = false;
    uint64_t timeoutMs = 60000;  // data time-out
    vzproxy::ProxyOptions proxy;
    vz::tagHttpTlsOptions tls;
    bool quiet = false;  // no "vzkit put: ..." notes on stderr
};

struct PutOutcome {
    bool started = false;     // false: an upload could not be started (exit status 2)
    int status = 0;           // the exit status of `vzkit put`
    std::string failure;      // why it failed ("" on success)
    uint32_t httpStatus = 0;  // the last answer's status
    vzcli::JobResult result;
};

// Sets job's client up for req: the tool's defaults, time-out, method, notifications, proxy
// and TLS.
void PreparePut(HttpJob& job, const PutRequest& req);

// Runs the upload (with --resume, first the question what the server holds) on job's client
// and waits for it.
PutOutcome RunPutJob(HttpJob& job, const PutRequest& req);

// The server's resume answer: "Range: bytes=N-" in the response head.
bool HeldByServer(vz::IHttpClient* c, uint64_t& held);

// Whether an upload that ended with code and answer status succeeded: any 2xx answer.
bool IsUploadSuccess(int code, uint32_t status);

}  // namespace vzjob
