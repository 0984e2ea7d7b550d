// The embedded HTTP server as callers use it: listening, the request registry and routing,
// refusals, the channel operations by id (dead ids included), queries, and many clients at
// once.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/syslog.h"
#include "http/httpserver.h"
#include "http/server_testutil.h"

namespace {

using srvtest::LogHas;
struct LogSetup {
    LogSetup() { srvtest::InstallLogRecorder(); }
} g_logSetup;

// Records requests and answers them with a callback (on the server task).
class Handler : public CHttpRequestNotify, public CHttpNotify {
public:
    using Answer = std::function<void(IHttpServer*, uint64_t, const tagHttpSvrRequestInfo&)>;
    // Without a callback the handler only records. ManyConcurrentClientsGetTheirFiles uses one
    // like that purely as the completion notify of its file answers.
    explicit Handler(Answer answer = nullptr) : m_answer(std::move(answer)) {}

    // The request is recorded before it is answered, so a client that has its response can rely on
    // ids and types holding the entry. The inner block releases rec.m before the callback runs; a
    // callback that called RequestCount with the mutex still held would lock it twice.
    void OnRequest(uint64_t id, const vz::strutf8& head, const vz::strutf8& type,
                   const tagHttpSvrRequestInfo& info) override {
        {
            std::lock_guard<std::mutex> g(rec.m);
            ids.push_back(id);
            types.push_back(type.c_str());
            heads.push_back(head.c_str());
        }
        if (m_answer) m_answer(GetHttpServerInstance(), id, info);
        rec.Notify();
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    // Reached when this object was passed as the notify of an answer, not through RegisterRequest.
    // It keeps the id with the result code, so a test can wait for a number of completions and
    // then check how each one ended.
    void OnComplete(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                    const tagHttpSvrResult& result) override {
        std::lock_guard<std::mutex> g(rec.m);
        completed.push_back({id, result.code});
        rec.Notify();
    }
    size_t RequestCount() {
        std::lock_guard<std::mutex> g(rec.m);
        return ids.size();
    }

    srvtest::Recorder rec;
    std::vector<uint64_t> ids;
    std::vector<std::string> types;
    std::vector<std::string> heads;
    std::vector<std::pair<uint64_t, int>> completed;

private:
    Answer m_answer;
};

class ListenNotify : public CHttpListenSocketNotify {
public:
    void OnClose(uint16_t port) override {
        std::lock_guard<std::mutex> g(rec.m);
        closed.push_back(port);
        rec.Notify();
    }
    srvtest::Recorder rec;
    std::vector<uint16_t> closed;
};

// The text is captured by copy, so the pointer given to Accept_SendBuf refers to the string inside
// the handler's stored callback. It stays valid as long as the handler does, even when the
// argument was a temporary.
Handler::Answer SendText(const std::string& text) {
    return [text](IHttpServer* s, uint64_t id, const tagHttpSvrRequestInfo&) {
        // Answered through the handler itself as notify: kept alive by the test.
        s->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<uint32_t>(text.size()), nullptr);
    };
}

// Runs one exchange on a connection of its own and returns the body. When the connect fails, the
// marker text comes back and *status is left as it was, so a comparison with an expected body
// fails visibly instead of passing on an empty string.
std::string Get(uint16_t port, const std::string& path, int* status = nullptr) {
    int fd = srvtest::Connect(port);
    if (fd < 0) return "<connect failed>";
    srvtest::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    srvtest::Response r = srvtest::ReadResponse(fd);
    ::close(fd);
    if (status) *status = r.status;
    return r.body;
}

// Asks for port 0 and takes the port really bound from the reference argument, so tests need no
// fixed number. 0x7F000001 is 127.0.0.1. The checks are EXPECT because ASSERT macros return
// without a value and cannot be used in a function returning uint16_t.
uint16_t ListenAny() {
    uint16_t port = 0;
    EXPECT_TRUE(GetHttpServerInstance()->Listen(0, 0, port, htonl(0x7F000001)));
    EXPECT_NE(port, 0);
    return port;
}

TEST(ServerCore, RoutingRegistryAndRefusal) {
    IHttpServer* server = GetHttpServerInstance();
    const uint16_t port = ListenAny();
    EXPECT_TRUE(server->IsListening(port));
    Handler files(SendText("files")), other(SendText("other")), second(SendText("second"));
    server->RegisterRequest("/files/", port, &files);
    server->RegisterRequest("/files/", port, &second);  // already there: the first stays
    server->RegisterRequest("/upload/", port, &other);
    server->RegisterRequest("", port, &other);      // refused
    server->RegisterRequest("/x/", port, nullptr);  // refused

    EXPECT_EQ(Get(port, "/files/a.txt"), "files");
    EXPECT_EQ(Get(port, "/FILES/b"), "files");
    EXPECT_EQ(Get(port, "/upload/c"), "other");
    int status = 0;
    EXPECT_EQ(Get(port, "/nobody/here", &status), "unkown the request");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(Get(port, "/x/y", &status), "unkown the request");
    EXPECT_EQ(second.RequestCount(), 0u);
    EXPECT_EQ(files.types[0], "/files/");
    EXPECT_TRUE(LogHas("RegisterRequest [/files/] already exist"));
    EXPECT_TRUE(LogHas("RegisterRequest param error"));
    EXPECT_TRUE(LogHas("OnRequest [/nobody/here],but not find pNotify,let's refuse it"));

    // "*.*" sorts before every path type and takes all requests.
    Handler all(SendText("all"));
    server->RegisterRequest("*.*", port, &all);
    EXPECT_EQ(Get(port, "/files/a.txt"), "all");
    EXPECT_EQ(Get(port, "/anything"), "all");

    // Removing the last type closes the port.
    ListenNotify ln;
    server->RegisterListenSocketNotify(port, &ln);
    server->UnRegisterRequest("/nothing", port);
    server->UnRegisterRequest("*.*", port);
    server->UnRegisterRequest("/files/", port);
    EXPECT_TRUE(server->IsListening(port));
    server->UnRegisterRequest("/upload/", port);
    ASSERT_TRUE(ln.rec.WaitFor([&] { return !ln.closed.empty(); }));
    EXPECT_EQ(ln.closed[0], port);
    EXPECT_FALSE(server->IsListening(port));
    EXPECT_TRUE(LogHas("UnRegisterRequest [/nothing] not exist"));
    EXPECT_TRUE(srvtest::Connect(port) < 0);
    server->RegisterListenSocketNotify(port, nullptr);
}

TEST(ServerCore, StopListenOfUnknownPortChangesNothing) {
    IHttpServer* server = GetHttpServerInstance();
    const uint16_t port = ListenAny();
    Handler h(SendText("ok"));
    server->RegisterRequest("*.*", port, &h);
    ListenNotify ln;
    server->RegisterListenSocketNotify(1, &ln);
    server->StopListen(1, 0);
    EXPECT_EQ(Get(port, "/"), "ok");  // a later request: StopListen(1) has run by now
    EXPECT_TRUE(LogHas("Stop Listen fail, not find,uPort[1]"));
    EXPECT_TRUE(server->IsListening(port));
    server->StopListen(port, 0);
    server->RegisterListenSocketNotify(1, nullptr);
}

// The sockets this process holds. Only sockets: the server's tasks start their pumps (and
// their wake-up descriptors) on their own threads, which may still be doing so while a failed
// Listen has already returned.
int OpenSocketCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

TEST(ServerCore, ListenOverATakenRangeFailsAndLeavesNoSocket) {
    // Three consecutive ports held by this test.
    std::vector<int> held;
    uint16_t base = 0;
    for (uint16_t start = 20000; start < 60000 && !base; start += 97) {
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(start + i));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1)) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        if (fds.size() == 3) {
            base = start;
            held = fds;
        } else {
            for (int fd : fds) ::close(fd);
        }
    }
    ASSERT_NE(base, 0);
    // A first failed attempt makes whatever the server makes once; the second may then leave
    // no socket behind.
    uint16_t actual = 0;
    EXPECT_FALSE(GetHttpServerInstance()->Listen(base, base + 2, actual, htonl(0x7F000001)));
    const int before = OpenSocketCount();
    EXPECT_FALSE(GetHttpServerInstance()->Listen(base, base + 2, actual, htonl(0x7F000001)));
    EXPECT_EQ(OpenSocketCount(), before);
    for (int fd : held) ::close(fd);
}

TEST(ServerCore, DeadAndUnknownIdsFindNothing) {
    IHttpServer* server = GetHttpServerInstance();
    const uint16_t port = ListenAny();
    std::atomic<uint64_t> lastId{0};
    Handler h([&](IHttpServer* s, uint64_t id, const tagHttpSvrRequestInfo& info) {
        lastId = id;
        vz::strutf8 ip, local;
        uint16_t peerPort = 0;
        // Both start at 1 because the expected answer is 0 for a GET without body or Range header.
        // A query that returned true without writing its output would be caught.
        uint64_t len = 1, range = 1;
        EXPECT_TRUE(s->GetPeerIP(id, ip, peerPort));
        EXPECT_STREQ(ip.c_str(), "127.0.0.1");
        EXPECT_EQ(peerPort, info.peerPort);
        EXPECT_TRUE(s->GetLocalIP(id, local));
        EXPECT_TRUE(s->GetRequestContentLen(id, len));
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(s->GetRequestRange(id, range));
        EXPECT_EQ(range, 0u);
        s->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>("id"), 2, nullptr);
    });
    server->RegisterRequest("*.*", port, &h);
    EXPECT_EQ(Get(port, "/a"), "id");
    // Safe to read once Get has returned, as the callback stores the id before it sends the
    // answer. Get(port, "/b") then overwrites lastId, hence the copy.
    const uint64_t first = lastId;
    EXPECT_EQ(Get(port, "/b"), "id");
    EXPECT_GT(lastId.load(), first);  // ids grow and are never reused

    // Operations on the finished channel and on ids that never existed are dropped.
    server->Accept_SendFile(first, "/etc/hostname", nullptr, false, 0);
    server->Refuse(999999999, 400, "x", 0);
    vz::strutf8 ip;
    uint16_t p = 0;
    EXPECT_FALSE(server->GetPeerIP(999999999, ip, p));
    EXPECT_TRUE(LogHas("Accept_SendFile, but channel is not exist"));
    EXPECT_TRUE(LogHas("Refuse, but channel is not exist"));
    EXPECT_TRUE(LogHas("GetPeerIP, but channel is not exist"));
    server->StopListen(port, 0);
}

TEST(ServerCore, ManyConcurrentClientsGetTheirFiles) {
    IHttpServer* server = GetHttpServerInstance();
    const uint16_t port = ListenAny();
    srvtest::TempDir dir;
    const std::string data = srvtest::Pattern(256 * 1024, 5);
    const std::string path = dir.File("shared.bin");
    srvtest::WriteFile(path, data);
    // Serves only as notify for the file answers, while sender receives the requests. Keeping them
    // apart means h.completed holds nothing but the results of these transfers.
    Handler h;
    Handler sender([&](IHttpServer* s, uint64_t id, const tagHttpSvrRequestInfo&) {
        s->Accept_SendFile(id, path.c_str(), &h, false, 0);
    });
    server->RegisterRequest("/f", port, &sender);
    constexpr int kClients = 30;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                if (Get(port, "/f") == data) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kClients * 3);
    // A client may have all its bytes before the server reports the transfer, so joining the
    // threads is not enough. 30 clients with 3 rounds each must give 90 completions, and each must
    // carry code 0.
    ASSERT_TRUE(h.rec.WaitFor([&] { return h.completed.size() == kClients * 3u; }));
    for (auto& c : h.completed) EXPECT_EQ(c.second, 0);
    server->StopListen(port, 0);
}

TEST(ServerCore, KeepAliveConnectionServesSeveralRequests) {
    IHttpServer* server = GetHttpServerInstance();
    const uint16_t port = ListenAny();
    srvtest::TempDir dir;
    srvtest::WriteFile(dir.File("k"), "keep");
    Handler files([&](IHttpServer* s, uint64_t id, const tagHttpSvrRequestInfo&) {
        s->Accept_SendFile(id, dir.File("k").c_str(), nullptr, false, 0);
    });
    server->RegisterRequest("/k", port, &files);
    // One socket carries all three exchanges. The requests are HTTP/1.1 without "Connection:
    // close", so the connection persists by default, and a server that closed it after the first
    // answer would fail the second round.
    int fd = srvtest::Connect(port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(srvtest::SendAll(fd, "GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
        srvtest::Response r = srvtest::ReadResponse(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "keep");
    }
    ::close(fd);
    ASSERT_TRUE(files.rec.WaitFor([&] { return files.ids.size() == 3; }));
    EXPECT_NE(files.ids[0], files.ids[1]);  // a fresh channel id per exchange
    server->StopListen(port, 0);
}

}  // namespace
