// Reverse TCP connections on loopback: two managers (asking and answering side) on their own
// tasks, a reverse connect socket on a third, and raw sockets of the test for forged peers.
#include "net/detail/reverse_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/detail/reverse_tcp_protocol.h"
#include "net/socket_interfaces.h"
#include "runtime/task.h"
#include "sock_testutil.h"

using sock_test::Events;
using sock_test::IoTask;
namespace rd = vz::detail;

namespace {

// ---- raw loopback helpers of the test (blocking, bounded by poll deadlines) ----

int RawConnect(uint16_t port, const char* bind_ip = nullptr) {
    // On success the caller owns the descriptor and must close it. On failure the result is -1 and
    // the socket has already been closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind_ip) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, bind_ip, &b.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes fd (read of 0 or a reset) within ms; data read meanwhile is
// appended to got.
bool WaitPeerClose(int fd, int ms, std::string* got = nullptr) {
    // ms is an upper bound: each pass counts as 50 ms even if poll returns early with data, so
    // 5000 allows 100 passes at most. A timed-out or failed poll just uses up its pass.
    for (int waited = 0; waited < ms; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A reset counts as a close too, because a peer that closes with unread input may send RST
        // instead of FIN. EAGAIN means there was nothing to read after all, so the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n > 0 && got) got->append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Returns true once every byte is handed to the kernel, which says nothing about the peer having
// read it. The kWaitMs limit starts anew for each wait, so it bounds a stall and not the whole
// transfer.
bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, sock_test::kWaitMs) <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. Without it
        // SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends data and reads the same number of bytes back, interleaved (an echo would deadlock on
// full buffers otherwise).
bool EchoRoundTrip(int fd, const std::string& data, std::string& back) {
    size_t sent = 0;
    back.clear();
    // idle counts consecutive polls without an event and any event resets it, so the loop gives up
    // after 400 * 50 ms = 20 s of complete silence, however long a moving transfer takes.
    for (int idle = 0; back.size() < data.size() && idle < 400;) {
        // POLLOUT is requested only while bytes remain to be sent. An idle socket is nearly always
        // writable, so asking for it afterwards would make poll return at once, spin the loop and
        // keep idle at 0.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 50) <= 0) {
            ++idle;
            continue;
        }
        idle = 0;
        if ((p.revents & POLLOUT) && sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 32768),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        // POLLHUP and POLLERR also lead to recv, so a close shows up as a read of 0 instead of
        // being ignored.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[32768];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            // The loop ends as soon as enough bytes are back, so an end of stream seen here means
            // that the echo is incomplete.
            if (n == 0) return false;
            if (n > 0) back.append(buf, static_cast<size_t>(n));
        }
    }
    // Comparing the content also catches bytes that were reordered, altered or received beyond the
    // expected length.
    return back == data;
}

// Deterministic pseudo-random bytes from a linear congruential generator, so lost, repeated or
// swapped blocks show up in a comparison. The top byte is used because the low bits repeat quickly
// modulo 2^32: the lowest byte has a period of just 256. The first step gives x = 3554416254,
// hence the byte 0xD3.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// ---- sinks ----

class MgrSink : public CVZIReverseTcpMgrSink6 {
public:
    explicit MgrSink(Events* ev) : ev_(ev) {}
    void OnChannelReady(bool ok, const vz::strutf8&, uint16_t, CVZIReverseTcpMgr*) override {
        ev_->Add(ok ? "ready" : "ready-failed");
    }
    void OnConnectRequest(uint32_t channel, const vz::strutf8& ip, uint16_t port,
                          CVZIReverseTcpMgr* mgr) override {
        {
            // The callback runs on the manager's side while the test thread reads through BackPort
            // and BackIP, so both go through m_.
            std::lock_guard<std::mutex> g(m_);
            channel_ = channel;
            ip_ = ip.c_str();
            port_ = port;
        }
        // m_ is already released here, so the call into the manager is made without holding a lock
        // that another callback of this sink would need.
        if (answer) mgr->ConnectBack(channel, ip.c_str(), port);
        // Added last: a test that wakes up on "request" finds the address and port stored and,
        // with answer set, ConnectBack already called.
        ev_->Add("request");
    }
    void OnChannelClosed(CVZIReverseTcpMgr*) override { ev_->Add("closed"); }

    uint16_t BackPort() {
        std::lock_guard<std::mutex> g(m_);
        return port_;
    }
    std::string BackIP() {
        std::lock_guard<std::mutex> g(m_);
        return ip_;
    }

    // Set by the test thread and read in the callback. When false, the request is recorded but not
    // answered, which leaves it outstanding on the asking side until it times out or fails.
    std::atomic<bool> answer{true};

private:
    // Not owned; the Events object must outlive the sink.
    Events* ev_;
    std::mutex m_;
    uint32_t channel_ = 0;
    std::string ip_;
    uint16_t port_ = 0;
};

class CreaterSink : public CVZIReverseTcpSocketCreaterSink6 {
public:
    explicit CreaterSink(Events* ev) : ev_(ev) {}
    // A socket delivered with VZREVERSE_OK belongs to the sink, which keeps it open until its own
    // destruction.
    ~CreaterSink() override {
        if (vzsocket_isvalid(sock_)) vzsocket_close(sock_);
    }
    void OnReverseSocket(VZReverseTcpResult r, vzsocket_t s, const vz::strutf8&,
                         uint16_t) override {
        if (r == VZREVERSE_OK) sock_ = s;
        // The numeric result is part of the event name, so a test can wait for one outcome: 1 is a
        // time-out and 2 a failure.
        ev_->Add("result:" + std::to_string(static_cast<int>(r)));
    }

private:
    Events* ev_;
    vzsocket_t sock_ = vzsocket_makeinvalid();
};

// The client of a reverse connect socket: keeps the connected socket for the test thread.
class CnnSink : public CVZITCPCnnSocketSink {
public:
    explicit CnnSink(Events* ev) : ev_(ev) {}
    void OnConnected(bool success, CVZITCPCnnSocket* s, bool error) override {
        // Detach moves the descriptor out of the connect socket, so the test owns it and the same
        // object can connect again. It is stored before the event is added, so a thread woken by
        // "connected" sees it.
        if (success) fd_ = static_cast<int>(s->Detach().fd);
        ev_->Add(success ? "connected" : (error ? "connect-error" : "connect-timeout"));
    }
    // -1 means that there is no socket to close. Atomic because the callback writes it and the
    // test thread reads it.
    std::atomic<int> fd_{-1};

private:
    Events* ev_;
};

// Two managers on their own tasks, the answering side started first; the asking side's
// channel goes to it. The echo server lives on the answering side's task.
class ReverseTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        sock_test::InstallLogCapture();
        ASSERT_TRUE(taskB_.Run([&] {
            mgrB_ = VZCreateReverseTCPMgr();
            ASSERT_NE(mgrB_, nullptr);
            mgrB_->SetSink6(&sinkB_);
            // No peer is given, so this manager just listens. Port 0 lets the system pick a free
            // one, which GetListenAddr6 then reports for the asking side to dial.
            ASSERT_TRUE(mgrB_->Start(nullptr, 0, "127.0.0.1", 0));
            vz::strutf8 ip;
            ASSERT_TRUE(mgrB_->GetListenAddr6(ip, &portB_));
            echo_ = new sock_test::TestServer(&echoEv_, true);
            echoPort_ = echo_->Listen("127.0.0.1");
        }));
        // An ASSERT inside the lambda leaves the lambda but not SetUp. The ports start at 0, so
        // these checks also stop a setup that broke off early.
        ASSERT_NE(portB_, 0);
        ASSERT_NE(echoPort_, 0);
    }

    void StartAsking(unsigned keepAliveMs = 0, unsigned requestTimeoutMs = 0) {
        ASSERT_TRUE(taskA_.Run([&] {
            mgrA_ = VZCreateReverseTCPMgr();
            ASSERT_NE(mgrA_, nullptr);
            // Sink and timing are set before Start, so the first channel events already reach the
            // sink and the channel opens with the wanted values.
            mgrA_->SetSink6(&sinkA_);
            mgrA_->SetKeepAliveInterval(keepAliveMs);
            mgrA_->SetRequestTimeout(requestTimeoutMs);
            ASSERT_TRUE(mgrA_->Start("127.0.0.1", portB_, "127.0.0.1", 0));
        }));
        // Each side reports the channel separately. Waiting for both means that a test's first
        // request finds a channel that is up at either end.
        ASSERT_TRUE(evA_.WaitFor("ready"));
        ASSERT_TRUE(evB_.WaitFor("ready"));
    }

    void TearDown() override {
        // Teardown runs from user to used: the connect socket, then its creator, then the
        // managers, each task-bound object on its own task. Pointers a test never filled or
        // already cleared are null, and deleting null does nothing.
        if (cnn_) taskC_.Run([&] { delete cnn_; });
        delete creater_;
        taskA_.Run([&] { delete mgrA_; });
        taskB_.Run([&] {
            delete mgrB_;
            delete echo_;
        });
        // A test that closed the socket itself has put -1 here, which prevents a second close of a
        // number that may have been reused.
        if (cnnSink_.fd_ >= 0) ::close(cnnSink_.fd_);
    }

    IoTask taskA_{"revA"};
    IoTask taskB_{"revB"};
    IoTask taskC_{"revC"};
    // Declared before the sinks that hold their addresses; members are destroyed in reverse order,
    // so the sinks go first.
    Events evA_, evB_, evC_, echoEv_;
    MgrSink sinkA_{&evA_};
    MgrSink sinkB_{&evB_};
    CreaterSink createrSink_{&evC_};
    CnnSink cnnSink_{&evC_};
    CVZIReverseTcpMgr* mgrA_ = nullptr;
    CVZIReverseTcpMgr* mgrB_ = nullptr;
    CVZIReverseTcpSocketCreater* creater_ = nullptr;
    CVZITCPCnnSocket* cnn_ = nullptr;
    sock_test::TestServer* echo_ = nullptr;
    uint16_t portB_ = 0;
    uint16_t echoPort_ = 0;
};

TEST_F(ReverseTcpTest, ReverseSocketCarriesAStreamBothWays) {
    StartAsking();
    creater_ = mgrA_->CreateSocketCreater(7);  // any thread
    ASSERT_TRUE(taskC_.Run([&] {
        cnn_ = VZCreateReverseCnnTCPSocket(creater_, taskC_.task());
        ASSERT_NE(cnn_, nullptr);
        cnn_->SetSink(&cnnSink_);
        // The target is dialled from the answering side: the request goes over the channel to
        // mgrB_, its sink calls ConnectBack, and the new connection is relayed to the echo server.
        ASSERT_TRUE(cnn_->Connect("127.0.0.1", echoPort_, 5000));
    }));
    ASSERT_TRUE(evC_.WaitFor("connected"));
    ASSERT_GE(cnnSink_.fd_.load(), 0);
    // Larger than the relay's window and the socket buffers: back-pressure in both directions.
    std::string data = Pattern(3 * 1024 * 1024), back;
    EXPECT_TRUE(EchoRoundTrip(cnnSink_.fd_, data, back)) << "echoed " << back.size() << " bytes";

    // A second request on the same creator works as well; closing our end closes the target.
    ::close(cnnSink_.fd_.exchange(-1));
    // The close has to pass through the relay to reach the echo server, which shows that the end
    // of the stream is forwarded as well as the data.
    ASSERT_TRUE(echoEv_.WaitFor("close"));
    ASSERT_TRUE(taskC_.Run([&] { ASSERT_TRUE(cnn_->Connect("127.0.0.1", echoPort_, 5000)); }));
    // The first "connected" is still on record, so this waits for the second one.
    ASSERT_TRUE(evC_.WaitFor("connected", 2));
    EXPECT_TRUE(EchoRoundTrip(cnnSink_.fd_, "ping", back));
}

TEST_F(ReverseTcpTest, UnansweredOrRefusedRequestsReachTheSink) {
    StartAsking();
    creater_ = mgrA_->CreateSocketCreater(3);
    creater_->SetSink(nullptr, &createrSink_);
    const uint16_t refusing = sock_test::RefusingPort("127.0.0.1");
    struct Case {
        const char* name;
        bool answer;
        uint16_t target;
        const char* expect;
    } cases[] = {
        {"not answered", false, echoPort_, "result:1"},  // VZREVERSE_TIMEOUT
        {"target refuses", true, refusing, "result:2"},  // VZREVERSE_FAILED
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the request is sent, since the sink reads it when the request arrives.
        sinkB_.answer = c.answer;
        ASSERT_TRUE(creater_->RequestSocket("127.0.0.1", c.target, 300));
        // The two cases expect different codes, so the event left by the first cannot satisfy the
        // second.
        EXPECT_TRUE(evC_.WaitFor(c.expect));
    }
    EXPECT_EQ(evC_.Count("result:0"), 0);

    // Through the connect socket: a time-out is reported as such (error false).
    sinkB_.answer = false;
    delete creater_;
    // A fresh creator for the connect socket, separate from the one that reported to createrSink_.
    creater_ = mgrA_->CreateSocketCreater(4);
    ASSERT_TRUE(taskC_.Run([&] {
        cnn_ = VZCreateReverseCnnTCPSocket(creater_, taskC_.task());
        cnn_->SetSink(&cnnSink_);
        ASSERT_TRUE(cnn_->Connect("127.0.0.1", echoPort_, 200));
        EXPECT_FALSE(cnn_->Connect("127.0.0.1", echoPort_, 200));  // one attempt at a time
    }));
    EXPECT_TRUE(evC_.WaitFor("connect-timeout"));
    sock_test::ReleaseRefusingPorts();
}

TEST_F(ReverseTcpTest, ConnectionsThatDoNotMatchARequestAreClosed) {
    StartAsking(0, 400);  // a connection back must send its hello within 400 ms
    vz::strutf8 ip;
    uint16_t backPort = 0;
    ASSERT_TRUE(mgrA_->GetListenAddr6(ip, &backPort));

    // No request outstanding: closed at once.
    int early = RawConnect(backPort);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(WaitPeerClose(early, 5000));
    ::close(early);

    creater_ = mgrA_->CreateSocketCreater(7);
    creater_->SetSink(nullptr, &createrSink_);
    sinkB_.answer = false;
    ASSERT_TRUE(creater_->RequestSocket("127.0.0.1", echoPort_, 4000));
    ASSERT_TRUE(evB_.WaitFor("request"));
    ASSERT_EQ(sinkB_.BackPort(), backPort);

    rd::ReverseToken guess;
    ASSERT_TRUE(rd::NewReverseToken(guess));
    struct Forged {
        const char* name;
        std::string bytes;
    } forged[] = {
        {"wrong token", rd::BuildReverseHello(7, guess)},
        {"unknown channel", rd::BuildReverseHello(99, guess)},
        {"not a hello", std::string(rd::kReverseHelloLen, 'x')},
        {"a ping instead of a hello", rd::BuildReversePing(1000, 1) + std::string(12, '\0')},
        {"silent", ""},
    };
    for (const Forged& f : forged) {
        SCOPED_TRACE(f.name);
        int fd = RawConnect(backPort);
        ASSERT_GE(fd, 0);
        if (!f.bytes.empty()) {
            ASSERT_TRUE(SendAll(fd, f.bytes));
        }
        EXPECT_TRUE(WaitPeerClose(fd, 5000));
        ::close(fd);
    }

    // The right hello from another address than the channel's peer is refused as well.
    ASSERT_TRUE(taskB_.Run([&] {
        auto* b = static_cast<CVZReverseTcpMgr*>(mgrB_);
        EXPECT_TRUE(b->ConnectBackFrom(7, sinkB_.BackIP().c_str(), backPort, "127.0.0.2"));
    }));
    EXPECT_TRUE(sock_test::WaitLogged("not from the channel's peer"));

    // None of them satisfied the request: it times out.
    EXPECT_TRUE(evC_.WaitFor("result:1"));
    EXPECT_EQ(evC_.Count("result:0"), 0);
}

TEST_F(ReverseTcpTest, LostPeerIsReportedAndFailsOutstandingRequests) {
    StartAsking(100);
    creater_ = mgrA_->CreateSocketCreater(5);
    creater_->SetSink(nullptr, &createrSink_);
    sinkB_.answer = false;
    // With 20 s to go, the request cannot time out during the test, so its end must come from the
    // loss of the channel: result 2, not 1.
    ASSERT_TRUE(creater_->RequestSocket("127.0.0.1", echoPort_, 20000));
    ASSERT_TRUE(evB_.WaitFor("request"));
    // The peer goes away: the asking side hears it, and its outstanding request fails.
    ASSERT_TRUE(taskB_.Run([&] { mgrB_->Stop(); }));
    EXPECT_TRUE(evA_.WaitFor("closed"));
    EXPECT_TRUE(evC_.WaitFor("result:2"));
    EXPECT_FALSE(mgrA_->IsReady());
    // Without a channel the request is refused by the return value at once.
    EXPECT_FALSE(creater_->RequestSocket("127.0.0.1", echoPort_, 100));
}

// Sinks that destroy the object that called them (the manager, a creator, a connect socket).
TEST_F(ReverseTcpTest, SinksMayDestroyWhatCalledThem) {
    StartAsking(100);

    struct KillCreater : CVZIReverseTcpSocketCreaterSink6 {
        CVZIReverseTcpSocketCreater* victim = nullptr;
        Events* ev = nullptr;
        void OnReverseSocket(VZReverseTcpResult r, vzsocket_t s, const vz::strutf8&,
                             uint16_t) override {
            // The creator is destroyed inside its own callback, so the caller must not touch it
            // after the sink returns. The socket does not depend on it and is still ours to close.
            delete victim;
            victim = nullptr;
            if (vzsocket_isvalid(s)) vzsocket_close(s);
            ev->Add("killed-creater:" + std::to_string(static_cast<int>(r)));
        }
    } killCreater;
    killCreater.ev = &evC_;
    // Kept out of creater_, because TearDown would otherwise delete it a second time.
    killCreater.victim = mgrA_->CreateSocketCreater(8);
    killCreater.victim->SetSink(nullptr, &killCreater);
    ASSERT_TRUE(killCreater.victim->RequestSocket("127.0.0.1", echoPort_, 5000));
    EXPECT_TRUE(evC_.WaitFor("killed-creater:0"));

    struct KillCnn : CVZITCPCnnSocketSink {
        CVZITCPCnnSocket* victim = nullptr;
        Events* ev = nullptr;
        void OnConnected(bool, CVZITCPCnnSocket*, bool) override {
            delete victim;
            victim = nullptr;
            ev->Add("killed-cnn");
        }
    } killCnn;
    killCnn.ev = &evC_;
    // No answer makes the connect attempt time out after 200 ms, so this object is destroyed from
    // the time-out path, whereas the creator above was destroyed on success.
    sinkB_.answer = false;
    creater_ = mgrA_->CreateSocketCreater(9);
    ASSERT_TRUE(taskC_.Run([&] {
        killCnn.victim = VZCreateReverseCnnTCPSocket(creater_, taskC_.task());
        killCnn.victim->SetSink(&killCnn);
        ASSERT_TRUE(killCnn.victim->Connect("127.0.0.1", echoPort_, 200));
    }));
    EXPECT_TRUE(evC_.WaitFor("killed-cnn"));

    struct KillMgr : CVZIReverseTcpMgrSink6 {
        // Points at the fixture's own mgrA_, so that clearing it after the delete turns TearDown's
        // delete into a no-op.
        CVZIReverseTcpMgr** victim = nullptr;
        Events* ev = nullptr;
        void OnChannelReady(bool, const vz::strutf8&, uint16_t, CVZIReverseTcpMgr*) override {}
        void OnConnectRequest(uint32_t, const vz::strutf8&, uint16_t, CVZIReverseTcpMgr*) override {
        }
        void OnChannelClosed(CVZIReverseTcpMgr*) override {
            delete *victim;
            *victim = nullptr;
            ev->Add("killed-mgr");
        }
    } killMgr;
    killMgr.victim = &mgrA_;
    killMgr.ev = &evA_;
    delete creater_;  // creators go before their manager
    creater_ = nullptr;
    // Replaced on the manager's own task, so the change cannot overlap with a callback running
    // there.
    ASSERT_TRUE(taskA_.Run([&] { mgrA_->SetSink6(&killMgr); }));
    ASSERT_TRUE(taskB_.Run([&] { mgrB_->Stop(); }));
    EXPECT_TRUE(evA_.WaitFor("killed-mgr"));
}

// A peer that accepts the channel (or opens it) and then says nothing.
TEST(ReverseTcpKeepAlive, SilentPeerIsDetected) {
    sock_test::InstallLogCapture();
    IoTask task("revKA");
    Events ev;
    MgrSink sink(&ev);

    // Asking side against a listener that never answers a ping.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket before accept is called, so the
    // manager can report "ready" although nothing here has accepted or answered yet.
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    uint16_t silentPort = ntohs(a.sin_port);

    CVZIReverseTcpMgr* asking = nullptr;
    ASSERT_TRUE(task.Run([&] {
        asking = VZCreateReverseTCPMgr();
        asking->SetSink6(&sink);
        asking->SetKeepAliveInterval(100);
        ASSERT_TRUE(asking->Start("127.0.0.1", silentPort, "127.0.0.1", 0));
    }));
    ASSERT_TRUE(ev.WaitFor("ready"));
    // The accepted socket is held open, so the manager sees no close from the peer and has to
    // detect the loss through unanswered pings.
    int held = ::accept(lfd, nullptr, nullptr);
    EXPECT_TRUE(ev.WaitFor("closed"));
    EXPECT_TRUE(sock_test::WaitLogged("keep-alive lost"));

    // Answering side against a peer that announces 100 ms and then stays silent.
    Events ev2;
    MgrSink sink2(&ev2);
    CVZIReverseTcpMgr* answering = nullptr;
    uint16_t port = 0;
    ASSERT_TRUE(task.Run([&] {
        answering = VZCreateReverseTCPMgr();
        answering->SetSink6(&sink2);
        ASSERT_TRUE(answering->Start("", 0, "127.0.0.1", 0));
        vz::strutf8 ip;
        answering->GetListenAddr6(ip, &port);
    }));
    int peer = RawConnect(port);
    ASSERT_GE(peer, 0);
    // No interval is set on the answering manager; the 100 ms announced in this ping is what it
    // has to go by when the peer falls silent.
    ASSERT_TRUE(SendAll(peer, rd::BuildReversePing(100, 1)));
    ASSERT_TRUE(ev2.WaitFor("ready"));
    EXPECT_TRUE(ev2.WaitFor("closed"));
    std::string pong;
    // Collects what the manager sent before closing. The first 12 bytes must be one whole pong,
    // the reply to the ping above.
    EXPECT_TRUE(WaitPeerClose(peer, 5000, &pong));
    rd::ReverseMessage m;
    ASSERT_GE(pong.size(), 12u);
    EXPECT_TRUE(
        rd::ParseReverseMessage(reinterpret_cast<const unsigned char*>(pong.data()), 12, m));
    EXPECT_EQ(m.type, rd::kRevPong);

    task.Run([&] {
        delete asking;
        delete answering;
    });
    ::close(peer);
    if (held >= 0) ::close(held);
    ::close(lfd);
}

// The whole path over ::1: channel, request, connection back, relay; the IPv4 sink form
// of the creator receives a socket too.
TEST(ReverseTcpIPv6, StreamOverIPv6Loopback) {
    if (!sock_test::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    // Both managers and the echo server share this one task, so the exchange works only if none of
    // them blocks it while waiting for another.
    IoTask task("rev6");
    Events evA, evB, evC, echoEv;
    MgrSink sinkA(&evA), sinkB(&evB);
    struct V4Sink : CVZIReverseTcpSocketCreaterSink {
        std::atomic<int> fd{-1};
        Events* ev = nullptr;
        // The 32-bit address cannot hold ::1 and is ignored; what matters is that the socket is
        // delivered through this form too.
        void OnReverseSocket(VZReverseTcpResult r, vzsocket_t s, uint32_t, uint16_t) override {
            if (r == VZREVERSE_OK) fd = static_cast<int>(s.fd);
            ev->Add("result:" + std::to_string(static_cast<int>(r)));
        }
    } v4sink;
    v4sink.ev = &evC;
    CVZIReverseTcpMgr *a = nullptr, *b = nullptr;
    sock_test::TestServer* echo = nullptr;
    uint16_t portB = 0, echoPort = 0;
    ASSERT_TRUE(task.Run([&] {
        b = VZCreateReverseTCPMgr();
        b->SetSink6(&sinkB);
        ASSERT_TRUE(b->Start(nullptr, 0, "::1", 0));
        vz::strutf8 ip;
        b->GetListenAddr6(ip, &portB);
        echo = new sock_test::TestServer(&echoEv, true);
        echoPort = echo->Listen("::1");
        a = VZCreateReverseTCPMgr();
        a->SetSink6(&sinkA);
        ASSERT_TRUE(a->Start("::1", portB, "::1", 0));
    }));
    ASSERT_TRUE(evA.WaitFor("ready"));
    CVZIReverseTcpSocketCreater* c = a->CreateSocketCreater(6);
    c->SetSink(&v4sink, nullptr);
    ASSERT_TRUE(c->RequestSocket("::1", echoPort, 5000));
    ASSERT_TRUE(evC.WaitFor("result:0"));
    // The connection back is requested to the address the asking side listens on.
    EXPECT_EQ(sinkB.BackIP(), "::1");
    std::string back;
    EXPECT_TRUE(EchoRoundTrip(v4sink.fd, Pattern(200000), back));
    ::close(v4sink.fd);
    delete c;
    task.Run([&] {
        delete a;
        delete b;
        delete echo;
    });
}

TEST(ReverseTcpProtocol, MessagesRoundTripAndBadOnesAreRefused) {
    rd::ReverseToken t;
    ASSERT_TRUE(rd::NewReverseToken(t));
    rd::ReverseToken t2;
    ASSERT_TRUE(rd::NewReverseToken(t2));
    EXPECT_FALSE(t.Equals(t2));  // 128 random bits

    // The target is carried as text, so a host name passes through unresolved. Each field has a
    // distinct value, so swapped fields or bytes would show up below.
    std::string req =
        rd::BuildReverseRequest(0xA1B2C3D4u, t, 1500, "10.0.0.1", 4000, "files.example", 8080);
    rd::ReverseMessage m;
    ASSERT_TRUE(rd::ParseReverseMessage(reinterpret_cast<const unsigned char*>(req.data()),
                                        static_cast<unsigned>(req.size()), m));
    EXPECT_EQ(m.type, rd::kRevRequest);
    EXPECT_EQ(m.channel_id, 0xA1B2C3D4u);
    EXPECT_TRUE(m.token.Equals(t));
    EXPECT_EQ(m.timeout_ms, 1500u);
    EXPECT_EQ(m.back_ip, "10.0.0.1");
    EXPECT_EQ(m.back_port, 4000);
    EXPECT_EQ(m.target_host, "files.example");
    EXPECT_EQ(m.target_port, 8080);

    std::string hello = rd::BuildReverseHello(7, t);
    ASSERT_EQ(hello.size(), rd::kReverseHelloLen);
    // Head: length 28, magic "RT", version 1, type 5; then the channel id big-endian.
    const unsigned char head[] = {0, 0, 0, 28, 0x52, 0x54, 1, 5, 0, 0, 0, 7};
    EXPECT_EQ(0, std::memcmp(hello.data(), head, sizeof head));

    std::string bad_magic = hello;
    bad_magic[4] = 'X';
    std::string bad_version = hello;
    bad_version[6] = 2;
    std::string trailing = rd::BuildReversePong(1);
    // The length field counts the whole message including itself. A pong has 12 bytes, so this
    // writes 13 and one zero byte follows: length and size agree, and the surplus byte is the sole
    // reason to refuse it.
    trailing[3] = static_cast<char>(trailing.size() + 1);
    trailing.push_back('\0');
    std::string bad_type = hello;
    bad_type[7] = 9;
    // A text too long for the message makes the builder return an empty string instead of a
    // shortened request.
    std::string long_text = rd::BuildReverseRequest(1, t, 0, std::string(300, 'a'), 1, "h", 1);
    EXPECT_TRUE(long_text.empty());
    const std::string bad[] = {
        hello.substr(0, 20),  // truncated
        bad_magic,           bad_version, trailing, bad_type, req.substr(0, req.size() - 1),
    };
    for (const std::string& b : bad) {
        rd::ReverseMessage x;
        EXPECT_FALSE(rd::ParseReverseMessage(reinterpret_cast<const unsigned char*>(b.data()),
                                             static_cast<unsigned>(b.size()), x));
    }
    unsigned total = 0;
    // A head with valid magic and version but a length of 0x00100000, or 1048576 bytes. It must be
    // refused from these 8 bytes alone, before a reader waits for or stores that much.
    const unsigned char huge[] = {0, 0x10, 0, 0, 0x52, 0x54, 1, 1};
    EXPECT_FALSE(rd::ReversePacketLen(huge, 8, &total));
}

}  // namespace
