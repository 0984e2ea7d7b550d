// Accept failures of the listening object: running out of descriptors keeps the port (the
// connections are served once descriptors are back); an error of the listening socket
// itself closes that one port only and reports it through the listen notify.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/syslog.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

using srvtest::WaitLog;
struct LogSetup {
    LogSetup() { srvtest::InstallLogRecorder(); }
} g_logSetup;

class Answer : public CHttpRequestNotify {
public:
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo&) override {
        GetHttpServerInstance()->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>("ok"), 2,
                                                nullptr);
    }
};

class PortNotify : public CHttpListenSocketNotify {
public:
    void OnClose(uint16_t port) override {
        std::lock_guard<std::mutex> g(rec.m);
        closed.push_back(port);
        rec.Notify();
    }
    srvtest::Recorder rec;
    std::vector<uint16_t> closed;
};

uint16_t ListenWithAnswer(Answer* answer) {
    uint16_t port = 0;
    EXPECT_TRUE(GetHttpServerInstance()->Listen(0, 0, port, htonl(0x7F000001)));
    GetHttpServerInstance()->RegisterRequest("*.*", port, answer);
    return port;
}

bool GetOk(uint16_t port) {
    int fd = srvtest::Connect(port);
    if (fd < 0) return false;
    srvtest::SendAll(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    srvtest::Response r = srvtest::ReadResponse(fd);
    ::close(fd);
    return r.body == "ok";
}

// The lowest free descriptor number: with the limit set to it no descriptor can be made, even
// where closed descriptors left holes below the highest open one.
int LowestFreeFd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST(ServerListen, DescriptorExhaustionKeepsThePort) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime needs descriptors of its own for its checks.
    GTEST_SKIP() << "descriptor exhaustion starves the address sanitizer's runtime";
#endif
    Answer answer;
    const uint16_t port = ListenWithAnswer(&answer);
    ASSERT_TRUE(GetOk(port));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Client process: plain system calls only.
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(3);
        int fds[4];
        for (int& fd : fds) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
            const char req[] = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
            if (::send(fd, req, sizeof req - 1, 0) != sizeof req - 1) _exit(5);
        }
        for (int fd : fds) {
            timeval tv{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[512];
            ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
            if (n <= 0) _exit(6);
            buf[n] = 0;
            if (!std::strstr(buf, "\r\n\r\nok")) _exit(7);
        }
        _exit(0);
    }
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(LowestFreeFd());  // no descriptor left to accept into
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const bool backedOff = WaitLog("fail [24], backing off");
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(backedOff);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(GetHttpServerInstance()->IsListening(port));
    EXPECT_TRUE(GetOk(port));
    ::close(go[0]);
    ::close(go[1]);
    GetHttpServerInstance()->StopListen(port, 0);
}

// The descriptor of the listening socket bound to port.
int FindListeningFd(uint16_t port) {
    DIR* d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening)
            found = fd;
    }
    closedir(d);
    return found;
}

TEST(ServerListen, BrokenListeningSocketClosesOnlyItsPort) {
    Answer answer;
    const uint16_t broken = ListenWithAnswer(&answer);
    const uint16_t healthy = ListenWithAnswer(&answer);
    PortNotify notify;
    GetHttpServerInstance()->RegisterListenSocketNotify(broken, &notify);
    GetHttpServerInstance()->RegisterListenSocketNotify(healthy, &notify);
    ASSERT_TRUE(GetOk(broken));
    const int fd = FindListeningFd(broken);
    ASSERT_GE(fd, 0);
    // A listening socket shut down for reading wakes up and accept fails with EINVAL.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    ASSERT_TRUE(notify.rec.WaitFor([&] { return !notify.closed.empty(); }));
    EXPECT_EQ(notify.closed[0], broken);
    EXPECT_FALSE(GetHttpServerInstance()->IsListening(broken));
    EXPECT_TRUE(GetHttpServerInstance()->IsListening(healthy));
    EXPECT_TRUE(GetOk(healthy));
    EXPECT_EQ(notify.closed.size(), 1u);
    GetHttpServerInstance()->RegisterListenSocketNotify(broken, nullptr);
    GetHttpServerInstance()->RegisterListenSocketNotify(healthy, nullptr);
    GetHttpServerInstance()->StopListen(healthy, 0);
}

}  // namespace
