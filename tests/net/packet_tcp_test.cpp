// The packet-framed TCP socket: reassembly (table-driven, every split), size limits and
// growth, the one-pending-packet send rule, the multi-thread variant and sink lifetimes.
#include "net/detail/packet_tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <memory>

#include "common/waiter.h"
#include "net/proxy_testutil.h"

using namespace proxy_test;
using vz::detail::PacketReassembler;

namespace {

// Total length = the first two bytes, big-endian.
bool Len16(const unsigned char* d, unsigned n, unsigned* total) {
    // Too few bytes for a length counts as a refusal. The decoded total includes these two bytes,
    // so 0x01 0x2C announces 300 bytes: the head and 298 more.
    if (n < 2) return false;
    *total = (static_cast<unsigned>(d[0]) << 8) | d[1];
    return true;
}
// Total length = the first four bytes, big-endian.
bool Len32(const unsigned char* d, unsigned n, unsigned* total) {
    // Same contract as Len16 with a four-byte head. Each byte is widened to unsigned before its
    // shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
    if (n < 4) return false;
    *total = (static_cast<unsigned>(d[0]) << 24) | (static_cast<unsigned>(d[1]) << 16) |
             (static_cast<unsigned>(d[2]) << 8) | d[3];
    return true;
}
// Turns down every head, for the table case that expects a refusal to end as kBadLength.
bool Refuse(const unsigned char*, unsigned, unsigned*) { return false; }

// The total counts the two head bytes, so it must lie between 2 and 65535. Packet16(300, 'c')
// gives 0x01 0x2C followed by 298 times 'c'.
std::string Packet16(unsigned total, char fill) {
    std::string p(total, fill);
    p[0] = static_cast<char>(total >> 8);
    p[1] = static_cast<char>(total & 0xFF);
    return p;
}
// The total must be at least 4, since the head overwrites the first four fill bytes. 5000 becomes
// 00 00 13 88.
std::string Packet32(unsigned total, char fill) {
    std::string p(total, fill);
    p[0] = static_cast<char>(total >> 24);
    p[1] = static_cast<char>((total >> 16) & 0xFF);
    p[2] = static_cast<char>((total >> 8) & 0xFF);
    p[3] = static_cast<char>(total & 0xFF);
    return p;
}

// Feeds bytes to a reassembler in pieces of the given sizes; returns the packets.
std::vector<std::string> Feed(PacketReassembler& r, const std::string& bytes,
                              const std::vector<size_t>& pieces, PacketReassembler::Result* last) {
    // Each piece stands for one read from a socket. The inner loop cuts it further at whatever the
    // reassembler asks for, so a piece that spans several packets takes several commits.
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t piece : pieces) {
        size_t left = piece;
        while (left > 0) {
            // Asked anew in each round, because the amount depends on what has been committed so
            // far. Copying more than this would run beyond what the reassembler expects at its
            // write position.
            unsigned want = r.Wanted();
            if (want > left) want = static_cast<unsigned>(left);
            // Fetched again for each copy: a commit may make the buffer grow, and a pointer kept
            // from an earlier round could then be stale.
            unsigned char* at = r.WritePtr();
            memcpy(at, bytes.data() + pos, want);
            pos += want;
            left -= want;
            *last = r.Commit(want);
            // A finished packet is copied out before the next write, so the returned strings do
            // not depend on the reassembler's buffer. Any result that is neither a packet nor a
            // request for more ends the feed, with the error left in *last and the remaining bytes
            // unfed.
            if (*last == PacketReassembler::kPacket)
                out.emplace_back(reinterpret_cast<const char*>(r.Packet()), r.PacketLen());
            else if (*last != PacketReassembler::kNeedMore)
                return out;
        }
    }
    return out;
}

TEST(PacketReassembly, PacketsSplitAtEveryByteBoundary) {
    // A packet of exactly the head length, a small one and one larger than the maximum.
    const std::vector<std::string> packets = {Packet16(2, 'a'), Packet16(7, 'b'),
                                              Packet16(300, 'c'), Packet16(2, 'd')};
    std::string stream;
    for (const auto& p : packets) stream += p;
    // The stream is 2 + 7 + 300 + 2 = 311 bytes. Splits 0 and 311 are included and give one empty
    // piece, which Feed passes over.
    for (size_t split = 0; split <= stream.size(); ++split) {
        PacketReassembler r;
        // A maximum of 64 is below the 300-byte packet, so every split also goes through the
        // raising of the maximum, with a fresh reassembler each time.
        r.Configure(2, &Len16, 64);
        PacketReassembler::Result last;
        const auto got = Feed(r, stream, {split, stream.size() - split}, &last);
        ASSERT_EQ(got, packets) << "split at " << split;
    }
    // One byte per piece is the extreme case: even the two-byte heads arrive in halves.
    PacketReassembler r;
    r.Configure(2, &Len16, 64);
    PacketReassembler::Result last;
    EXPECT_EQ(Feed(r, stream, std::vector<size_t>(stream.size(), 1), &last), packets);
    // A longer packet raises the maximum to its own length plus 128, here 428, and the two-byte
    // packet after it does not lower it again.
    EXPECT_EQ(r.MaxPacket(), 300u + 128);
}

TEST(PacketReassembly, BadHeads) {
    struct Case {
        const char* name;
        unsigned head;
        VZGetPacketLenFunc fn;
        std::string bytes;
        PacketReassembler::Result want;
    } cases[] = {
        {"total below head", 4, &Len32, Packet32(4, 'x').replace(0, 4, std::string("\0\0\0\3", 4)),
         PacketReassembler::kBadLength},
        {"function refuses", 2, &Refuse, std::string("\0\5abc", 5), PacketReassembler::kBadLength},
        {"1 MiB", 4, &Len32, std::string("\0\x10\0\0", 4), PacketReassembler::kTooLarge},
        {"just below 1 MiB", 4, &Len32, std::string("\0\x0f\xff\xff", 4),
         PacketReassembler::kNeedMore},
    };
    for (const auto& c : cases) {
        PacketReassembler r;
        r.Configure(c.head, c.fn, 1024);
        PacketReassembler::Result last = PacketReassembler::kNeedMore;
        Feed(r, c.bytes, {c.head}, &last);
        EXPECT_EQ(last, c.want) << c.name;
    }
}

TEST(PacketReassembly, RaisedMaximumReallocatesTheBuffer) {
    // The buffer is sized for a small maximum first; a later, larger maximum must not write
    // past it.
    PacketReassembler r;
    // A first packet of 10 bytes goes through under the maximum of 16, so the small buffer is
    // already in use when the maximum changes.
    r.Configure(2, &Len16, 16);
    PacketReassembler::Result last;
    ASSERT_EQ(Feed(r, Packet16(10, 'a'), {10}, &last).size(), 1u);
    // Raised between two packets. The 3000 bytes that follow stay below 4096, so the room must
    // come from this call and not from the growth that an over-long packet triggers.
    r.Configure(2, &Len16, 4096);
    const std::string big = Packet16(3000, 'b');
    const auto got = Feed(r, big, {big.size()}, &last);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
    EXPECT_GE(r.Capacity(), 3000u);
}

// ---- the socket on a loopback connection -------------------------------------------------------

struct Recorder : CVZICombineTCPSocketSink {
    // Guards packets, which the callback fills on the task thread while the test thread reads
    // them.
    std::mutex m;
    std::vector<std::string> packets;
    Signal got, sent, closed;
    // Not guarded by the mutex, so it is set before the peer sends anything.
    std::function<void(CVZICombineTCPSocket*)> on_recv;
    void OnRecv(const unsigned char* p, unsigned len, CVZICombineTCPSocket* s) override {
        {
            std::lock_guard<std::mutex> g(m);
            packets.emplace_back(reinterpret_cast<const char*>(p), len);
        }
        // Notified only after the packet is stored, so a test woken by this signal finds it in
        // Packets().
        got.Notify();
        // Runs last and outside the lock, because the hook may destroy the socket that s points
        // to.
        if (on_recv) on_recv(s);
    }
    void OnSend(CVZICombineTCPSocket*) override { sent.Notify(); }
    void OnClose(CVZICombineTCPSocket*) override { closed.Notify(); }
    std::vector<std::string> Packets() {
        std::lock_guard<std::mutex> g(m);
        return packets;
    }
};

// Joins two ends of one loopback connection: m_raw is the plain peer driven by the test, m_fd the
// accepted end. SetUp only builds the pair; a test then calls Make, or does the same steps itself,
// to put the socket under test on m_fd.
class PacketSocket : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogCapture();
        uint16_t port = 0;
        int lfd = ListenTcp(&port);
        ASSERT_GE(lfd, 0);
        m_raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The small receive buffer lets the peer congest quickly when it does not read. It is set
        // before connect because TCP settles its window scaling during the handshake.
        int small = 4096;
        setsockopt(m_raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(::connect(m_raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The connect above has already succeeded without an accept, since the kernel completes
        // the handshake for a listening socket.
        m_fd = AcceptWithin(lfd, 5000);
        ::close(lfd);
        ASSERT_GE(m_fd, 0);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        // Destroyed on the task thread, where its callbacks run. It must happen here: m_rec is
        // declared after m_sock and is destroyed first, so the socket would otherwise outlive its
        // sink.
        m_task.Run([&] { m_sock.reset(); });
        if (m_raw >= 0) ::close(m_raw);
        syslog_hook(nullptr);
    }
    // The sink and the packet rules are in place before Attach, since events can arrive from then
    // on.
    void Make(bool multithread, unsigned head, VZGetPacketLenFunc fn, unsigned max) {
        m_task.Run([&] {
            m_sock.reset(new CVZCombineTCPSocket(multithread));
            m_sock->SetSink(&m_rec);
            ASSERT_TRUE(m_sock->SetPacketInfo(head, fn, max));
            ASSERT_TRUE(m_sock->Attach(vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(m_fd))));
        });
    }

    TaskThread m_task;
    std::unique_ptr<CVZCombineTCPSocket> m_sock;
    Recorder m_rec;
    int m_raw = -1;
    int m_fd = -1;
};

// The head length must not be zero, the function must not be null and the maximum must not be
// below the head length: 3 with a head of 4 fails, 2 with a head of 2 passes.
TEST_F(PacketSocket, SetPacketInfoChecks) {
    CVZCombineTCPSocket s(false);
    EXPECT_FALSE(s.SetPacketInfo(0, &Len16, 10));
    EXPECT_FALSE(s.SetPacketInfo(2, nullptr, 10));
    EXPECT_FALSE(s.SetPacketInfo(4, &Len16, 3));
    EXPECT_TRUE(s.SetPacketInfo(2, &Len16, 2));
}

TEST_F(PacketSocket, HeadOnlyAndGrownPacketsArriveWhole) {
    Make(false, 4, &Len32, 1024);
    const std::string head_only = Packet32(4, 'h');
    std::string big = Packet32(5000, 'z');
    for (size_t i = 4; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(SendAllFd(m_raw, head_only));
    ASSERT_TRUE(m_rec.got.WaitFor(1));
    ASSERT_TRUE(SendAllFd(m_raw, big.substr(0, 1000)));
    // The socket has read the first part (its receive queue is empty) before the rest comes.
    ASSERT_TRUE(vztest::WaitUntil([&] {
        int queued = -1;
        return ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued == 0;
    }));
    ASSERT_TRUE(SendAllFd(m_raw, big.substr(1000)));
    ASSERT_TRUE(m_rec.got.WaitFor(2));
    const auto got = m_rec.Packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], head_only);
    EXPECT_EQ(got[1], big);
    unsigned max = 0;
    m_task.Run([&] { max = m_sock->MaxRecvPacketSize(); });
    EXPECT_EQ(max, 5128u);
    EXPECT_TRUE(LogContains("Reset m_uMaxRecvPacketSize[1024->5128]"));
}

TEST_F(PacketSocket, OneMiBAnnouncedClosesTheConnection) {
    Make(false, 4, &Len32, 1024);
    ASSERT_TRUE(SendAllFd(m_raw, std::string("\0\x10\0\0", 4)));
    ASSERT_TRUE(m_rec.closed.WaitFor(1));
    EXPECT_TRUE(
        LogContains("m_pgetpklenfun m_uRecvPacketTotalLen[1048576] > MAX_PACKET_LEN[1048576]"));
    EXPECT_TRUE(PeerClosedWithin(m_raw, 2000));
    EXPECT_EQ(m_rec.got.Count(), 0);
}

TEST_F(PacketSocket, SendRefusesPacketsOfAnotherLength) {
    Make(false, 2, &Len16, 1024);
    std::string p = Packet16(10, 'x');
    // The start values are the opposite of what is expected, so a result that was never assigned
    // fails the test.
    unsigned r1 = 1, r2 = 1, r3 = 0;
    m_task.Run([&] {
        r1 = m_sock->Send(reinterpret_cast<const unsigned char*>(p.data()), 9);  // says 10
        r2 = m_sock->Send(reinterpret_cast<const unsigned char*>(p.data()), 1);  // below a head
        r3 = m_sock->Send(reinterpret_cast<const unsigned char*>(p.data()), 10);
    });
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 0u);
    EXPECT_EQ(r3, 10u);
    // Also shows that the refused calls put nothing on the wire: had the nine bytes gone out, the
    // tenth byte read would be a 0 from the next head instead of 'x'.
    std::string got(10, '\0');
    ASSERT_TRUE(RecvExact(m_raw, &got[0], 10));
    EXPECT_EQ(got, p);
    EXPECT_TRUE(LogContains("Send ulen[9] ,but len is error,why ???????????"));
}

TEST_F(PacketSocket, CongestedStreamTakesOnePacketUntilOnSend) {
    Make(false, 4, &Len32, 1024);
    // Far above the configured 1024 but below 1048576: the configured maximum does not stop a
    // send.
    const std::string big = Packet32(900000, 'q');
    const std::string small = Packet32(16, 's');
    // The result is ignored on purpose. The wait only keeps this early OnSend from being counted
    // as the one that follows the congestion.
    m_rec.sent.WaitFor(1, 1000);  // the writable event that follows Attach
    // The peer reads nothing: packets are accepted until one stays pending, then refused.
    std::string accepted;
    unsigned refused = 1;
    int base = 0;
    // The sends, the refused small packet and the reading of base share one call on the task
    // thread, so no OnSend can slip in between them.
    m_task.Run([&] {
        for (int i = 0; i < 20; ++i) {
            if (m_sock->Send(reinterpret_cast<const unsigned char*>(big.data()), big.size()) == 0)
                break;
            accepted += big;
        }
        refused = m_sock->Send(reinterpret_cast<const unsigned char*>(small.data()), small.size());
        base = m_rec.sent.Count();
    });
    ASSERT_FALSE(accepted.empty());
    // Fewer than 20 packets accepted proves that the loop ended on a refusal and not on its count.
    EXPECT_LT(accepted.size(), 20 * big.size());
    EXPECT_EQ(refused, 0u);
    std::string got(accepted.size(), '\0');
    // Draining exactly the accepted bytes lets the pending packet finish, which brings the OnSend
    // awaited below.
    ASSERT_TRUE(RecvExact(m_raw, &got[0], got.size(), 20000));
    EXPECT_TRUE(got == accepted);
    ASSERT_TRUE(m_rec.sent.WaitFor(base + 1));
    unsigned again = 0;
    m_task.Run([&] {
        again = m_sock->Send(reinterpret_cast<const unsigned char*>(small.data()), small.size());
    });
    EXPECT_EQ(again, small.size());
    std::string tail(small.size(), '\0');
    ASSERT_TRUE(RecvExact(m_raw, &tail[0], tail.size()));
    EXPECT_EQ(tail, small);
}

TEST_F(PacketSocket, MultiThreadVariantSendsFromAnotherThread) {
    Make(true, 2, &Len16, 1024);
    std::vector<std::string> packets;
    std::string expect;
    for (int i = 0; i < 200; ++i) {
        packets.push_back(Packet16(20 + i % 50, static_cast<char>('A' + i % 26)));
        expect += packets.back();
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (const auto& p : packets) {
            // Refused while a packet is pending: try again shortly.
            while (m_sock->Send(reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 0) {
                if (stop) return;
                std::this_thread::yield();
            }
        }
    });
    std::string got(expect.size(), '\0');
    const bool all = RecvExact(m_raw, &got[0], got.size(), 20000);
    stop = true;
    sender.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(got, expect);
}

TEST_F(PacketSocket, SinkMayDestroyTheSocketInOnRecv) {
    Make(false, 2, &Len16, 1024);
    m_rec.on_recv = [&](CVZICombineTCPSocket*) { m_sock.reset(); };
    // Two packets in one segment: the second must not be delivered to a destroyed socket.
    ASSERT_TRUE(SendAllFd(m_raw, Packet16(5, 'a') + Packet16(6, 'b')));
    ASSERT_TRUE(m_rec.got.WaitFor(1));
    m_task.Run([] {});  // the pass that delivered the first packet has ended
    EXPECT_EQ(m_rec.got.Count(), 1);
    EXPECT_TRUE(PeerClosedWithin(m_raw, 2000));
}

struct SafeRecorder : CVZICombineTCPSocketSinkSafe {
    Signal got;
    std::atomic<int32_t> count_in_callback{0};
    void OnRecv(const unsigned char*, unsigned, CVZICombineTCPSocket*) override {
        // Stored before the signal, so the test reads the count as it was inside the callback.
        count_in_callback = RefCount();
        got.Notify();
    }
    void OnSend(CVZICombineTCPSocket*) override {}
    void OnClose(CVZICombineTCPSocket*) override {}
};

TEST_F(PacketSocket, SafeSinkIsHeldAndUsedWithoutPlainSink) {
    // The count goes from 1 to 2 when the socket takes the sink, to 3 during a callback, and back
    // to 1 once the socket lets go.
    auto* safe = new SafeRecorder;  // count 1: ours
    m_task.Run([&] {
        m_sock.reset(new CVZCombineTCPSocket(false));
        m_sock->SetSafeSink(safe);
        ASSERT_TRUE(m_sock->SetPacketInfo(2, &Len16, 64));
        ASSERT_TRUE(m_sock->Attach(vzsocket_make(VZ_AF_INET, static_cast<uint32_t>(m_fd))));
        // Looked at on the task thread: once this call returns, a callback (the socket turning
        // writable) may hold a reference of its own for a moment.
        EXPECT_EQ(safe->RefCount(), 2);
    });
    ASSERT_TRUE(SendAllFd(m_raw, Packet16(3, 'x')));
    ASSERT_TRUE(safe->got.WaitFor(1));
    EXPECT_EQ(safe->count_in_callback.load(), 3);  // plus the call's own reference
    m_task.Run([&] { m_sock->SetSafeSink(nullptr); });
    EXPECT_EQ(safe->RefCount(), 1);
    // Gives up the last reference, so the sink must not be touched afterwards.
    safe->Release();
}

// Both objects are created and destroyed inside the task call, as the unique_ptrs end with the
// lambda.
TEST(PacketSocketFactory, FactoriesMakeBothVariants) {
    TaskThread task;
    task.Run([] {
        std::unique_ptr<CVZICombineTCPSocket> a(VZCreateCombineTCPSocket());
        std::unique_ptr<CVZICombineTCPSocket> b(VZCreateCombineTCPSocket_MutilThread());
        EXPECT_NE(dynamic_cast<CVZCombineTCPSocket*>(a.get()), nullptr);
        EXPECT_NE(dynamic_cast<CVZCombineTCPSocket*>(b.get()), nullptr);
    });
}

}  // namespace
