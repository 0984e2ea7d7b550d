// Wire form of the channel packet: encoders and the bounded decoder.
#include "udp/udp_packet.h"

#include <cstring>

#include "udp/udp_log_impl.h"

using vz::detail::get_be32;
using vz::detail::get_be64;
using vz::detail::put_be32;
using vz::detail::put_be64;

CVZUdpChnPacket::~CVZUdpChnPacket() = default;

void CVZUdpChnPacket::CopyHeadFrom(const CVZUdpChnPacket& other) noexcept {
    cmd = other.cmd;
    seq = other.seq;
    subCmd = other.subCmd;
    sessionId = other.sessionId;
    isNeedAck = other.isNeedAck;
    isAck = other.isAck;
    isNeedChnAutoAck = other.isNeedChnAutoAck;
    isChnAutoAck = other.isChnAutoAck;
    extData = other.extData;
}

bool VZUdpChnEncodeHead(const CVZUdpChnPacket* pk, unsigned char* buf, uint32_t bufLen,
                        uint32_t bodyLen) {
    if (!pk || !buf || bufLen < VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "EncodeHead Param Error pk[%p] bufLen[%u]",
                static_cast<const void*>(pk), bufLen);
        return false;
    }
    put_be32(buf + 0, pk->cmd);
    put_be32(buf + 4, pk->seq);
    put_be32(buf + 8, pk->subCmd);
    put_be64(buf + 12, pk->sessionId);
    buf[20] = pk->isNeedAck;
    buf[21] = pk->isAck;
    buf[22] = pk->isNeedChnAutoAck;
    buf[23] = pk->isChnAutoAck;
    put_be64(buf + 24, pk->extData);
    put_be32(buf + 32, bodyLen);
    return true;
}

bool VZUdpChnEncodePacket(const CVZUdpChnPacket* pk, vz::stream& out) {
    if (!pk) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "EncodePacket null packet");
        return false;
    }
    const uint32_t bodyLen = pk->body.size();
    if (bodyLen > vz::kStrMaxBytes - VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "EncodePacket body too big [%u]", bodyLen);
        return false;
    }
    const uint32_t total = VZUDP_CHN_HEAD_LEN + bodyLen;
    if (out.resize(total) != total) return false;
    VZUdpChnEncodeHead(pk, out.data(), total, bodyLen);
    if (bodyLen) memcpy(out.data() + VZUDP_CHN_HEAD_LEN, pk->body.data(), bodyLen);
    return true;
}

bool VZUdpChnDecodePacket(const unsigned char* data, uint32_t len, CVZUdpChnPacket* pk,
                          const unsigned char** body, uint32_t* bodyLen) {
    if (!data || !pk || !body || !bodyLen) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "DecodePacket Param Error");
        return false;
    }
    if (len < VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "DecodePacket too short uDataLen[%u]", len);
        return false;
    }
    const uint32_t declared = get_be32(data + 32);
    // Compare against what is left after the header: 36 + declared cannot wrap this way.
    if (declared > len - VZUDP_CHN_HEAD_LEN) {
        UDP_LOG(ERROR, vz::logtag::udpchn, "DecodePacket body len[%u] > left[%u]", declared,
                len - VZUDP_CHN_HEAD_LEN);
        return false;
    }
    pk->cmd = get_be32(data + 0);
    pk->seq = get_be32(data + 4);
    pk->subCmd = get_be32(data + 8);
    pk->sessionId = get_be64(data + 12);
    pk->isNeedAck = data[20];
    pk->isAck = data[21];
    pk->isNeedChnAutoAck = data[22];
    pk->isChnAutoAck = data[23];
    pk->extData = get_be64(data + 24);
    *body = data + VZUDP_CHN_HEAD_LEN;
    *bodyLen = declared;
    return true;
}
