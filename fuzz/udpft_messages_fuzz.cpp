// The UDP file-transfer message bodies: every decoder, and the encoders on what was decoded.
// Byte 0 chooses the message (get / post request, get / post answer, data block, data ack, file
// over; the other values run all decoders on the body); the rest is the body.
// Properties: a body is accepted exactly when it holds the message's head and the length the
// head declares fits after it (a data ack also needs a consistent sequence range and bitmap of
// at most 101 bytes); accepted values encode to a body that decodes to the same values, and for
// the messages with raw data the encoded body is the accepted body's first head + declared
// bytes; a description keeps its units (an odd length drops the last byte); a data block's data
// and an ack's bitmap point into the body; an ack marks every block below fromSeq, none above
// toSeq, and survives an encode (moved by a multiple of 8 blocks to keep the bitmap small) with
// the same marks. The message table gives a valid entry for any value.
// fuzz-modules: udp
// fuzz-max-len: 2048
// fuzz-parser: udp/udpft_messages.cpp
#include <cstring>
#include <string>
#include <vector>

#include "base/bool_array.h"
#include "fuzz/fuzz_support.h"
#include "udp/udpft_messages.h"

namespace {

using vz::detail::get_be32;

bool declared_fits(const unsigned char* b, uint32_t len, uint32_t head, uint32_t at) {
    return len >= head && get_be32(b + at) <= len - head;
}

bool same_bytes(const vz::stream& s, const unsigned char* p, uint32_t n) {
    return s.size() == n && (n == 0 || std::memcmp(s.data(), p, n) == 0);
}

bool same_desc(const vz::strutf16& a, const vz::strutf16& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.c_str(), b.c_str(), a.size() * 2) == 0);
}

void check_desc(const vz::strutf16& d, const unsigned char* p, uint32_t bytes) {
    FUZZ_CHECK(d.size() == bytes / 2);
    for (uint32_t i = 0; i < d.size(); ++i)
        FUZZ_CHECK(d.c_str()[i] == char16_t(p[2 * i] | (p[2 * i + 1] << 8)));
}

void requests(const unsigned char* b, uint32_t len, bool post) {
    const bool fits = declared_fits(b, len, VZUDP_FT_REQUEST_HEAD_LEN, 8);
    tagVZUdpFtGetRequest g;
    tagVZUdpFtPostRequest p;
    const bool ok =
        post ? VZUdpTransferDecodeFilePost(b, len, &p) : VZUdpTransferDecodeFileGet(b, len, &g);
    FUZZ_CHECK(ok == fits);
    if (!ok) return;
    const uint64_t value = post ? p.fileSize : g.range;
    const vz::stream& data = post ? p.data : g.data;
    const uint32_t n = get_be32(b + 8);
    FUZZ_CHECK(same_bytes(data, b + VZUDP_FT_REQUEST_HEAD_LEN, n));
    vz::stream out;
    FUZZ_CHECK(post ? VZUdpTransferEncodeFilePost(value, data.data(), data.size(), out)
                    : VZUdpTransferEncodeFileGet(value, data.data(), data.size(), out));
    FUZZ_CHECK(same_bytes(out, b, VZUDP_FT_REQUEST_HEAD_LEN + n));
}

void answers(const unsigned char* b, uint32_t len, bool post) {
    const bool fits = declared_fits(b, len, VZUDP_FT_ANSWER_HEAD_LEN, 12);
    tagVZUdpFtGetAck g;
    tagVZUdpFtPostAck p;
    const bool ok = post ? VZUdpTransferDecodeFilePostAck(b, len, &p)
                         : VZUdpTransferDecodeFileGetAck(b, len, &g);
    FUZZ_CHECK(ok == fits);
    if (!ok) return;
    const uint64_t value = post ? p.range : g.fileSize;
    const uint32_t code = post ? p.code : g.code;
    const vz::strutf16& desc = post ? p.desc : g.desc;
    check_desc(desc, b + VZUDP_FT_ANSWER_HEAD_LEN, get_be32(b + 12));
    vz::stream out;
    FUZZ_CHECK(post ? VZUdpTransferEncodeFilePostAck(value, code, desc, out)
                    : VZUdpTransferEncodeFileGetAck(value, code, desc, out));
    FUZZ_CHECK(out.size() == VZUDP_FT_ANSWER_HEAD_LEN + desc.size() * 2);
    FUZZ_CHECK(std::memcmp(out.data(), b, 12) == 0);
    tagVZUdpFtGetAck g2;
    tagVZUdpFtPostAck p2;
    if (post) {
        FUZZ_CHECK(VZUdpTransferDecodeFilePostAck(out.data(), out.size(), &p2));
        FUZZ_CHECK(p2.range == value && p2.code == code && same_desc(p2.desc, desc));
    } else {
        FUZZ_CHECK(VZUdpTransferDecodeFileGetAck(out.data(), out.size(), &g2));
        FUZZ_CHECK(g2.fileSize == value && g2.code == code && same_desc(g2.desc, desc));
    }
}

void block(const unsigned char* b, uint32_t len) {
    const bool fits = declared_fits(b, len, VZUDP_FT_BLOCK_HEAD_LEN, 17);
    tagVZUdpFtBlock k;
    FUZZ_CHECK(VZUdpTransferDecodeFileData(b, len, &k) == fits);
    if (!fits) return;
    FUZZ_CHECK(k.dataLen == get_be32(b + 17));
    FUZZ_CHECK(k.dataLen == 0 || k.data == b + VZUDP_FT_BLOCK_HEAD_LEN);
    vz::stream out;
    FUZZ_CHECK(VZUdpTransferEncodeFileData(k.blockSize, k.fileSize, k.blockSeq, k.isBlockTry,
                                           k.data, k.dataLen, out));
    FUZZ_CHECK(same_bytes(out, b, VZUDP_FT_BLOCK_HEAD_LEN + k.dataLen));
    unsigned char head[VZUDP_FT_BLOCK_HEAD_LEN];
    VZUdpTransferEncodeFileDataHead(head, k.blockSize, k.fileSize, k.blockSeq, k.isBlockTry,
                                    k.dataLen);
    FUZZ_CHECK(std::memcmp(head, b, VZUDP_FT_BLOCK_HEAD_LEN) == 0);
}

void data_ack(const unsigned char* b, uint32_t len) {
    tagVZUdpFtDataAck a;
    const bool ok = VZUdpTransferDecodeFileDataAck(b, len, &a);
    if (!declared_fits(b, len, VZUDP_FT_DATAACK_HEAD_LEN, 16)) FUZZ_CHECK(!ok);
    if (!ok) return;
    FUZZ_CHECK(a.bitmapLen <= VZUDP_FT_DATAACK_MAX_BITMAP && a.bitmapLen == get_be32(b + 16));
    FUZZ_CHECK(uint64_t(a.fromSeq) <= uint64_t(a.toSeq) + 1);
    FUZZ_CHECK(a.bitmapLen == 0 ? a.bitmap == nullptr : a.bitmap == b + VZUDP_FT_DATAACK_HEAD_LEN);
    if (a.fromSeq > 0) FUZZ_CHECK(VZUdpTransferDataAckHasBlock(a, a.fromSeq - 1));
    FUZZ_CHECK(VZUdpTransferDataAckHasBlock(a, 0) || a.fromSeq == 0);
    if (a.toSeq < 0xFFFFFFFFu)
        FUZZ_CHECK(!VZUdpTransferDataAckHasBlock(a, a.toSeq + 1) || a.toSeq + 1 < a.fromSeq);
    // The encoder refuses fromSeq == toSeq and cuts the span to 800 blocks.
    if (a.fromSeq == a.toSeq || uint64_t(a.toSeq) > uint64_t(a.fromSeq) + VZUDP_FT_DATAACK_MAX_SPAN)
        return;
    // Moved down by a multiple of 8 that keeps both ends at or above 0.
    const uint32_t low = a.fromSeq < a.toSeq ? a.fromSeq : a.toSeq;
    const uint32_t base = low - low % 8;
    const uint32_t from = a.fromSeq - base, to = a.toSeq - base;
    bool_array received(size_t(to) + 1);
    received.initialize(false);
    for (uint32_t k = from; k <= to; ++k)
        if (VZUdpTransferDataAckHasBlock(a, k + base)) received.set(k);
    vz::stream out;
    FUZZ_CHECK(VZUdpTransferEncodeFileDataAck(a.ackSeq, from, to, received, out));
    tagVZUdpFtDataAck r;
    FUZZ_CHECK(VZUdpTransferDecodeFileDataAck(out.data(), out.size(), &r));
    FUZZ_CHECK(get_be32(out.data()) == 0);
    FUZZ_CHECK(r.ackSeq == a.ackSeq && r.fromSeq == from && r.toSeq == to &&
               r.bitmapLen == a.bitmapLen);
    for (uint64_t k = from; k <= uint64_t(to) + 8 && k + base <= 0xFFFFFFFFu; ++k)
        FUZZ_CHECK(VZUdpTransferDataAckHasBlock(r, uint32_t(k)) ==
                   VZUdpTransferDataAckHasBlock(a, uint32_t(k + base)));
}

void over(const unsigned char* b, uint32_t len) {
    const bool fits = declared_fits(b, len, VZUDP_FT_OVER_HEAD_LEN, 4);
    tagVZUdpFtOver o;
    FUZZ_CHECK(VZUdpTransferDecodeFileOver(b, len, &o) == fits);
    if (!fits) return;
    FUZZ_CHECK(o.code == get_be32(b));
    check_desc(o.desc, b + VZUDP_FT_OVER_HEAD_LEN, get_be32(b + 4));
    vz::stream out;
    FUZZ_CHECK(VZUdpTransferEncodeFileOver(o.code, o.desc, out));
    tagVZUdpFtOver o2;
    FUZZ_CHECK(VZUdpTransferDecodeFileOver(out.data(), out.size(), &o2));
    FUZZ_CHECK(o2.code == o.code && same_desc(o2.desc, o.desc));
}

void table(uint8_t v) {
    const auto msg = static_cast<VZUdpFtMessage>(int32_t(int8_t(v)));
    const tagVZUdpFtMessageInfo& info = VZUdpTransferMessageInfo(msg);
    FUZZ_CHECK(info.subCmd >= VZUDP_CMD_FILE_GET && info.subCmd <= VZUDP_CMD_FILE_OVER);
    if (msg < 0 || msg >= VZUDP_FT_MSG_COUNT)
        FUZZ_CHECK(&info == &VZUdpTransferMessageInfo(VZUDP_FT_MSG_GET_REQUEST));
    CVZUdpChnPacket* pk = VZUdpTransferNewPacket(msg, 0x0102030405060708ull, v);
    FUZZ_CHECK(pk != nullptr && pk->cmd == VZUDP_CMD_FILETRANSFER && pk->subCmd == info.subCmd);
    FUZZ_CHECK(pk->sessionId == 0x0102030405060708ull && pk->seq == v);
    FUZZ_CHECK(pk->isNeedAck == info.isNeedAck && pk->isAck == info.isAck);
    pk->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t which = in.byte();
    const std::string rest = in.rest();
    // A heap copy of exactly the body (non-null also when empty, as a datagram's body would be).
    const std::vector<unsigned char> body(rest.begin(), rest.end());
    static const unsigned char kEmpty[1] = {0};
    const unsigned char* b = body.empty() ? kEmpty : body.data();
    const auto len = uint32_t(body.size());
    switch (which % 8) {
        case 0:
            requests(b, len, false);
            break;
        case 1:
            requests(b, len, true);
            break;
        case 2:
            answers(b, len, false);
            break;
        case 3:
            answers(b, len, true);
            break;
        case 4:
            block(b, len);
            break;
        case 5:
            data_ack(b, len);
            break;
        case 6:
            over(b, len);
            break;
        default:
            requests(b, len, false);
            answers(b, len, true);
            block(b, len);
            data_ack(b, len);
            over(b, len);
            break;
    }
    FUZZ_CHECK(!VZUdpTransferDecodeFileOver(nullptr, len, nullptr));
    table(which);
    return 0;
}
