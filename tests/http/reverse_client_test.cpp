// The HTTP client over reverse connections: the embedded server sits behind the answering
// side of a reverse TCP channel on loopback; the client's connections are asked for through
// the asking side and relayed to the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "client_testutil.h"
#include "http/httpclient_reverse.h"
#include "http/httpserver.h"
#include "net/socket_interfaces.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "server_testutil.h"

namespace {

// Runs fn on task and waits for it.
void RunOn(CVZTaskBase* task, std::function<void()> fn) {
    // The lambda captures these three locals by reference, so this frame has to stay alive until
    // the posted function has finished with them.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    vz::task_post_fn(task, nullptr, [&] {
        fn();
        // The flag changes under the mutex so that the waiter cannot miss it between testing the
        // predicate and going to sleep. Notifying while still holding the lock keeps cv alive for
        // the call, since the waiter needs m to return.
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    // The predicate also covers a task that finished before this wait began.
    cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
}

class Channel : public CVZIReverseTcpMgrSink6 {
public:
    void OnChannelReady(bool ok, const vz::strutf8&, uint16_t, CVZIReverseTcpMgr*) override {
        std::lock_guard<std::mutex> g(m);
        // A failed report wakes the waiter but leaves ready at 0, so WaitReady goes on waiting
        // until a success or its 20 seconds run out.
        ready += ok ? 1 : 0;
        cv.notify_all();
    }
    void OnConnectRequest(uint32_t channel, const vz::strutf8& ip, uint16_t port,
                          CVZIReverseTcpMgr* mgr) override {
        // The request's channel number, address and port go back unchanged. With answer false
        // nothing is sent, and the asking side is left to time out.
        if (answer) mgr->ConnectBack(channel, ip.c_str(), port);
    }
    void OnChannelClosed(CVZIReverseTcpMgr*) override {}
    bool WaitReady() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return ready > 0; });
    }
    std::atomic<bool> answer{true};

private:
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
};

class FileHandler : public CHttpRequestNotify {
public:
    explicit FileHandler(std::string dir) : dir_(std::move(dir)) {}
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
        std::string path = info.path.c_str();
        // "/files/big.bin" gives "big.bin". Without a slash rfind returns npos, and npos + 1 wraps
        // to 0, which keeps the whole path.
        std::string name = path.substr(path.rfind('/') + 1);
        GetHttpServerInstance()->Accept_SendFile(id, (dir_ + "/" + name).c_str(), nullptr, false,
                                                 0);
    }

private:
    std::string dir_;
};

TEST(ReverseHttpClient, DownloadsThroughTheReverseChannelArriveIntact) {
    srvtest::TempDir served;
    const std::string big = srvtest::Pattern(2 * 1024 * 1024 + 17, 7);
    const std::string small = srvtest::Pattern(1000, 3);
    srvtest::WriteFile(served.File("big.bin"), big);
    srvtest::WriteFile(served.File("small.bin"), small);

    IHttpServer* server = GetHttpServerInstance();
    uint16_t httpPort = 0;
    ASSERT_TRUE(server->Listen(0, 0, httpPort, htonl(0x7F000001)));
    FileHandler files(served.path);
    server->RegisterRequest("/files/", httpPort, &files);

    CVZTaskIO* taskA = new CVZTaskIO("revHttpA");
    CVZTaskIO* taskB = new CVZTaskIO("revHttpB");
    ASSERT_TRUE(taskA->Start());
    ASSERT_TRUE(taskB->Start());
    Channel asking, answering;
    CVZIReverseTcpMgr* mgrA = nullptr;
    CVZIReverseTcpMgr* mgrB = nullptr;
    uint16_t portB = 0;
    RunOn(taskB, [&] {
        mgrB = VZCreateReverseTCPMgr();
        mgrB->SetSink6(&answering);
        mgrB->Start(nullptr, 0, "127.0.0.1", 0);
        vz::strutf8 ip;
        mgrB->GetListenAddr6(ip, &portB);
    });
    ASSERT_NE(portB, 0);
    RunOn(taskA, [&] {
        mgrA = VZCreateReverseTCPMgr();
        mgrA->SetSink6(&asking);
        mgrA->Start("127.0.0.1", portB, "127.0.0.1", 0);
    });
    ASSERT_TRUE(asking.WaitReady());

    CVZIReverseTcpSocketCreater* creater = mgrA->CreateSocketCreater(1);
    vz::IHttpClient* client = vz_create_httpclientforreversecnn(creater);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(vz_create_httpclientforreversecnn(nullptr), nullptr);
    httpc_test::RecordingSink sink;
    client->SetSink(&sink);
    ASSERT_TRUE(client->StartHttpThread());

    srvtest::TempDir saved;
    const std::string port = std::to_string(httpPort);
    struct Case {
        const char* name;
        std::string url;
        bool answer;
        int code;
        const std::string* body;
    } cases[] = {
        {"big", "http://127.0.0.1:" + port + "/files/big.bin", true, 0, &big},
        // The same host again: the open connection may carry it.
        {"small", "http://127.0.0.1:" + port + "/files/small.bin", true, 0, &small},
        // Another host name needs a new connection; the peer does not connect back.
        {"unanswered", "http://localhost:" + port + "/files/big.bin", false, 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answering.answer = c.answer;
        if (!c.answer) client->SetTimeout(300, 5000, 2);
        std::string target = saved.File(std::string("got-") + c.name);
        ASSERT_TRUE(client->Download(vz::strutf16(c.url.c_str()), vz::strutf16(target.c_str())));
        EXPECT_EQ(sink.WaitComplete(), c.code);
        if (c.body) {
            EXPECT_TRUE(srvtest::ReadFile(target) == *c.body) << "bytes differ";
        }
    }

    client->StopHttpThread();
    client->Release();
    delete creater;
    RunOn(taskA, [&] { delete mgrA; });
    RunOn(taskB, [&] { delete mgrB; });
    taskA->Stop();
    taskB->Stop();
    taskA->Release();
    taskB->Release();
    server->UnRegisterRequest("/files/", httpPort);
}

}  // namespace
