// The TLS socket against the `openssl` command's own peers on loopback: a vzkit client with
// `openssl s_server`, `openssl s_client` with a vzkit server (echo both ways, close seen by the
// peer), and a server that offers only TLS 1.1, which the client must refuse.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_testutil.h"

using namespace tls_test;

namespace {

bool HaveOpenssl() { return ::access("/usr/bin/openssl", X_OK) == 0; }

// A child process with its stdin and stdout (stderr joined) on pipes, ended by PID.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Write(const std::string& s) {
        return ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    // Waits until the output so far contains needle (false when the child ends or time runs out).
    bool WaitOutput(const std::string& needle, int ms = kWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output_.find(needle) == std::string::npos) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return output_.find(needle) != std::string::npos;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Waits for the child to end by itself. The deadline is on the clock, not a count of
    // rounds: once the child has closed its output a round returns at once, and the child
    // may still be a moment from being reaped.
    bool WaitExit(int ms = kWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return exited_ = true;
            if (!WaitOutput("\x01never", 20)) ::usleep(2000);
        }
        return false;
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool exited_ = false;
    std::string output_;
};

// A loopback port nobody listens on right now.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Starts `openssl s_server` on a free port; the port once it accepts, 0 when it never did.
uint16_t StartServer(std::unique_ptr<Child>& child, const TestPki& pki,
                     const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = FreePort();
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-cert",
                                         pki.Path("leaf.pem"),
                                         "-key",
                                         pki.Path("leaf.key"),
                                         "-ign_eof"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv);
        if (child->WaitOutput("ACCEPT", 10000)) return port;
    }
    return 0;
}

class TlsOpensslPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveOpenssl()) GTEST_SKIP() << "needs the openssl command (Debian package openssl)";
        ASSERT_TRUE(pki.ok());
    }
    void TearDown() override {
        task.Run([&] {
            client.reset();
            server.reset();
        });
    }
    TestPki pki;
    IoTask task{"tlspeer"};
    Events ev;
    std::unique_ptr<TlsClient> client;
    std::unique_ptr<TlsServer> server;

    void ClientTalksTo(const std::vector<std::string>& args, const char* protocol, int round);
};

TEST_F(TlsOpensslPeerTest, ClientTalksToOpensslServer) {
    struct Case {
        std::vector<std::string> args;
        const char* protocol;
    } cases[] = {{{}, "TLSv1.3"}, {{"-tls1_2"}, "TLSv1.2"}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        ClientTalksTo(c.args, c.protocol, ++round);
        TearDown();
    }
}

// One exchange with s_server; `round` counts the exchanges of the test (their events add up).
void TlsOpensslPeerTest::ClientTalksTo(const std::vector<std::string>& args, const char* protocol,
                                       int round) {
    std::unique_ptr<Child> peer;
    const uint16_t port = StartServer(peer, pki, args);
    ASSERT_NE(port, 0) << peer->output();
    ASSERT_TRUE(task.Run([&] {
        CVZTLSContext* ctx = ClientContext(pki.Path("ca.pem"));
        client = std::make_unique<TlsClient>(&ev, ctx, "localhost");
        ctx->Release();
        ASSERT_TRUE(client->Connect("127.0.0.1", port));
    }));
    ASSERT_TRUE(ev.WaitFor("c:connected:0", round)) << client->end()->reason();
    std::string got_protocol;
    task.Run([&] {
        got_protocol = client->end()->socket()->GetProtocol();
        client->end()->Queue("ping from vzkit\n");
    });
    EXPECT_EQ(got_protocol, protocol);
    EXPECT_TRUE(peer->WaitOutput("ping from vzkit"));
    ASSERT_TRUE(peer->Write("pong from openssl\n"));
    ASSERT_TRUE(client->end()->WaitBytes(18));
    EXPECT_EQ(client->end()->Received(), "pong from openssl\n");
    // Our close_notify ends the server's session.
    task.Run([&] { client->end()->socket()->Close(); });
    EXPECT_TRUE(peer->WaitOutput("DONE")) << peer->output();
}

TEST_F(TlsOpensslPeerTest, OpensslClientTalksToServer) {
    uint16_t port = 0;
    ASSERT_TRUE(task.Run([&] {
        CVZTLSContext* ctx = ServerContext(pki.Path("leaf_chain.pem"), pki.Path("leaf.key"));
        server = std::make_unique<TlsServer>(&ev, ctx);
        ctx->Release();
        server->configure = [](TlsEnd* e) { e->echo = true; };
        port = server->Listen("127.0.0.1");
    }));
    ASSERT_NE(port, 0);
    Child peer({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                "-CAfile", pki.Path("ca.pem"), "-verify_return_error", "-verify_hostname",
                "localhost", "-servername", "localhost", "-ign_eof"});
    ASSERT_TRUE(ev.WaitFor("s:connected:0")) << peer.output();
    EXPECT_TRUE(peer.WaitOutput("Verify return code: 0 (ok)")) << peer.output();
    ASSERT_TRUE(peer.Write("hello from s_client\n"));
    // What s_client prints after its session summary is what the server sent back.
    ASSERT_TRUE(peer.WaitOutput("---\nhello from s_client\n")) << peer.output();
    TlsEnd* s = nullptr;
    task.Run([&] { s = server->ends().front(); });
    EXPECT_EQ(s->Received(), "hello from s_client\n");
    // The server's Close: s_client sees the close_notify and ends.
    task.Run([&] { s->socket()->Close(); });
    EXPECT_TRUE(peer.WaitExit()) << peer.output();
}

TEST_F(TlsOpensslPeerTest, ServerOfferingOnlyTls11IsRefused) {
    std::unique_ptr<Child> peer;
    const uint16_t port = StartServer(peer, pki, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    if (port == 0)
        GTEST_SKIP() << "this system's openssl cannot offer TLS 1.1: "
                     << (peer ? peer->output() : "");
    ASSERT_TRUE(task.Run([&] {
        CVZTLSContext* ctx = ClientContext(pki.Path("ca.pem"));
        client = std::make_unique<TlsClient>(&ev, ctx, "localhost");
        ctx->Release();
        ASSERT_TRUE(client->Connect("127.0.0.1", port));
    }));
    ASSERT_TRUE(ev.WaitFor("c:connected:" + std::to_string(VZTLS_HANDSHAKE_FAILED)));
    const std::string reason = client->end()->reason();
    EXPECT_TRUE(reason.find("protocol version") != std::string::npos ||
                reason.find("unsupported protocol") != std::string::npos)
        << reason;
    ASSERT_TRUE(ev.WaitFor("c:close"));
}

}  // namespace
