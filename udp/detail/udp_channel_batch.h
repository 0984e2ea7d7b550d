// The channel's batch path (internal): what the UDP file transfer uses to send runs of data
// blocks. A transfer gets it from its channel with IVZUdpChannel::InternalBatchSend(); channels
// of other implementations return null there and get one EncodeHead + SendRaw per datagram.
//
// Thread rule: any thread, like SendRaw.
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "udp/udp_packet.h"

namespace vz::detail {

class IVZUdpChnBatchSend {
public:
    // Datagrams of segSize bytes laid back to back in data (the last may be shorter), already
    // encoded, to one destination in as few system calls as the system allows; best effort
    // like SendRaw.
    virtual bool SendRawSegments(const vz::strutf8& ip, uint16_t port, const unsigned char* data,
                                 uint32_t len, uint32_t segSize) = 0;
    // count datagrams of pk laid stride bytes apart in buf: each slot has room for pk's head
    // followed by its body, stride - head bytes long (the last one lastBodyLen). The channel
    // numbers pk when its seq is 0, writes the head in front of every body and sends the run
    // as SendRawSegments does. False for bad arguments or a failed send.
    virtual bool SendPacketRun(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
                               unsigned char* buf, uint32_t count, uint32_t stride,
                               uint32_t lastBodyLen) = 0;

protected:
    ~IVZUdpChnBatchSend() = default;
};

}  // namespace vz::detail
