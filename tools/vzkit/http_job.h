// Shared by `vzkit get` and `vzkit put`: one HTTP client job waited for on the main thread,
// with the progress bar, proxy options and the reason texts of completion codes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/httpclient.h"
#include "tools/vzkit/cli.h"

namespace vzjob {

class HttpJob : public vz::IHttpClientSink {
public:
    HttpJob(bool quiet, const std::string& label);
    ~HttpJob() override;
    vz::IHttpClient* Client() { return m_client; }
    // Waits for the completion; returns its code.
    int Wait();
    // The start offset the client reported for the last transfer (UINT64_MAX: none).
    uint64_t ResumedFrom() const { return m_start; }

    void OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) override;
    void OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) override;
    void OnDownloadComplete(vz::IHttpClient*, uint32_t code) override;

private:
    vz::IHttpClient* m_client;
    vzcli::Progress m_progress;
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_code = 0;
    uint64_t m_start = UINT64_MAX;
};

// Sets the process-wide proxy from "http://[user:pass@]host:port" or "socks5://...".
// False with a reason when the text is bad or the proxy kind is not available yet.
bool ApplyProxy(const std::string& proxyUrl, std::string& error);

// "not found (HTTP 404)" and the like.
std::string CodeReason(uint32_t code, uint32_t status);

}  // namespace vzjob
