// The HTTP client's engine on loopback against a small in-test server: connection reuse,
// bytes on an idle connection, connection racing over several addresses, notifications on a
// notify task, releasing the client inside its own callback, and the client over a
// caller's connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/httpclient.h"
#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "net/vzsocket.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "tests/common/waiter.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

// Answers every request head with "ok"; optionally sends extra bytes after each answer, or
// lets a test answer itself.
class MiniServer {
public:
    // Answers request number `request` (from 0) on connection number `conn` (from 0, in
    // accept order) over fd; false closes the connection instead.
    using Answer = std::function<bool(int fd, int conn, int request)>;

    explicit MiniServer(const char* ip = "127.0.0.1", uint16_t port = 0, std::string extra = "",
                        Answer answer = nullptr)
        : m_extra(std::move(extra)), m_answer(std::move(answer)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_fd, 16) == 0;
        socklen_t l = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~MiniServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool Ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }
    int Accepts() const { return m_accepts.load(); }
    int Requests() const { return m_requests.load(); }

private:
    struct Conn {
        int fd;
        int index;
        int requests = 0;
        std::string in;
    };
    void Loop() {
        std::vector<Conn> conns;
        while (!m_stop) {
            std::vector<pollfd> p{{m_fd, POLLIN, 0}};
            for (auto& c : conns) p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c >= 0) conns.push_back({c, m_accepts++, 0, std::string()});
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& c = conns[i - 1];
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(n));
                size_t e;
                while (c.fd >= 0 && (e = c.in.find("\r\n\r\n")) != std::string::npos) {
                    c.in.erase(0, e + 4);
                    ++m_requests;
                    if (m_answer) {
                        if (!m_answer(c.fd, c.index, c.requests++)) {
                            close(c.fd);
                            c.fd = -1;
                        }
                        continue;
                    }
                    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + m_extra;
                    send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
                }
            }
            for (size_t i = conns.size(); i-- > 0;)
                if (conns[i].fd < 0) conns.erase(conns.begin() + static_cast<long>(i));
        }
        for (auto& c : conns) close(c.fd);
    }

    int m_fd = -1;
    bool m_ok = false;
    uint16_t m_port = 0;
    std::string m_extra;
    Answer m_answer;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepts{0}, m_requests{0};
    std::thread m_thread;
};

std::string UrlOf(const char* host, uint16_t port) {
    return std::string("http://") + host + ":" + std::to_string(port) + "/x";
}

class ClientEngine : public ::testing::Test {
protected:
    void SetUp() override {
        vznet_init();
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
        m_client->SetTimeout(2000, 5000, 3);
    }
    void TearDown() override {
        // Released here, while m_sink still exists: the fixture's members are destroyed only after
        // TearDown. The null check covers a SetUp that stopped before the client was made.
        if (m_client) m_client->Release();
        RemoveTree(m_dir);
    }
    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};

TEST_F(ClientEngine, ConnectionIsReusedAndIdleBytesEndIt) {
    MiniServer srv;
    ASSERT_TRUE(srv.Ok());
    std::string url = UrlOf("127.0.0.1", srv.Port());
    // One accept against three requests proves the reuse. The file holding a single "ok"
    // afterwards shows that each download replaces the content and does not append to it.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RunDownload(m_client, m_sink, url, m_dir + "/a"), 0);
    EXPECT_EQ(srv.Accepts(), 1);
    EXPECT_EQ(srv.Requests(), 3);
    EXPECT_EQ(ReadFile(m_dir + "/a"), "ok");

    // A server that sends stray bytes after each answer: the idle connection is dropped
    // (not read in a loop) and the next request makes a fresh one that succeeds.
    MiniServer noisy("127.0.0.1", 0, "\r\n");
    std::string url2 = UrlOf("127.0.0.1", noisy.Port());
    ASSERT_EQ(RunDownload(m_client, m_sink, url2, m_dir + "/b"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the stray bytes arrive
    ASSERT_EQ(RunDownload(m_client, m_sink, url2, m_dir + "/b"), 0);
    EXPECT_EQ(ReadFile(m_dir + "/b"), "ok");
    // Exactly two: the second download did not reach the server twice, so nothing was sent and
    // answered on the old connection first.
    EXPECT_EQ(noisy.Requests(), 2);
}

// The first connection's first answer has a 2-byte body; bytes past it follow in a later
// segment once the test says so, and a second request there is never answered (closed).
// Every other connection gets plain answers.
struct LateBytes {
    vztest::Latch sendLate, lateSent;
    std::atomic<int> requestsOnFirst{0};
    bool Answer(int fd, int conn, int request) {
        if (conn == 0) {
            ++requestsOnFirst;
            if (request > 0) return false;
        }
        const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        if (conn == 0) {
            if (!sendLate.Wait()) return false;
            send(fd, "junk", 4, MSG_NOSIGNAL);
            lateSent.Post();
        }
        return true;
    }
    // Sends the late bytes and returns once they are out.
    bool SendLateBytes() {
        sendLate.Post();
        return lateSent.Wait();
    }
};

// Starts the next request from inside the completion of the first, on the client's own task,
// once the late bytes have reached the connection: the pump has not seen them yet.
class ChainingSink : public RecordingSink {
public:
    void OnDownloadComplete(vz::IHttpClient* c, uint32_t code) override {
        if (m_first) {
            m_first = false;
            m_lateOut = m_server->SendLateBytes();
            m_chained = c->Download(vz::strutf16(m_url.c_str()), vz::strutf16(m_file.c_str()));
        }
        RecordingSink::OnDownloadComplete(c, code);
    }
    LateBytes* m_server = nullptr;
    std::string m_url, m_file;
    bool m_first = true;
    bool m_lateOut = false, m_chained = false;
};

TEST(ClientEngineLate, BytesPastTheBodyInALaterSegmentEndTheKeptConnection) {
    vznet_init();
    LateBytes late;
    MiniServer srv("127.0.0.1", 0, "", [&late](int fd, int conn, int request) {
        return late.Answer(fd, conn, request);
    });
    ASSERT_TRUE(srv.Ok());
    std::string dir = MakeTempDir();
    ChainingSink sink;
    sink.m_server = &late;
    sink.m_url = UrlOf("127.0.0.1", srv.Port());
    sink.m_file = dir + "/late";
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    c->SetTimeout(2000, 5000, 3);
    EXPECT_EQ(RunDownload(c, sink, sink.m_url, dir + "/first"), 0);
    EXPECT_EQ(sink.WaitComplete(), 0);  // the chained request, on a fresh connection
    EXPECT_TRUE(sink.m_lateOut);
    EXPECT_TRUE(sink.m_chained);
    EXPECT_EQ(ReadFile(dir + "/first"), "ok");  // the body is what Content-Length says
    EXPECT_EQ(ReadFile(dir + "/late"), "ok");
    EXPECT_EQ(late.requestsOnFirst.load(), 1);
    EXPECT_EQ(srv.Accepts(), 2);
    c->Release();
    RemoveTree(dir);
}

TEST_F(ClientEngine, AddressesAreTriedInTurnAndFamiliesRace) {
    // Nothing listens on the first two addresses (refused); the third answers.
    uint16_t port = FreePort();
    MiniServer srv("127.0.0.4", port);
    if (!srv.Ok()) GTEST_SKIP() << "127.0.0.4 cannot be bound here";
    std::vector<vz::strutf8> hosts = {vz::strutf8("127.0.0.2"), vz::strutf8("127.0.0.3"),
                                      vz::strutf8("127.0.0.4")};
    std::string url = UrlOf("example.invalid", port);
    ASSERT_TRUE(m_client->Download(vz::strutf16(url.c_str()), hosts,
                                   vz::strutf16((m_dir + "/c").c_str()), nullptr, 0));
    EXPECT_EQ(m_sink.WaitComplete(), 0);
    vz::strutf8 ip;
    uint16_t p = 0;
    ASSERT_TRUE(m_client->GetConnectedAddress(ip, p));
    EXPECT_STREQ(ip.c_str(), "127.0.0.4");

    // "localhost" may resolve to ::1 and 127.0.0.1; only IPv4 listens: IPv4 wins.
    MiniServer v4;
    EXPECT_EQ(RunDownload(m_client, m_sink, UrlOf("localhost", v4.Port()), m_dir + "/d"), 0);
}

// Releases the client inside the completion and records the notifying thread.
class ReleasingSink : public vz::IHttpClientSink {
public:
    // Results are gathered with &= so that one notification on the wrong thread keeps threadOk
    // false to the end.
    void OnConnecting(vz::IHttpClient*) override { threadOk &= onNotifyTask(); }
    void OnDownloadComplete(vz::IHttpClient* c, uint32_t code) override {
        threadOk &= onNotifyTask();
        result = static_cast<int>(code);
        c->Release();  // the last reference, inside the client's own notification
        // Setting done is the last step. The test thread may destroy the sink once Wait returns,
        // and the mutex also makes the earlier writes to result and threadOk visible to it.
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
    bool Wait() {
        // The predicate covers a completion that came before the wait began, and the limit turns a
        // lost completion into a failure instead of a hang.
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
    }
    std::function<bool()> onNotifyTask = [] { return true; };
    bool threadOk = true;
    int result = -1;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

TEST(ClientEngineLife, ReleaseInsideCallbackDirectAndOnNotifyTask) {
    vznet_init();
    MiniServer srv;
    std::string dir = MakeTempDir();
    for (bool viaTask : {false, true}) {
        SCOPED_TRACE(viaTask ? "notify task" : "direct");
        CVZTaskIO* notify = nullptr;
        // Declared inside the loop so each mode starts with fresh flags. It must live until Wait
        // returns, as the client calls it through a plain pointer.
        ReleasingSink sink;
        vz::IHttpClient* c = vz_create_httpclient();
        if (viaTask) {
            notify = new CVZTaskIO("notify");
            ASSERT_TRUE(notify->Start());
            // The task, the mask and the sink are all set before Download, so the first
            // notification already goes through them.
            c->SetNotifyTask(notify);
            sink.onNotifyTask = [notify] { return notify->IsCurrent(); };
            c->SetNotifyMask(vz::HTTP_NOTIFY_CONNECTING);
        }
        c->SetSink(&sink);
        ASSERT_TRUE(c->Download(vz::strutf16(UrlOf("127.0.0.1", srv.Port()).c_str()),
                                vz::strutf16((dir + "/f").c_str())));
        ASSERT_TRUE(sink.Wait());
        EXPECT_EQ(sink.result, 0);
        EXPECT_TRUE(sink.threadOk);
        if (notify) {
            // Reached only after the completion has been seen, so the task is not stopped while
            // the test still waits for a notification on it.
            notify->Stop();
            notify->Release();
        }
    }
    RemoveTree(dir);
}

TEST_F(ClientEngine, RunningRequestRefusesASecondAndCancelEndsIt) {
    MiniServer srv;
    std::string url = UrlOf("127.0.0.1", srv.Port());
    // A server that listens but never accepts: the kernel completes the connection, nothing
    // ever answers.
    int mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(mute, 4), 0);
    socklen_t l = sizeof(a);
    getsockname(mute, reinterpret_cast<sockaddr*>(&a), &l);
    std::string muteUrl = UrlOf("127.0.0.1", ntohs(a.sin_port));

    m_client->SetTimeout(3000, 30000, 1);
    ASSERT_TRUE(
        m_client->Download(vz::strutf16(muteUrl.c_str()), vz::strutf16((m_dir + "/g").c_str())));
    EXPECT_FALSE(
        m_client->Download(vz::strutf16(url.c_str()), vz::strutf16((m_dir + "/h").c_str())));
    m_client->Cancel();
    EXPECT_EQ(m_sink.WaitComplete(), 2);
    EXPECT_EQ(RunDownload(m_client, m_sink, url, m_dir + "/h"), 0);

    // Left alone, the same server ends the request by the data time-out.
    m_client->SetTimeout(1000, 500, 2);
    EXPECT_EQ(RunDownload(m_client, m_sink, muteUrl, m_dir + "/g"), 5);
    close(mute);
}

TEST(ClientEngineOutside, RequestsOverTheCallersConnection) {
    vznet_init();
    MiniServer srv;
    std::string dir = MakeTempDir();
    CVZTaskIO* task = new CVZTaskIO("caller");
    ASSERT_TRUE(task->Start());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Switched to non-blocking only after connect, so the connect above could simply wait for its
    // result.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    RecordingSink sink;
    vz::IHttpClient* client = nullptr;
    CVZITCPSocket* sock = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // The socket and the client are created on the task that will drive them. The function
    // captures locals by reference, so the test has to wait for it before going on.
    vz::task_post_fn(task, nullptr, [&] {
        sock = VZCreateTCPSocket();
        sock->Attach(vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(fd)));
        client = vz_create_httpclientforoutsidecnn(sock, task);
        client->SetSink(&sink);
        std::lock_guard<std::mutex> g(m);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ready; }));
    }
    ASSERT_NE(client, nullptr);
    std::string url = UrlOf("127.0.0.1", srv.Port());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(RunDownload(client, sink, url, dir + "/o"), 0);
    EXPECT_EQ(ReadFile(dir + "/o"), "ok");
    EXPECT_EQ(srv.Accepts(), 1);  // never a connection of its own
    ready = false;
    CVZITCPSocket* back = nullptr;
    vz::task_post_fn(task, nullptr, [&] {
        // Detaching is posted to the same task the client was created on, and it hands back the
        // socket that was passed in at creation.
        back = vz_detach_httpclientforoutsidecnn(client);
        delete back;  // the caller's socket, still open until here
        std::lock_guard<std::mutex> g(m);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ready; }));
    }
    EXPECT_EQ(back, sock);
    task->Stop();
    task->Release();
    RemoveTree(dir);
}

}  // namespace

namespace {

// A proxy that cannot be reached: the connection is retried once directly (documented
// behaviour of SetUseProxy).
TEST(ClientEngineProxy, UnreachableProxyFallsBackToDirect) {
    vznet_init();
    MiniServer srv;
    std::string dir = MakeTempDir();
    uint16_t deadProxy = FreePort();
    // This setting is global, not per client. It has to be undone at the end, or later tests in
    // the same process could be sent to the dead proxy.
    VZSetGlobalProxyInfo(VZPROXY_HTTP, "127.0.0.1", deadProxy, nullptr, nullptr);
    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    c->SetUseProxy(1);
    EXPECT_EQ(RunDownload(c, sink, UrlOf("127.0.0.1", srv.Port()), dir + "/p"), 0);
    EXPECT_EQ(ReadFile(dir + "/p"), "ok");
    c->Release();
    VZSetGlobalProxyInfo(VZPROXY_NONE, nullptr, 0, nullptr, nullptr);
    RemoveTree(dir);
}

}  // namespace
