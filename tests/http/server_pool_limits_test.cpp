// The worker pool's settings and the busy answer: a pool smaller than its clients answers the
// excess "503 Service Unavailable" with Retry-After and closes (never a bare reset); one peer
// address cannot take every place (the per-address cap), other addresses still get in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/vztime.h"
#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

// Answers "ok" at once, except "/hold", which it never answers: such a connection keeps its
// place (a complete head waiting for its caller is not a stalled place).
class HoldOrAnswer : public CHttpRequestNotify {
public:
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
        if (info.path == "/hold") return;
        GetHttpServerInstance()->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>("ok"), 2,
                                                nullptr);
    }
};

// A blocking connection from source address `from` (127.0.0.x) to 127.0.0.1:port.
int ConnectFrom(const char* from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection that holds a place: its head is complete and nobody answers it.
int Hold(const char* from, uint16_t port) {
    int fd = ConnectFrom(from, port);
    if (fd >= 0) srvtest::SendAll(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    return fd;
}

// What a client gets for one "GET /x" on a new connection: the response and whether the
// connection then ended with an orderly close (EOF, not a reset).
struct Outcome {
    srvtest::Response response;
    bool orderlyClose = false;
};
Outcome Ask(const char* from, uint16_t port,
            const std::string& request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n") {
    Outcome out;
    int fd = ConnectFrom(from, port);
    if (fd < 0) return out;
    if (!request.empty()) srvtest::SendAll(fd, request);
    out.response = srvtest::ReadResponse(fd);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    out.orderlyClose = n == 0;
    ::close(fd);
    return out;
}

void ExpectBusy(const Outcome& o) {
    EXPECT_EQ(o.response.status, 503);
    EXPECT_TRUE(o.response.complete);
    EXPECT_EQ(srvtest::HeaderValue(o.response.head, "Retry-After"), "1");
    EXPECT_EQ(srvtest::HeaderValue(o.response.head, "Connection"), "close");
    EXPECT_EQ(srvtest::HeaderValue(o.response.head, "Content-Type"), "text/plain");
    EXPECT_FALSE(o.response.body.empty());
    EXPECT_TRUE(o.orderlyClose) << "the busy answer must end with a close, not a reset";
}

class ServerPoolLimits : public ::testing::Test {
protected:
    void SetUp() override {
        server = GetHttpServerInstance();
        ASSERT_TRUE(server->Listen(0, 0, port, htonl(INADDR_LOOPBACK)));
        server->RegisterRequest("*.*", port, &handler);
    }
    void TearDown() override {
        for (int fd : held) ::close(fd);
        server->StopListen(port, 0);
    }
    IHttpServer* server = nullptr;
    uint16_t port = 0;
    HoldOrAnswer handler;
    std::vector<int> held;
};

TEST_F(ServerPoolLimits, SetterRefusesValuesOutsideThePumpLimit) {
    EXPECT_FALSE(server->SetWorkerPool(0, 20));
    EXPECT_FALSE(server->SetWorkerPool(65, 20));
    EXPECT_FALSE(server->SetWorkerPool(10, 0));
    EXPECT_FALSE(server->SetWorkerPool(10, 61));
    EXPECT_TRUE(server->SetWorkerPool(64, 60));
    EXPECT_FALSE(server->SetMaxHeadSize(1023));
    EXPECT_FALSE(server->SetMaxHeadSize(65537));
    EXPECT_TRUE(server->SetMaxHeadSize(16384));
}

TEST_F(ServerPoolLimits, PoolSmallerThanClientsAnswersTheExcessBusy) {
    // 2 workers x 3 channels: six places, held by six addresses (no cap comes into play).
    ASSERT_TRUE(server->SetWorkerPool(2, 3));
    const char* holders[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13",
                             "127.0.0.14", "127.0.0.15", "127.0.0.16"};
    for (const char* from : holders) {
        held.push_back(Hold(from, port));
        ASSERT_GE(held.back(), 0) << from;
    }
    // Every further client, whatever its address, is told to come back.
    for (const char* from : {"127.0.0.21", "127.0.0.22", "127.0.0.11"}) {
        SCOPED_TRACE(from);
        ExpectBusy(Ask(from, port));
    }
    // Also one that has sent nothing yet, one with a body behind its head, and one with two
    // pipelined requests: the answer still comes before the close, and the close is orderly.
    for (const std::string& request :
         {std::string(), std::string("PUT /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
          std::string("GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(request);
        ExpectBusy(Ask("127.0.0.23", port, request));
    }
}

TEST_F(ServerPoolLimits, OneAddressCannotTakeEveryPlace) {
    struct Case {
        uint32_t workers, channels;
        uint32_t capSetting;  // 0: the default, half of the pool
        uint32_t cap;         // the cap that must hold
    } cases[] = {{2, 4, 0, 4}, {2, 10, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << "x" << c.channels << " cap " << c.cap);
        ASSERT_TRUE(server->SetWorkerPool(c.workers, c.channels));
        server->SetMaxConnectionsPerPeer(c.capSetting);
        for (uint32_t i = 0; i < c.cap; ++i) {
            held.push_back(Hold("127.0.0.1", port));
            ASSERT_GE(held.back(), 0);
        }
        // The cap's next connection from the same address is busy ...
        ExpectBusy(Ask("127.0.0.1", port));
        // ... while other hosts still get in.
        for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
            SCOPED_TRACE(from);
            Outcome o = Ask(from, port);
            EXPECT_EQ(o.response.status, 200);
            EXPECT_EQ(o.response.body, "ok");
        }
        for (int fd : held) ::close(fd);
        held.clear();
    }
    // The address's places come back once its connections are gone (a channel waiting for
    // its caller learns of the close from the pool's sweep, within about 8 s); asked again
    // as a client would, paced.
    bool servedAgain = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!servedAgain && std::chrono::steady_clock::now() < deadline) {
        servedAgain = Ask("127.0.0.1", port).response.body == "ok";
        if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(servedAgain);
}

// Answers every request with a file (keep-alive) and records the hand-over to the next
// exchange.
class KeepAliveSink : public CHttpServerChannelSink {
public:
    CHttpServerChannel* channel = nullptr;
    std::string path;
    srvtest::Recorder rec;
    uint64_t nextId = 0;
    void OnRequest(uint64_t id, const vz::strutf8&, const tagHttpSvrRequestInfo&) override {
        channel->Accept_SendFile(id, path.c_str(), false, 0);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult&) override {}
    void OnKeepAlive(uint64_t, uint64_t newId) override {
        std::lock_guard<std::mutex> g(rec.m);
        nextId = newId;
        rec.Notify();
    }
};

TEST(ServerPoolStalled, KeptAliveConnectionIsNotTakenForItsFinishedExchange) {
    // With the pool full, a place is taken from a connection whose exchange is over. A kept
    // alive connection's finished exchange stays in the pool's ending map until the server
    // task hears of the hand-over, while the connection already serves its next request: it
    // must not be closed for that old entry.
    srvtest::TempDir dir;
    srvtest::Listener listener;
    CHttpServerTask* task = new CHttpServerTask("HttpServerTask97");
    ASSERT_TRUE(task->Start());
    CHttpServerChannelPool* pool = nullptr;
    srvtest::RunOnTask(task, [&] { pool = new CHttpServerChannelPool(task); });
    KeepAliveSink sink;
    sink.path = dir.File("f.bin");
    srvtest::WriteFile(sink.path, "0123456789");
    int client = srvtest::Connect(listener.port);
    ASSERT_GE(client, 0);
    vzsocket_t s = listener.Accept();
    auto* channel = new CHttpServerChannel(task, listener.port, &sink);
    sink.channel = channel;
    const uint64_t firstId = channel->GetId();
    srvtest::RunOnTask(task, [&] { pool->Add(channel, "127.0.0.1"); });
    channel->Attach(s, vz::stream());
    ASSERT_TRUE(srvtest::SendAll(client, "GET /f HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(srvtest::ReadResponse(client).body, "0123456789");
    ASSERT_TRUE(sink.rec.WaitFor([&] { return sink.nextId != 0; }));
    CHttpServerChannel* taken = nullptr;
    srvtest::RunOnTask(task, [&] {
        pool->Remove(firstId);  // the server's OnComplete for the first exchange
        taken = pool->TakeStalled(vz_gettickcount() + 60000, 0, 0);
    });
    EXPECT_EQ(taken, nullptr);
    // The connection still serves.
    ASSERT_TRUE(srvtest::SendAll(client, "GET /f HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(srvtest::ReadResponse(client).body, "0123456789");
    ::close(client);
    srvtest::RunOnTask(task, [&] { delete pool; });
    task->Stop();
    task->Release();
}

}  // namespace
