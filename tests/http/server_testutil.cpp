// Helpers of the embedded HTTP server's tests (see server_testutil.h).
#include "http/server_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "base/syslog.h"
#include "http/detail/server_channel.h"
#include "http/detail/server_pool.h"
#include "runtime/task_call.h"

namespace srvtest {

// Gives the server tests blocking loopback sockets, a small HTTP response reader, temporary
// folders and shell commands. Listener binds to port 0 and asks the system which port it got,
// while Connect makes the client end. ReadResponse collects a head, looks up Content-Length
// through HeaderValue and leaves the rest of the body to ReadAll. Waits on sockets go through poll
// with a time limit, so a silent peer ends in a short or failed result and not in a hang.
Listener::Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd >= 0) ::close(fd);
}

vzsocket_t Listener::Accept() {
    pollfd p{fd, POLLIN, 0};
    // A time-out or a poll error gives an invalid socket, so a missing client cannot block the
    // test.
    if (::poll(&p, 1, 10000) <= 0) return vzsocket_makeinvalid();
    return vzsocket_accept(vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(fd)));
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

vzsocket_t ConnectAccepted(Listener& listener, int& client) {
    client = Connect(listener.port);
    if (client < 0) return vzsocket_makeinvalid();
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return listener.Accept();
}

// send may take only part of the data, so the loop continues from off. MSG_NOSIGNAL turns a closed
// peer into a false result; without it SIGPIPE would end the test program.
bool SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// The time limit applies to each wait, not to the whole call. A time-out, close or error returns
// what has arrived so far, so callers that need want bytes must check the size.
std::string ReadAll(int fd, size_t want, int timeoutMs) {
    std::string out;
    char buf[65536];
    while (want == 0 || out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        size_t cap = sizeof buf;
        // Never takes more than asked, so later bytes stay in the socket: with want 10 and 4 bytes
        // held, cap is 6.
        if (want && want - out.size() < cap) cap = want - out.size();
        ssize_t n = ::recv(fd, buf, cap, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads and drops data until the close shows up. The deadline is fixed once, so a peer that keeps
// sending cannot extend it.
bool WaitClosed(int fd, int timeoutMs) {
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        // A reset counts as closed, while EAGAIN and EINTR say nothing about the peer.
        if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
}

std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lowerHead = head;
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line feed ties the match to the start of a line, so Range does not match inside
    // Content-Range.
    std::string key = "\n" + name + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lowerHead.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    // Lowering the case keeps the length, so pos is valid in the original head and the value keeps
    // its case.
    size_t end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

Response ReadResponse(int fd, int timeoutMs, bool headOnly) {
    Response r;
    std::string data;
    char buf[65536];
    size_t headEnd = std::string::npos;
    // The head is taken off the socket up to its blank line and no further: a pipelined
    // second response that arrived in the same segment stays for the next call.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return r;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) return r;
        const std::string seen = data + std::string(buf, static_cast<size_t>(n));
        const size_t end = seen.find("\r\n\r\n", data.size() >= 3 ? data.size() - 3 : 0);
        const size_t take =
            end == std::string::npos ? static_cast<size_t>(n) : end + 4 - data.size();
        n = ::recv(fd, buf, take, 0);
        if (n <= 0) return r;
        data.append(buf, static_cast<size_t>(n));
        if (end != std::string::npos && data.size() == end + 4) {
            headEnd = end;
            break;
        }
    }
    r.head = data.substr(0, headEnd + 4);
    r.body = data.substr(headEnd + 4);
    std::sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status);
    if (headOnly) {
        // Bytes already behind the head belong to nothing: kept as the body, for the caller
        // to see.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            r.body.append(buf, static_cast<size_t>(n));
        r.complete = true;
        return r;
    }
    std::string cl = HeaderValue(r.head, "Content-Length");
    if (cl.empty()) {
        r.body += ReadAll(fd, 0, timeoutMs);
        r.complete = true;
        return r;
    }
    size_t want = std::strtoull(cl.c_str(), nullptr, 10);
    if (r.body.size() < want) r.body += ReadAll(fd, want - r.body.size(), timeoutMs);
    r.complete = r.body.size() == want;
    return r;
}

std::string Pattern(size_t length, unsigned seed) {
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of this generator repeat after very few steps.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::string ToolPath() { return std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit"; }

bool ServeProcess::Start(const std::vector<std::string>& args, const std::string& stderrPath) {
    const std::string tool = ToolPath();
    std::vector<std::string> argv = {"vzkit", "serve", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        if (!stderrPath.empty()) {
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
        }
        ::execv(tool.c_str(), raw.data());
        _exit(127);
    }
    ::close(fds[1]);
    m_out = ::fdopen(fds[0], "r");
    char line[256] = {0};
    unsigned p = 0;
    if (m_pid < 0 || !m_out || !std::fgets(line, sizeof line, m_out) ||
        std::sscanf(line, "listening on 127.0.0.1:%u", &p) != 1)
        return false;
    m_port = static_cast<uint16_t>(p);
    return true;
}

int ServeProcess::Stop() {
    int status = -1;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int st = 0;
        if (::waitpid(m_pid, &st, 0) == m_pid && WIFEXITED(st)) status = WEXITSTATUS(st);
        m_pid = -1;
    }
    if (m_out) std::fclose(m_out);
    m_out = nullptr;
    return status;
}

int RunCommand(const std::string& command) {
    int st = std::system(command.c_str());
    if (st == -1) return -1;
    // system returns a wait status, not the exit code: exit 3 arrives as 768 on Linux and is
    // unpacked to 3. A shell ended by a signal gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void RunOnTask(CVZTaskBase* task, const std::function<void()>& f) {
    std::promise<void> done;
    vz::task_post_fn(task, nullptr, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

CHttpServerChannel* OpenChannel(CHttpServerTask* task, Listener& listener,
                                CHttpServerChannelSink* sink, int& client,
                                const std::function<void(CHttpServerChannel*)>& configure,
                                const std::string& pending) {
    vzsocket_t s = ConnectAccepted(listener, client);
    if (!vzsocket_isvalid(s)) return nullptr;
    auto* channel = new CHttpServerChannel(task, listener.port, sink);
    if (configure) configure(channel);
    channel->Attach(s, vz::stream(reinterpret_cast<const unsigned char*>(pending.data()),
                                  static_cast<uint32_t>(pending.size())));
    return channel;
}

void CloseChannel(CHttpServerTask* task, CHttpServerChannel*& channel, int& client) {
    if (channel) {
        CHttpServerChannel* ch = channel;
        RunOnTask(task, [ch] { delete ch; });
        channel = nullptr;
    }
    if (client >= 0) ::close(client);
    client = -1;
}

}  // namespace srvtest
