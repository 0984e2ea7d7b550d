// The dual-stack connector on a real I/O task over loopback: the race between families,
// walking an address list past refusing addresses, and the single final result.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/socket_interfaces.h"
#include "net/vznet.h"
#include "runtime/task.h"
#include "sock_testutil.h"

using sock_test::Events;
using sock_test::IoTask;
using sock_test::TestServer;

namespace {

// Records "ok"/"fail" (with the error flag) and keeps the winner's socket. Destroys the
// connector inside its callback when asked.
struct Sink : CVZITCPCnnSocketSink {
    explicit Sink(Events* e) : events(e) {}
    // The socket is detached first, so it outlives the connector and the test must close it. The
    // peer is stored before the event is added, because the test thread reads it after seeing
    // "ok".
    void OnConnected(bool ok, CVZITCPCnnSocket* s, bool error) override {
        if (ok) {
            got = s->Detach();
            vz::strutf8 ip;
            vzsocket_getpeername6(got, ip, &peer_port);
            peer = ip.c_str();
        }
        events->Add(ok ? "ok" : (error ? "fail-error" : "fail"));
        if (destroy) {
            // Clearing the pointer makes a later delete of sink.connector in the test harmless.
            delete connector;
            connector = nullptr;
        }
    }
    Events* events;
    CVZITCPCnnSocket_IPV4orV6Sel* connector = nullptr;
    bool destroy = false;
    vzsocket_t got = vzsocket_makeinvalid();
    std::string peer;
    uint16_t peer_port = 0;
};

// Skips hosts without ::1, as these tests need both families. The log capture has to be in place
// before a test counts log lines.
class DualStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        sock_test::InstallLogCapture();
        if (!sock_test::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    void TearDown() override { sock_test::ReleaseRefusingPorts(); }
};

// True when name resolves to both 127.0.0.1 and ::1.
bool ResolvesToBothLoopbacks(const char* name) {
    tagVZHostAddrs6 r;
    if (!vznet_gethostbyname6_ex(name, &r, nullptr)) return false;
    bool v4 = false, v6 = false;
    // The whole answer is scanned, since the two addresses may come in either order and among
    // others.
    for (uint32_t i = 0; i < r.count; ++i) {
        char t[VZNET_ADDRTEXT_SIZE];
        vznet_iptostr6(reinterpret_cast<const sockaddr*>(&r.addrs[i]), t, sizeof t);
        v4 = v4 || std::strcmp(t, "127.0.0.1") == 0;
        v6 = v6 || std::strcmp(t, "::1") == 0;
    }
    return v4 && v6;
}

// Only one family listens on the port; the other refuses. The listening family wins, the
// client hears one OnConnected(true) and nothing after it, also when it destroys the
// connector inside that callback.
struct RaceCase {
    const char* listen_ip;
    const char* other_ip;
    bool by_name;  // Connect("localhost") instead of ConnectList with both literals
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RaceCase.
void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.listen_ip << " listens" << (c.by_name ? " (by name)" : " (by list)");
}

class DualStackRace : public DualStackTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(DualStackRace, ListeningFamilyWinsOnce) {
    const RaceCase c = GetParam();
    // With only one family in the answer there would be no race to test.
    if (c.by_name && !ResolvesToBothLoopbacks("localhost"))
        GTEST_SKIP() << "\"localhost\" does not resolve to both 127.0.0.1 and ::1 here "
                        "(see /etc/hosts)";
    IoTask t;
    Events ev, sev;
    TestServer* server = nullptr;
    Sink sink(&ev);
    uint16_t port = 0;
    // The server and the connector are created, used and deleted on the I/O task, through Run.
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&sev, false);
        port = server->Listen(c.listen_ip);
    }));
    // Checked before connecting, because the connector refuses port 0.
    ASSERT_NE(port, 0);
    ASSERT_TRUE(t.Run([&] {
        sink.connector = VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
        sink.connector->SetSink(&sink);
        sink.destroy = true;
        if (c.by_name) {
            // A failed ASSERT inside the lambda leaves only the lambda; the test goes on and then
            // fails at the wait for "ok".
            ASSERT_TRUE(sink.connector->Connect("localhost", port, 5000));
        } else {
            // ::1 is first in both list cases, so the listener is once the second entry and once
            // the first.
            std::vector<tagVZHostPort> list(2);
            list[0].host = "::1";
            list[0].port = port;
            list[1].host = "127.0.0.1";
            list[1].port = port;
            ASSERT_TRUE(sink.connector->ConnectList(list, 5000));
        }
    }));
    ASSERT_TRUE(ev.WaitFor("ok"));
    ASSERT_TRUE(sev.WaitFor("accept"));
    // Lets work still pending on the task finish, so a second callback would show up in the list
    // compared next.
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.All(), std::vector<std::string>{"ok"});
    EXPECT_EQ(sink.peer, c.listen_ip);
    EXPECT_EQ(sink.peer_port, port);
    ASSERT_TRUE(t.Run([&] {
        // The connector deleted itself in the callback, so just the detached socket and the server
        // are left to clean up.
        vzsocket_close(sink.got);
        delete server;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Families, DualStackRace,
    ::testing::Values(RaceCase{"127.0.0.1", "::1", false}, RaceCase{"::1", "127.0.0.1", false},
                      RaceCase{"127.0.0.1", "::1", true}, RaceCase{"::1", "127.0.0.1", true}),
    [](const auto& test) {
        // Test names may not contain colons or dots, so the address is turned into a word: "::1"
        // by name gives IPv6ListensByName.
        std::string n = std::strchr(test.param.listen_ip, ':') ? "IPv6Listens" : "IPv4Listens";
        return n + (test.param.by_name ? "ByName" : "ByList");
    });

// The winner's rival attempt, still in flight, is destroyed: it never reports, not even once
// its deadline has passed (a plain connect socket started alongside it marks that moment).
TEST_F(DualStackTest, AbandonedRivalNeverReports) {
    // A connection to this port gets no answer, neither accepted nor refused, which keeps the IPv6
    // attempt pending while IPv4 wins.
    const uint16_t silent = sock_test::SilentPort("::1");
    if (silent == 0) GTEST_SKIP() << "this host answers every connection request";
    IoTask t;
    Events ev, sev, clock_ev;
    TestServer* server = nullptr;
    Sink sink(&ev);
    struct Clock : CVZITCPCnnSocketSink {
        Events* ev;
        void OnConnected(bool ok, CVZITCPCnnSocket*, bool error) override {
            ev->Add(ok ? "ok" : (error ? "error" : "timeout"));
        }
    } clock;
    clock.ev = &clock_ev;
    CVZITCPCnnSocket* clock_cnn = nullptr;
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&sev, false);
        std::vector<tagVZHostPort> list = {{vz::strutf8("::1"), silent},
                                           {vz::strutf8("127.0.0.1"), server->Listen("127.0.0.1")}};
        sink.connector = VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
        sink.connector->SetSink(&sink);
        ASSERT_TRUE(sink.connector->ConnectList(list, 300));
        clock_cnn = VZCreateNoneProxyCnnTCPSocket();
        clock_cnn->SetSink(&clock);
        // Same address, port and 300 ms limit as the rival, and started after it, so its timeout
        // tells when a report from the rival would be due.
        ASSERT_TRUE(clock_cnn->Connect("::1", silent, 300));
    }));
    ASSERT_TRUE(ev.WaitFor("ok"));
    ASSERT_TRUE(clock_ev.WaitFor("timeout"));
    ASSERT_TRUE(t.Settle());
    // A rival that still reported would add a second entry after "ok".
    EXPECT_EQ(ev.All(), std::vector<std::string>{"ok"});
    EXPECT_EQ(sink.peer, "127.0.0.1");
    ASSERT_TRUE(t.Run([&] {
        vzsocket_close(sink.got);
        // destroy stayed false here, so the connector outlived its callback and is deleted by the
        // test.
        delete sink.connector;
        delete clock_cnn;
        delete server;
    }));
}

// Three refusing addresses are passed over, one after the other, and the fourth connects.
TEST_F(DualStackTest, WalksPastRefusingAddresses) {
    IoTask t;
    Events ev, sev;
    TestServer* server = nullptr;
    Sink sink(&ev);
    uint16_t good = 0;
    // The captured log may hold lines from earlier tests, so only the difference is compared.
    const int next_before = sock_test::LoggedCount(" Connect To Next IP");
    std::vector<tagVZHostPort> list(4);
    for (int i = 0; i < 3; ++i) {
        list[i].host = "127.0.0.1";
        list[i].port = sock_test::RefusingPort("127.0.0.1");
        // Port 0 means that no refusing port could be had.
        ASSERT_NE(list[i].port, 0);
    }
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&sev, false);
        good = server->Listen("127.0.0.1");
        // The last entry is filled in here because its port is known only once the server listens.
        list[3].host = "127.0.0.1";
        list[3].port = good;
        sink.connector = VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
        sink.connector->SetSink(&sink);
        ASSERT_TRUE(sink.connector->ConnectList(list, 5000));
    }));
    ASSERT_TRUE(ev.WaitFor("ok"));
    ASSERT_TRUE(t.Settle());
    EXPECT_EQ(ev.All(), std::vector<std::string>{"ok"});
    EXPECT_EQ(sink.peer_port, good);
    // One line per move: first to second, second to third, third to fourth.
    EXPECT_EQ(sock_test::LoggedCount(" Connect To Next IP") - next_before, 3);
    ASSERT_TRUE(t.Run([&] {
        vzsocket_close(sink.got);
        delete sink.connector;
        delete server;
    }));
}

// When every address of both families refuses, the client hears one failure.
TEST_F(DualStackTest, AllRefusedFailsOnce) {
    // Runs once with the connector kept and once with it deleted inside the failure callback.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed in callback" : "kept");
        IoTask t;
        Events ev;
        Sink sink(&ev);
        // Two IPv4 entries and one IPv6 entry, so both families have to run out before the failure
        // is reported.
        std::vector<tagVZHostPort> list = {
            {vz::strutf8("127.0.0.1"), sock_test::RefusingPort("127.0.0.1")},
            {vz::strutf8("::1"), sock_test::RefusingPort("::1")},
            {vz::strutf8("127.0.0.1"), sock_test::RefusingPort("127.0.0.1")},
        };
        ASSERT_TRUE(t.Run([&] {
            sink.connector = VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
            sink.connector->SetSink(&sink);
            sink.destroy = destroy;
            ASSERT_TRUE(sink.connector->ConnectList(list, 5000));
        }));
        ASSERT_TRUE(ev.WaitFor("fail"));
        ASSERT_TRUE(t.Settle());
        // Plain "fail" also requires the error flag to be false; otherwise the sink would have
        // recorded "fail-error".
        EXPECT_EQ(ev.All(), std::vector<std::string>{"fail"});
        // Does nothing in the second round, where the callback has already set the pointer to
        // null.
        ASSERT_TRUE(t.Run([&] { delete sink.connector; }));
    }
}

// Nothing to connect to: false at once and no callback.
TEST(DualStackConnector, RefusesEmptyInput) {
    // Uses no fixture, so it also runs on hosts without IPv6 loopback. An empty list, a null host
    // and port 0 are each refused by the same connector.
    IoTask t;
    Events ev;
    Sink sink(&ev);
    ASSERT_TRUE(t.Run([&] {
        CVZITCPCnnSocket_IPV4orV6Sel* c = VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
        c->SetSink(&sink);
        EXPECT_FALSE(c->ConnectList({}, 5000));
        EXPECT_FALSE(c->Connect(nullptr, 80, 5000));
        EXPECT_FALSE(c->Connect("127.0.0.1", 0, 5000));
        // With no connection made, there is no socket to hand over.
        EXPECT_FALSE(vzsocket_isvalid(c->Detach()));
        delete c;
    }));
    // A callback queued by mistake would get its chance to run before the list is checked.
    ASSERT_TRUE(t.Settle());
    EXPECT_TRUE(ev.All().empty());
}

}  // namespace
