// A TCP connection through an HTTP CONNECT or SOCKS5 proxy.
//
// Shows:
//   - VZSetGlobalProxyInfo: the process-wide proxy (any thread) that VZCreateCnnTCPSocket and
//     the HTTP client read;
//   - a connect socket used on its I/O task: Connect, then OnConnected on that task, then
//     Detach the connected socket into a stream socket (VZCreateTCPSocket + Attach);
//   - sending and receiving on the stream socket through its sink, and destroying the socket
//     objects on the task that owns them.
//
// Usage:
//   example_proxy_connect http://[user:pass@]PROXY:PORT   HOST PORT [TEXT]
//   example_proxy_connect socks5://[user:pass@]PROXY:PORT HOST PORT [TEXT]
//     connects to HOST:PORT through the proxy, sends TEXT (when given) and prints what comes
//     back within 3 seconds.
//   example_proxy_connect
//     self-test: starts a tiny SOCKS5 responder (no authentication, CONNECT only) and an echo
//     server, both on 127.0.0.1 inside this process, and checks that "hello" comes back
//     through the proxy. Exit 0 on success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The connection, run on the I/O task.
// ---------------------------------------------------------------------------------------------

class ProxiedConnection : public CVZITCPCnnSocketSink, public CVZITCPSocketSink {
public:
    ProxiedConnection(std::string host, uint16_t port, std::string text)
        : m_host(std::move(host)), m_port(port), m_text(std::move(text)) {}

    // Owner task only: starts the attempt through the global proxy settings.
    bool Start() {
        m_pCnn = VZCreateCnnTCPSocket();
        if (!m_pCnn) return false;
        m_pCnn->SetSink(this);
        return m_pCnn->Connect(m_host.c_str(), m_port, 10000);
    }
    // Owner task only: destroys the socket objects.
    void Close() {
        delete m_pCnn;
        m_pCnn = nullptr;
        delete m_pStream;
        m_pStream = nullptr;
    }

    // Any thread: waits until the connection failed, closed, or `want` bytes arrived.
    bool Wait(size_t want, int ms) {
        std::unique_lock<std::mutex> g(m_m);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms),
                             [&] { return m_bEnded || (want && m_received.size() >= want); });
    }
    bool Connected() {
        std::lock_guard<std::mutex> g(m_m);
        return m_bConnected;
    }
    std::string Received() {
        std::lock_guard<std::mutex> g(m_m);
        return m_received;
    }

private:
    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override {
        if (!success) {
            std::printf("connect failed (%s)\n", error ? "refused or unreachable" : "time-out");
            return End(false);
        }
        // The tunnel is up: move the socket into a stream socket on this same task.
        m_pStream = VZCreateTCPSocket();
        m_pStream->SetSink(this);
        if (!m_pStream->Attach(socket->Detach())) return End(false);
        vz::strutf8 ip;
        uint16_t port = 0;
        m_pStream->GetPeerAddr6(ip, &port);
        std::printf("connected to %s:%u through the proxy at %s:%u\n", m_host.c_str(), m_port,
                    ip.c_str(), port);
        {
            std::lock_guard<std::mutex> g(m_m);
            m_bConnected = true;
            m_cv.notify_all();
        }
        if (!m_text.empty()) m_pStream->Send(m_text.data(), static_cast<unsigned>(m_text.size()));
    }

    void OnRecv(CVZITCPSocket* socket) override {
        char buf[4096];
        int n = socket->Recv(buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> g(m_m);
        m_received.append(buf, static_cast<size_t>(n));
        m_cv.notify_all();
    }
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket*) override { End(true); }

    void End(bool connected) {
        std::lock_guard<std::mutex> g(m_m);
        m_bEnded = true;
        m_bConnected = m_bConnected || connected;
        m_cv.notify_all();
    }

    std::string m_host;
    uint16_t m_port;
    std::string m_text;
    CVZITCPCnnSocket* m_pCnn = nullptr;  // owner task only
    CVZITCPSocket* m_pStream = nullptr;  // owner task only
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_bConnected = false;
    bool m_bEnded = false;
    std::string m_received;
};

// Runs fn on task and waits for it.
template <class F>
void RunOnTask(CVZTaskBase* task, F fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    vz::task_post_fn(task, nullptr, [&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

// ---------------------------------------------------------------------------------------------
// Self-test peers: plain blocking sockets on 127.0.0.1, one connection each.
// ---------------------------------------------------------------------------------------------

int ListenLoopback(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts one connection within ms; -1 otherwise.
int AcceptWithin(int listenFd, int ms) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept(listenFd, nullptr, nullptr);
}

bool ReadExactly(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* buf, size_t n) {
    while (n) {
        ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Echo server: sends back what it reads until the peer closes.
void EchoOnce(int listenFd) {
    int fd = AcceptWithin(listenFd, 10000);
    if (fd < 0) return;
    unsigned char buf[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !WriteAll(fd, buf, static_cast<size_t>(r))) break;
    }
    ::close(fd);
}

// A minimal SOCKS5 responder: method 0 only, CONNECT only, to 127.0.0.0/8 only (the self-test
// must never reach beyond loopback), then relays bytes both ways.
void Socks5Once(int listenFd) {
    int client = AcceptWithin(listenFd, 10000);
    if (client < 0) return;
    int target = -1;
    unsigned char b[262];
    // Greeting: VER NMETHODS METHODS...
    bool ok = ReadExactly(client, b, 2) && b[0] == 5 && ReadExactly(client, b + 2, b[1]) &&
              std::memchr(b + 2, 0, b[1]) != nullptr;
    const unsigned char method[2] = {5, static_cast<unsigned char>(ok ? 0x00 : 0xFF)};
    ok = WriteAll(client, method, 2) && ok;
    // Request: VER CMD RSV ATYP ADDR PORT.
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    unsigned char rep = 0x01;  // general failure
    if (ok && ReadExactly(client, b, 4) && b[0] == 5) {
        const unsigned char cmd = b[1], atyp = b[3];
        bool addrOk = false;
        if (atyp == 1 && ReadExactly(client, b, 6)) {
            std::memcpy(&dst.sin_addr, b, 4);
            std::memcpy(&dst.sin_port, b + 4, 2);
            addrOk = true;
        } else if (atyp == 3 && ReadExactly(client, b, 1)) {
            const size_t n = b[0];
            char name[256] = {};
            if (ReadExactly(client, reinterpret_cast<unsigned char*>(name), n) &&
                ReadExactly(client, b, 2)) {
                std::memcpy(&dst.sin_port, b, 2);
                addrOk = (std::strcmp(name, "localhost") == 0 &&
                          inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr) == 1) ||
                         inet_pton(AF_INET, name, &dst.sin_addr) == 1;
            }
        }
        if (cmd != 1) {
            rep = 0x07;  // command not supported
        } else if (!addrOk || (ntohl(dst.sin_addr.s_addr) >> 24) != 127) {
            rep = 0x02;  // not allowed by the rule set
        } else {
            target = ::socket(AF_INET, SOCK_STREAM, 0);
            rep = target >= 0 && ::connect(target, reinterpret_cast<sockaddr*>(&dst),
                                           sizeof dst) == 0
                      ? 0x00
                      : 0x05;  // refused
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (rep == 0) ::getsockname(target, reinterpret_cast<sockaddr*>(&bound), &len);
        unsigned char reply[10] = {5, rep, 0, 1};
        std::memcpy(reply + 4, &bound.sin_addr, 4);
        std::memcpy(reply + 8, &bound.sin_port, 2);
        ok = WriteAll(client, reply, sizeof reply) && rep == 0;
    }
    // Relay until either side closes (bounded by a quiet period).
    while (ok) {
        pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0) break;
        unsigned char buf[4096];
        bool moved = false;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (r <= 0 || !WriteAll(p[1 - i].fd, buf, static_cast<size_t>(r))) {
                moved = false;
                ok = false;
                break;
            }
            moved = true;
        }
        ok = ok && moved;
    }
    if (target >= 0) ::close(target);
    ::close(client);
}

// Splits "scheme://[user:pass@]host:port"; false when it is not of that form.
bool ParseProxy(const std::string& proxyUrl, VZProxyType& type, std::string& host, uint16_t& port,
                std::string& user, std::string& pass) {
    std::string rest;
    if (proxyUrl.rfind("http://", 0) == 0) {
        type = VZPROXY_HTTP;
        rest = proxyUrl.substr(7);
    } else if (proxyUrl.rfind("socks5://", 0) == 0) {
        type = VZPROXY_SOCKS5;
        rest = proxyUrl.substr(9);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = cred.find(':');
        user = cred.substr(0, colon);
        if (colon != std::string::npos) pass = cred.substr(colon + 1);
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const long p = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
    if (p < 1 || p > 65535) return false;
    host = rest.substr(0, colon);
    port = static_cast<uint16_t>(p);
    return true;
}

int Run(const std::string& host, uint16_t port, const std::string& text, bool selfTest) {
    CVZTaskIO* task = new CVZTaskIO("proxyexample");
    if (!task->Start()) {
        task->Release();
        return 1;
    }
    ProxiedConnection conn(host, port, text);
    bool started = false;
    RunOnTask(task, [&] { started = conn.Start(); });
    bool ok = started;
    if (!started) std::printf("the connection attempt could not start\n");
    if (ok) {
        if (selfTest) {
            ok = conn.Wait(text.size(), 10000) && conn.Received() == text;
        } else {
            conn.Wait(0, 15000);  // until connected or failed
            ok = conn.Connected();
            if (ok && !text.empty()) conn.Wait(1u << 20, 3000);
        }
        if (!conn.Received().empty()) std::printf("received: %s\n", conn.Received().c_str());
    }
    RunOnTask(task, [&] { conn.Close(); });  // socket objects go on their own task
    task->Stop();
    task->Release();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    vznet_init();
    if (argc >= 4) {
        VZProxyType type = VZPROXY_NONE;
        std::string proxyHost, user, pass;
        uint16_t proxyPort = 0;
        const long port = std::strtol(argv[3], nullptr, 10);
        if (!ParseProxy(argv[1], type, proxyHost, proxyPort, user, pass) || port < 1 ||
            port > 65535) {
            std::fprintf(stderr,
                         "usage: example_proxy_connect http://|socks5://[user:pass@]PROXY:PORT "
                         "HOST PORT [TEXT]\n");
            return 2;
        }
        VZSetGlobalProxyInfo(type, proxyHost.c_str(), proxyPort,
                             user.empty() ? nullptr : user.c_str(),
                             pass.empty() ? nullptr : pass.c_str());
        const int rc = Run(argv[2], static_cast<uint16_t>(port), argc > 4 ? argv[4] : "", false);
        std::printf("%s\n", rc == 0 ? "ok" : "FAILED");
        return rc;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: example_proxy_connect [PROXY_URL HOST PORT [TEXT]]\n");
        return 2;
    }

    // Self-test: everything on 127.0.0.1 inside this process.
    uint16_t echoPort = 0, socksPort = 0;
    const int echoFd = ListenLoopback(&echoPort);
    const int socksFd = ListenLoopback(&socksPort);
    if (echoFd < 0 || socksFd < 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread echo(EchoOnce, echoFd);
    std::thread socks(Socks5Once, socksFd);
    std::printf("SOCKS5 responder on 127.0.0.1:%u, echo server on 127.0.0.1:%u\n", socksPort,
                echoPort);
    VZSetGlobalProxyInfo(VZPROXY_SOCKS5, "127.0.0.1", socksPort, nullptr, nullptr);
    const int rc = Run("127.0.0.1", echoPort, "hello", true);
    socks.join();  // the responder ends when the tunnel closes
    echo.join();
    ::close(echoFd);
    ::close(socksFd);
    std::printf("%s\n", rc == 0 ? "ok" : "FAILED");
    return rc;
}
