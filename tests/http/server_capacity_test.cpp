// The worker pool's default limits: at most 10 worker threads with at most 20 channels each;
// the connection after the 200th gets the busy answer (503) and is closed, never crashes the
// server, and no eleventh worker is made. All clients here share one address, so the
// per-address cap is lifted.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

int CountThreads(const char* prefix) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        if (name.rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

// A worker names its thread once it runs, which may come a little after the channel that made
// it was placed; wait (with a deadline) for the expected count instead of reading it once.
int WaitThreadCount(const char* prefix, int expected) {
    int n = CountThreads(prefix);
    for (int i = 0; i < 500 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = CountThreads(prefix);
    }
    return n;
}

class Answer : public CHttpRequestNotify {
public:
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo&) override {
        GetHttpServerInstance()->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>("ok"), 2,
                                                nullptr);
    }
};

TEST(ServerCapacity, TwoHundredChannelsThenRefusal) {
    IHttpServer* server = GetHttpServerInstance();
    server->SetMaxConnectionsPerPeer(UINT32_MAX);
    uint16_t port = 0;
    ASSERT_TRUE(server->Listen(0, 0, port, htonl(0x7F000001)));
    Answer answer;
    server->RegisterRequest("*.*", port, &answer);

    // A first exchange proves the port works and starts one worker.
    int probe = srvtest::Connect(port);
    ASSERT_TRUE(srvtest::SendAll(probe, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(srvtest::ReadResponse(probe).body, "ok");
    EXPECT_TRUE(srvtest::WaitClosed(probe));
    ::close(probe);

    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = srvtest::Connect(port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // One more connection: every worker serves 20 channels, so it is told so and closed.
    int extra = srvtest::Connect(port);
    ASSERT_GE(extra, 0);
    srvtest::Response busy = srvtest::ReadResponse(extra);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(srvtest::HeaderValue(busy.head, "Retry-After"), "1");
    EXPECT_TRUE(srvtest::WaitClosed(extra, 10000));
    ::close(extra);
    EXPECT_EQ(WaitThreadCount("HttpServerTask", 10), 10);
    // The 200 before it are still served: none was closed.
    int closedCount = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) ++closedCount;
    }
    EXPECT_EQ(closedCount, 0);
    // Once they are gone, new connections are served again.
    for (int fd : idle) ::close(fd);
    srvtest::Recorder wait;
    int status = 0;
    std::string body;
    wait.WaitFor(
        [&] {
            int fd = srvtest::Connect(port);
            srvtest::SendAll(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
            srvtest::Response r = srvtest::ReadResponse(fd, 2000);
            ::close(fd);
            status = r.status;
            body = r.body;
            return status == 200;
        },
        10000);
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(WaitThreadCount("HttpServerTask", 10), 10);
    server->StopListen(port, 0);
}

TEST(ServerCapacity, FullPoolGivesStalledPlacesToNewClients) {
    // 200 connections that never send a head fill every worker. After a second without a
    // head they count as stalled, and a new client takes the place of the oldest one.
    IHttpServer* server = GetHttpServerInstance();
    server->SetMaxConnectionsPerPeer(UINT32_MAX);
    uint16_t port = 0;
    ASSERT_TRUE(server->Listen(0, 0, port, htonl(0x7F000001)));
    Answer answer;
    server->RegisterRequest("*.*", port, &answer);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = srvtest::Connect(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Retry like a client would, paced, until the stalled places qualify.
    int attempts = 0;
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < deadline) {
        ++attempts;
        int fd = srvtest::Connect(port);
        srvtest::SendAll(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        srvtest::Response r = srvtest::ReadResponse(fd, 3000);
        ::close(fd);
        served = r.body == "ok";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served) << attempts << " attempts";
    // The place came from the oldest idle connection.
    EXPECT_TRUE(srvtest::WaitClosed(idle[0], 5000));
    for (int fd : idle) ::close(fd);
    server->StopListen(port, 0);
}

}  // namespace
