// Transfer objects facing a peer that speaks the wire format by hand: malformed and hostile
// datagrams are ignored (or end the transfer with a code), never crash, never touch memory or
// bytes outside the announced file, and datagrams from anyone but the peer count for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "net/vzsocket.h"
#include "transfer_testutil.h"
#include "udp/udpft_messages.h"

using namespace udpft_test;

namespace {

TEST(TransferHostile, ReceiverTakesOnlyGoodBlocksFromItsPeer) {
    Node node;
    RawPeer peer, stranger;
    RecvSink sink;
    const uint64_t sid = NewSessionId();
    const std::string dst = TempPath("hostile_recv");
    WriteFile(dst, std::string(1400, 'A'));  // one block already here
    const uint64_t size = 2800;

    IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
    ASSERT_TRUE(r->InitByAddr(&sink, node.chn, "127.0.0.1", peer.port, sid));
    CVZUdpTransferPostRequest* req = new CVZUdpTransferPostRequest();
    req->fileSize = size;
    req->seq = 5;
    req->sessionId = sid;
    ASSERT_TRUE(r->ReceiveByPeerPost(req, vz::strutf16(dst.c_str())));
    req->Release();
    Drain(peer, 100);  // the post answers

    const std::string good(1400, 'B');
    // From another port: a perfect block and a file over count for nothing.
    stranger.SendBlock(node.port, sid, 1400, size, 1, good);
    stranger.SendOver(node.port, sid, 0);
    // From the peer, every malformed or out-of-file block.
    vz::stream shortBody("123456789", 9);
    peer.Send(node.port, VZUDP_CMD_FILE_DATA, sid, shortBody);            // truncated head
    peer.SendBlock(node.port, sid, 0, size, 1, good);                     // block size 0
    peer.SendBlock(node.port, sid, 1, size, 1, good);                     // data above block size
    peer.SendBlock(node.port, sid, 65536, size, 1, good);                 // above the datagram room
    peer.SendBlock(node.port, sid, 1400, ~0ull, 1, good);                 // file size 2^64-1
    peer.SendBlock(node.port, sid, 1400, 100, 0, std::string(100, 'X'));  // would empty the file
    peer.SendBlock(node.port, sid, 1400, size, 0xFFFFFFFFu, good);        // beyond the file
    peer.SendBlock(node.port, sid, 1400, size, 0xFFFFFFFEu, good);
    peer.SendBlock(node.port, sid, 1400, size, 2, good);                    // one past the end
    peer.SendBlock(node.port, sid, 1400, size, 1, std::string(1399, 'C'));  // wrong length
    peer.SendBlock(node.port, sid + 1, 1400, size, 1, good);  // someone else's session
    peer.SendOver(node.port, sid + 1, 0);                     // over, unknown session
    {
        // A channel header that declares more body than the datagram holds.
        vz::stream d;
        CVZUdpChnPacket* pk = new CVZUdpChnPacket();
        pk->cmd = VZUDP_CMD_FILETRANSFER;
        pk->subCmd = VZUDP_CMD_FILE_DATA;
        pk->sessionId = sid;
        pk->body.assign("0123456789", 10);
        VZUdpChnEncodePacket(pk, d);
        pk->Release();
        vz::detail::put_be32(d.data() + 32, 5000);
        peer.SendBytes(node.port, d);
    }
    Drain(peer, 300);
    EXPECT_EQ(0, sink.out.reports) << sink.out.desc;
    EXPECT_EQ(std::string(1400, 'A'), ReadFile(dst).substr(0, 1400));

    // The one good block completes the file.
    peer.SendBlock(node.port, sid, 1400, size, 1, good);
    ASSERT_TRUE(sink.out.Wait(10000));
    EXPECT_EQ(0u, sink.out.code);
    EXPECT_EQ("data", sink.out.desc);
    EXPECT_EQ(std::string(1400, 'A') + good, ReadFile(dst));
    delete r;
}

TEST(TransferHostile, SenderIgnoresForgedAndMalformedAcknowledgements) {
    Node node;
    RawPeer peer, stranger;
    SendSink sink;
    const uint64_t sid = NewSessionId();
    const std::string src = TempPath("hostile_send");
    const uint32_t blocks = 20;
    WriteRandomFile(src, blocks * 1400, 8);

    IVZUdpTransferSender* s = CreateUdpTransferSender();
    ASSERT_TRUE(s->Init(&sink, node.chn, peer.port, "127.0.0.1", sid));
    CVZUdpTransferGetRequest* req = new CVZUdpTransferGetRequest();
    req->seq = 9;
    req->sessionId = sid;
    ASSERT_TRUE(s->AcceptByPeerGet(req, vz::strutf16(src.c_str())));
    req->Release();

    // Answer the trial; then collect the data blocks.
    CVZUdpChnPacket* pk = new CVZUdpChnPacket();
    std::vector<unsigned char> body;
    std::set<uint32_t> seen;
    bool trialAnswered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < blocks - 1 && std::chrono::steady_clock::now() < deadline) {
        if (!peer.Recv(pk, body)) continue;
        if (pk->subCmd == VZUDP_CMD_FILE_TRYSIZE && !trialAnswered) {
            peer.Send(node.port, VZUDP_CMD_FILE_TRYSIZE, sid, vz::stream(), 0, 1, pk->seq);
            trialAnswered = true;
            // Forged and malformed acknowledgements before any honest one.
            vz::stream all;
            VZUdpTransferEncodeFileDataAck(0, blocks, blocks - 1, bool_array(1), all);
            stranger.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, all);  // not the peer
            stranger.SendOver(node.port, sid, 0);
            vz::stream bad(all.data(), all.size());
            vz::detail::put_be32(bad.data() + 16, 40);  // bitmap longer than the body
            peer.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, bad);
            vz::stream tiny("12345", 5);
            peer.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, tiny);
            vz::stream wrap(all.data(), all.size());
            vz::detail::put_be32(wrap.data() + 8, 3);            // toSeq 3
            vz::detail::put_be32(wrap.data() + 12, 0x7FFFFFFF);  // fromSeq far above it
            peer.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, wrap);
            continue;
        }
        if (pk->subCmd == VZUDP_CMD_FILE_DATA) {
            tagVZUdpFtBlock blk;
            ASSERT_TRUE(
                VZUdpTransferDecodeFileData(body.data(), static_cast<uint32_t>(body.size()), &blk));
            EXPECT_LT(blk.blockSeq, blocks);
            EXPECT_GE(blk.blockSeq, 1u);  // block 0 went in the trial
            seen.insert(blk.blockSeq);
        }
    }
    pk->Release();
    ASSERT_TRUE(trialAnswered);
    ASSERT_EQ(blocks - 1, seen.size());
    EXPECT_EQ(0, sink.out.reports) << sink.out.desc;

    // A bitmap that sets bits beyond toSeq marks nothing beyond it; then the honest ack of all.
    bool_array partial(blocks + 8);
    for (uint32_t k = 0; k < blocks + 8; ++k) partial.set(k);
    vz::stream some;
    VZUdpTransferEncodeFileDataAck(1, 1, 2, partial, some);
    peer.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, some);
    Drain(peer, 100);
    EXPECT_EQ(0, sink.out.reports);
    vz::stream all;
    VZUdpTransferEncodeFileDataAck(blocks - 1, blocks, blocks - 1, bool_array(1), all);
    peer.Send(node.port, VZUDP_CMD_FILE_DATAACK, sid, all);
    ASSERT_TRUE(sink.out.Wait(10000));
    EXPECT_EQ(0u, sink.out.code);
    EXPECT_EQ("dataack", sink.out.desc);
    delete s;
}

TEST(TransferHostile, ServiceRejectsRequestsThatOverrunTheirBody) {
    Server server;
    RawPeer peer;
    vz::stream body;
    VZUdpTransferEncodeFilePost(10, "abcde", 5, body);
    vz::detail::put_be32(body.data() + 8, 6);  // declares 6 bytes of request data, holds 5
    peer.Send(server.node.port, VZUDP_CMD_FILE_POST, NewSessionId(), body, 1);
    VZUdpTransferEncodeFileGet(0, "abcde", 5, body);
    vz::detail::put_be32(body.data() + 8, 0xFFFFFFFFu);
    peer.Send(server.node.port, VZUDP_CMD_FILE_GET, NewSessionId(), body, 1);
    peer.Send(server.node.port, VZUDP_CMD_FILE_GET, NewSessionId(), vz::stream("1234", 4), 1);
    Drain(peer, 200);
    std::lock_guard<std::mutex> g(server.m);
    EXPECT_EQ(0, server.requests);
}

}  // namespace
