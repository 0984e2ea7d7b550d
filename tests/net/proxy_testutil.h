// Helpers of the proxy, packet-socket and channel tests: a running I/O task, waiting for
// events, loopback peers on threads, child processes stopped by PID, and a log collector.
// Header-only so that the channel tests can use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/syslog.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace proxy_test {

// An I/O task running for the life of the object; Run executes fn on it and waits.
class TaskThread {
public:
    explicit TaskThread(const char* name = "proxytest") : m_task(new CVZTaskIO(name)) {
        m_task->Start();
    }
    ~TaskThread() {
        m_task->Stop();
        m_task->Release();
    }
    template <class F>
    void Run(F&& fn) {
        std::promise<void> done;
        auto fut = done.get_future();
        vz::task_post_fn(m_task, nullptr, [&] {
            fn();
            done.set_value();
        });
        fut.wait();
    }
    CVZTaskIO* task() const { return m_task; }

private:
    CVZTaskIO* m_task;
};

// Counts notifications; waits with a deadline.
class Signal {
public:
    void Notify() {
        std::lock_guard<std::mutex> g(m_m);
        ++m_n;
        m_cv.notify_all();
    }
    bool WaitFor(int count, int ms = 10000) {
        std::unique_lock<std::mutex> g(m_m);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_n >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> g(m_m);
        return m_n;
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_n = 0;
};

inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// ---- log collection -------------------------------------------------------------------------

inline std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& LogLines() {
    static std::vector<std::string> v;
    return v;
}
inline void LogHook(int, const char*, int, const char* text, int) {
    std::lock_guard<std::mutex> g(LogMutex());
    LogLines().push_back(text);
}
// Installs the collector (level debug) and clears what it has.
inline void StartLogCapture() {
    syslog_setlevel(VZ_LOG_DEBUG);
    syslog_hook(&LogHook);
    std::lock_guard<std::mutex> g(LogMutex());
    LogLines().clear();
}
inline bool LogContains(const std::string& needle) {
    std::lock_guard<std::mutex> g(LogMutex());
    for (const auto& l : LogLines())
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// ---- plain loopback sockets -------------------------------------------------------------------

// A listening TCP socket on ip (an IPv4 or IPv6 literal) and *port (0: an ephemeral one,
// written back); -1 when it cannot be made.
inline int ListenTcp(uint16_t* port, const char* ip = "127.0.0.1") {
    sockaddr_storage ss{};
    socklen_t len;
    if (std::strchr(ip, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*port);
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(*port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        len = sizeof a;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return fd;
}

// Accepts one connection within ms (-1 on time-out).
inline int AcceptWithin(int lfd, int ms) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connected blocking client socket to 127.0.0.1:port.
inline int ConnectTcp(uint16_t port, const char* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAllFd(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        const ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
inline bool SendAllFd(int fd, const std::string& s) { return SendAllFd(fd, s.data(), s.size()); }

// Reads exactly n bytes within ms overall.
inline bool RecvExact(int fd, void* p, size_t n, int ms = 10000) {
    char* c = static_cast<char*>(p);
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    while (n) {
        const uint64_t now = NowMs();
        if (now >= end) return false;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(end - now)) != 1) return false;
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads up to and including CR LF CR LF (at most 64 KiB).
inline std::string RecvHead(int fd, int ms = 10000) {
    std::string s;
    char ch;
    while (s.size() < 65536 && s.find("\r\n\r\n") == std::string::npos) {
        if (!RecvExact(fd, &ch, 1, ms)) break;
        s += ch;
    }
    return s;
}

// True when the peer closed (or nothing arrived) within ms: recv gives 0 or fails.
inline bool PeerClosedWithin(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// A TCP echo server on 127.0.0.1 (any number of connections), on its own thread.
// Echoes every byte back, on 127.0.0.1 and, where the host has an IPv6 loopback, on [::1] at
// the same port: a peer that resolves "localhost" (to either family, in either order) reaches it.
class EchoServer {
public:
    EchoServer() {
        m_lfd = ListenTcp(&m_port);
        // The same port on ::1; a port taken there already means another one for both.
        for (int tries = 0; tries < 8 && m_lfd >= 0; ++tries) {
            uint16_t port6 = m_port;
            m_lfd6 = ListenTcp(&port6, "::1");
            if (m_lfd6 >= 0 || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) break;
            ::close(m_lfd);
            m_port = 0;
            m_lfd = ListenTcp(&m_port);
        }
        if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { Loop(); });
    }
    ~EchoServer() {
        char c = 1;
        if (::write(m_stop[1], &c, 1) < 0) {
        }
        m_thread.join();
        for (int fd : m_clients) ::close(fd);
        ::close(m_lfd);
        if (m_lfd6 >= 0) ::close(m_lfd6);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    uint16_t port() const { return m_port; }
    // Also listening on [::1]:port().
    bool dual_stack() const { return m_lfd6 >= 0; }
    uint64_t bytes() const { return m_bytes.load(); }
    int connections() const { return m_conns.load(); }

private:
    void Loop() {
        std::vector<char> buf(65536);
        for (;;) {
            // Listeners without one (-1) are ignored by poll.
            std::vector<pollfd> p{{m_stop[0], POLLIN, 0}, {m_lfd, POLLIN, 0}, {m_lfd6, POLLIN, 0}};
            for (int fd : m_clients) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 1000) < 0) continue;
            if (p[0].revents) return;
            for (size_t i = 1; i < 3; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    m_clients.push_back(c);
                    ++m_conns;
                }
            }
            for (size_t i = 3; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                const ssize_t r = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                if (r <= 0) {
                    ::close(p[i].fd);
                    m_clients.erase(std::find(m_clients.begin(), m_clients.end(), p[i].fd));
                    continue;
                }
                m_bytes += static_cast<uint64_t>(r);
                SendAllFd(p[i].fd, buf.data(), static_cast<size_t>(r));
            }
        }
    }

    int m_lfd = -1;
    int m_lfd6 = -1;
    uint16_t m_port = 0;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_clients;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<int> m_conns{0};
    std::thread m_thread;
};

// A UDP peer on 127.0.0.1 that records datagrams (with their arrival time) and may echo them.
class UdpPeer {
public:
    explicit UdpPeer(bool echo) : m_echo(echo) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { Loop(); });
    }
    ~UdpPeer() {
        char c = 1;
        if (::write(m_stop[1], &c, 1) < 0) {
        }
        m_thread.join();
        ::close(m_fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }
    struct Datagram {
        std::string data;
        uint64_t at;
        uint16_t from_port;
    };
    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> g(m_m);
        return m_got;
    }
    bool WaitFor(size_t n, int ms = 10000) {
        const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
        while (NowMs() < end) {
            {
                std::lock_guard<std::mutex> g(m_m);
                if (m_got.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Sends a datagram to 127.0.0.1:port.
    void SendTo(uint16_t port, const std::string& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    void Loop() {
        std::vector<char> buf(70000);
        for (;;) {
            pollfd p[2] = {{m_stop[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
            if (::poll(p, 2, 1000) < 0) continue;
            if (p[0].revents) return;
            if (!(p[1].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t r = ::recvfrom(m_fd, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fl);
            if (r < 0) continue;
            {
                std::lock_guard<std::mutex> g(m_m);
                m_got.push_back({std::string(buf.data(), static_cast<size_t>(r)), NowMs(),
                                 ntohs(from.sin_port)});
            }
            if (m_echo)
                ::sendto(m_fd, buf.data(), static_cast<size_t>(r), 0,
                         reinterpret_cast<sockaddr*>(&from), fl);
        }
    }

    bool m_echo;
    int m_fd = -1;
    uint16_t m_port = 0;
    int m_stop[2] = {-1, -1};
    std::mutex m_m;
    std::vector<Datagram> m_got;
    std::thread m_thread;
};

// ---- child processes --------------------------------------------------------------------------

// Path of an executable in PATH, /usr/sbin or /usr/bin; empty when missing.
inline std::string FindTool(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        while (start <= p.size()) {
            const size_t end = p.find(':', start);
            dirs.push_back(
                p.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/usr/bin");
    for (const auto& d : dirs) {
        std::string f = d + "/" + name;
        if (::access(f.c_str(), X_OK) == 0) return f;
    }
    return std::string();
}

inline uint16_t FreeTcpPort() {
    uint16_t port = 0;
    int fd = ListenTcp(&port);
    ::close(fd);
    return port;
}

inline bool WaitForPort(uint16_t port, int ms = 10000) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    while (NowMs() < end) {
        int fd = ConnectTcp(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process, ended by its PID (SIGTERM, then SIGKILL) when the object goes.
class Process {
public:
    ~Process() { Stop(); }
    // Starts argv; with first_line, the child's stdout is a pipe and its first line is read
    // (within 10 s) into *first_line.
    bool Start(const std::vector<std::string>& argv, std::string* first_line = nullptr) {
        int out[2] = {-1, -1};
        if (first_line && ::pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = ::fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            if (first_line) ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_RDWR);
            if (!first_line) ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        if (first_line) {
            ::close(out[1]);
            first_line->clear();
            char c;
            while (RecvLine(out[0], &c) && c != '\n') *first_line += c;
            m_out = out[0];
        }
        return true;
    }
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
            }
        }
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }
    pid_t pid() const { return m_pid; }
    // Waits up to ms for the child to end; its exit status, or -1 (the child is then stopped).
    int Wait(int ms = 10000) {
        int status = 0;
        for (int waited = 0; m_pid > 0 && waited < ms; waited += 10) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        return -1;
    }

private:
    static bool RecvLine(int fd, char* c) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        return ::read(fd, c, 1) == 1;
    }
    pid_t m_pid = -1;
    int m_out = -1;
};

// Path of the scripted SOCKS5 server of the tests.
inline std::string Socks5ScriptPath() {
    return std::string(VZKIT_TEST_SOURCE_DIR) + "/tests/peers/socks5_server.py";
}

}  // namespace proxy_test
