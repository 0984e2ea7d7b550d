// The HTTP file server of `vzkit serve`, also run by `vzkit demo`: GET/HEAD /files/<path>
// from a root folder (Range, folder pages, conditional answers), PUT/POST /upload/<name> into
// an upload folder (plain or multipart, resumable with "Range: bytes=N-").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "http/httpserver.h"

namespace vzjob {

// Channels one worker thread serves at most, worker threads at most, and so the most
// connections the server is set up for.
constexpr uint64_t kServeChannelsPerWorkerMax = 60;
constexpr uint64_t kServeWorkersMax = 64;
constexpr uint64_t kServeConnectionsMax = kServeWorkersMax * kServeChannelsPerWorkerMax;

// Sets server up as `vzkit serve` runs it: maxConnections (1..kServeConnectionsMax) spread
// over worker threads, at most perPeer of them for one peer address (0: no cap), request
// heads up to 16 KiB, standard reason phrases, file metadata and the upload answers.
void ConfigureServeServer(IHttpServer* server, uint64_t maxConnections, uint64_t perPeer);

// Answers every request of the port it is registered for ("/"): files under root (canonical;
// empty: none), uploads into upload (canonical; empty: refused), downloads limited to maxSpeed
// bytes a second (0: none), one line per finished exchange on stderr unless quiet.
class ServeHandler : public CHttpRequestNotify, public CHttpNotify {
public:
    ServeHandler(std::string root, std::string upload, uint64_t maxSpeed, bool quiet);

    void OnRequest(uint64_t id, const vz::strutf8& head, const vz::strutf8& type,
                   const tagHttpSvrRequestInfo& info) override;
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override;
    void OnComplete(uint64_t id, const vz::strutf8& head, const vz::strutf8& description,
                    const tagHttpSvrResult& result) override;

    // Waits until n accepted uploads have ended on the server's side (whole, cut or failed);
    // false at the deadline.
    bool WaitUploadsEnded(uint64_t n, std::chrono::steady_clock::time_point deadline);

private:
    void Refuse(IHttpServer* server, uint64_t id, uint32_t status, const char* text);
    void Redirect(IHttpServer* server, uint64_t id, uint32_t status, const std::string& location);
    void ServeListing(IHttpServer* server, uint64_t id, const std::string& dir,
                      const std::string& urlPath);
    void ServeFile(IHttpServer* server, uint64_t id, const std::string& method,
                   const std::string& target, const vz::strutf8& head);
    void Receive(IHttpServer* server, uint64_t id, const std::string& method,
                 const std::string& target, const vz::strutf8& head,
                 const tagHttpSvrRequestInfo& info);

    std::string m_root;
    std::string m_upload;
    uint64_t m_maxSpeed;
    bool m_quiet;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::set<uint64_t> m_receiving;  // accepted uploads still running
    uint64_t m_uploadsEnded = 0;
};

}  // namespace vzjob
