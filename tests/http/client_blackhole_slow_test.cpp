// A download to an address that silently drops every packet must end by the connect
// time-out (code 5) after the configured attempts, not hang on the kernel's own SYN retries.
//
// The black hole lives in a network namespace made for the test: a forked child unshares its
// network namespace before it creates any thread, so the client, its task thread and every
// socket it opens are inside it. There, 10.255.255.0/24 is routed into a veth pair whose far
// end answers nobody; nothing leaves the namespace, and the namespace (with the pair) goes
// away with the child. The child reports one line through a pipe; the parent checks it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "http/httpclient.h"
#include "net/vznet.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

constexpr const char* kBlackHole = "10.255.255.1";
constexpr uint32_t kConnectMs = 1000;

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

void Report(int fd, const std::string& line) {
    std::string s = line + "\n";
    ssize_t n = ::write(fd, s.data(), s.size());
    (void)n;
}

// True when a plain non-blocking connect to the black hole is still pending after 300 ms:
// only then can the client's time-out be told apart from a kernel that answers at once.
bool ConnectStaysPending() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, kBlackHole, &a.sin_addr);
    bool pending = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        pending = ::poll(&p, 1, 300) == 0;
    }
    ::close(fd);
    return pending;
}

// The child: enters a fresh network namespace, builds the black hole, runs one download and
// reports "SKIP reason" or "RESULT code ms events".
int ChildMain(int out, uint32_t attempts) {
    if (::unshare(CLONE_NEWNET) != 0) {
        Report(out, "SKIP cannot create a network namespace (needs root / CAP_SYS_ADMIN)");
        return 0;
    }
    // A veth pair with 10.255.255.254/24 on one end and a made-up neighbour entry for the
    // black hole: a SYN to it leaves through the pair, reaches an end that has no such
    // address and is dropped unanswered.
    if (!Run("ip link set lo up") || !Run("ip link add vzbh0 type veth peer name vzbh1") ||
        !Run("ip addr add 10.255.255.254/24 dev vzbh0") || !Run("ip link set vzbh0 up") ||
        !Run("ip link set vzbh1 up") ||
        !Run(std::string("ip neigh replace ") + kBlackHole +
             " lladdr 02:00:00:00:00:02 dev vzbh0")) {
        Report(out, "SKIP cannot configure the namespace (ip or veth devices missing)");
        return 0;
    }
    if (!ConnectStaysPending()) {
        Report(out, "SKIP this kernel does not leave a connect to a dropped address pending");
        return 0;
    }

    vznet_init();
    const std::string dir = MakeTempDir();
    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    c->SetNotifyMask(vz::HTTP_NOTIFY_CONNECTING | vz::HTTP_NOTIFY_CONNECTED);
    c->SetTimeout(kConnectMs, 1000, attempts);
    const auto t0 = std::chrono::steady_clock::now();
    const int code = RunDownload(c, sink, std::string("http://") + kBlackHole + "/file.bin",
                                 dir + "/file.bin", false, 10000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (code == -1) c->Cancel();  // still running: end it before releasing
    if (code == -1) sink.WaitComplete(3000);
    c->Release();
    std::ostringstream line;
    line << "RESULT " << code << " " << ms;
    for (const auto& e : sink.Events()) line << " " << e;
    Report(out, line.str());
    RemoveTree(dir);
    return 0;
}

struct ChildResult {
    bool skipped = false;
    std::string reason;  // skip reason or failure text
    int code = -100;
    long ms = -1;
    std::vector<std::string> events;
    int exitStatus = -1;  // the child's exit code (nonzero: e.g. a sanitizer report)
};

// Forks the child and waits for it (at most 15 s; then it is killed by its PID).
ChildResult RunInNamespace(uint32_t attempts) {
    ChildResult r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        r.reason = "pipe failed";
        return r;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        r.reason = "fork failed";
        return r;
    }
    if (pid == 0) {
        ::close(p[0]);
        const int rc = ChildMain(p[1], attempts);
        ::close(p[1]);
        std::exit(rc);  // a normal exit, so a leak check under ASan still runs
    }
    ::close(p[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd pf{p[0], POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(left)) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(p[0], buf, sizeof(buf));
        if (n <= 0) break;  // the child closed the pipe
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.reason = "the child did not end within its bound; output: " + text;
        return r;
    }
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word == "SKIP") {
        r.skipped = true;
        std::getline(in, r.reason);
    } else if (word == "RESULT") {
        in >> r.code >> r.ms;
        while (in >> word) r.events.push_back(word);
    } else {
        r.reason = "no result from the child; output: " + text;
    }
    return r;
}

int Count(const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& e : v) n += e == s;
    return n;
}

}  // namespace

// One and two attempts: each attempt waits out the connect time-out (a second attempt shows
// in the time taken), no connection is ever reported, and the request ends once, with code 5
// (connection attempts exhausted).
TEST(HttpClientBlackhole, DroppedAddressEndsByTheConnectTimeout) {
    for (uint32_t attempts : {1u, 2u}) {
        SCOPED_TRACE("attempts " + std::to_string(attempts));
        const ChildResult r = RunInNamespace(attempts);
        if (r.skipped) GTEST_SKIP() << r.reason;
        ASSERT_TRUE(r.reason.empty()) << r.reason;
        std::string all;
        for (const auto& e : r.events) all += e + " ";
        SCOPED_TRACE("events: " + all);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.code, static_cast<int>(vz::HTTP_COMPLETE_CONNECT_FAILED));
        // Not before the time-out of every attempt, and well before the kernel's own limit
        // (about two minutes of SYN retries).
        EXPECT_GE(r.ms, static_cast<long>(attempts * kConnectMs) - 100);
        EXPECT_LT(r.ms, 10000);
        EXPECT_EQ(Count(r.events, "connected"), 0);
        EXPECT_EQ(Count(r.events, "complete:5"), 1);
    }
}
