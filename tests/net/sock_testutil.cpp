/*
 * Runs socket code on a task thread while the test thread waits for its effects. Sink callbacks
 * append names to a mutex-guarded list, and waiters wake through its condition variable; Run does
 * the same handshake for a single posted function. Raw sockets supply ports that refuse or ignore
 * connects, and their descriptors stay in one list until ReleaseRefusingPorts closes them. The
 * listening server keeps its accepted sockets and byte count without a lock, so other threads must
 * reach them through Run.
 */
#include "sock_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "base/syslog.h"
#include "common/log_capture.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace sock_test {

void Events::Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
    cv_.notify_all();
}

int Events::Count(const std::string& e) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& x : events_) n += x == e;
    return n;
}

std::vector<std::string> Events::All() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

// Counts from the start of the list, not from the call: with two "send" entries recorded, n = 2
// returns at once and n = 3 waits for one more.
bool Events::WaitFor(const std::string& e, int n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        int c = 0;
        for (const auto& x : events_) c += x == e;
        return c >= n;
    });
}

IoTask::IoTask(const char* name) : task_(new CVZTaskIO(name)) { task_->Start(); }

IoTask::~IoTask() {
    task_->Stop();
    task_->Release();
}

namespace {
struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace

bool IoTask::Run(const std::function<void()>& fn, int ms) {
    // Shared ownership because Run may time out and return before the posted function runs; the
    // late call then still has a valid Done to lock. Whatever fn itself captured by reference gets
    // no such protection.
    auto d = std::make_shared<Done>();
    uint32_t id = vz::task_post_fn(task_, nullptr, [fn, d] {
        fn();
        std::lock_guard<std::mutex> g(d->m);
        d->done = true;
        d->cv.notify_all();
    });
    if (id == 0) return false;
    std::unique_lock<std::mutex> g(d->m);
    return d->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return d->done; });
}

// Each empty function is posted only after the previous one has run, which forces five separate
// round trips through the task.
bool IoTask::Settle() {
    for (int i = 0; i < 5; ++i)
        if (!Run([] {})) return false;
    return true;
}

namespace {
std::vector<int> g_refusers;

// The zeroed address leaves port 0, so the system picks a free one and getsockname reads it back.
int bound_tcp(const char* ip, uint16_t* port) {
    const bool v6 = std::strchr(ip, ':') != nullptr;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}
}  // namespace

bool HasIPv6Loopback() {
    uint16_t port = 0;
    int fd = bound_tcp("::1", &port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

uint16_t RefusingPort(const char* ip) {
    uint16_t port = 0;
    int fd = bound_tcp(ip, &port);
    if (fd < 0) return 0;
    // Keeping the descriptor open reserves the port; without a listen call, connects to it are
    // refused.
    g_refusers.push_back(fd);
    return port;
}

uint16_t SilentPort(const char* ip) {
    uint16_t port = 0;
    int l = bound_tcp(ip, &port);
    if (l < 0) return 0;
    g_refusers.push_back(l);
    if (::listen(l, 0) != 0) return 0;
    const bool v6 = std::strchr(ip, ':') != nullptr;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
    // The first connection fills the queue; the next one must stay pending.
    for (int i = 0; i < 2; ++i) {
        int c = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0) return 0;
        g_refusers.push_back(c);
        ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
        pollfd p{c, POLLOUT, 0};
        // The first connect must complete within kWaitMs, the second must show no event for 300
        // ms. Any other outcome returns 0.
        const int r = ::poll(&p, 1, i == 0 ? kWaitMs : 300);
        if (i == 0 && r != 1) return 0;
        if (i == 1 && r != 0) return 0;
    }
    return port;
}

void ReleaseRefusingPorts() {
    for (int fd : g_refusers) ::close(fd);
    g_refusers.clear();
}

TestServer::TestServer(Events* events, bool echo) : events_(events), echo_(echo) {}

TestServer::~TestServer() {
    for (auto* s : accepted_) delete s;
    delete listen_;
}

uint16_t TestServer::Listen(const char* ip) {
    listen_ = VZCreateNoneProxyTCPListenSocket();
    // The sink must be set before Listen, since the returned port_ is filled in by OnBind.
    listen_->SetSink6(this);
    if (!listen_->Listen(vz::strutf8(ip), 0, VZ_LISTEN_NO_TIMEOUT, 16)) return 0;
    return port_;
}

void TestServer::SetReading(bool on) {
    // The last argument of Select switches the interest off when true, hence the negation.
    for (auto* s : accepted_) s->Select(VZSOCK_EVENT_READ, !on);
}

void TestServer::OnBind(const vz::strutf8&, uint16_t port, CVZITCPListenSocket*) { port_ = port; }

void TestServer::OnAccept(CVZITCPListenSocket* l) {
    vzsocket_t s = l->Accept();
    if (!vzsocket_isvalid(s)) return;
    auto* t = VZCreateTCPSocket();
    t->SetSink(this);
    t->Attach(s);
    // Stored before "accept" is recorded, so a test woken by that event can use accepted()[0].
    accepted_.push_back(t);
    events_->Add("accept");
}

void TestServer::OnClose(CVZITCPListenSocket*) { events_->Add("listen-close"); }

void TestServer::OnRecv(CVZITCPSocket* s) {
    char buf[65536];
    int n = s->Recv(buf, sizeof buf);
    if (n == 0) events_->Add("recv0");
    if (n <= 0) return;
    received_ += static_cast<size_t>(n);
    if (echo_) s->Send(buf, static_cast<unsigned>(n));
}

void TestServer::OnClose(CVZITCPSocket*) { events_->Add("close"); }

}  // namespace sock_test
