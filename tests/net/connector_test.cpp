// The connector with injected socket makers on a real I/O task over loopback: the walk past
// addresses that are dead or whose socket cannot be made, makers that take host names, and
// the stream object it hands over.
#include "net/detail/connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "sock_testutil.h"

using sock_test::Events;
using sock_test::IoTask;
using sock_test::TestServer;

namespace {

// Direct attempts, except that the socket of the calls listed in fail_calls (1-based) cannot
// be made. Counts the calls.
class FlakyMaker : public vz::CVZSocketMaker {
public:
    explicit FlakyMaker(std::vector<int> fail_calls) : m_fail(std::move(fail_calls)) {}
    CVZITCPCnnSocket* MakeCnnSocket() override {
        ++calls;
        for (int c : m_fail)
            if (c == calls || c == 0) return nullptr;  // 0: every call fails
        return VZCreateNoneProxyCnnTCPSocket();
    }
    int calls = 0;

private:
    std::vector<int> m_fail;
};

// Records the walk as "try ip:port", "skip ip:port" and the result as "ok <port>"/"fail"; on
// success it keeps the stream and reads what the echo server sends back.
struct Recorder : vz::CVZConnectorSink, vz::CVZConnectFamilyLog, CVZITCPSocketSink {
    explicit Recorder(Events* e) : events(e) {}
    void OnAttempt(const tagVZCnnAddr& a, bool, bool) override {
        events->Add("try " + std::to_string(a.port));
    }
    void OnAttemptNotStarted(const tagVZCnnAddr& a, bool) override {
        events->Add("skip " + std::to_string(a.port));
    }
    void OnConnectorDone(vz::CVZConnector* c, CVZITCPSocket* s, const tagVZCnnAddr& w) override {
        EXPECT_EQ(c, connector.get());
        stream.reset(s);
        if (s) {
            s->SetSink(this);
            EXPECT_EQ(s->Send("ping", 4), 4);
        }
        events->Add(s ? "ok " + std::to_string(w.port) : std::string("fail"));
        if (destroy) connector.reset();  // the connector may go inside its own callback
    }
    void OnRecv(CVZITCPSocket* s) override {
        char buf[16];
        int n = s->Recv(buf, sizeof buf);
        if (n > 0) echoed.append(buf, static_cast<size_t>(n));
        if (echoed == "ping") events->Add("echo");
    }
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket*) override {}

    Events* events;
    std::unique_ptr<vz::CVZConnector> connector;
    std::unique_ptr<CVZITCPSocket> stream;
    std::string echoed;
    bool destroy = false;
};

// Address list of one family (IPv4 loopback): "dead" refuses, "good" is the echo server.
struct WalkCase {
    const char* name;
    std::vector<const char*> list;  // "dead" or "good"
    std::vector<int> maker_fails;   // attempts whose socket cannot be made (0: all)
    bool destroy_in_callback;
    // Expected events; "<n>" stands for the port of list entry n.
    std::vector<std::string> expect;
    bool started;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ConnectorWalk : public ::testing::TestWithParam<WalkCase> {
protected:
    void TearDown() override { sock_test::ReleaseRefusingPorts(); }
};

TEST_P(ConnectorWalk, TriesAddressesInTurnAndReportsOnce) {
    const WalkCase& c = GetParam();
    IoTask t;
    Events ev, sev;
    Recorder rec(&ev);
    TestServer* server = nullptr;
    std::vector<uint16_t> ports;
    ASSERT_TRUE(t.Run([&] {
        server = new TestServer(&sev, true);
        const uint16_t good = server->Listen("127.0.0.1");
        std::vector<tagVZCnnAddr> v4;
        for (const char* kind : c.list) {
            uint16_t p = std::string(kind) == "good" ? good : sock_test::RefusingPort("127.0.0.1");
            ports.push_back(p);
            v4.push_back(tagVZCnnAddr{vz::strutf8("127.0.0.1"), p});
        }
        rec.connector.reset(
            new vz::CVZConnector(std::make_shared<FlakyMaker>(c.maker_fails), &rec));
        rec.connector->SetFamilyLog(vz::ConnectFamily::kIPv4, &rec);
        rec.destroy = c.destroy_in_callback;
        EXPECT_EQ(rec.connector->Start(v4, {}, 5000), c.started);
    }));
    std::vector<std::string> expect;
    for (std::string e : c.expect) {
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string tag = "<" + std::to_string(i) + ">";
            size_t at = e.find(tag);
            if (at != std::string::npos) e.replace(at, tag.size(), std::to_string(ports[i]));
        }
        expect.push_back(e);
    }
    const bool connected = !expect.empty() && expect.back().rfind("ok ", 0) == 0;
    if (c.started) {
        ASSERT_TRUE(ev.WaitFor(connected ? "echo" : "fail"));
    }
    ASSERT_TRUE(t.Settle());
    std::vector<std::string> got = ev.All();
    if (connected) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "echo");  // the stream handed over is live
        got.pop_back();
    }
    EXPECT_EQ(got, expect);
    ASSERT_TRUE(t.Run([&] {
        rec.stream.reset();
        rec.connector.reset();
        delete server;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectorWalk,
    ::testing::Values(WalkCase{"FirstAddressDead",
                               {"dead", "good"},
                               {},
                               false,
                               {"try <0>", "try <1>", "ok <1>"},
                               true},
                      WalkCase{"FirstSocketCannotBeMade",
                               {"dead", "good"},
                               {1},
                               false,
                               {"try <0>", "skip <0>", "try <1>", "ok <1>"},
                               true},
                      WalkCase{"SocketAfterAFailureCannotBeMade",
                               {"dead", "dead", "good"},
                               {2},
                               false,
                               {"try <0>", "try <1>", "skip <1>", "try <2>", "ok <2>"},
                               true},
                      WalkCase{"AllDeadFailsOnceAndMayDestroy",
                               {"dead", "dead"},
                               {},
                               true,
                               {"try <0>", "try <1>", "fail"},
                               true},
                      WalkCase{"NoSocketCanBeMade",
                               {"good", "good"},
                               {0},
                               false,
                               {"try <0>", "skip <0>", "try <1>", "skip <1>"},
                               false}),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

// A maker that takes host names gets the hosts as given, unresolved, in one chain.
class NameTakingMaker : public vz::CVZSocketMaker {
public:
    // Records the host each attempt is asked for and never starts it.
    class Cnn : public CVZITCPCnnSocket {
    public:
        explicit Cnn(std::vector<std::string>* seen) : m_seen(seen) {}
        void SetSink(CVZITCPCnnSocketSink*) override {}
        bool Connect(const char* host, uint16_t port, unsigned) override {
            m_seen->push_back(std::string(host) + ":" + std::to_string(port));
            return false;
        }
        vzsocket_t Detach() override { return vzsocket_makeinvalid(); }

    private:
        std::vector<std::string>* m_seen;
    };
    CVZITCPCnnSocket* MakeCnnSocket() override { return new Cnn(&seen); }
    bool TakesHostNames() const override { return true; }
    std::vector<std::string> seen;
};

TEST(Connector, MakerThatTakesNamesGetsHostsUnresolved) {
    IoTask t;
    Events ev;
    Recorder rec(&ev);
    auto maker = std::make_shared<NameTakingMaker>();
    ASSERT_TRUE(t.Run([&] {
        vz::CVZConnector c(maker, &rec);
        std::vector<tagVZCnnAddr> v4, v6;
        // A name that no resolver knows: looked up, it would be dropped.
        c.Resolve({{vz::strutf8("peer.invalid"), 80}, {vz::strutf8("::1"), 81}}, v4, v6);
        EXPECT_EQ(v4.size(), 2u);
        EXPECT_TRUE(v6.empty());
        EXPECT_FALSE(c.Connect({{vz::strutf8("peer.invalid"), 80}, {vz::strutf8("::1"), 81}}, 0));
    }));
    EXPECT_EQ(maker->seen, (std::vector<std::string>{"peer.invalid:80", "::1:81"}));
    EXPECT_TRUE(ev.All().empty());  // nothing started: no result
}

}  // namespace
