// The I/O fault plan in the socket data wrappers: which calls it hits, what a faulted call
// returns and leaves behind, its seeded random mode, its port filter; then a TCP echo through
// CVZTCPSocket on loopback that stays byte-identical while every third call misbehaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/io_fault_impl.h"
#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "net/vzsocket.h"
#include "net/wsa_errors.h"
#include "runtime/task.h"
#include "sock_testutil.h"

using namespace vz::detail;
using sock_test::Events;
using sock_test::IoTask;

namespace {

// A connected non-blocking stream pair; both ends go through the wrappers.
struct StreamPair {
    StreamPair() {
        int fds[2];
        ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
        // The descriptors are a unix-domain pair but carry the VZ_AF_INET tag. That is enough
        // here, since send and recv on a connected stream need no address.
        a = vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(fds[0]));
        b = vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(fds[1]));
    }
    ~StreamPair() {
        vzsocket_close(a);
        vzsocket_close(b);
    }
    // Everything waiting on b, read with plain system calls (never faulted).
    std::string DrainB() {
        std::string all;
        char buf[4096];
        ssize_t n;
        // The pair is non-blocking, so an empty queue ends the loop with -1 instead of hanging
        // while the other end is still open. The result is what is queued at this moment, possibly
        // an empty string.
        while ((n = ::recv(static_cast<int>(b.fd), buf, sizeof buf, 0)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    bool ok = false;
    vzsocket_t a, b;
};

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
struct UdpEnd {
    UdpEnd() {
        s = vzsocket_create6(false, 0, VZ_AF_INET);
        // The port stays 0 when the bind fails; tests that depend on it assert that it is not 0.
        if (vzsocket_bind6(s, "127.0.0.1", 0)) vzsocket_getsockname(s, nullptr, &port);
    }
    ~UdpEnd() { vzsocket_close(s); }
    vzsocket_t s;
    uint16_t port = 0;
};

// One letter per call: '.' moved all it asked, 'S' moved fewer bytes, 'I' EINTR, 'A' EAGAIN.
char Outcome(int r, unsigned asked) {
    // errno means something only after a failure, so it is read only for r < 0. An error of
    // another kind gives '?', which matches no expected pattern.
    if (r < 0) return errno == EINTR ? 'I' : (errno == EAGAIN ? 'A' : '?');
    return static_cast<unsigned>(r) == asked ? '.' : 'S';
}

TEST(IoFaultPlan, RulesHitTheChosenCallIndexesAndKeepTheStreamWhole) {
    struct Case {
        const char* name;
        IoFaultRule rule;
        const char* expected;  // one letter per call, 10 calls
    };
    // The arguments follow the order of the rule's fields. An every of 0 means no repetition and a
    // maxHits of 0 means no limit. With first 2, every 5 and burst 2, calls 2, 3, 7 and 8 are hit,
    // which reads ".AA...AA..". With first 1, every 2 and maxHits 2, only calls 1 and 3 are hit,
    // although 5, 7 and 9 would also be due.
    auto rule = [](IoCall c, IoFault f, uint64_t first, uint64_t every, uint32_t burst,
                   uint64_t maxHits, uint32_t shortLen) {
        IoFaultRule r;
        r.call = c;
        r.fault = f;
        r.first = first;
        r.every = every;
        r.burst = burst;
        r.max_hits = maxHits;
        r.short_len = shortLen;
        return r;
    };
    const Case cases[] = {
        {"send EINTR every 3rd", io_fault_every(IoCall::kSend, IoFault::kEintr, 3), "..I..I..I."},
        {"recv EAGAIN bursts of 2 every 5th from 2",
         rule(IoCall::kRecv, IoFault::kEagain, 2, 5, 2, 0, 1), ".AA...AA.."},
        {"send short to 3 bytes, 2 hits at most",
         rule(IoCall::kSend, IoFault::kShort, 1, 2, 1, 2, 3), "S.S......."},
        {"recv EINTR once at call 4", rule(IoCall::kRecv, IoFault::kEintr, 4, 0, 1, 0, 1),
         "...I......"},
        {"recv short to 1 byte every 4th", io_fault_every(IoCall::kRecv, IoFault::kShort, 4, 1),
         "...S...S.."},
    };
    // Larger than both short lengths used above (1 and 3), so a shortened call cannot pass for a
    // full one. Ten reads ask for 80 bytes at most, well within the 200 prepared, so a read never
    // comes up short for lack of data.
    const unsigned kChunk = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair p;
        ASSERT_TRUE(p.ok);
        std::string sent, got, pattern;
        std::vector<int> results;
        const bool onSend = c.rule.call == IoCall::kSend;
        if (!onSend) {
            // Data for the reads, written past the wrappers.
            std::string fill(200, '\0');
            // The letters repeat every 26 bytes, not every 8, so a lost or repeated chunk changes
            // the text and shows in the comparison.
            for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>('a' + i % 26);
            ASSERT_EQ(::send(static_cast<int>(p.b.fd), fill.data(), fill.size(), 0), 200);
            sent = fill;
        }
        IoFaultPlan plan;
        plan.rules.push_back(c.rule);
        {
            // The plan is armed for the life of this object. The block ends before the checks
            // below, and the data for the reads was written before it, so the statistics hold just
            // the ten calls of the loop.
            IoFaultScope armed(plan);
            for (int i = 0; i < 10; ++i) {
                char buf[kChunk];
                if (onSend) {
                    // Each piece repeats the digit of its call, so a mismatch in the drained
                    // stream tells which call went wrong.
                    std::string piece(kChunk, static_cast<char>('0' + i));
                    // Cleared so that a failure that sets no errno is not classed by a value left
                    // from an earlier call.
                    errno = 0;
                    const int r = vzsocket_send(p.a, piece.data(), kChunk);
                    pattern += Outcome(r, kChunk);
                    results.push_back(r);
                    // Only the bytes reported as moved count as sent. In the short send case that
                    // is 3 + 8 + 3 + 7 * 8 = 70 bytes, which the other end must then hold exactly.
                    if (r > 0) sent.append(piece, 0, static_cast<size_t>(r));
                } else {
                    errno = 0;
                    const int r = vzsocket_recv(p.a, buf, kChunk);
                    pattern += Outcome(r, kChunk);
                    results.push_back(r);
                    if (r > 0) got.append(buf, static_cast<size_t>(r));
                }
            }
            const IoFaultStats st = io_fault_stats();
            // Faulted calls are counted too: ten calls were made, however many of them moved data.
            EXPECT_EQ(st.calls[static_cast<int>(c.rule.call)], 10u);
            EXPECT_EQ(st.Faults(c.rule.call),
                      static_cast<uint64_t>(std::count_if(pattern.begin(), pattern.end(),
                                                          [](char x) { return x != '.'; })));
        }
        EXPECT_EQ(pattern, c.expected);
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] == 'S') {
                EXPECT_EQ(results[i], static_cast<int>(c.rule.short_len)) << i;
            }
        }
        // A faulted call moved nothing, a short one exactly what it reported.
        if (onSend) {
            EXPECT_EQ(p.DrainB(), sent);
        } else {
            // The reads took only part of the 200 bytes, so the result is compared with a prefix.
            // With EAGAIN on four of ten calls it is 6 * 8 = 48 bytes; a byte lost at a faulted
            // call would shift everything after it.
            EXPECT_EQ(got, sent.substr(0, got.size()));
        }
    }
}

TEST(IoFaultPlan, DisarmedPlanAndEmptyCallsAreUntouched) {
    StreamPair p;
    ASSERT_TRUE(p.ok);
    IoFaultPlan plan;
    // With every set to 1 each counted send fails, so a call that gets through was either not seen
    // by the plan or made after it was disarmed.
    plan.rules.push_back(io_fault_every(IoCall::kSend, IoFault::kEagain, 1));
    {
        IoFaultScope armed(plan);
        EXPECT_TRUE(io_fault_armed());
        // Answered before any system call: not a call the plan counts or faults.
        EXPECT_EQ(vzsocket_send(p.a, "x", 0), 0);
        EXPECT_EQ(vzsocket_send(p.a, nullptr, 4), 0);
        EXPECT_EQ(io_fault_stats().calls[0], 0u);
        errno = 0;
        EXPECT_EQ(vzsocket_send(p.a, "abcd", 4), -1);
        EXPECT_EQ(errno, EAGAIN);
        // The library's own error code must agree with errno, as callers may test either one.
        EXPECT_EQ(vznet_getlasterror(), VZ_WSAEWOULDBLOCK);
    }
    EXPECT_FALSE(io_fault_armed());
    EXPECT_EQ(vzsocket_send(p.a, "abcd", 4), 4);
    EXPECT_EQ(io_fault_stats().calls[0], 1u);  // kept from the last arming
    // The same text was sent twice, but only the send after disarming reached the stream; a second
    // copy here would mean the faulted one leaked through.
    EXPECT_EQ(p.DrainB(), "abcd");
}

TEST(IoFaultPlan, DatagramFaultsLeaveTheDatagramQueuedAndShortRulesAlone) {
    UdpEnd a, b;
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    IoFaultPlan plan;
    IoFaultRule sendAgain;
    sendAgain.call = IoCall::kSendTo;
    sendAgain.fault = IoFault::kEagain;
    sendAgain.first = 1;
    // The rules are built by copying, so fields not set again carry over: recvIntr and sendAgain
    // both hit call 1, shortSend and shortRecv both aim at call 2. Sends and receives are numbered
    // separately, so the first receive is call 1 although two sends came before it.
    IoFaultRule recvIntr = sendAgain;
    recvIntr.call = IoCall::kRecvFrom;
    recvIntr.fault = IoFault::kEintr;
    IoFaultRule shortSend = sendAgain;
    shortSend.fault = IoFault::kShort;
    shortSend.first = 2;
    shortSend.short_len = 1;
    IoFaultRule shortRecv = shortSend;
    shortRecv.call = IoCall::kRecvFrom;
    plan.rules = {sendAgain, recvIntr, shortSend, shortRecv};
    IoFaultScope armed(plan);

    errno = 0;
    // vzsocket_sendto6 and vzsocket_sendto share the kSendTo count: this is call 1, and the plain
    // sendto below is call 2, the one the short rule aims at.
    EXPECT_EQ(vzsocket_sendto6(a.s, "first", 5, "127.0.0.1", b.port), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The second send is not cut: a datagram cannot be.
    EXPECT_EQ(vzsocket_sendto(a.s, "second", 6, "127.0.0.1", b.port), 6);
    // A plain poll waits for delivery without using up a receive call of the plan, so the first
    // vzsocket_recvfrom is still the one to be faulted.
    std::vector<pollfd> wait{{static_cast<int>(b.s.fd), POLLIN, 0}};
    ASSERT_EQ(::poll(wait.data(), 1, sock_test::kWaitMs), 1);

    char buf[64];
    uint32_t ip = 0;
    uint16_t port = 0;
    errno = 0;
    EXPECT_EQ(vzsocket_recvfrom(b.s, buf, sizeof buf, &ip, &port), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(vznet_getlasterror(), 10004);
    // The retry gets the datagram the interrupted call left in the queue, and gets all 6 bytes
    // although the short rule names this call with a length of 1.
    const int n = vzsocket_recvfrom(b.s, buf, sizeof buf, &ip, &port);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(buf, 6), "second");
    EXPECT_EQ(port, a.port);
    // Nothing else arrived: the faulted send really sent nothing.
    EXPECT_EQ(vzsocket_getunreaddatalen(b.s), 0);
    const IoFaultStats st = io_fault_stats();
    EXPECT_EQ(st.eagain[static_cast<int>(IoCall::kSendTo)], 1u);
    EXPECT_EQ(st.eintr[static_cast<int>(IoCall::kRecvFrom)], 1u);
    // A short rule that comes due on a datagram call is not counted as a fault either.
    EXPECT_EQ(st.shortened[static_cast<int>(IoCall::kSendTo)], 0u);
    EXPECT_EQ(st.shortened[static_cast<int>(IoCall::kRecvFrom)], 0u);
}

TEST(IoFaultPlan, RandomModeIsReproducibleAndBoundedInARow) {
    auto run = [](uint64_t seed) {
        StreamPair p;
        IoFaultPlan plan;
        plan.random = true;
        plan.rnd.seed = seed;
        // Slot 0 of these arrays belongs to sends, the only wrapper call made in this test.
        plan.rnd.eintr[0] = 0.3;
        plan.rnd.eagain[0] = 0.3;
        plan.rnd.shortcount[0] = 0.3;
        plan.rnd.max_run = 2;
        std::string pattern, sent;
        {
            IoFaultScope armed(plan);
            for (int i = 0; i < 300; ++i) {
                const std::string piece(16, static_cast<char>('A' + i % 26));
                const int r = vzsocket_send(p.a, piece.data(), 16);
                pattern += Outcome(r, 16);
                if (r > 0) sent.append(piece, 0, static_cast<size_t>(r));
                // Emptying the pair every 50 calls keeps at most 50 * 16 = 800 bytes queued. A
                // full socket buffer would give real EAGAINs, which would look like injected ones
                // and make the pattern depend on the system.
                if (i % 50 == 49) {
                    EXPECT_EQ(p.DrainB(), sent);
                }
                // The drained bytes are gone from the pair, so the record starts afresh with it.
                // The last round, at i = 299, also drains, which leaves both sides of the final
                // comparison empty.
                if (i % 50 == 49) sent.clear();
            }
        }
        EXPECT_EQ(p.DrainB(), sent);
        return pattern;
    };
    const std::string first = run(42);
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(43), first);
    for (char f : {'I', 'A', 'S'}) EXPECT_NE(first.find(f), std::string::npos) << f;
    // max_run 2: never three faulted calls in a row.
    for (size_t i = 0; i + 2 < first.size(); ++i) {
        EXPECT_FALSE(first[i] != '.' && first[i + 1] != '.' && first[i + 2] != '.') << i;
    }
}

TEST(IoFaultPlan, PortFilterLimitsFaultsToOneSocket) {
    UdpEnd a, b, dst;
    ASSERT_NE(dst.port, 0);
    IoFaultPlan plan;
    IoFaultRule r;
    r.call = IoCall::kSendTo;
    r.fault = IoFault::kEagain;
    r.every = 1;
    plan.rules.push_back(r);
    // The filter goes by the socket's own port, not the destination: both senders below address
    // dst, yet only a is faulted.
    plan.only_port = a.port;
    IoFaultScope armed(plan);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vzsocket_sendto(a.s, "x", 1, "127.0.0.1", dst.port), -1);
        EXPECT_EQ(vzsocket_sendto(b.s, "y", 1, "127.0.0.1", dst.port), 1);
    }
    // Three and not six: calls on a socket the filter leaves out are not counted at all.
    EXPECT_EQ(io_fault_stats().calls[static_cast<int>(IoCall::kSendTo)], 3u);
}

// ---- TCP echo through CVZTCPSocket ----

// One end of a stream on the I/O task: reads all that arrives, sends its queue in order.
// It copes the way a careful caller must: EINTR is retried, EAGAIN waits for the next event
// (readable interest stays registered; a Send that could not finish is followed by OnSend),
// a short send leaves the rest for later.
struct StreamEnd : CVZITCPSocketSink {
    StreamEnd(Events* e, bool echoBack, size_t expect)
        : events(e), echo(echoBack), expected(expect) {}
    ~StreamEnd() override { delete sock; }

    void Attach(vzsocket_t s) {
        sock = VZCreateTCPSocket();
        // The sink is set before the descriptor goes in, so no event of the attached stream can
        // come up without a receiver.
        sock->SetSink(this);
        sock->Attach(s);
    }
    void Queue(const std::string& bytes) {
        out += bytes;
        Flush();
    }
    // Bytes before outPos are sent, the rest wait. The buffer is not trimmed, so outPos stays a
    // valid index while OnRecv or Queue appends behind it. A short send only moves outPos on, and
    // the loop offers the remainder again.
    void Flush() {
        while (sock != nullptr && outPos < out.size()) {
            const unsigned want =
                static_cast<unsigned>(std::min<size_t>(out.size() - outPos, 65536));
            const int n = sock->Send(out.data() + outPos, want);
            if (n > 0) {
                outPos += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                // Retried at once, because an interrupted call promises no later event that would
                // resume the sending.
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                return;  // OnSend follows
            } else {
                // A return of 0 also ends up here, since the loop never asks to send nothing.
                events->Add("send-error");
                return;
            }
        }
    }
    void OnRecv(CVZITCPSocket* s) override {
        char buf[16384];
        for (;;) {
            const int n = s->Recv(buf, sizeof buf);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                // Echoed data is only queued here and goes out after the read loop, behind
                // whatever an earlier Flush had to leave.
                if (echo) out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 reads as the end of the stream. Neither end closes during the
            // exchange, so the test expects no such event, and a fault that surfaced as 0 would be
            // caught by it.
            if (n == 0) events->Add("recv0");
            break;
        }
        if (echo) Flush();
        // The flag keeps "done" to a single event, even if more bytes than expected arrive later.
        if (!echo && !done && in.size() >= expected) {
            done = true;
            events->Add("done");
        }
    }
    void OnSend(CVZITCPSocket*) override { Flush(); }
    void OnClose(CVZITCPSocket*) override { events->Add("close"); }

    Events* events;
    bool echo;
    size_t expected;
    CVZITCPSocket* sock = nullptr;
    std::string out, in;
    size_t outPos = 0;
    bool done = false;
};

struct EchoServer : CVZITCPListenSocketSink6 {
    explicit EchoServer(Events* e) : events(e) {}
    ~EchoServer() override {
        for (auto* c : conns) delete c;
        delete listen;
    }
    void OnBind(const vz::strutf8&, uint16_t p, CVZITCPListenSocket*) override { port = p; }
    void OnAccept(CVZITCPListenSocket* l) override {
        const vzsocket_t s = l->Accept();
        if (!vzsocket_isvalid(s)) return;
        // The accepted end shares the client's event list, so errors on either side show in the
        // same counts. In echo mode the expected size is not used.
        auto* c = new StreamEnd(events, true, 0);
        c->Attach(s);
        conns.push_back(c);
    }
    void OnClose(CVZITCPListenSocket*) override {}
    Events* events;
    CVZITCPListenSocket* listen = nullptr;
    uint16_t port = 0;
    std::vector<StreamEnd*> conns;
};

struct EchoClient : CVZITCPCnnSocketSink {
    // Members are initialized in the order of their declaration, so end takes data.size() before
    // payload moves the string away. With payload declared first, the expected size would be read
    // from a moved-from string.
    EchoClient(Events* e, std::string data)
        : end(e, false, data.size()), payload(std::move(data)) {}
    ~EchoClient() override { delete cnn; }
    void OnConnected(bool ok, CVZITCPCnnSocket* s, bool) override {
        if (!ok) {
            end.events->Add("connect-failed");
            return;
        }
        // The descriptor passes from the connecting object to a new stream socket. The connecting
        // object itself is kept until the destructor, so it is not deleted inside its own
        // callback. Queue must come after Attach, as Flush does nothing without a socket.
        end.Attach(s->Detach());
        end.Queue(payload);
    }
    StreamEnd end;
    std::string payload;
    CVZITCPCnnSocket* cnn = nullptr;
};

std::string Payload(size_t n) {
    std::string s(n, '\0');
    // A xorshift generator with a fixed start gives the same bytes on every run, without a short
    // repeating pattern that could hide a lost or swapped piece. The start must not be 0, because
    // the shifts and xors would then yield only zeros.
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Sends and receives get a rule each, so both directions are disturbed. shortLen matters only for
// kShort.
IoFaultPlan EveryThird(IoFault f, uint32_t shortLen = 5) {
    IoFaultPlan plan;
    plan.rules.push_back(io_fault_every(IoCall::kSend, f, 3, shortLen));
    plan.rules.push_back(io_fault_every(IoCall::kRecv, f, 3, shortLen));
    return plan;
}

TEST(IoFaultTcpEcho, EchoStaysByteIdenticalWhenEveryThirdCallMisbehaves) {
    vznet_init();
    IoFaultPlan mixed;
    mixed.random = true;
    mixed.rnd.seed = 2024;
    // Slots 0 and 1 are sends and receives; the mix leaves other kinds of calls alone.
    for (int k : {0, 1}) {
        mixed.rnd.eintr[k] = 0.15;
        mixed.rnd.eagain[k] = 0.15;
        mixed.rnd.shortcount[k] = 0.3;
    }
    struct Case {
        const char* name;
        IoFaultPlan plan;
    };
    const Case cases[] = {
        {"EINTR", EveryThird(IoFault::kEintr)},
        {"EAGAIN", EveryThird(IoFault::kEagain)},
        {"short 5 bytes", EveryThird(IoFault::kShort, 5)},
        {"seeded mix", mixed},
    };
    // One MiB against at most 65536 bytes per send and 16384 per read takes at least 16 sends and
    // 64 reads at each end, so a rule for every third call is sure to come due in both directions.
    const std::string payload = Payload(1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        IoTask task("fault-echo");
        EchoServer* server = nullptr;
        EchoClient* client = nullptr;
        {
            // Armed from the test body, the plan also hits calls made on the I/O task, as the two
            // fault counts below confirm. It covers the whole exchange and ends before the
            // teardown.
            IoFaultScope armed(c.plan);
            ASSERT_TRUE(task.Run([&] {
                server = new EchoServer(&events);
                server->listen = VZCreateNoneProxyTCPListenSocket();
                server->listen->SetSink6(server);
                server->listen->Listen(vz::strutf8("127.0.0.1"), 0, VZ_LISTEN_NO_TIMEOUT, 4);
                client = new EchoClient(&events, payload);
                client->cnn = VZCreateNoneProxyCnnTCPSocket();
                client->cnn->SetSink(client);
                // The server's port can be read here because OnBind runs before Listen returns,
                // and it holds the port the system chose for 0.
                client->cnn->Connect("127.0.0.1", server->port, 10000);
            }));
            EXPECT_TRUE(events.WaitFor("done")) << client->end.in.size();
            const IoFaultStats st = io_fault_stats();
            EXPECT_GT(st.Faults(IoCall::kSend), 0u);
            EXPECT_GT(st.Faults(IoCall::kRecv), 0u);
        }
        std::string echoed;
        // The sockets live on the task, so they are deleted there. Both ends go in one Run, which
        // leaves the task no chance to handle an event in between; otherwise the server's end
        // could report the client's closing and spoil the counts below.
        ASSERT_TRUE(task.Run([&] {
            echoed = client->end.in;
            delete client;
            delete server;
        }));
        // Compared inside EXPECT_TRUE so that a failure prints the size instead of a megabyte of
        // binary data.
        EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " bytes";
        EXPECT_EQ(events.Count("recv0"), 0);
        EXPECT_EQ(events.Count("send-error"), 0);
        EXPECT_EQ(events.Count("close"), 0);
    }
}

}  // namespace
