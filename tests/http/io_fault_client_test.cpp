// The HTTP client on loopback while its socket calls misbehave (the I/O fault plan): short
// reads, EAGAIN bursts and EINTR while it downloads a few MiB (length-framed and chunked), and
// short sends, EAGAIN and EINTR while it uploads. The server is the test's own, on plain
// blocking system calls, so only the client's calls are faulted. Every copy must stay
// byte-identical and complete with code 0 on the first connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/httpclient.h"
#include "net/io_fault_impl.h"
#include "net/vznet.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;
using namespace vz::detail;

namespace {

// Runs the library's HTTP client against a small in-process server while a fault plan disturbs its
// socket calls, and compares what arrives with what was sent. Each test starts a TinyServer, whose
// accept thread gives every connection a thread of its own, then resets the sink, arms a plan for
// a scope, runs a transfer and checks its code, its bytes and that nothing reconnected. The server
// stores a POST body before answering it, so a test can look for the copy as soon as the upload
// has completed.
constexpr size_t kBodySize = 3u << 20;

// A xorshift generator with a fixed start value, so the same n gives the same bytes in every run,
// and a lost, doubled or shifted piece shows up in the comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 88172645u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 3);
    }
    return s;
}

// Loops because send may take only part: with n = 100 and a first return of 60, p moves on by 60
// and 40 remain. On false, which includes the send time-out set in AcceptLoop, part of the data
// may already be out.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Serves GET /plain (Content-Length), GET /chunked (chunks of changing sizes) and takes POST
// bodies (Content-Length), answering "ok". One thread per connection; keep-alive.
class TinyServer {
public:
    explicit TinyServer(std::string body) : m_body(std::move(body)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok =
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0;
        // The port was left at 0 for bind, so the kernel chose a free one; it is read back here
        // for port().
        socklen_t l = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
        m_port = ntohs(a.sin_port);
        // Started last, when the socket is set up and the members declared after m_accept exist,
        // since the thread uses them at once.
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    // Order matters: once the accept thread is joined, nothing can add to m_conns while the loop
    // walks it, and the listening socket is closed only when no thread polls it. The 50 ms polls
    // let idle threads notice m_stop.
    ~TinyServer() {
        m_stop = true;
        m_accept.join();
        for (auto& t : m_conns) t.join();
        ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    uint16_t port() const { return m_port; }
    int accepts() const { return m_accepts.load(); }
    std::vector<std::string> uploads() {
        std::lock_guard<std::mutex> g(m_m);
        return m_uploads;
    }

private:
    void AcceptLoop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++m_accepts;
            // A client that stops reading must not hold the server's destructor for ever.
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            m_conns.emplace_back([this, c] { Serve(c); });
        }
    }
    // Appends what the next read brings; false at the end of the stream or when stopping.
    bool ReadMore(int fd, std::string& buf) {
        char tmp[65536];
        // Silence is not an error here: polling goes on until data, a close or m_stop comes, so a
        // client slowed down by injected faults is not cut off.
        for (;;) {
            if (m_stop) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
    }
    // Handles one request per round. buf keeps whatever was read past the current head or body, so
    // a body arriving together with its head, or the start of a next request, is not lost.
    void Serve(int fd) {
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!ReadMore(fd, buf)) return Done(fd);
            }
            const std::string head = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            size_t length = 0;
            // The leading CRLF ties the match to the start of a header line. The search text has
            // 17 characters, so cl + 17 is just behind the colon, and strtoul skips the space.
            // Without the header, length stays 0 and no body is awaited.
            const char* cl = strcasestr(head.c_str(), "\r\nContent-Length:");
            if (cl != nullptr) length = std::strtoul(cl + 17, nullptr, 10);
            while (buf.size() < length) {
                if (!ReadMore(fd, buf)) return Done(fd);
            }
            const std::string body = buf.substr(0, length);
            buf.erase(0, length);
            bool sent;
            if (head.compare(0, 5, "POST ") == 0) {
                {
                    std::lock_guard<std::mutex> g(m_m);
                    // Stored before the answer goes out, so a client that has read "ok" can rely
                    // on uploads() holding this body. The lock is released before the send, which
                    // may block.
                    m_uploads.push_back(body);
                }
                const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                sent = SendAll(fd, r.data(), r.size());
            } else if (head.find(" /chunked ") != std::string::npos) {
                sent = SendChunked(fd);
            } else {
                const std::string h =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) +
                    "\r\n\r\n";
                sent = SendAll(fd, h.data(), h.size()) && SendAll(fd, m_body.data(), m_body.size());
            }
            if (!sent) return Done(fd);
        }
    }
    bool SendChunked(int fd) {
        const std::string h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!SendAll(fd, h.data(), h.size())) return false;
        static const size_t kSizes[] = {1, 17, 4096, 65536, 3, 100000, 255};
        size_t pos = 0;
        // Steps through the seven sizes in turn; min cuts the last chunk to what is left. One
        // round adds up to 169908 bytes, so a 3 MiB body takes 18 rounds, five more chunks and a
        // last one of 17731 bytes instead of 100000.
        for (int i = 0; pos < m_body.size(); ++i) {
            const size_t n = std::min(kSizes[i % 7], m_body.size() - pos);
            char line[32];
            // Chunk sizes are written in hexadecimal: 255 goes out as "ff", 4096 as "1000".
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            if (!SendAll(fd, line, std::strlen(line)) || !SendAll(fd, m_body.data() + pos, n) ||
                !SendAll(fd, "\r\n", 2))
                return false;
            pos += n;
        }
        // The zero-size chunk ends the body; without it the client could not tell a complete
        // download from one cut short.
        return SendAll(fd, "0\r\n\r\n", 5);
    }
    void Done(int fd) { ::close(fd); }

    std::string m_body;
    int m_fd = -1;
    bool m_ok = false;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepts{0};
    std::thread m_accept;
    std::vector<std::thread> m_conns;  // touched by the accept thread, joined after it
    // Guards m_uploads, which connection threads append to while the test thread copies it.
    std::mutex m_m;
    std::vector<std::string> m_uploads;
};

struct PlanCase {
    const char* name;
    IoFaultPlan plan;
};

IoFaultPlan Rules(std::vector<IoFaultRule> rules) {
    IoFaultPlan p;
    p.rules = std::move(rules);
    return p;
}

// Random faults with the same rates at both indexes; the caller fixes the seed.
IoFaultPlan Mixed(uint64_t seed) {
    IoFaultPlan p;
    p.random = true;
    p.rnd.seed = seed;
    for (int k : {0, 1}) {
        p.rnd.eintr[k] = 0.1;
        p.rnd.eagain[k] = 0.15;
        p.rnd.shortcount[k] = 0.3;
    }
    return p;
}

class HttpClientUnderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        vznet_init();
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
        m_client->SetTimeout(5000, 10000, 3);
    }
    // Disarms first, so the cleanup runs on undisturbed calls. The client is released while
    // m_sink, to which it was given a pointer, still exists.
    void TearDown() override {
        io_fault_disarm();
        if (m_client) m_client->Release();
        RemoveTree(m_dir);
    }
    // Gives -2 when the upload does not even start, which cannot be mistaken for the 0 of a
    // complete transfer.
    int Upload(const std::string& url, const std::string& file) {
        if (!m_client->Upload(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()))) return -2;
        return m_sink.WaitComplete(60000);
    }
    // A client that dropped the connection and began again could still end with the right bytes;
    // this count is what would show it.
    int Reconnects() {
        const auto ev = m_sink.Events();
        return static_cast<int>(std::count(ev.begin(), ev.end(), std::string("reconnect")));
    }
    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};

TEST_F(HttpClientUnderFaults, DownloadsStayByteIdenticalUnderShortReadsAndBursts) {
    const std::string body = Pattern(kBodySize);
    TinyServer srv(body);
    ASSERT_TRUE(srv.ok());
    const PlanCase cases[] = {
        {"short recv every 2nd + EAGAIN bursts of 3",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kShort, 2, 2, 1, 100),
                io_fault_rule(IoCall::kRecv, IoFault::kEagain, 5, 10, 3)})},
        {"recv 1 byte at a time in bursts of 50",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kShort, 1, 200, 50, 1)})},
        {"EINTR every 3rd recv", Rules({io_fault_rule(IoCall::kRecv, IoFault::kEintr, 3, 3, 1)})},
        {"EAGAIN on the request send, then short sends",
         Rules({io_fault_rule(IoCall::kSend, IoFault::kEagain, 1, 0, 2),
                io_fault_rule(IoCall::kSend, IoFault::kShort, 3, 1, 1, 7)})},
        {"seeded mix", Mixed(7)},
    };
    for (const PlanCase& c : cases) {
        for (const char* path : {"/plain", "/chunked"}) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            m_sink.Reset();
            const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
            // All rounds write to one name, so the old copy is removed first; otherwise a download
            // that wrote nothing could pass on the bytes of the round before.
            const std::string file = m_dir + "/dl";
            ::unlink(file.c_str());
            int code;
            IoFaultStats st;
            {
                // The scope covers the transfer alone; the statistics are copied out before it
                // ends, and the checks follow after it.
                IoFaultScope armed(c.plan);
                code = RunDownload(m_client, m_sink, url, file, false, 60000);
                st = io_fault_stats();
            }
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(ReadFile(file) == body) << "got " << ReadFile(file).size() << " bytes";
            EXPECT_EQ(Reconnects(), 0);
            // Had the plan never struck, the checks above would pass without showing anything.
            // Both directions are summed because some plans touch only sends and others only
            // receives.
            EXPECT_GT(st.Faults(IoCall::kRecv) + st.Faults(IoCall::kSend), 0u);
        }
    }
}

TEST_F(HttpClientUnderFaults, UploadsArriveWholeUnderShortSendsAndEagain) {
    TinyServer srv("");
    ASSERT_TRUE(srv.ok());
    const std::string body = Pattern(1u << 20);
    const std::string file = m_dir + "/up";
    ASSERT_TRUE(WriteFile(file, body));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/up";
    const PlanCase cases[] = {
        {"short sends every 2nd + EAGAIN every 5th",
         Rules({io_fault_rule(IoCall::kSend, IoFault::kShort, 2, 2, 1, 1000),
                io_fault_rule(IoCall::kSend, IoFault::kEagain, 5, 5, 1)})},
        {"1-byte sends in bursts + EAGAIN bursts",
         Rules({io_fault_rule(IoCall::kSend, IoFault::kShort, 1, 100, 40, 1),
                io_fault_rule(IoCall::kSend, IoFault::kEagain, 50, 100, 4)})},
        {"short reads of the answer",
         Rules({io_fault_rule(IoCall::kRecv, IoFault::kShort, 1, 1, 1, 1)})},
    };
    size_t expectUploads = 0;
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink.Reset();
        int code;
        {
            IoFaultScope armed(c.plan);
            code = Upload(url, file);
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Reconnects(), 0);
        const unsigned char* data = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(m_client->GetDownloadedBuffer(data, len));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "ok");
        const auto ups = srv.uploads();
        // Exactly one more body per case, so 2 after the second. A client that sent the whole file
        // twice would leave an extra entry even if the last copy was right.
        ASSERT_EQ(ups.size(), ++expectUploads);
        EXPECT_TRUE(ups.back() == body) << "server got " << ups.back().size() << " bytes";
    }
}

// An interrupted send is not a lost connection: the client must go on sending, not give up,
// start over or report the server as refusing.
TEST_F(HttpClientUnderFaults, InterruptedSendsAreRetriedNotTakenForALostConnection) {
    const std::string page = Pattern(64 * 1024);
    TinyServer srv(page);
    ASSERT_TRUE(srv.ok());
    const std::string body = Pattern(2u << 20);
    const std::string file = m_dir + "/up";
    ASSERT_TRUE(WriteFile(file, body));
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    // The rule touches sends alone: the download can meet it only in its request, the upload in
    // the head and the 2 MiB body.
    const IoFaultPlan plan = Rules({io_fault_rule(IoCall::kSend, IoFault::kEintr, 1, 2, 1)});
    {
        SCOPED_TRACE("download: the request head is interrupted");
        m_sink.Reset();
        IoFaultScope armed(plan);
        EXPECT_EQ(RunDownload(m_client, m_sink, base + "/plain", m_dir + "/dl", false, 30000), 0);
        EXPECT_TRUE(ReadFile(m_dir + "/dl") == page);
        EXPECT_EQ(Reconnects(), 0);
    }
    {
        SCOPED_TRACE("upload: head and body sends are interrupted");
        m_sink.Reset();
        IoFaultScope armed(plan);
        EXPECT_EQ(Upload(base + "/up", file), 0);
        EXPECT_GT(io_fault_stats().eintr[static_cast<int>(IoCall::kSend)], 0u);
        EXPECT_EQ(Reconnects(), 0);
        const auto ups = srv.uploads();
        ASSERT_FALSE(ups.empty());
        EXPECT_TRUE(ups.back() == body) << "server got " << ups.back().size() << " bytes";
    }
}

}  // namespace
