// Time limits of the embedded HTTP server: the pool closes a connection without a complete
// head about 8 s after accept (also when it trickles bytes that keep re-arming the head
// timer) and destroys it 5 s later; a channel outside any pool ends with code 1 when its
// 25 s head timer expires; the send time-out runs from the last block that went out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/syslog.h"
#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"
#include "runtime/task_call.h"

namespace {

// Never freed: the server's threads may still log while the program's statics are destroyed.
srvtest::Recorder& g_logRec = *new srvtest::Recorder;
int g_destroyed = 0;
void Hook(int, const char*, int, const char* text, int) {
    if (std::strstr(text, "Chn Destory")) {
        std::lock_guard<std::mutex> g(g_logRec.m);
        ++g_destroyed;
        g_logRec.Notify();
    }
}
struct LogSetup {
    LogSetup() {
        syslog_setlevel(4);
        syslog_hook(&Hook);
    }
} g_logSetup;

using Clock = std::chrono::steady_clock;

uint16_t ListenAny() {
    uint16_t port = 0;
    EXPECT_TRUE(GetHttpServerInstance()->Listen(0, 0, port, htonl(0x7F000001)));
    return port;
}

TEST(ServerSweep, IdleConnectionClosedAfterWaitingLimitThenDestroyed) {
    const uint16_t port = ListenAny();
    int before;
    {
        std::lock_guard<std::mutex> g(g_logRec.m);
        before = g_destroyed;
    }
    int fd = srvtest::Connect(port);
    const auto start = Clock::now();
    EXPECT_FALSE(srvtest::WaitClosed(fd, 6000));  // still open well inside the 8 s
    EXPECT_TRUE(srvtest::WaitClosed(fd, 6000));   // closed by the waiting sweep
    const double closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(closedAfter, 11.0);
    ::close(fd);
    // Destroyed at least 5 s after the close, on its worker.
    EXPECT_TRUE(g_logRec.WaitFor([&] { return g_destroyed > before; }, 10000));
    GetHttpServerInstance()->StopListen(port, 0);
}

TEST(ServerSweep, TricklingHeadIsClosedByTheSweepToo) {
    const uint16_t port = ListenAny();
    int fd = srvtest::Connect(port);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string head = "GET /slow HTTP/1.1\r\nX-Pad: ";
        for (size_t i = 0; !stop; ++i) {
            if (::send(fd, i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // client pacing
        }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(srvtest::WaitClosed(fd, 15000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 12.0);
    stop = true;
    trickle.join();
    ::close(fd);
    GetHttpServerInstance()->StopListen(port, 0);
}

class Answer : public CHttpRequestNotify {
public:
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo&) override {
        GetHttpServerInstance()->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>("ok"), 2,
                                                nullptr);
    }
};

TEST(ServerSweep, MalformedHeadsAreAllClosed) {
    // Junk of every size, some of it with a head end: each connection is refused (400),
    // cut at 4096 bytes, or closed by the waiting sweep; the server keeps answering.
    const uint16_t port = ListenAny();
    Answer answer;
    GetHttpServerInstance()->RegisterRequest("*.*", port, &answer);
    std::vector<int> fds;
    uint32_t x = 12345;
    for (int i = 0; i < 150; ++i) {
        int fd = srvtest::Connect(port);
        ASSERT_GE(fd, 0);
        x = x * 1103515245u + 12345u;
        std::string junk = srvtest::Pattern(1 + (x >> 8) % 6000, static_cast<unsigned>(i));
        if (i % 3 == 0) junk += "\r\n\r\n";
        srvtest::SendAll(fd, junk);
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(srvtest::WaitClosed(fds[i], 15000)) << i;
        ::close(fds[i]);
    }
    int fd = srvtest::Connect(port);
    srvtest::SendAll(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(srvtest::ReadResponse(fd).body, "ok");
    ::close(fd);
    GetHttpServerInstance()->StopListen(port, 0);
}

class TimeoutSink : public CHttpServerChannelSink {
public:
    void OnRequest(uint64_t, const vz::strutf8&, const tagHttpSvrRequestInfo&) override {
        std::lock_guard<std::mutex> g(rec.m);
        requested = true;
        rec.Notify();
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& r) override {
        std::lock_guard<std::mutex> g(rec.m);
        code = r.code;
        rec.Notify();
    }
    void OnKeepAlive(uint64_t, uint64_t) override {}
    srvtest::Recorder rec;
    int code = -1;
    bool requested = false;
};

// Destroys a channel on its task, then closes the client end and stops the task.
void EndOnTask(CHttpServerTask* task, CHttpServerChannel* channel, int fd) {
    std::promise<void> done;
    vz::task_post_fn(task, nullptr, [channel, &done] {
        delete channel;
        done.set_value();
    });
    done.get_future().wait();
    ::close(fd);
    task->Stop();
    task->Release();
}

TEST(ServerSweep, ChannelOutsidePoolEndsWithCode1AfterHeadTimer) {
    auto* task = new CHttpServerTask("HttpServerTask98");
    ASSERT_TRUE(task->Start());
    srvtest::Listener listener;
    int fd = srvtest::Connect(listener.port);
    TimeoutSink sink;
    auto* channel = new CHttpServerChannel(task, listener.port, &sink);
    const auto start = Clock::now();
    channel->Attach(listener.Accept(), vz::stream());
    ASSERT_TRUE(srvtest::SendAll(fd, "GET /never-ends HTTP/1.1\r\n"));
    ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.code >= 0; }, 40000));
    EXPECT_EQ(sink.code, 1);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
    EXPECT_TRUE(srvtest::WaitClosed(fd));
    EndOnTask(task, channel, fd);
}

// The send time-out counts from the last block that went out, not from the start of the
// answer: a peer that keeps reading, slowly, for longer than the time-out is served on; one
// that stops reading is given up a full time-out after its last read.
TEST(ServerSweep, SendTimeoutCountsFromTheLastBlockOut) {
    auto* task = new CHttpServerTask("HttpServerTask97");
    ASSERT_TRUE(task->Start());
    srvtest::TempDir dir;
    const std::string path = dir.File("big.bin");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(::ftruncate(fileno(f), 512LL * 1024 * 1024), 0);
        std::fclose(f);
    }
    srvtest::Listener listener;
    int fd = srvtest::Connect(listener.port);
    TimeoutSink sink;
    auto* channel = new CHttpServerChannel(task, listener.port, &sink);
    channel->Attach(listener.Accept(), vz::stream());
    ASSERT_TRUE(srvtest::SendAll(fd, "GET /big.bin HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.requested; }));
    channel->Accept_SendFile(channel->GetId(), path.c_str(), false, 0);

    // 25 000 ms is the shortest send time-out; read for longer than that from the start.
    const auto start = Clock::now();
    auto lastRead = start;
    std::vector<char> buf(1 << 20);
    while (Clock::now() - start < std::chrono::seconds(70)) {
        size_t got = 0;
        while (got < 8u * 1024 * 1024) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0) << "the server gave up on a peer that was reading";
            got += static_cast<size_t>(n);
        }
        lastRead = Clock::now();
        {
            std::lock_guard<std::mutex> g(sink.rec.m);
            ASSERT_EQ(sink.code, -1) << "completed while the peer was reading";
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    // Now the peer stops reading: the channel ends with code 1, a time-out after the last read.
    ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.code >= 0; }, 120000));
    EXPECT_EQ(sink.code, 1);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - lastRead).count(), 20.0);
    EndOnTask(task, channel, fd);
}

}  // namespace
