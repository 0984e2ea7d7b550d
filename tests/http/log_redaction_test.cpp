// No secret reaches a log line at the debug level: credential headers in the heads the
// client sends and receives and the server receives and answers, and user information in
// every URL the client logs (the request, a refusal, a redirect).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/log_capture.h"
#include "http/httpclient.h"
#include "http/httpserver.h"
#include "tests/http/client_testutil.h"
#include "tests/http/server_testutil.h"

using namespace httpc_test;

namespace {

// Every secret below starts with this, so one search finds any of them in the log.
const char kMark[] = "SECRET-";

// A one-shot loopback server that answers any request with a fixed response.
class CannedServer {
public:
    explicit CannedServer(std::string response) : m_response(std::move(response)) {
        m_thread = std::thread([this] {
            int c = ::accept(m_listener.fd, nullptr, nullptr);
            if (c < 0) return;
            std::string got = srvtest::ReadAll(c, 0, 300);  // the request head, then quiet
            (void)got;
            srvtest::SendAll(c, m_response);
            ::shutdown(c, SHUT_WR);
            srvtest::WaitClosed(c, 5000);
            ::close(c);
        });
    }
    ~CannedServer() {
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t Port() const { return m_listener.port; }

private:
    srvtest::Listener m_listener;
    std::string m_response;
    std::thread m_thread;
};

TEST(LogRedaction, NoSecretInAnyLineOfClientAndServer) {
    vztest::InstallLogCapture();
    vztest::ClearLog();
    IHttpServer* server = GetHttpServerInstance();
    uint16_t port = 0;
    ASSERT_TRUE(server->Listen(0, 0, port, htonl(0x7F000001)));
    const std::string dir = MakeTempDir();

    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    c->SetTimeout(2000, 3000, 1);
    const char* const headers[][2] = {
        {"X-Api-Key", "SECRET-k1"},
        {"X-Auth-Token", "SECRET-t2"},
        {"Authorization", "Bearer SECRET-a3"},
        {"X-Session-Id", "SECRET-s4"},
        {"Cookie", "sid=SECRET-c5"},
        {"X-Client-Secret", "SECRET-x6"},
        {"X-Password", "SECRET-p7"},
    };
    for (const auto& h : headers) ASSERT_TRUE(c->AddHeader(vz::strutf16(h[0]), vz::strutf16(h[1])));
    // No handler is registered: the server logs the head it got and refuses it, the client
    // logs the head it sent and the answer's head.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(RunDownload(c, sink, base + "/files/x", dir + "/a"), 2);

    // A request whose target is an absolute URL with user information, straight to the server.
    {
        int fd = srvtest::Connect(port);
        ASSERT_GE(fd, 0);
        srvtest::SendAll(fd,
                         "GET http://user:SECRET-u12@127.0.0.1/files/y HTTP/1.1\r\nHost: x\r\n"
                         "X-Api-Key: SECRET-k13\r\nConnection: close\r\n\r\n");
        srvtest::ReadResponse(fd);
        ::close(fd);
    }

    // A URL with user information is refused, but it is logged on the way.
    EXPECT_EQ(RunDownload(c, sink, "http://user:SECRET-u8@127.0.0.1:" + std::to_string(port) + "/x",
                          dir + "/b"),
              10);

    // A redirect whose Location has user information, in an answer with a credential header.
    {
        CannedServer canned(
            "HTTP/1.1 302 Found\r\nLocation: http://user:SECRET-u9@127.0.0.1:1/next\r\n"
            "X-Auth-Token: SECRET-t10\r\nSet-Cookie: s=SECRET-c11\r\nContent-Length: 0\r\n\r\n");
        int code = RunDownload(c, sink, "http://127.0.0.1:" + std::to_string(canned.Port()) + "/r",
                               dir + "/c");
        EXPECT_NE(code, 0);
    }
    c->Release();
    server->StopListen(port, 0);
    RemoveTree(dir);

    // The lines were written, with the secrets replaced ...
    EXPECT_TRUE(vztest::Logged("X-Api-Key: <redacted, 9 bytes>"));
    EXPECT_TRUE(vztest::Logged("Recv Head"));
    EXPECT_TRUE(vztest::Logged("X-Auth-Token: <redacted, 10 bytes>"));
    EXPECT_TRUE(vztest::Logged("http://user:***@127.0.0.1:"));
    EXPECT_TRUE(vztest::Logged("Location: http://user:***@127.0.0.1:1/next"));
    // ... and no line holds any of them.
    EXPECT_EQ(vztest::LoggedCount(kMark), 0);
}

}  // namespace
