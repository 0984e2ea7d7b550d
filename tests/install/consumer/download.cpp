// The README's example: a download with a progress sink (built by the install check).
#include <vzkit/vzkit.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

// Sinks run on the client's own task thread; the main thread waits for the result.
class Progress : public vz::IHttpClientSink {
public:
    void OnProgress(vz::IHttpClient*, uint64_t done, uint64_t total) override {
        std::printf("\r%llu / %llu bytes", (unsigned long long)done, (unsigned long long)total);
    }
    void OnDownloadComplete(vz::IHttpClient*, uint32_t code) override {
        std::lock_guard<std::mutex> g(m);
        result = static_cast<int>(code);
        cv.notify_all();
    }
    int Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return result >= 0; });
        return result;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    int result = -1;
};

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    vznet_init();
    Progress sink;
    vz::IHttpClient* client = vz_create_httpclient();
    client->SetSink(&sink);
    client->SetNotifyMask(vz::HTTP_NOTIFY_PROGRESS);
    client->Download(vz::strutf16(argv[1]), vz::strutf16(argv[2]));  // queued, returns at once
    int code = sink.Wait();                                          // 0 = success
    std::printf("\ncompleted with code %d\n", code);
    client->StopHttpThread();
    client->Release();
    return code;
}
