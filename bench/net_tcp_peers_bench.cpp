// Bulk TCP stream through CVZTCPSocket on loopback, the vzkit half of bench/peers/tcp.sh
// (which runs iperf3 with the same byte count in the same run).
//
// Two I/O tasks in one process: "tcprecv" listens on 127.0.0.1 (port 0), accepts into a
// CVZTCPSocket and reads until the stream has delivered every byte; "tcpsend" connects with
// the direct connect socket, attaches the connection to a CVZTCPSocket and sends until the
// stream is full, then again on each OnSend. The clock runs from the connection being up to
// the last byte read. Reads and writes use 128 KiB, the buffer length iperf3 uses by default.
//
// Prints a readable line and, for the script, "MBPS <megabytes per second>" (10^6 bytes).
// Usage: net_tcp_peers_bench [--bytes N] [--timeout SECONDS]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace {

constexpr unsigned kChunk = 128 * 1024;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// State both ends share; each field is written by one task only.
struct Run {
    uint64_t total = 0;
    std::atomic<uint16_t> port{0};
    std::atomic<int64_t> startNs{0};  // sender: connection up
    std::atomic<int64_t> endNs{0};    // receiver: last byte read
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> received{0};
};

// Runs fn on task and waits until it has run.
void run_on(CVZTaskBase* task, std::function<void()> fn) {
    std::atomic<bool> done{false};
    vz::task_post_fn(task, nullptr, [&] {
        fn();
        done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- receiving end (task "tcprecv") ----------------------------------------------------------

class Receiver : public CVZITCPListenSocketSink6, public CVZITCPSocketSink {
public:
    explicit Receiver(Run* run) : m_run(run), m_buf(kChunk) {}
    ~Receiver() override {
        delete m_stream;
        delete m_listen;
    }
    bool Listen() {
        m_listen = VZCreateNoneProxyTCPListenSocket();
        m_listen->SetSink6(this);
        return m_listen && m_listen->Listen(vz::strutf8("127.0.0.1"), 0, VZ_LISTEN_NO_TIMEOUT, 4);
    }

    void OnBind(const vz::strutf8&, uint16_t port, CVZITCPListenSocket*) override {
        m_run->port = port;
    }
    void OnAccept(CVZITCPListenSocket* l) override {
        vzsocket_t s = l->Accept();
        if (!vzsocket_isvalid(s)) return;
        if (m_stream) {  // one stream per run: anything else is not ours
            vzsocket_close(s);
            return;
        }
        m_stream = VZCreateTCPSocket();
        m_stream->SetSink(this);
        m_stream->SetRecvBufSize(4 * 1024 * 1024);
        if (!m_stream->Attach(s)) Fail("attach of the accepted socket failed");
    }
    void OnClose(CVZITCPListenSocket*) override { Fail("listening socket closed"); }

    void OnRecv(CVZITCPSocket* s) override {
        // Read what is there; the pump reports the rest on its next pass.
        for (;;) {
            int n = s->Recv(m_buf.data(), kChunk);
            if (n <= 0) return;
            m_got += unsigned(n);
            if (m_got >= m_run->total) {
                if (m_run->endNs.load() == 0) {
                    m_run->received = m_got;  // before endNs, which the main thread waits for
                    m_run->endNs = mono_ns();
                }
                return;
            }
            if (unsigned(n) < kChunk) return;  // drained
        }
    }
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket*) override {
        if (m_got < m_run->total) Fail("stream closed early");
    }

private:
    void Fail(const char* why) {
        std::fprintf(stderr, "receiver: %s after %" PRIu64 " bytes\n", why, m_got);
        m_run->failed = true;
    }
    Run* m_run;
    std::vector<unsigned char> m_buf;
    CVZITCPListenSocket* m_listen = nullptr;
    CVZITCPSocket* m_stream = nullptr;
    uint64_t m_got = 0;
};

// ---- sending end (task "tcpsend") -------------------------------------------------------------

class Sender : public CVZITCPCnnSocketSink, public CVZITCPSocketSink {
public:
    explicit Sender(Run* run) : m_run(run), m_buf(kChunk) {
        for (size_t i = 0; i < m_buf.size(); ++i) m_buf[i] = static_cast<unsigned char>(i * 131);
    }
    ~Sender() override {
        delete m_stream;
        delete m_cnn;
    }
    bool Connect(uint16_t port) {
        m_cnn = VZCreateNoneProxyCnnTCPSocket();
        if (!m_cnn) return false;
        m_cnn->SetSink(this);
        return m_cnn->Connect("127.0.0.1", port, 10000);
    }

    void OnConnected(bool ok, CVZITCPCnnSocket* c, bool) override {
        if (!ok) {
            Fail("connect failed");
            return;
        }
        vzsocket_t s = c->Detach();
        m_stream = VZCreateTCPSocket();
        m_stream->SetSink(this);
        m_stream->SetSendBufSize(4 * 1024 * 1024);
        if (!m_stream->Attach(s)) {
            Fail("attach of the connected socket failed");
            return;
        }
        m_run->startNs = mono_ns();
        SendMore();
    }
    void OnRecv(CVZITCPSocket*) override {}
    void OnSend(CVZITCPSocket*) override { SendMore(); }
    void OnClose(CVZITCPSocket*) override {
        if (m_sent < m_run->total) Fail("stream closed early");
    }

private:
    // Sends until the stream is full (the next OnSend continues) or everything is sent.
    void SendMore() {
        while (m_stream && m_sent < m_run->total) {
            uint64_t left = m_run->total - m_sent;
            unsigned len = left < kChunk ? unsigned(left) : kChunk;
            int n = m_stream->Send(m_buf.data(), len);
            if (n <= 0) {
                if (vznet_getlasterror() != VZ_WSAEWOULDBLOCK) Fail("send failed");
                return;  // full: writable interest is armed, OnSend follows
            }
            m_sent += unsigned(n);
        }
    }
    void Fail(const char* why) {
        std::fprintf(stderr, "sender: %s after %" PRIu64 " bytes\n", why, m_sent);
        m_run->failed = true;
    }
    Run* m_run;
    std::vector<unsigned char> m_buf;
    CVZITCPCnnSocket* m_cnn = nullptr;
    CVZITCPSocket* m_stream = nullptr;
    uint64_t m_sent = 0;
};

void usage() {
    std::fprintf(stderr,
                 "usage: net_tcp_peers_bench [--bytes N] [--timeout SECONDS]\n"
                 "  --bytes N          bytes to stream (default 2147483648, 2 GiB)\n"
                 "  --timeout SECONDS  give up after this long (default 120)\n");
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 2ull << 30;
    int timeoutS = 120;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bytes" && i + 1 < argc) {
            bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--timeout" && i + 1 < argc) {
            timeoutS = std::atoi(argv[++i]);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (bytes == 0 || timeoutS < 1) {
        usage();
        return 2;
    }

    Run run;
    run.total = bytes;
    auto* recvTask = new CVZTaskIO("tcprecv");
    auto* sendTask = new CVZTaskIO("tcpsend");
    recvTask->Start();
    sendTask->Start();
    Receiver* receiver = nullptr;
    Sender* sender = nullptr;
    bool listening = false, connecting = false;
    run_on(recvTask, [&] {
        receiver = new Receiver(&run);
        listening = receiver->Listen();
    });
    if (listening && run.port != 0) {
        run_on(sendTask, [&] {
            sender = new Sender(&run);
            connecting = sender->Connect(run.port);
        });
    }
    int rc = 0;
    if (!listening || !connecting) {
        std::fprintf(stderr, "tcp bench: could not %s\n", listening ? "connect" : "listen");
        rc = 1;
    } else {
        const int64_t deadline = mono_ns() + int64_t(timeoutS) * 1000000000;
        while (run.endNs.load() == 0 && !run.failed.load() && mono_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (run.endNs.load() == 0) {
            std::fprintf(stderr, "tcp bench: %s\n", run.failed ? "failed" : "timed out");
            rc = 1;
        } else {
            double secs = double(run.endNs - run.startNs) / 1e9;
            double mbps = double(run.received.load()) / secs / 1e6;
            std::printf("vzkit CVZTCPSocket loopback: %" PRIu64 " bytes in %.3f s, %.1f MB/s\n",
                        run.received.load(), secs, mbps);
            std::printf("MBPS %.1f\n", mbps);
        }
    }
    run_on(sendTask, [&] { delete sender; });
    run_on(recvTask, [&] { delete receiver; });
    sendTask->Stop();
    recvTask->Stop();
    sendTask->Release();
    recvTask->Release();
    return rc;
}
