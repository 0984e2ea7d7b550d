// A large upload that runs out of room long before its end: the server reads and drops the
// rest of the body before it answers, however long that takes, so a client that reads only
// after sending everything (as vzkit's client does) still gets the 507 instead of a reset.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

class Receiver : public CHttpRequestNotify, public CHttpNotify {
public:
    explicit Receiver(std::string target) : m_target(std::move(target)) {}
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo&) override {
        GetHttpServerInstance()->Accept_RecvFileEx(id, m_target.c_str(), this, false,
                                                   VZ_HTTPSVR_RECVFILE_REPLACE);
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& result) override {
        std::lock_guard<std::mutex> g(rec.m);
        code = result.code;
        length = result.length;
        done = true;
        rec.Notify();
    }
    srvtest::Recorder rec;
    bool done = false;
    int code = -1;
    uint64_t length = 0;

private:
    std::string m_target;
};

// The body goes on for about 20 s after the disk is full, longer than a finished channel is
// kept for draining.
TEST(UploadStoreSlow, LongBodyAfterAFullDiskStillGetsTheAnswer) {
    srvtest::SmallDisk disk(512 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.error;
    Receiver receiver(disk.File("big.bin"));
    IHttpServer* server = GetHttpServerInstance();
    uint16_t port = 0;
    ASSERT_TRUE(server->Listen(0, 0, port, htonl(0x7F000001)));
    server->RegisterRequest("/up/", port, &receiver);

    const size_t piece = 64 * 1024;
    const size_t pieces = 200;  // 100 ms apart: about 20 s
    const int fd = srvtest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(srvtest::SendAll(fd, "PUT /up/big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(piece * pieces) + "\r\n\r\n"));
    const std::string data = srvtest::Pattern(piece, 4);
    for (size_t i = 0; i < pieces; ++i) {
        ASSERT_TRUE(srvtest::SendAll(fd, data)) << "piece " << i;
        // Pacing of the client, not a wait for the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    srvtest::Response r = srvtest::ReadResponse(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 507);
    ASSERT_TRUE(receiver.rec.WaitFor([&] { return receiver.done; }));
    EXPECT_EQ(receiver.code, 4);
    EXPECT_EQ(receiver.length, srvtest::ReadFile(disk.File(".big.bin.part")).size());
    server->StopListen(port, 0);
}

}  // namespace
