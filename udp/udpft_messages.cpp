// Bodies of the UDP file-transfer messages. Every decoder checks each declared length in the
// form `declared > len - head` after checking len >= head, so no sum can wrap.
#include "udp/udpft_messages.h"

#include <cstring>
#include <string>

#include "udp/udp_log_impl.h"

using vz::detail::get_be32;
using vz::detail::get_be64;
using vz::detail::put_be32;
using vz::detail::put_be64;

namespace {

// Flags and channel parameters of each message, in VZUdpFtMessage order.
const tagVZUdpFtMessageInfo kMessageInfo[VZUDP_FT_MSG_COUNT] = {
    // subCmd                  needAck ack viaSend send retry interval responseSink
    {VZUDP_CMD_FILE_GET, 1, 0, true, 3, 6, 500, true},      // get request
    {VZUDP_CMD_FILE_GET, 0, 1, true, 5, 0, 0, false},       // get answer
    {VZUDP_CMD_FILE_POST, 1, 0, true, 3, 6, 500, true},     // post request
    {VZUDP_CMD_FILE_POST, 0, 1, true, 5, 0, 0, false},      // post answer
    {VZUDP_CMD_FILE_TRYSIZE, 1, 0, true, 1, 3, 200, true},  // trial block
    {VZUDP_CMD_FILE_TRYSIZE, 0, 1, true, 5, 0, 0, false},   // trial answer
    {VZUDP_CMD_FILE_DATA, 0, 0, false, 1, 0, 0, false},     // data block
    {VZUDP_CMD_FILE_DATAACK, 0, 0, false, 1, 0, 0, false},  // data acknowledgement
    {VZUDP_CMD_FILE_OVER, 1, 0, true, 5, 0, 0, false},      // file over from the receiver
    {VZUDP_CMD_FILE_OVER, 1, 0, true, 3, 0, 0, false},      // file over from the sender
};

// Shared by get and post requests, whose bodies differ only in what the first number means. On
// false the caller has nothing valid to send, and out may already have been resized.
bool EncodeRequest(uint64_t value, const void* data, uint32_t len, vz::stream& out) {
    if (!data && len) return false;
    // Testing len against the room left, before adding, keeps the 32-bit total from wrapping and
    // within kStrMaxBytes.
    if (len > vz::kStrMaxBytes - VZUDP_FT_REQUEST_HEAD_LEN) return false;
    const uint32_t total = VZUDP_FT_REQUEST_HEAD_LEN + len;
    if (out.resize(total) != total) return false;
    put_be64(out.data(), value);
    put_be32(out.data() + 8, len);
    // Empty request data may come as a null pointer, and memcpy must not be given one even for
    // zero bytes.
    if (len) memcpy(out.data() + VZUDP_FT_REQUEST_HEAD_LEN, data, len);
    return true;
}

// Both lengths are checked before the first store, so a rejected body leaves value and data as
// they were.
bool DecodeRequest(const unsigned char* body, uint32_t len, uint64_t* value, vz::stream* data) {
    if (!body || len < VZUDP_FT_REQUEST_HEAD_LEN) return false;
    const uint32_t n = get_be32(body + 8);
    // The subtraction cannot wrap because len is at least 12 here. With len 20 there are 8 bytes
    // after the head, so n = 8 passes and n = 9 is rejected.
    if (n > len - VZUDP_FT_REQUEST_HEAD_LEN) return false;
    *value = get_be64(body);
    data->assign(body + VZUDP_FT_REQUEST_HEAD_LEN, n);
    return true;
}

// Description bytes: UTF-16 units in little-endian order.
bool EncodeDesc(unsigned char* p, const vz::strutf16& desc) {
    const char16_t* units = desc.c_str();
    for (uint32_t i = 0; i < desc.size(); ++i) {
        p[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        p[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    return true;
}

void DecodeDesc(const unsigned char* p, uint32_t bytes, vz::strutf16& desc) {
    // Five bytes give two units, and the loop below then reads only bytes 0 to 3.
    const uint32_t units = bytes / 2;  // an odd length drops its last byte
    // Clearing before the early return keeps a reused desc from showing its old text when the new
    // description is empty.
    desc.clear();
    if (!units) return;
    std::u16string tmp(units, u'\0');
    for (uint32_t i = 0; i < units; ++i)
        tmp[i] = static_cast<char16_t>(p[2 * i] | (static_cast<uint16_t>(p[2 * i + 1]) << 8));
    desc.assign(tmp.data(), units);
}

// descBytes goes into the head as a byte count, not a unit count: "ok" declares 4 and makes a
// 20-byte body.
bool EncodeAnswer(uint64_t value, uint32_t code, const vz::strutf16& desc, vz::stream& out) {
    const uint32_t descBytes = desc.size() * 2;  // strutf16 holds at most 2^30 - 1 units
    if (descBytes > vz::kStrMaxBytes - VZUDP_FT_ANSWER_HEAD_LEN) return false;
    const uint32_t total = VZUDP_FT_ANSWER_HEAD_LEN + descBytes;
    if (out.resize(total) != total) return false;
    put_be64(out.data(), value);
    put_be32(out.data() + 8, code);
    put_be32(out.data() + 12, descBytes);
    return EncodeDesc(out.data() + VZUDP_FT_ANSWER_HEAD_LEN, desc);
}

// value, code and desc are written only once the declared length has passed, so a false return
// leaves all three untouched.
bool DecodeAnswer(const unsigned char* body, uint32_t len, uint64_t* value, uint32_t* code,
                  vz::strutf16& desc) {
    if (!body || len < VZUDP_FT_ANSWER_HEAD_LEN) return false;
    const uint32_t descBytes = get_be32(body + 12);
    if (descBytes > len - VZUDP_FT_ANSWER_HEAD_LEN) return false;
    *value = get_be64(body);
    *code = get_be32(body + 8);
    DecodeDesc(body + VZUDP_FT_ANSWER_HEAD_LEN, descBytes, desc);
    return true;
}

// Bitmap bytes that an acknowledgement from fromSeq to toSeq carries.
uint64_t AckBitmapLen(uint32_t fromSeq, uint32_t toSeq) {
    // This case needs its own test, as the formula below is right for it only on a byte boundary:
    // from 8, to 7 gives 0, but from 9, to 8 would give 1. The sum is 64-bit so that toSeq
    // 0xFFFFFFFF does not wrap to 0.
    if (static_cast<uint64_t>(fromSeq) == static_cast<uint64_t>(toSeq) + 1) return 0;
    // Counts the bytes touched, not blocks / 8, because bits stay aligned to multiples of 8:
    // blocks 13 to 20 are only 8 blocks but span bytes 1 and 2, so the result is 2.
    return static_cast<uint64_t>(toSeq / 8) - fromSeq / 8 + 1;
}

}  // namespace

const tagVZUdpFtMessageInfo& VZUdpTransferMessageInfo(VZUdpFtMessage msg) {
    // The enum is signed, so a cast value can be negative and both ends need the test before
    // indexing.
    if (msg < 0 || msg >= VZUDP_FT_MSG_COUNT) return kMessageInfo[0];
    return kMessageInfo[msg];
}

CVZUdpChnRetryInfo VZUdpTransferRetryInfo(VZUdpFtMessage msg) {
    const tagVZUdpFtMessageInfo& info = VZUdpTransferMessageInfo(msg);
    return CVZUdpChnRetryInfo(info.sendTimes, info.retryTimes, info.interval);
}

// The caller owns the packet and gives it up with Release(). The body stays for the caller to
// fill, and the send counts are not in the packet: they travel separately through
// VZUdpTransferRetryInfo.
CVZUdpChnPacket* VZUdpTransferNewPacket(VZUdpFtMessage msg, uint64_t sessionId, uint32_t seq) {
    const tagVZUdpFtMessageInfo& info = VZUdpTransferMessageInfo(msg);
    auto* pk = new CVZUdpChnPacket();
    pk->cmd = VZUDP_CMD_FILETRANSFER;
    pk->subCmd = info.subCmd;
    pk->sessionId = sessionId;
    pk->seq = seq;
    pk->isNeedAck = info.isNeedAck;
    pk->isAck = info.isAck;
    return pk;
}

bool VZUdpTransferEncodeFileGet(uint64_t range, const void* data, uint32_t len, vz::stream& out) {
    return EncodeRequest(range, data, len, out);
}
bool VZUdpTransferEncodeFilePost(uint64_t fileSize, const void* data, uint32_t len,
                                 vz::stream& out) {
    return EncodeRequest(fileSize, data, len, out);
}
bool VZUdpTransferDecodeFileGet(const unsigned char* body, uint32_t len,
                                tagVZUdpFtGetRequest* out) {
    // The null test must come first, since the arguments after it already reach into out.
    return out && DecodeRequest(body, len, &out->range, &out->data);
}
bool VZUdpTransferDecodeFilePost(const unsigned char* body, uint32_t len,
                                 tagVZUdpFtPostRequest* out) {
    return out && DecodeRequest(body, len, &out->fileSize, &out->data);
}

bool VZUdpTransferEncodeFileGetAck(uint64_t fileSize, uint32_t code, const vz::strutf16& desc,
                                   vz::stream& out) {
    return EncodeAnswer(fileSize, code, desc, out);
}
bool VZUdpTransferEncodeFilePostAck(uint64_t range, uint32_t code, const vz::strutf16& desc,
                                    vz::stream& out) {
    return EncodeAnswer(range, code, desc, out);
}
bool VZUdpTransferDecodeFileGetAck(const unsigned char* body, uint32_t len, tagVZUdpFtGetAck* out) {
    return out && DecodeAnswer(body, len, &out->fileSize, &out->code, out->desc);
}
bool VZUdpTransferDecodeFilePostAck(const unsigned char* body, uint32_t len,
                                    tagVZUdpFtPostAck* out) {
    return out && DecodeAnswer(body, len, &out->range, &out->code, out->desc);
}

// The fields lie packed at offsets 0, 4, 12, 16 and 17, so the last one is unaligned and has to be
// written bytewise. VZUdpTransferDecodeFileData reads the same offsets; change both together.
void VZUdpTransferEncodeFileDataHead(unsigned char* head, uint32_t blockSize, uint64_t fileSize,
                                     uint32_t blockSeq, uint8_t isBlockTry, uint32_t dataLen) {
    put_be32(head, blockSize);
    put_be64(head + 4, fileSize);
    put_be32(head + 12, blockSeq);
    head[16] = isBlockTry;
    put_be32(head + 17, dataLen);
}

bool VZUdpTransferEncodeFileData(uint32_t blockSize, uint64_t fileSize, uint32_t blockSeq,
                                 uint8_t isBlockTry, const void* data, uint32_t len,
                                 vz::stream& out) {
    if (!data && len) return false;
    if (len > vz::kStrMaxBytes - VZUDP_FT_BLOCK_HEAD_LEN) return false;
    const uint32_t total = VZUDP_FT_BLOCK_HEAD_LEN + len;
    if (out.resize(total) != total) return false;
    VZUdpTransferEncodeFileDataHead(out.data(), blockSize, fileSize, blockSeq, isBlockTry, len);
    if (len) memcpy(out.data() + VZUDP_FT_BLOCK_HEAD_LEN, data, len);
    return true;
}

// out->data stays valid only as long as body does, so a caller that hands the block to another
// task must copy the bytes first. blockSize may still be 0 or smaller than dataLen here; the
// receiver tests that in OnSideData.
bool VZUdpTransferDecodeFileData(const unsigned char* body, uint32_t len, tagVZUdpFtBlock* out) {
    if (!body || !out || len < VZUDP_FT_BLOCK_HEAD_LEN) return false;
    const uint32_t n = get_be32(body + 17);
    if (n > len - VZUDP_FT_BLOCK_HEAD_LEN) return false;
    out->blockSize = get_be32(body);
    out->fileSize = get_be64(body + 4);
    out->blockSeq = get_be32(body + 12);
    out->isBlockTry = body[16];
    out->dataLen = n;
    out->data = body + VZUDP_FT_BLOCK_HEAD_LEN;
    return true;
}

bool VZUdpTransferEncodeFileDataAck(uint32_t ackSeq, uint32_t fromSeq, uint32_t toSeq,
                                    const bool_array& received, vz::stream& out) {
    // fromSeq is the first missing block and toSeq the highest received, so they can never be the
    // same block. From 4, to 3 is valid and means nothing is held above the gap; from 5, to 3 is
    // refused.
    if (static_cast<uint64_t>(fromSeq) > static_cast<uint64_t>(toSeq) + 1 || fromSeq == toSeq) {
        UDP_LOG(WARNING, vz::logtag::udpfilewriter,
                "dwFromSeq > dwToSeq + 1 || dwFromSeq == dwToSeq dwToSeq[%u] dwFromSeq[%u]", toSeq,
                fromSeq);
        return false;
    }
    // The cut must precede the length calculation and the write of toSeq, because the decoder
    // recomputes the bitmap length from the toSeq it reads. From 10, to 2000 becomes to 810, which
    // takes 810 / 8 - 10 / 8 + 1 = 101 bytes. The 64-bit test also ensures that the 32-bit sum
    // below it cannot wrap.
    if (static_cast<uint64_t>(toSeq) > static_cast<uint64_t>(fromSeq) + VZUDP_FT_DATAACK_MAX_SPAN)
        toSeq = fromSeq + VZUDP_FT_DATAACK_MAX_SPAN;
    const uint32_t n = static_cast<uint32_t>(AckBitmapLen(fromSeq, toSeq));
    const uint32_t total = VZUDP_FT_DATAACK_HEAD_LEN + n;
    if (out.resize(total) != total) return false;
    unsigned char* p = out.data();
    put_be32(p, 0);
    put_be32(p + 4, ackSeq);
    put_be32(p + 8, toSeq);
    put_be32(p + 12, fromSeq);
    put_be32(p + 16, n);
    if (n) {
        // LSB-first: bit (k mod 8) of byte (k / 8 - fromSeq / 8).
        unsigned char* bits = p + VZUDP_FT_DATAACK_HEAD_LEN;
        memset(bits, 0, n);
        // Starts at the byte boundary, so blocks just below fromSeq get their true bits too: from
        // 13 starts at 8. Bits above toSeq in the last byte stay 0.
        const uint64_t first = fromSeq - fromSeq % 8;
        // k is 64-bit because a 32-bit counter could never pass a toSeq of 0xFFFFFFFF and the loop
        // would not end.
        for (uint64_t k = first; k <= toSeq; ++k) {
            if (k < received.size() && received.at(static_cast<bool_array::size_type>(k)))
                bits[k / 8 - fromSeq / 8] |= static_cast<unsigned char>(1u << (k % 8));
        }
    }
    return true;
}

bool VZUdpTransferDecodeFileDataAck(const unsigned char* body, uint32_t len,
                                    tagVZUdpFtDataAck* out) {
    if (!body || !out || len < VZUDP_FT_DATAACK_HEAD_LEN) return false;
    const uint32_t ackSeq = get_be32(body + 4);
    const uint32_t toSeq = get_be32(body + 8);
    const uint32_t fromSeq = get_be32(body + 12);
    const uint32_t n = get_be32(body + 16);
    if (n > len - VZUDP_FT_DATAACK_HEAD_LEN || n > VZUDP_FT_DATAACK_MAX_BITMAP) return false;
    if (static_cast<uint64_t>(fromSeq) > static_cast<uint64_t>(toSeq) + 1) return false;
    // An exact match ties the sequence range to the bytes present, so a lookup within fromSeq to
    // toSeq lands inside the bitmap. The 64-bit result keeps a huge range from passing as a short
    // one.
    if (AckBitmapLen(fromSeq, toSeq) != n) return false;
    out->ackSeq = ackSeq;
    out->toSeq = toSeq;
    out->fromSeq = fromSeq;
    out->bitmapLen = n;
    out->bitmap = n ? body + VZUDP_FT_DATAACK_HEAD_LEN : nullptr;
    return true;
}

bool VZUdpTransferDataAckHasBlock(const tagVZUdpFtDataAck& ack, uint32_t k) {
    // Blocks below the first missing one are received by definition, which also holds when there
    // is no bitmap.
    if (k < ack.fromSeq) return true;
    if (k > ack.toSeq || !ack.bitmap) return false;
    // Same alignment as the encoder: with fromSeq 13, block 20 is in byte 20 / 8 - 13 / 8 = 1, bit
    // 4.
    const uint32_t byte = k / 8 - ack.fromSeq / 8;
    if (byte >= ack.bitmapLen) return false;
    return (ack.bitmap[byte] >> (k % 8)) & 1u;
}

bool VZUdpTransferEncodeFileOver(uint32_t code, const vz::strutf16& desc, vz::stream& out) {
    const uint32_t descBytes = desc.size() * 2;
    if (descBytes > vz::kStrMaxBytes - VZUDP_FT_OVER_HEAD_LEN) return false;
    const uint32_t total = VZUDP_FT_OVER_HEAD_LEN + descBytes;
    if (out.resize(total) != total) return false;
    put_be32(out.data(), code);
    put_be32(out.data() + 4, descBytes);
    return EncodeDesc(out.data() + VZUDP_FT_OVER_HEAD_LEN, desc);
}

// Same order as the other decoders: lengths first, then the stores, so out is unchanged on false.
// The code is passed on as received, without a check against the known result codes.
bool VZUdpTransferDecodeFileOver(const unsigned char* body, uint32_t len, tagVZUdpFtOver* out) {
    if (!body || !out || len < VZUDP_FT_OVER_HEAD_LEN) return false;
    const uint32_t descBytes = get_be32(body + 4);
    if (descBytes > len - VZUDP_FT_OVER_HEAD_LEN) return false;
    out->code = get_be32(body);
    DecodeDesc(body + VZUDP_FT_OVER_HEAD_LEN, descBytes, out->desc);
    return true;
}
