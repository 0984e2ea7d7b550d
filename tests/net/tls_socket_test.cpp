// The TLS stream socket between two vzkit ends on loopback: handshake and echo both ways (by
// host name and by address), large transfers byte-identical with small and large writes,
// refusals with the TLS library's reason (untrusted CA, expired, wrong name or address), a
// peer that speaks no TLS, a stalled handshake, close_notify both ways and a cut without it,
// data queued right before Close still delivered, destroying the socket inside each of its
// callbacks, and the I/O fault seam under the wrapped socket.
#include "net/tls_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/io_fault_impl.h"
#include "net/tls_context.h"
#include "tls_testutil.h"

using namespace tls_test;

namespace {

class TlsSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki.ok()); }

    // Starts a server with cert/key and a client trusting ca for host; waits for both
    // handshakes to end.
    void Run(const std::string& cert, const std::string& key, const std::string& ca,
             const std::string& host, const char* ip = "127.0.0.1") {
        ASSERT_TRUE(task.Run([&] {
            CVZTLSContext* sctx = ServerContext(pki.Path(cert), pki.Path(key));
            ASSERT_NE(sctx, nullptr);
            server = std::make_unique<TlsServer>(ev.get(), sctx);
            sctx->Release();
            server->configure = configure_server;
            const uint16_t port = server->Listen(ip);
            ASSERT_NE(port, 0);
            CVZTLSContext* cctx = ClientContext(ca.empty() ? "" : pki.Path(ca), ca.empty());
            ASSERT_NE(cctx, nullptr);
            client = std::make_unique<TlsClient>(ev.get(), cctx, host);
            cctx->Release();
            if (configure_client) configure_client(client->end());
            ASSERT_TRUE(client->Connect(ip, port));
        }));
    }
    bool Both(const std::string& suffix) {
        return ev->WaitFor("c:" + suffix) && ev->WaitFor("s:" + suffix);
    }
    TlsEnd* ServerEnd() {
        TlsEnd* e = nullptr;
        task.Run([&] { e = server->ends().empty() ? nullptr : server->ends().front(); });
        return e;
    }
    // The client sends up while the server sends down; both arrive whole and unchanged.
    void ExchangeBothWays(const std::string& up, const std::string& down) {
        task.Run([&] {
            client->end()->Queue(up);
            server->ends().front()->Queue(down);
        });
        TlsEnd* s = ServerEnd();
        ASSERT_TRUE(s->WaitBytes(up.size(), 60000));
        ASSERT_TRUE(client->end()->WaitBytes(down.size(), 60000));
        EXPECT_TRUE(s->Received() == up);
        EXPECT_TRUE(client->end()->Received() == down);
    }
    void TearDown() override {
        task.Run([&] {
            client.reset();
            server.reset();
        });
        task.Settle();
    }

    // Ends the previous case's server and client and forgets its events.
    void Fresh() {
        TearDown();
        ev = std::make_unique<Events>();
    }

    TestPki pki;
    IoTask task{"tlstest"};
    std::unique_ptr<Events> ev = std::make_unique<Events>();
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<TlsClient> client;
    std::function<void(TlsEnd*)> configure_server;
    std::function<void(TlsEnd*)> configure_client;
};

TEST_F(TlsSocketTest, HandshakeAndEchoBothWaysByNameAndAddress) {
    struct Case {
        const char* host;
        const char* ip;
        const char* sni;  // what the server hears: names only, never an address
    } cases[] = {{"localhost", "127.0.0.1", "localhost"},
                 {"127.0.0.1", "127.0.0.1", ""},
                 {"[::1]", "::1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (std::strchr(c.ip, ':') && !sock_test::HasIPv6Loopback()) continue;
        Fresh();
        configure_server = [](TlsEnd* e) { e->echo = true; };
        Run("leaf.pem", "leaf.key", "ca.pem", c.host, c.ip);
        ASSERT_TRUE(Both("connected:0"));
        EXPECT_STREQ(client->end()->reason().c_str(), "");
        std::string proto, sni;
        task.Run([&] {
            proto = client->end()->socket()->GetProtocol();
            sni = server->ends().front()->socket()->GetServerName();
            client->end()->Queue("hello over tls");
        });
        EXPECT_EQ(proto, "TLSv1.3");
        EXPECT_EQ(sni, c.sni);
        ASSERT_TRUE(client->end()->WaitBytes(14));
        EXPECT_EQ(client->end()->Received(), "hello over tls");
        // The server speaks first too.
        task.Run([&] { server->ends().front()->Queue("from the server"); });
        ASSERT_TRUE(client->end()->WaitBytes(14 + 15));
        EXPECT_EQ(client->end()->Received(), "hello over tlsfrom the server");
        EXPECT_EQ(ev->Count("c:close") + ev->Count("s:close"), 0);
        TearDown();
    }
}

TEST_F(TlsSocketTest, LargeTransfersAreByteIdenticalBothWays) {
    struct Case {
        unsigned chunk;
        size_t size;
    } cases[] = {{1000, 3u << 20}, {64 * 1024, 16u << 20}, {1, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        Fresh();
        const std::string up = Pattern(c.size, 1), down = Pattern(c.size, 2);
        configure_server = [&](TlsEnd* e) { e->write_chunk = c.chunk; };
        configure_client = [&](TlsEnd* e) { e->write_chunk = c.chunk; };
        Run("leaf_chain.pem", "leaf.key", "ca.pem", "localhost");
        ASSERT_TRUE(Both("connected:0"));
        ExchangeBothWays(up, down);
        TearDown();
    }
}

TEST_F(TlsSocketTest, RefusedCertificatesNameTheReason) {
    struct Case {
        const char* cert;
        const char* ca;
        const char* host;
        const char* reason;
    } cases[] = {
        {"leaf.pem", "other_ca.pem", "localhost", "unable to get local issuer certificate"},
        {"leaf_chain.pem", "other_ca.pem", "localhost",
         "self-signed certificate in certificate chain"},
        {"expired.pem", "ca.pem", "localhost", "certificate has expired"},
        {"wrongname.pem", "ca.pem", "localhost", "hostname mismatch"},
        {"leaf.pem", "ca.pem", "127.0.0.2", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Fresh();
        std::string key =
            std::string(c.cert).substr(0, std::string(c.cert).find_first_of("._")) + ".key";
        Run(c.cert, key, c.ca, c.host, "127.0.0.1");
        ASSERT_TRUE(ev->WaitFor("c:connected:" + std::to_string(VZTLS_VERIFY_FAILED)));
        EXPECT_EQ(client->end()->reason(), c.reason);
        // The failed socket is closed and says so once; the server sees its handshake fail.
        ASSERT_TRUE(ev->WaitFor("c:close"));
        ASSERT_TRUE(ev->WaitFor("s:close"));
        EXPECT_EQ(ev->Count("s:connected:0"), 0);
        task.Settle();
        EXPECT_EQ(ev->Count("c:close"), 1);
        EXPECT_EQ(ev->Count("c:connected:0"), 0);
        TearDown();
    }
}

TEST_F(TlsSocketTest, InsecureClientAcceptsAnyCertificate) {
    Run("expired.pem", "expired.key", "", "other.example");
    ASSERT_TRUE(Both("connected:0"));
}

TEST_F(TlsSocketTest, ClientStartRefusesUnusableArguments) {
    task.Run([&] {
        CVZTLSContext* verifying = ClientContext(pki.Path("ca.pem"));
        CVZTLSContext* sctx = ServerContext(pki.Path("leaf.pem"), pki.Path("leaf.key"));
        ASSERT_TRUE(verifying && sctx);
        std::unique_ptr<CVZITLSSocket> s(VZCreateTLSSocket(VZCreateTCPSocket()));
        // Verifying without a name would accept any certificate the CA ever signed.
        EXPECT_FALSE(s->StartClient(verifying, ""));
        EXPECT_FALSE(s->StartClient(verifying, nullptr));
        EXPECT_FALSE(s->StartClient(sctx, "localhost"));
        EXPECT_FALSE(s->StartServer(verifying));
        EXPECT_EQ(VZCreateTLSSocket(nullptr), nullptr);
        verifying->Release();
        sctx->Release();
    });
    vz::strutf8 err;
    tagVZTLSClientConfig cfg;
    cfg.ca_file = vz::strutf8("/nonexistent/ca.pem");
    EXPECT_EQ(CVZTLSContext::CreateClient(cfg, &err), nullptr);
    EXPECT_NE(std::string(err.c_str()).find("/nonexistent/ca.pem"), std::string::npos);
    EXPECT_EQ(
        CVZTLSContext::CreateServer(pki.Path("leaf.pem").c_str(), pki.Path("nokey").c_str(), &err),
        nullptr);
    // A key that belongs to another certificate.
    EXPECT_EQ(
        CVZTLSContext::CreateServer(pki.Path("ca.pem").c_str(), pki.Path("leaf.key").c_str(), &err),
        nullptr);
    EXPECT_STREQ(err.c_str(), "the private key does not belong to the certificate");
}

// A raw loopback TCP peer driven from the test thread.
struct RawPeer {
    int fd = -1;
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }
    bool Connect(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Reads until the other side closes; false when it does not within the wait.
    bool ReadsUntilClosed() {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, sock_test::kWaitMs) != 1) return false;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }
};

TEST_F(TlsSocketTest, ServerClosesPeerThatSpeaksNoTls) {
    const std::string garbage[] = {
        "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, '\x01'),  // an oversized record
        std::string(300, '\0'),
    };
    for (const auto& g : garbage) {
        Fresh();
        uint16_t port = 0;
        ASSERT_TRUE(task.Run([&] {
            CVZTLSContext* sctx = ServerContext(pki.Path("leaf.pem"), pki.Path("leaf.key"));
            server = std::make_unique<TlsServer>(ev.get(), sctx);
            sctx->Release();
            port = server->Listen("127.0.0.1");
        }));
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_EQ(::send(peer.fd, g.data(), g.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(g.size()));
        ASSERT_TRUE(ev->WaitFor("s:connected:" + std::to_string(VZTLS_HANDSHAKE_FAILED)));
        EXPECT_FALSE(ServerEnd()->reason().empty());
        EXPECT_TRUE(peer.ReadsUntilClosed());
        ASSERT_TRUE(ev->WaitFor("s:close"));
        task.Settle();
        EXPECT_EQ(ev->Count("s:close"), 1);
        TearDown();
    }
}

TEST_F(TlsSocketTest, StalledHandshakeEndsAtTheTimeout) {
    // A server whose client never speaks.
    uint16_t port = 0;
    ASSERT_TRUE(task.Run([&] {
        CVZTLSContext* sctx = ServerContext(pki.Path("leaf.pem"), pki.Path("leaf.key"));
        server = std::make_unique<TlsServer>(ev.get(), sctx, 300);
        sctx->Release();
        port = server->Listen("127.0.0.1");
    }));
    RawPeer silent;
    ASSERT_TRUE(silent.Connect(port));
    ASSERT_TRUE(ev->WaitFor("s:connected:" + std::to_string(VZTLS_TIMEOUT)));
    EXPECT_EQ(ServerEnd()->reason(), "handshake timed out");
    EXPECT_TRUE(silent.ReadsUntilClosed());
    ASSERT_TRUE(ev->WaitFor("s:close"));

    // A client whose server accepts the connection and never answers.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    ASSERT_TRUE(task.Run([&] {
        CVZTLSContext* cctx = ClientContext(pki.Path("ca.pem"));
        client = std::make_unique<TlsClient>(ev.get(), cctx, "localhost", 300);
        cctx->Release();
        ASSERT_TRUE(client->Connect("127.0.0.1", ntohs(a.sin_port)));
    }));
    ASSERT_TRUE(ev->WaitFor("c:connected:" + std::to_string(VZTLS_TIMEOUT)));
    ASSERT_TRUE(ev->WaitFor("c:close"));
    ::close(lfd);
}

TEST_F(TlsSocketTest, CloseSendsCloseNotifyAndACutIsReportedAsSuch) {
    Run("leaf.pem", "leaf.key", "ca.pem", "localhost");
    ASSERT_TRUE(Both("connected:0"));
    task.Run([&] { EXPECT_TRUE(client->end()->socket()->Close()); });
    ASSERT_TRUE(ev->WaitFor("s:close"));
    TlsEnd* s = ServerEnd();
    EXPECT_TRUE(s->peer_close_notify());
    EXPECT_EQ(s->close_reason(), "");
    task.Settle();
    EXPECT_EQ(ev->Count("c:close"), 0);  // Close itself reports nothing
    TearDown();

    // The server's TCP stream ends without close_notify.
    Fresh();
    Run("leaf.pem", "leaf.key", "ca.pem", "localhost");
    ASSERT_TRUE(Both("connected:0"));
    task.Run([&] {
        ::shutdown(static_cast<int>(server->ends().front()->socket()->GetSocket().fd), SHUT_WR);
    });
    ASSERT_TRUE(ev->WaitFor("c:close"));
    EXPECT_FALSE(client->end()->peer_close_notify());
    EXPECT_EQ(client->end()->close_reason(), "closed without close_notify");
    EXPECT_EQ(client->end()->close_error(), 0);  // the stream itself ended in good order
    TearDown();

    // The server's stream is reset after data: the bytes arrive, and the close names the reset
    // (a body that runs to the close must not pass for complete).
    Fresh();
    Run("leaf.pem", "leaf.key", "ca.pem", "localhost");
    ASSERT_TRUE(Both("connected:0"));
    const std::string data = Pattern(100000, 3);
    task.Run([&] { server->ends().front()->Queue(data); });
    ASSERT_TRUE(client->end()->WaitBytes(data.size()));
    task.Run([&] {
        const int fd = static_cast<int>(server->ends().front()->socket()->GetSocket().fd);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Closing the connection under the socket object sends the reset; a fresh socket takes
        // the descriptor number, so the object still closes a descriptor of its own later.
        const int stand_in = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::dup2(stand_in, fd);
        ::close(stand_in);
    });
    ASSERT_TRUE(ev->WaitFor("c:close"));
    EXPECT_TRUE(client->end()->Received() == data);
    EXPECT_FALSE(client->end()->peer_close_notify());
    EXPECT_EQ(client->end()->close_error(), 10054);
}

TEST_F(TlsSocketTest, DataSentRightBeforeCloseStillArrives) {
    // The client does not read, so the server's stream fills up; the server closes at the first
    // Send that is not taken. Every byte a Send did take must still arrive, then close_notify.
    const std::string data = Pattern(64u << 20, 7);
    configure_server = [&](TlsEnd* e) { e->close_when_blocked = true; };
    Run("leaf.pem", "leaf.key", "ca.pem", "localhost");
    ASSERT_TRUE(Both("connected:0"));
    task.Run([&] { client->end()->socket()->Select(VZSOCK_EVENT_READ, true); });
    task.Run([&] { server->ends().front()->Queue(data); });
    ASSERT_TRUE(ev->WaitFor("s:closed_by_me"));
    size_t taken = 0;
    task.Run([&] {
        taken = server->ends().front()->sent();
        client->end()->socket()->Select(VZSOCK_EVENT_READ, false);
    });
    ASSERT_GT(taken, 0u);
    ASSERT_TRUE(ev->WaitFor("c:close"));
    EXPECT_EQ(client->end()->Received().size(), taken);
    EXPECT_TRUE(client->end()->Received() == data.substr(0, taken));
    EXPECT_TRUE(client->end()->peer_close_notify());
}

TEST_F(TlsSocketTest, DestroyInsideEachCallback) {
    struct Case {
        const char* name;
        TlsEnd::Kill server_kill, client_kill;
        const char* cert;
        const char* ca;
        const char* expect;  // the event after which the socket was destroyed
    } cases[] = {
        {"client in OnConnected", TlsEnd::Kill::kNever, TlsEnd::Kill::kOnConnected, "leaf.pem",
         "ca.pem", "c:deleted"},
        {"client in a failed OnConnected", TlsEnd::Kill::kNever, TlsEnd::Kill::kOnConnected,
         "leaf.pem", "other_ca.pem", "c:deleted"},
        {"server in OnRecv", TlsEnd::Kill::kOnRecv, TlsEnd::Kill::kNever, "leaf.pem", "ca.pem",
         "s:deleted"},
        {"client in OnClose", TlsEnd::Kill::kOnConnected, TlsEnd::Kill::kOnClose, "leaf.pem",
         "ca.pem", "c:deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        configure_server = [&](TlsEnd* e) { e->kill = c.server_kill; };
        configure_client = [&](TlsEnd* e) {
            e->kill = c.client_kill;
            e->Queue(Pattern(200000, 3));  // sent once the stream is up
        };
        Run(c.cert, "leaf.key", c.ca, "localhost");
        ASSERT_TRUE(ev->WaitFor(c.expect));
        task.Settle();
        const std::string side = std::string(c.expect).substr(0, 2);
        // Nothing reaches a destroyed socket's sink.
        const auto all = ev->All();
        bool after = false;
        for (const auto& e : all) {
            if (e == c.expect) {
                after = true;
                continue;
            }
            if (after) {
                EXPECT_NE(e.substr(0, 2), side) << e;
            }
        }
        TearDown();
    }
}

TEST_F(TlsSocketTest, FaultsUnderTheWrappedSocketKeepBytesIdentical) {
    using namespace vz::detail;
    const std::string up = Pattern(2u << 20, 11), down = Pattern(2u << 20, 12);
    configure_server = [](TlsEnd* e) { e->write_chunk = 7000; };
    configure_client = [](TlsEnd* e) { e->write_chunk = 30000; };
    IoFaultPlan plan;
    plan.rules = {
        io_fault_every(IoCall::kRecv, IoFault::kEagain, 3),  // a read cut off mid-record
        io_fault_every(IoCall::kRecv, IoFault::kEintr, 5),
        io_fault_every(IoCall::kRecv, IoFault::kShort, 2, 100),
        io_fault_every(IoCall::kSend, IoFault::kEintr, 4),
        io_fault_every(IoCall::kSend, IoFault::kEagain, 7),
        io_fault_every(IoCall::kSend, IoFault::kShort, 3, 333),
    };
    IoFaultScope faults(plan);
    Run("leaf_chain.pem", "leaf.key", "ca.pem", "localhost");
    ASSERT_TRUE(Both("connected:0"));
    ExchangeBothWays(up, down);
    const IoFaultStats st = io_fault_stats();
    EXPECT_GT(st.eagain[static_cast<int>(IoCall::kRecv)], 0u);
    EXPECT_GT(st.eintr[static_cast<int>(IoCall::kRecv)], 0u);
    EXPECT_GT(st.shortened[static_cast<int>(IoCall::kSend)], 0u);
}

TEST_F(TlsSocketTest, SelfSignedCertificateServesItsNames) {
    tagVZTLSSelfSigned ss;
    vz::strutf8 err;
    ASSERT_TRUE(
        vz_tls_make_self_signed({vz::strutf8("localhost"), vz::strutf8("127.0.0.1")}, 1, &ss, &err))
        << err.c_str();
    EXPECT_EQ(ss.sha256_fingerprint.size(), 32u * 3 - 1);
    EXPECT_FALSE(vz_tls_make_self_signed({}, 1, &ss, &err));
    EXPECT_FALSE(vz_tls_make_self_signed({vz::strutf8("")}, 1, &ss, &err));
    // A name with a comma stays one (odd) name: it cannot add an address of its own.
    tagVZTLSSelfSigned odd;
    ASSERT_TRUE(vz_tls_make_self_signed({vz::strutf8("a.example,IP:127.0.0.1")}, 1, &odd, &err));

    const std::string cert_file = pki.Path("ss.pem"), odd_file = pki.Path("odd.pem");
    for (auto* p : {&cert_file, &odd_file}) {
        FILE* f = std::fopen(p->c_str(), "w");
        const auto& pem = p == &cert_file ? ss.cert_pem : odd.cert_pem;
        std::fwrite(pem.c_str(), 1, pem.size(), f);
        std::fclose(f);
    }
    struct Case {
        const tagVZTLSSelfSigned* pair;
        const std::string* trust;
        const char* host;
        int result;
    } cases[] = {{&ss, &cert_file, "localhost", VZTLS_OK},
                 {&ss, &cert_file, "127.0.0.1", VZTLS_OK},
                 {&odd, &odd_file, "127.0.0.1", VZTLS_VERIFY_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Fresh();
        ASSERT_TRUE(task.Run([&] {
            vz::strutf8 e;
            CVZTLSContext* sctx =
                CVZTLSContext::CreateServerFromPem(c.pair->cert_pem, c.pair->key_pem, &e);
            ASSERT_NE(sctx, nullptr) << e.c_str();
            server = std::make_unique<TlsServer>(ev.get(), sctx);
            sctx->Release();
            const uint16_t port = server->Listen("127.0.0.1");
            CVZTLSContext* cctx = ClientContext(*c.trust);
            client = std::make_unique<TlsClient>(ev.get(), cctx, c.host);
            cctx->Release();
            ASSERT_TRUE(client->Connect("127.0.0.1", port));
        }));
        ASSERT_TRUE(ev->WaitFor("c:connected:" + std::to_string(c.result)));
        TearDown();
    }
    ::unlink(cert_file.c_str());
    ::unlink(odd_file.c_str());
}

}  // namespace
