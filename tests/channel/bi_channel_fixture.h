// The BI channel tests' fixture: a task, a recording sink, and one loopback echo peer per
// channel kind, so that one typed suite runs against the TCP and the UDP channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/bi_tcp_channel.h"
#include "channel/bi_udp_channel.h"
#include "net/proxy_testutil.h"

namespace channel_test {

using namespace proxy_test;

// A packet of the default format: 2-byte big-endian total length, then fill bytes; from
// malloc, as SendData takes it over.
inline unsigned char* MakePacket(unsigned total, char fill) {
    auto* p = static_cast<unsigned char*>(malloc(total));
    memset(p, fill, total);
    p[0] = static_cast<unsigned char>(total >> 8);
    p[1] = static_cast<unsigned char>(total & 0xFF);
    return p;
}

class RecordingSink : public CBIIChannelSink {
public:
    void OnConnect(bool success) override {
        {
            std::lock_guard<std::mutex> g(m);
            connects.push_back(success);
        }
        connected.Notify();
    }
    void OnRecv(const unsigned char* packet, unsigned len) override {
        {
            std::lock_guard<std::mutex> g(m);
            recvs.emplace_back(reinterpret_cast<const char*>(packet), len);
            recv_at.push_back(NowMs());
        }
        received.Notify();
    }
    void OnSendTimeOut(unsigned cookie, int reason) override {
        {
            std::lock_guard<std::mutex> g(m);
            timeouts.emplace_back(cookie, reason);
            timeout_threads.push_back(std::this_thread::get_id());
        }
        timedout.Notify();
    }
    void OnClose() override { closed.Notify(); }

    std::mutex m;
    std::vector<bool> connects;
    std::vector<std::string> recvs;
    std::vector<uint64_t> recv_at;
    std::vector<std::pair<unsigned, int>> timeouts;
    std::vector<std::thread::id> timeout_threads;
    Signal connected, received, timedout, closed;
};

struct TcpKind {
    using Channel = CBITCPChannel;
    static const char* Name() { return "tcp"; }
    static bool Create(CBIIChannel** c) { return CBITCPChannel::CreateInstance(c, nullptr); }
    // Packets the peer has seen, counted from the bytes of packets of `len` bytes.
    size_t PeerPackets(unsigned len) { return static_cast<size_t>(peer.bytes() / len); }
    uint16_t port() const { return peer.port(); }
    EchoServer peer;
};

struct UdpKind {
    using Channel = CBIUDPChannel;
    static const char* Name() { return "udp"; }
    static bool Create(CBIIChannel** c) { return CBIUDPChannel::CreateInstance(c, nullptr); }
    size_t PeerPackets(unsigned) { return peer.Received().size(); }
    uint16_t port() const { return peer.port(); }
    UdpPeer peer{true};
};

template <class Kind>
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sink = new RecordingSink;
        m_task.Run([&] {
            ASSERT_TRUE(Kind::Create(&m_chan));
            m_chan->SetSink(m_sink);
        });
    }
    void TearDown() override {
        m_task.Run([&] {
            if (m_chan) m_chan->Release();
            m_chan = nullptr;
        });
        m_sink->Release();
    }
    // Connects to the echo peer and waits for OnConnect(true).
    void ConnectToPeer() {
        m_task.Run([&] { m_chan->Connect(vz::strutf8("127.0.0.1"), m_kind.port()); });
        ASSERT_TRUE(m_sink->connected.WaitFor(1));
        std::lock_guard<std::mutex> g(m_sink->m);
        ASSERT_TRUE(m_sink->connects.back());
    }
    unsigned Send(unsigned len, char fill, unsigned tries, unsigned interval, bool notify) {
        unsigned cookie = 0;
        m_task.Run([&] {
            EXPECT_TRUE(
                m_chan->SendData(MakePacket(len, fill), len, cookie, tries, interval, notify));
        });
        return cookie;
    }

    TaskThread m_task;
    Kind m_kind;
    CBIIChannel* m_chan = nullptr;
    RecordingSink* m_sink = nullptr;
};

using ChannelKinds = ::testing::Types<TcpKind, UdpKind>;

struct KindNames {
    template <class T>
    static std::string GetName(int) {
        return T::Name();
    }
};

}  // namespace channel_test
