// TCP stream and connect sockets on a real I/O task over loopback, the factories and the
// global proxy settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/detail/httpproxy_socket.h"
#include "net/detail/proxy_settings.h"
#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "net/wsa_errors.h"
#include "runtime/task.h"
#include "sock_testutil.h"

using sock_test::Events;
using sock_test::IoTask;
using sock_test::TestServer;

namespace {

// A client: a connect socket whose success attaches the connection to a stream socket.
// Records "connected", "failed-error", "failed-timeout", "recv", "send", "close".
struct Client : CVZITCPCnnSocketSink, CVZITCPSocketSink {
    explicit Client(Events* e) : events(e) {}
    ~Client() override {
        delete cnn;
        delete stream;
    }
    bool Connect(const char* ip, uint16_t port, unsigned timeout_ms = 10000) {
        cnn = VZCreateNoneProxyCnnTCPSocket();
        cnn->SetSink(this);
        if (!bind_ip.empty()) cnn->SetIpAndPort2Bind(bind_ip.c_str(), 0);
        return cnn->Connect(ip, port, timeout_ms);
    }
    void OnConnected(bool ok, CVZITCPCnnSocket* s, bool error) override {
        if (!ok) {
            events->Add(error ? "failed-error" : "failed-timeout");
            if (destroy_on_result) {
                delete cnn;
                cnn = nullptr;
            }
            return;
        }
        vzsocket_t fd = s->Detach();
        if (destroy_on_result) {
            delete cnn;
            cnn = nullptr;
        }
        stream = VZCreateTCPSocket();
        stream->SetSink(this);
        stream->Attach(fd);
        events->Add("connected");
    }
    void OnRecv(CVZITCPSocket* s) override {
        char buf[65536];
        int n = s->Recv(buf, sizeof buf);
        if (n > 0) data.append(buf, static_cast<size_t>(n));
        events->Add("recv");
        if (destroy_in == "recv") Destroy();
    }
    void OnSend(CVZITCPSocket*) override {
        events->Add("send");
        if (destroy_in == "send") Destroy();
    }
    void OnClose(CVZITCPSocket*) override {
        close_error = vznet_getlasterror();
        events->Add("close");
        if (destroy_in == "close") Destroy();
    }
    void Destroy() {
        delete stream;
        stream = nullptr;
    }

    Events* events;
    CVZITCPCnnSocket* cnn = nullptr;
    CVZITCPSocket* stream = nullptr;
    std::string data;
    int close_error = -1;    // vznet_getlasterror() on entry to OnClose
    std::string destroy_in;  // "recv", "send" or "close": delete the stream in that callback
    bool destroy_on_result = false;
    std::string bind_ip;
};

class TcpSocketTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        sock_test::InstallLogCapture();
        if (std::strchr(GetParam(), ':') && !sock_test::HasIPv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    void TearDown() override { sock_test::ReleaseRefusingPorts(); }
    const char* ip() const { return GetParam(); }
};

TEST_P(TcpSocketTest, EchoThenPeerCloseIsOneOnClose) {
    IoTask t;
    Events ev;
    TestServer* server = nullptr;
    Client* client = nullptr;
    uint16_t port = 0;
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&ev, true);
        port = server->Listen(ip());
    }));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(t.Run([&] {
        client = new Client(&ev);
        ASSERT_TRUE(client->Connect(ip(), port));
    }));
    ASSERT_TRUE(ev.WaitFor("connected"));
    ASSERT_TRUE(ev.WaitFor("accept"));

    // The accepted socket carries the peer's family, and both ends see each other's address.
    ASSERT_TRUE(t.Run([&] {
        const bool v6 = std::strchr(ip(), ':') != nullptr;
        EXPECT_EQ(server->accepted()[0]->GetSocket().family, v6 ? VZ_AF_INET6 : VZ_AF_INET);
        vz::strutf8 peer;
        uint16_t peer_port = 0;
        ASSERT_TRUE(server->accepted()[0]->GetPeerAddr6(peer, &peer_port));
        EXPECT_STREQ(peer.c_str(), ip());
        vz::strutf8 local;
        uint16_t local_port = 0;
        ASSERT_TRUE(client->stream->GetLocalAddr6(local, &local_port));
        EXPECT_EQ(local_port, peer_port);
        uint16_t server_port = 0;
        ASSERT_TRUE(client->stream->GetPeerAddr6(peer, &server_port));
        EXPECT_EQ(server_port, port);
    }));

    std::string payload(100000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(t.Run([&] {
        size_t off = 0;
        // Loopback buffers hold this much; a short write would be finished after OnSend.
        while (off < payload.size()) {
            int n = client->stream->Send(payload.data() + off,
                                         static_cast<unsigned>(payload.size() - off));
            ASSERT_GT(n, 0) << vznet_getlasterror();
            off += static_cast<size_t>(n);
        }
    }));
    for (int i = 0; i < 1000; ++i) {
        std::string got;
        ASSERT_TRUE(t.Run([&] { got = client->data; }));
        if (got.size() >= payload.size()) break;
        ev.WaitFor("recv", ev.Count("recv") + 1, 2000);
    }
    ASSERT_TRUE(t.Run([&] { EXPECT_EQ(client->data, payload); }));

    // The client goes away: the server sees one OnClose and never a 0-byte read.
    ASSERT_TRUE(t.Run([&] {
        delete client;
        client = nullptr;
    }));
    ASSERT_TRUE(ev.WaitFor("close"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("close"), 1);
    EXPECT_EQ(ev.Count("recv0"), 0);
    ASSERT_TRUE(t.Run([&] {
        EXPECT_FALSE(vzsocket_isvalid(server->accepted()[0]->GetSocket()));
        EXPECT_EQ(server->accepted()[0]->Send("x", 1), -1);
        delete server;
    }));
}

// One OnSend per Send, also when the stream was full and drains later; no storm of writable
// events while nothing is being sent.
TEST_P(TcpSocketTest, SendRearmsOneOnSend) {
    IoTask t;
    Events ev;
    TestServer* server = nullptr;
    Client* client = nullptr;
    uint16_t port = 0;
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&ev, false);
        port = server->Listen(ip());
        client = new Client(&ev);
        client->Connect(ip(), port);
    }));
    ASSERT_TRUE(ev.WaitFor("connected"));
    ASSERT_TRUE(ev.WaitFor("accept"));
    ASSERT_TRUE(ev.WaitFor("send"));  // the attach arms writable once
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("send"), 1);

    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE(t.Run([&] { EXPECT_EQ(client->stream->Send("ping", 4), 4); }));
        ASSERT_TRUE(ev.WaitFor("send", i));
        ASSERT_TRUE(t.Settle());
        EXPECT_EQ(ev.Count("send"), i);
    }

    // Fill the stream while the server does not read: Send reports would-block.
    size_t sent = 0;
    ASSERT_TRUE(t.Run([&] {
        server->SetReading(false);
        client->stream->SetSendBufSize(4096);
        std::string chunk(65536, 'z');
        for (int i = 0; i < 10000; ++i) {
            int n = client->stream->Send(chunk.data(), static_cast<unsigned>(chunk.size()));
            if (n < 0) {
                EXPECT_EQ(vznet_getlasterror(), VZ_WSAEWOULDBLOCK);
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }));
    ASSERT_TRUE(t.Settle());
    const int before = ev.Count("send");
    ASSERT_TRUE(t.Run([&] { server->SetReading(true); }));
    ASSERT_TRUE(ev.WaitFor("send", before + 1));
    for (int i = 0; i < 1000; ++i) {
        size_t got = 0;
        ASSERT_TRUE(t.Run([&] { got = server->received(); }));
        if (got >= sent + 12) break;
    }
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.Count("send"), before + 1);
    ASSERT_TRUE(t.Run([&] {
        EXPECT_EQ(server->received(), sent + 12);
        delete client;
        delete server;
    }));
}

// A peer that resets the connection is not a peer that closed it: every byte it sent before
// the reset still arrives, and OnClose tells the two ends apart (vznet_getlasterror()).
TEST_P(TcpSocketTest, ResetIsReportedApartFromOrderlyClose) {
    struct Case {
        const char* what;
        bool reset;
        bool whileTaskBusy;  // data and end arrive while the task is busy: one pump pass sees both
        int error;
    } cases[] = {
        {"orderly close behind buffered data", false, true, 0},
        {"orderly close after everything was read", false, false, 0},
        {"reset behind buffered data", true, true, VZ_WSAECONNRESET},
        {"reset after everything was read", true, false, VZ_WSAECONNRESET},
    };
    const bool v6 = std::strchr(ip(), ':') != nullptr;
    std::string payload(60000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int lfd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_storage ss{};
        socklen_t sl = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            sl = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sl = sizeof *a;
        }
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&ss), sl), 0);
        ASSERT_EQ(::listen(lfd, 1), 0);
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl), 0);
        const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);

        IoTask t;
        Events ev;
        Client* client = nullptr;
        ASSERT_TRUE(t.Run([&] {
            client = new Client(&ev);
            ASSERT_TRUE(client->Connect(ip(), port));
        }));
        const int peer = ::accept(lfd, nullptr, nullptr);
        ::close(lfd);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(ev.WaitFor("connected"));
        auto finish = [&] {
            ASSERT_EQ(::send(peer, payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
            if (!c.whileTaskBusy) {
                for (int i = 0; i < 1000 && ev.Count("close") == 0; ++i) {
                    std::string got;
                    ASSERT_TRUE(t.Run([&] { got = client->data; }));
                    if (got.size() >= payload.size()) break;
                    ev.WaitFor("recv", ev.Count("recv") + 1, 2000);
                }
            }
            if (c.reset) {
                const linger hard{1, 0};  // closing now sends a reset
                ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
            }
            ::close(peer);
        };
        if (c.whileTaskBusy)
            ASSERT_TRUE(t.Run(finish));
        else
            finish();
        ASSERT_TRUE(ev.WaitFor("close"));
        ASSERT_TRUE(t.Settle());
        ASSERT_TRUE(t.Run([&] {
            EXPECT_EQ(client->data.size(), payload.size());
            EXPECT_TRUE(client->data == payload);
            EXPECT_EQ(client->close_error, c.error);
            delete client;
        }));
        EXPECT_EQ(ev.Count("close"), 1);
    }
}

// Deleting the stream inside a callback: no later callback of the same pass, nothing touched
// afterwards (ASan).
TEST_P(TcpSocketTest, DestroyInsideOwnCallback) {
    struct Case {
        const char* where;
        const char* expect;  // the only event after the deletion point
    } cases[] = {{"recv", "recv"}, {"send", "send"}, {"close", "close"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        IoTask t;
        Events ev;
        Events sev;  // the server's own
        TestServer* server = nullptr;
        Client* client = nullptr;
        uint16_t port = 0;
        vzsocket_t pending = vzsocket_makeinvalid();
        ASSERT_TRUE(t.Run([&] {
            server = new TestServer(&sev, false);
            port = server->Listen(ip());
            client = new Client(&ev);
            client->cnn = VZCreateNoneProxyCnnTCPSocket();
            // Keep the connection unattached until data (and for "close", the peer's close)
            // is waiting, so readable and writable arrive in the same pass.
            struct Holder : CVZITCPCnnSocketSink {
                vzsocket_t* out;
                Events* ev;
                void OnConnected(bool ok, CVZITCPCnnSocket* s, bool) override {
                    if (ok) *out = s->Detach();
                    ev->Add("held");
                }
            };
            static Holder holder;
            holder.out = &pending;
            holder.ev = &ev;
            client->cnn->SetSink(&holder);
            client->cnn->Connect(ip(), port, 10000);
        }));
        ASSERT_TRUE(ev.WaitFor("held"));
        ASSERT_TRUE(sev.WaitFor("accept"));
        ASSERT_TRUE(t.Run([&] {
            ASSERT_TRUE(vzsocket_isvalid(pending));
            EXPECT_EQ(server->accepted()[0]->Send("data", 4), 4);
            if (std::strcmp(c.where, "close") == 0) {
                delete server->accepted()[0];
                server->accepted().clear();
            }
        }));
        // Wait until the bytes are at the client's socket; for "close", read them and wait
        // for the end of stream behind them.
        pollfd pfd{static_cast<int>(pending.fd), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, sock_test::kWaitMs), 1);
        for (int i = 0; i < 100000 && vzsocket_getunreaddatalen(pending) < 4; ++i)
            std::this_thread::yield();
        if (std::strcmp(c.where, "close") == 0) {
            char buf[8];
            ASSERT_EQ(vzsocket_recv(pending, buf, 4), 4);
            pfd.revents = 0;
            ASSERT_EQ(::poll(&pfd, 1, sock_test::kWaitMs), 1);
        }
        ASSERT_TRUE(t.Run([&] {
            client->destroy_in = c.where;
            client->stream = VZCreateTCPSocket();
            client->stream->SetSink(client);
            if (std::strcmp(c.where, "send") == 0) {
                // Only writable interest: the first callback is OnSend.
                client->stream->Attach(pending);
                client->stream->Select(VZSOCK_EVENT_READ, true);
                client->stream->Select(VZSOCK_EVENT_WRITE, false);
            } else {
                client->stream->Attach(pending);
            }
        }));
        ASSERT_TRUE(ev.WaitFor(c.expect));
        ASSERT_TRUE(t.Settle());
        std::vector<std::string> after;
        for (const auto& e : ev.All())
            if (e == "recv" || e == "send" || e == "close") after.push_back(e);
        EXPECT_EQ(after, std::vector<std::string>{c.expect});
        ASSERT_TRUE(t.Run([&] {
            EXPECT_EQ(client->stream, nullptr);
            delete client;
            delete server;
        }));
    }
}

// A refused connect gives exactly one OnConnected(false, ..., true), also when the connect
// socket is destroyed inside that callback.
TEST_P(TcpSocketTest, RefusedConnectReportsErrorOnce) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed in callback" : "kept");
        IoTask t;
        Events ev;
        Client* client = nullptr;
        const uint16_t port = sock_test::RefusingPort(ip());
        ASSERT_NE(port, 0);
        ASSERT_TRUE(t.Run([&] {
            client = new Client(&ev);
            client->destroy_on_result = destroy;
            ASSERT_TRUE(client->Connect(ip(), port));
        }));
        ASSERT_TRUE(ev.WaitFor("failed-error"));
        ASSERT_TRUE(t.Settle());
        EXPECT_EQ(ev.All(), std::vector<std::string>{"failed-error"});
        ASSERT_TRUE(t.Run([&] { delete client; }));
    }
}

// A bind address that cannot be bound is logged and the connect goes on from an automatic
// local address.
TEST_P(TcpSocketTest, UnbindableBindAddressStillConnects) {
    IoTask t;
    Events ev;
    TestServer* server = nullptr;
    Client* client = nullptr;
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&ev, false);
        uint16_t port = server->Listen(ip());
        client = new Client(&ev);
        client->bind_ip = std::strchr(ip(), ':') ? "2001:db8::1" : "192.0.2.77";
        ASSERT_TRUE(client->Connect(ip(), port));
    }));
    ASSERT_TRUE(ev.WaitFor("connected"));
    EXPECT_GE(sock_test::LoggedCount("CVZTCPCnnSocket::Connect vzsocket_bind6 failed."), 1);
    ASSERT_TRUE(t.Run([&] {
        delete client;
        delete server;
    }));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& test) {
                             return std::string(std::strchr(test.param, ':') ? "IPv6" : "IPv4");
                         });

TEST(TcpCnnSocket, RefusesToStartWithoutAddressOrIoTask) {
    sock_test::InstallLogCapture();
    IoTask t;
    ASSERT_TRUE(t.Run([&] {
        CVZITCPCnnSocket* c = VZCreateNoneProxyCnnTCPSocket();
        EXPECT_FALSE(c->Connect(nullptr, 80, 1000));
        EXPECT_FALSE(c->Connect("", 80, 1000));
        EXPECT_FALSE(vzsocket_isvalid(c->Detach()));
        delete c;
    }));
    // Created on a thread without an I/O task, a socket cannot be registered anywhere.
    const uint16_t port = sock_test::RefusingPort("127.0.0.1");
    CVZITCPCnnSocket* c = VZCreateNoneProxyCnnTCPSocket();
    EXPECT_FALSE(c->Connect("127.0.0.1", port, 1000));
    EXPECT_FALSE(vzsocket_isvalid(c->Detach()));
    delete c;
    EXPECT_GE(sock_test::LoggedCount("runs no I/O task"), 1);
    sock_test::ReleaseRefusingPorts();
}

// A connect that is never answered ends with one OnConnected(false, ..., false) at its
// deadline (a loopback listener whose accept queue is full leaves it unanswered).
TEST_P(TcpSocketTest, UnansweredConnectTimesOutOnce) {
    const uint16_t port = sock_test::SilentPort(ip());
    if (port == 0) GTEST_SKIP() << "this host answers every connection request";
    IoTask t;
    Events ev;
    Client* client = nullptr;
    ASSERT_TRUE(t.Run([&] {
        client = new Client(&ev);
        ASSERT_TRUE(client->Connect(ip(), port, 200));
    }));
    ASSERT_TRUE(ev.WaitFor("failed-timeout"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.All(), std::vector<std::string>{"failed-timeout"});
    ASSERT_TRUE(t.Run([&] { delete client; }));
}

// ---- connect time-out inside a network namespace of the test's own ------------------------

namespace {
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

TEST(TcpCnnSocket, TimeoutToUnansweredAddress) {
    const std::string ns = "vzsocktest" + std::to_string(getpid());
    if (!run("ip netns add " + ns)) GTEST_SKIP() << "cannot create a network namespace";
    struct Cleanup {
        std::string ns;
        ~Cleanup() { run("ip netns del " + ns); }
    } cleanup{ns};
    // Inside: a veth pair with 10.200.0.1/24 on one end and a made-up neighbour entry for
    // 10.200.0.2, so a SYN to it leaves through the pair and is dropped unanswered.
    const std::string in = "ip netns exec " + ns + " ";
    if (!run(in + "ip link set lo up") || !run(in + "ip link add vzt0 type veth peer name vzt1") ||
        !run(in + "ip addr add 10.200.0.1/24 dev vzt0") || !run(in + "ip link set vzt0 up") ||
        !run(in + "ip link set vzt1 up") ||
        !run(in + "ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:02 dev vzt0"))
        GTEST_SKIP() << "cannot configure the network namespace (veth pair)";

    std::string skip;
    Events ev;
    std::thread th([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            skip = "cannot enter the network namespace";
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        // Probe: some kernels answer or refuse such a connect at once; then the time-out
        // cannot be shown here.
        vzsocket_t probe = vzsocket_create6(true, 0, VZ_AF_INET);
        const bool started = vzsocket_connect6(probe, "10.200.0.2", 9);
        pollfd pfd{static_cast<int>(probe.fd), POLLOUT, 0};
        const bool pending = started && ::poll(&pfd, 1, 300) == 0;
        vzsocket_close(probe);
        if (!pending) {
            skip = "this kernel does not leave a connect to an unanswered address pending";
            return;
        }
        IoTask t;  // its thread is created here, inside the namespace
        Client* client = nullptr;
        t.Run([&] {
            client = new Client(&ev);
            EXPECT_TRUE(client->Connect("10.200.0.2", 9, 300));
        });
        ev.WaitFor("failed-timeout");
        t.Settle();
        t.Run([&] { delete client; });
    });
    th.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(ev.All(), std::vector<std::string>{"failed-timeout"});
}

// ---- factories and the global proxy settings --------------------------------------------

namespace {
vz::detail::ProxyEndpoint g_seen;
}  // namespace

TEST(SocketFactory, ProxyTypesPickTheImplementation) {
    IoTask t;
    ASSERT_TRUE(t.Run([&] {
        EXPECT_EQ(VZCreateProxyCnnTCPSocket(static_cast<VZProxyType>(3), "h", 1, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(
            VZCreateProxyTCPListenSocket(static_cast<VZProxyType>(3), "h", 1, nullptr, nullptr),
            nullptr);
        EXPECT_EQ(VZCreateProxyUDPSocket(static_cast<VZProxyType>(3), "h", 1, nullptr, nullptr),
                  nullptr);
        // An HTTP proxy carries outgoing connections only: listening and UDP go direct.
        CVZITCPListenSocket* l = VZCreateProxyTCPListenSocket(VZPROXY_HTTP, "h", 1, "u", "p");
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->Listen(vz::strutf8("127.0.0.1"), 0, VZ_LISTEN_NO_TIMEOUT, 4));
        delete l;
        CVZIUDPSocket* u = VZCreateProxyUDPSocket(VZPROXY_HTTP, "h", 1, "u", "p");
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(u->Create(vz::strutf8("127.0.0.1"), 0, 0));
        delete u;
    }));
}

TEST(SocketFactory, GlobalProxyReachesTheProxyCreator) {
    VZSetGlobalProxyInfo(VZPROXY_HTTP, "proxy.example", 3128, "alice", "secret");
    CVZITCPCnnSocket* c = VZCreateCnnTCPSocket();
    VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    // The factory builds the HTTP CONNECT socket itself, from the settings as they were.
    auto* http = dynamic_cast<CVZHttpProxyTCPCnnSocket*>(c);
    if (http) g_seen = http->GetProxyEndpoint();
    delete c;
    EXPECT_EQ(g_seen.type, VZPROXY_HTTP);
    EXPECT_STREQ(g_seen.host.c_str(), "proxy.example");
    EXPECT_EQ(g_seen.port, 3128);
    EXPECT_STREQ(g_seen.user.c_str(), "alice");
    EXPECT_STREQ(g_seen.password.c_str(), "secret");
}

TEST(GlobalProxy, EmptyTextsKeepValuesButCredentialsStayWithTheirProxy) {
    struct Step {
        VZProxyType type;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
        // expected afterwards (null: no text stored)
        const char* e_host;
        const char* e_user;
        const char* e_password;
    } steps[] = {
        {VZPROXY_HTTP, "h", 8080, "u", "p", "h", "u", "p"},
        {VZPROXY_HTTP, "", 8081, nullptr, nullptr, "h", "u", "p"},  // nothing changes hands
        {VZPROXY_HTTP, "h", 8082, "", "", "h", "u", "p"},           // same host: kept
        {VZPROXY_SOCKS5, "", 1080, nullptr, nullptr, "h", nullptr, nullptr},  // type changed
        {VZPROXY_SOCKS5, "h", 1080, "v", "q", "h", "v", "q"},
        {VZPROXY_SOCKS5, "other", 1081, nullptr, nullptr, "other", nullptr, nullptr},
        {VZPROXY_SOCKS5, "third", 1082, "w", "r", "third", "w", "r"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host ? s.host : "(null)") + ":" + std::to_string(s.port));
        VZSetGlobalProxyInfo(s.type, s.host, s.port, s.user, s.password);
        VZProxyType type = VZPROXY_NONE;
        char* host = nullptr;
        char* user = nullptr;
        char* password = nullptr;
        uint16_t port = 0;
        VZGetGlobalProxyInfo(type, &host, &port, &user, &password);
        EXPECT_EQ(type, s.type);
        EXPECT_EQ(port, s.port);
        auto same = [](const char* got, const char* want) {
            return want ? (got && std::strcmp(got, want) == 0) : got == nullptr;
        };
        EXPECT_TRUE(same(host, s.e_host)) << (host ? host : "(null)");
        EXPECT_TRUE(same(user, s.e_user)) << (user ? user : "(null)");
        EXPECT_TRUE(same(password, s.e_password));
    }
    VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
}

// A text handed out by VZGetGlobalProxyInfo stays readable after it was replaced, also while
// another thread keeps replacing it (ASan / TSan).
TEST(GlobalProxy, HandedOutTextsOutliveReplacement) {
    VZSetGlobalProxyInfo(VZPROXY_HTTP, "first.example", 80, "u1", "p1");
    VZProxyType type;
    char* host = nullptr;
    VZGetGlobalProxyInfo(type, &host, nullptr, nullptr, nullptr);
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) {
            std::string h = "host" + std::to_string(i) + ".example";
            VZSetGlobalProxyInfo(VZPROXY_HTTP, h.c_str(), 80, "u", "p");
        }
    });
    for (int i = 0; i < 200; ++i) {
        vz::detail::ProxyEndpoint p = vz::detail::GetGlobalProxySettings();
        EXPECT_GE(p.host.find(".example"), 0);
        char* h = nullptr;
        VZGetGlobalProxyInfo(type, &h, nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(std::strstr(h, ".example"), nullptr);
    }
    writer.join();
    EXPECT_STREQ(host, "first.example");
    VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
}

}  // namespace
