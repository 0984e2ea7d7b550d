// The packet of the reliable UDP channel and its wire form.
//
// Every datagram of the channel is one packet: a fixed 36-byte header followed by an opaque
// body. All multi-byte numbers are big-endian:
//
//   offset size field
//        0    4 cmd                 command (routes the packet to a receiver)
//        4    4 seq                 sequence number (pairs requests with answers)
//        8    4 subCmd              sub-command
//       12    8 sessionId           routes the packet to one session (a file transfer)
//       20    1 isNeedAck           the sender expects an answer from the application
//       21    1 isAck               this packet answers a packet that had isNeedAck
//       22    1 isNeedChnAutoAck    the receiving channel acknowledges by itself
//       23    1 isChnAutoAck        this packet is such an automatic acknowledgement
//       24    8 extData             carried end to end, copied into automatic acks
//       32    4 body length
//       36    n body
//
// Flag bytes are copied as they are; any non-zero byte counts as set. Answers reuse the cmd,
// subCmd and seq of the packet that they answer.
//
// Thread rule: the functions are stateless and may be called from any thread. A packet is a
// counted object shared between the sender, the channel's pending table and the sinks; its
// fields are written by whoever creates it before it is handed on, and only read afterwards.
#pragma once

#include <cstdint>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"

// Header length of every channel datagram.
#define VZUDP_CHN_HEAD_LEN 36u

// Commands and sub-commands.
enum : uint32_t {
    VZUDP_CMD_DISCOVER = 1,        // address discovery; the receiver only logs it
    VZUDP_CMD_FILETRANSFER = 100,  // all UDP file-transfer traffic
    VZUDP_CMD_FILE_GET = 1,        // receiver asks a sender for a file
    VZUDP_CMD_FILE_POST = 2,       // sender offers a file to a receiver
    VZUDP_CMD_FILE_TRYSIZE = 3,    // trial data block that settles the block size
    VZUDP_CMD_FILE_DATA = 4,       // file data block
    VZUDP_CMD_FILE_DATAACK = 5,    // acknowledgement of data blocks
    VZUDP_CMD_FILE_OVER = 100,     // end of a transfer with a result code
};

// A channel packet. Created with a count of 1 (every number and flag 0, empty body); release
// it with Release().
class VZ_API CVZUdpChnPacket : public CRefCountSafe {
public:
    CVZUdpChnPacket() noexcept = default;
    ~CVZUdpChnPacket() override;

    uint32_t cmd = 0;
    uint32_t seq = 0;  // 0: not yet assigned (Send, EncodeHead and Discover assign one)
    uint32_t subCmd = 0;
    uint64_t sessionId = 0;
    uint8_t isNeedAck = 0;
    uint8_t isAck = 0;
    uint8_t isNeedChnAutoAck = 0;
    uint8_t isChnAutoAck = 0;
    uint64_t extData = 0;
    vz::stream body;

    // Copies every header field (not the body) from other.
    void CopyHeadFrom(const CVZUdpChnPacket& other) noexcept;
    // True when at least one of the four flags is set.
    bool HasAnyFlag() const noexcept {
        return isNeedAck || isAck || isNeedChnAutoAck || isChnAutoAck;
    }
};

// Writes the 36 header bytes of pk into buf (bufLen bytes available), with bodyLen in the
// last header field. False (logged) for a null packet or buffer, or bufLen < 36. The packet's
// seq is written as it is (0 included).
VZ_API bool VZUdpChnEncodeHead(const CVZUdpChnPacket* pk, unsigned char* buf, uint32_t bufLen,
                               uint32_t bodyLen);

// One datagram of 36 + body-size bytes: the header followed by the body. False (logged) for
// a null packet or a body too large for a datagram length field.
VZ_API bool VZUdpChnEncodePacket(const CVZUdpChnPacket* pk, vz::stream& out);

// Fills pk's header fields from a datagram and returns the body as a pointer into data (not
// copied) and its declared length. Fails (logged under "vzudp.chn") for a null argument, fewer
// than 36 bytes, or a declared body length above the bytes after the header. Bytes beyond the
// declared length are ignored. pk's body is left untouched.
VZ_API bool VZUdpChnDecodePacket(const unsigned char* data, uint32_t len, CVZUdpChnPacket* pk,
                                 const unsigned char** body, uint32_t* bodyLen);

namespace vz::detail {
// Big-endian field helpers shared by the channel and the transfer messages.
inline void put_be32(unsigned char* p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void put_be64(unsigned char* p, uint64_t v) noexcept {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t get_be32(const unsigned char* p) noexcept {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t get_be64(const unsigned char* p) noexcept {
    return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}
}  // namespace vz::detail
