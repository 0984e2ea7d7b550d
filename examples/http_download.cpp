// An HTTP download with a progress sink, a cancel and a resume.
//
// Shows:
//   - vz_create_httpclient, SetSink, SetNotifyMask: the sink gets OnDownloadStart and
//     OnProgress besides the OnDownloadComplete that always comes; every notification runs on
//     the client's own task "HttpClient" (so the sink hands results to the main thread);
//   - Download(url, file): the request is queued to the client's task and returns at once;
//   - Cancel() from the main thread: the running request completes with code 2;
//   - Download(url, file, nullptr, 1): a resume that keeps the bytes already in the file and
//     asks for the rest with a Range request;
//   - StopHttpThread + Release at the end.
//
// Usage:
//   example_http_download URL FILE [--cancel-after BYTES]
//     downloads URL (plain http://) into FILE, printing progress; with --cancel-after the
//     download is cancelled once BYTES arrived and then resumed to the end.
//   example_http_download
//     self-test: the embedded HTTP server of this process serves a 3 MiB temporary file on
//     127.0.0.1 (slowed down so that the cancel lands mid-way); the file is downloaded,
//     cancelled, resumed and compared. Exit 0 when the copy is identical.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "http/httpclient.h"
#include "http/httpserver.h"
#include "net/vznet.h"

namespace {

// The sink: called on the client's task; the main thread waits on it.
class DownloadSink : public vz::IHttpClientSink {
public:
    void OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t total) override {
        std::printf("start: %llu of %llu bytes already held\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(total));
    }
    void OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) override {
        std::lock_guard<std::mutex> g(m_m);
        m_done = done;
        // One line per tenth of the body, not per network read.
        const unsigned tenth = total ? static_cast<unsigned>(done * 10 / total) : 0;
        if (tenth != m_lastTenth) {
            m_lastTenth = tenth;
            std::printf("progress: %llu / %llu\n", static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total));
        }
        m_cv.notify_all();
    }
    void OnDownloadComplete(vz::IHttpClient* client, uint32_t code) override {
        std::printf("complete: code %u, HTTP status %u\n", code, client->GetStatusCode());
        std::lock_guard<std::mutex> g(m_m);
        m_code = static_cast<int>(code);
        m_finished = true;
        m_cv.notify_all();
    }

    // Main thread: forget the previous request.
    void Reset() {
        std::lock_guard<std::mutex> g(m_m);
        m_finished = false;
        m_code = -1;
        m_done = 0;
        m_lastTenth = ~0u;
    }
    // Main thread: waits until the request completed (its code) or until `bytes` arrived
    // (-1); -2 after ms.
    int Wait(uint64_t bytes, int ms) {
        std::unique_lock<std::mutex> g(m_m);
        if (!m_cv.wait_for(g, std::chrono::milliseconds(ms),
                           [&] { return m_finished || (bytes && m_done >= bytes); }))
            return -2;
        return m_finished ? m_code : -1;
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_finished = false;
    int m_code = -1;
    uint64_t m_done = 0;
    unsigned m_lastTenth = ~0u;
};

// Self-test server side: answers every GET of /file with the one file it was given.
class OneFileServer : public CHttpRequestNotify, public CHttpNotify {
public:
    OneFileServer(std::string path, uint64_t bytesPerSecond)
        : m_path(std::move(path)), m_speed(bytesPerSecond) {}

    // On the server task "HttpSvr".
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
        IHttpServer* server = GetHttpServerInstance();
        if (info.method != "GET" || info.path != "/file") {
            server->Refuse(id, 404, "not found", 0);
            return;
        }
        server->SetMaxSendSpeed(id, m_speed);
        // A "Range: bytes=N-" request is answered 206 from N by the server itself.
        server->Accept_SendFile(id, m_path.c_str(), this, false, 0);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8& description,
                    const tagHttpSvrResult& result) override {
        std::printf("server: %s code %d, %llu bytes\n", description.c_str(), result.code,
                    static_cast<unsigned long long>(result.length));
    }

private:
    std::string m_path;
    uint64_t m_speed;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Download, optionally cancel after cancelAfter bytes and resume. The final completion code.
int Fetch(const std::string& url, const std::string& file, uint64_t cancelAfter) {
    DownloadSink sink;
    vz::IHttpClient* client = vz_create_httpclient();
    client->SetSink(&sink);
    client->SetTimeout(5000, 15000, 3);
    client->SetNotifyMask(vz::HTTP_NOTIFY_DOWNLOADSTART | vz::HTTP_NOTIFY_PROGRESS);
    int code = -1;
    if (client->Download(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()))) {
        code = sink.Wait(cancelAfter, 60000);
        if (code == -1) {
            // Any thread may cancel; the request then completes with code 2.
            std::printf("cancelling after %llu bytes\n",
                        static_cast<unsigned long long>(client->GetReceivedLength()));
            client->Cancel();
            code = sink.Wait(0, 15000);
            if (code == vz::HTTP_COMPLETE_OK) {
                std::printf("the download finished before the cancel arrived\n");
            } else if (code == vz::HTTP_COMPLETE_FAILED) {
                std::printf("file holds %llu bytes; resuming\n",
                            static_cast<unsigned long long>(client->GetReceivedLength()));
                sink.Reset();
                code = client->Download(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()),
                                        nullptr, 1)
                           ? sink.Wait(0, 60000)
                           : -3;
            }
        }
    } else {
        std::printf("the download could not be started\n");
    }
    // Stop the task before the sink goes: no notification can come after this.
    client->StopHttpThread();
    client->Release();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    vznet_init();
    if (argc >= 3) {
        uint64_t cancelAfter = 0;
        if (argc == 5 && std::strcmp(argv[3], "--cancel-after") == 0) {
            cancelAfter = std::strtoull(argv[4], nullptr, 10);
        } else if (argc != 3) {
            std::fprintf(stderr, "usage: example_http_download URL FILE [--cancel-after BYTES]\n");
            return 2;
        }
        const int code = Fetch(argv[1], argv[2], cancelAfter);
        return code == 0 ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: example_http_download [URL FILE [--cancel-after BYTES]]\n");
        return 2;
    }

    // Self-test: a 3 MiB file served on 127.0.0.1 at 4 MiB/s.
    char dir[] = "/tmp/vzkit_example_dl_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string source = std::string(dir) + "/source.bin";
    const std::string target = std::string(dir) + "/copy.bin";
    {
        std::ofstream out(source, std::ios::binary);
        uint32_t x = 12345;
        for (int i = 0; i < 3 * 1024 * 1024; ++i) {
            x = x * 1103515245u + 12345u;
            out.put(static_cast<char>(x >> 16));
        }
    }
    IHttpServer* server = GetHttpServerInstance();
    uint16_t port = 0;
    const uint32_t loopback = htonl(0x7F000001);
    static OneFileServer files(source, 4u << 20);  // lives as long as the server may call it
    bool ok = server->Listen(0, 0, port, loopback);
    if (ok) {
        server->RegisterRequest("/file", port, &files);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
        std::printf("serving %s\n", url.c_str());
        ok = Fetch(url, target, 1u << 20) == 0 && ReadFile(target) == ReadFile(source);
        server->StopListen(port, 0);
    }
    std::remove(target.c_str());
    std::remove(source.c_str());
    ::rmdir(dir);
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
