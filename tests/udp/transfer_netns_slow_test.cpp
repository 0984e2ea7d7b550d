// Transfers between two network namespaces joined by a veth pair, with nftables dropping a
// share of the arriving UDP datagrams on both sides (numgen random). Needs root, `ip` and `nft`;
// skipped with the reason otherwise. The namespaces are the test's own and removed after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "transfer_testutil.h"

using namespace udpft_test;

namespace {

// True only if the shell ran the command and it returned 0. The output is discarded, so callers
// must supply their own reason for a failure.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetnsPair {
public:
    NetnsPair() {
        // The process id keeps parallel runs apart. At most five digits keep the interface names
        // at nine characters, below the Linux limit of 15.
        const std::string tag = std::to_string(getpid() % 100000);
        a_ = "vzudpA" + tag;
        b_ = "vzudpB" + tag;
        va_ = "vzua" + tag;
        vb_ = "vzub" + tag;
        const int net = 16 + getpid() % 200;
        ipA_ = "10.213." + std::to_string(net) + ".1";
        ipB_ = "10.213." + std::to_string(net) + ".2";
        if (geteuid() != 0) {
            reason_ = "needs root to create network namespaces";
            return;
        }
        if (!Run("command -v ip") || !Run("command -v nft")) {
            reason_ = "needs the iproute2 and nftables packages (ip, nft)";
            return;
        }
        // The order is needed: the namespaces must exist before the interfaces can move into them,
        // and addresses are set only after the move, because moving an interface drops them. The
        // chain stops at the first failure.
        ok_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
              Run("ip link add " + va_ + " type veth peer name " + vb_) &&
              Run("ip link set " + va_ + " netns " + a_) &&
              Run("ip link set " + vb_ + " netns " + b_) &&
              Run("ip -n " + a_ + " addr add " + ipA_ + "/24 dev " + va_) &&
              Run("ip -n " + b_ + " addr add " + ipB_ + "/24 dev " + vb_) &&
              Run("ip -n " + a_ + " link set " + va_ + " up") &&
              Run("ip -n " + b_ + " link set " + vb_ + " up");
        if (!ok_) reason_ = "cannot create a namespace pair (ip netns / veth refused)";
    }
    // Runs after a partial set-up too, where failing commands are ignored. Removing a namespace
    // destroys the veth end inside it, and the other end goes with it.
    ~NetnsPair() {
        Run("ip netns del " + a_);
        Run("ip netns del " + b_);
    }
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    // Drops percent % of the UDP datagrams arriving in each namespace (on input, so that the
    // sending stack does not learn of the drop).
    bool SetLoss(int percent) {
        for (const std::string& ns : {a_, b_}) {
            // The result is ignored, since on the first call there is no table to delete. With 0
            // percent this is all that happens.
            Run("ip netns exec " + ns + " nft delete table inet vzudp");
            if (percent == 0) continue;
            // The generator yields 0 to 99, so with percent 5 the values 0 to 4 are dropped. The
            // quotes around the rules below keep the shell from reading the braces and semicolons.
            const std::string rules =
                "table inet vzudp { chain in { type filter hook input "
                "priority 0; policy accept; meta l4proto udp numgen random "
                "mod 100 < " +
                std::to_string(percent) + " drop; }; }";
            if (!Run("ip netns exec " + ns + " nft '" + rules + "'")) return false;
        }
        return true;
    }
    // Creates a channel whose socket lives in namespace A (or B), bound to its address.
    IVZUdpChannel* ChannelIn(bool inA, uint16_t* port) {
        IVZUdpChannel* chn = nullptr;
        const std::string path = "/var/run/netns/" + (inA ? a_ : b_);
        const std::string ip = inA ? ipA_ : ipB_;
        // setns changes only the calling thread. A short-lived thread enters the namespace and
        // creates the socket, which stays in that namespace, while the test's own thread never
        // leaves the original one.
        std::thread t([&] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Any failure leaves chn null, which the caller has to check, and *port unchanged.
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            chn = CreateNewUdpChannel();
            // Port 0 lets the system choose a free port; the real one is read back below.
            if (!chn->Create(0, ip.c_str())) {
                delete chn;
                chn = nullptr;
                return;
            }
            vz::strutf8 bound;
            chn->GetLocalAddr6(bound, port);
        });
        // The thread writes chn and *port by reference, so it must have ended before either is
        // read. The caller owns the returned channel.
        t.join();
        return chn;
    }
    const std::string& ipA() const { return ipA_; }
    const std::string& ipB() const { return ipB_; }

private:
    std::string a_, b_, va_, vb_, ipA_, ipB_, reason_;
    bool ok_ = false;
};

// Serves gets from one file on a channel in namespace B.
class NsServer : public IVZUdpTransferServiceSink {
public:
    explicit NsServer(IVZUdpChannel* chn) : chn_(chn) {
        GetUdpTransferServiceInstance()->SetChannelAndSink(chn, this);
    }
    // The sender goes first, while its sink and channel still exist. The service is then released,
    // so that it no longer refers to this object or to a channel the test is about to delete.
    ~NsServer() override {
        delete sender;
        ReleaseUdpTransferServiceInstance();
    }
    void OnPostRequest(CVZUdpTransferPostRequest*) override {}
    void OnGetRequest(CVZUdpTransferGetRequest* req) override {
        // Serves one transfer only. A repeated or second request must not replace the sender that
        // is already running.
        if (sender) return;
        sender = CreateUdpTransferSender();
        // Takes address, port and session id from the request, so that the blocks reach the
        // receiver that asked and match its session.
        sender->Init(&sink, chn_, req->peerPort, req->peerAddr, req->sessionId);
        sender->AcceptByPeerGet(req, vz::strutf16(file.c_str()));
    }
    std::string file;
    SendSink sink;
    IVZUdpTransferSender* sender = nullptr;

private:
    IVZUdpChannel* chn_;
};

class TransferNetns : public ::testing::TestWithParam<int> {};

TEST_P(TransferNetns, LossyVethTransferIsByteIdentical) {
    NetnsPair pair;
    if (!pair.ok()) GTEST_SKIP() << pair.reason();
    const int loss = GetParam();
    ASSERT_TRUE(pair.SetLoss(loss));
    const uint64_t size = 64ull << 20;
    const std::string src = TempPath("ns_src");
    const std::string dst = TempPath("ns_dst_" + std::to_string(loss));
    // Static, so within one process the 64 MiB source is written once and shared by all loss
    // rates. This is why only the target is removed at the end and the source stays.
    static const std::string bytes = WriteRandomFile(src, size, 77);
    std::remove(dst.c_str());

    uint16_t portA = 0, portB = 0;
    IVZUdpChannel* chnA = pair.ChannelIn(true, &portA);
    IVZUdpChannel* chnB = pair.ChannelIn(false, &portB);
    ASSERT_NE(nullptr, chnA);
    ASSERT_NE(nullptr, chnB);
    {
        // An inner scope, so that the server and the service are gone before the channels are
        // deleted below.
        NsServer server(chnB);
        server.file = src;
        RecvSink rs;
        IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
        ASSERT_TRUE(r->InitByAddr(&rs, chnA, pair.ipB().c_str(), portB, NewSessionId()));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(r->ReceiveSelfGet(vz::stream("f", 1), vz::strutf16(dst.c_str())));
        ASSERT_TRUE(rs.out.Wait(300000));
        ASSERT_TRUE(server.sink.out.Wait(60000));
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(0u, rs.out.code) << rs.out.desc;
        EXPECT_EQ(0u, server.sink.out.code) << server.sink.out.desc;
        EXPECT_TRUE(ReadFile(dst) == bytes) << "file differs";
        std::printf("[ info ] veth %d%% loss: %.1f MB/s (%.2f s)\n", loss, size / secs / 1e6, secs);
        delete r;
    }
    // The channels must close before pair is destroyed, because an open socket keeps its network
    // namespace alive even after the name is deleted.
    delete chnA;
    delete chnB;
    std::remove(dst.c_str());
}

// The case without loss gives a baseline to compare the printed rates with.
INSTANTIATE_TEST_SUITE_P(Loss, TransferNetns, ::testing::Values(0, 1, 5, 10, 20),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "pct";
                         });

}  // namespace
