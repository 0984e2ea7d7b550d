// The messages of the UDP file transfer: which flags each carries, how the channel sends it,
// and the encoders and bounded decoders of their bodies.
//
// Every message is a channel packet with cmd VZUDP_CMD_FILETRANSFER, the transfer's session id
// in sessionId and a sub-command that names it (udp/udp_packet.h). Numbers in bodies are
// big-endian, 64-bit ones most significant byte first; descriptions are UTF-16 code units in
// little-endian order with their length given in bytes.
//
// Bodies:
//   get / post request  8 range|fileSize, 4 n, n request data                   (12 + n)
//   get / post answer   8 fileSize|range, 4 code, 4 2m, 2m description          (16 + 2m)
//   data / trial block  4 blockSize, 8 fileSize, 4 blockSeq, 1 isBlockTry, 4 n, n data (21+n)
//   data ack            4 zero, 4 ackSeq, 4 toSeq, 4 fromSeq, 4 n, n bitmap     (20 + n)
//   file over           4 code, 4 2m, 2m description                            (8 + 2m)
//
// Every decoder accepts a body of at least its head size and rejects a declared length that
// exceeds the bytes after the head; bytes beyond the declared length are ignored. An odd
// description length drops its last byte. Decoders never read outside body[0, len).
//
// Thread rule: stateless; any thread.
#pragma once

#include <cstdint>

#include "base/bool_array.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "udp/udp_channel.h"
#include "udp/udp_packet.h"

// Result codes of a transfer (file over, answers, completion reports).
enum : uint32_t {
    VZUDP_FT_OK = 0,           // success
    VZUDP_FT_ERR_PEER = 3,     // peer refused, answer not decodable, or peer silent
    VZUDP_FT_ERR_OPEN = 4,     // the local file did not open
    VZUDP_FT_ERR_READ = 5,     // reading the local file failed
    VZUDP_FT_ERR_WRITE = 6,    // writing the local file failed
    VZUDP_FT_ERR_CANCEL = 7,   // cancelled by the local user
    VZUDP_FT_ERR_REFUSED = 8,  // refused by the local application
};

// Body head sizes.
#define VZUDP_FT_REQUEST_HEAD_LEN 12u
#define VZUDP_FT_ANSWER_HEAD_LEN 16u
#define VZUDP_FT_BLOCK_HEAD_LEN 21u
#define VZUDP_FT_DATAACK_HEAD_LEN 20u
#define VZUDP_FT_OVER_HEAD_LEN 8u
// A data acknowledgement covers at most this many blocks past fromSeq (bitmap <= 101 bytes).
#define VZUDP_FT_DATAACK_MAX_SPAN 800u
#define VZUDP_FT_DATAACK_MAX_BITMAP 101u
// Size of the trial block's data.
#define VZUDP_FT_TRIAL_BLOCK_SIZE 1400u

// The messages, for their flags and send parameters.
enum VZUdpFtMessage : int32_t {
    VZUDP_FT_MSG_GET_REQUEST = 0,
    VZUDP_FT_MSG_GET_ANSWER,
    VZUDP_FT_MSG_POST_REQUEST,
    VZUDP_FT_MSG_POST_ANSWER,
    VZUDP_FT_MSG_TRIAL_BLOCK,
    VZUDP_FT_MSG_TRIAL_ANSWER,
    VZUDP_FT_MSG_DATA_BLOCK,
    VZUDP_FT_MSG_DATA_ACK,
    VZUDP_FT_MSG_OVER_FROM_RECEIVER,
    VZUDP_FT_MSG_OVER_FROM_SENDER,
    VZUDP_FT_MSG_COUNT
};

struct tagVZUdpFtMessageInfo {
    uint32_t subCmd;
    uint8_t isNeedAck;
    uint8_t isAck;
    // true: sent with IVZUdpChannel::Send and the parameters below; false: EncodeHead + SendRaw.
    bool viaSend;
    int sendTimes;
    int retryTimes;
    long long interval;
    // The request names the sending side as response sink.
    bool withResponseSink;
};

// The flags and send parameters of a message (a fixed table entry; an out-of-range value gives
// the get request's entry).
VZ_API const tagVZUdpFtMessageInfo& VZUdpTransferMessageInfo(VZUdpFtMessage msg);
// The channel parameters that msg is sent with.
VZ_API CVZUdpChnRetryInfo VZUdpTransferRetryInfo(VZUdpFtMessage msg);
// A new packet (count 1) for msg: cmd 100, the message's sub-command and flags, sessionId, and
// seq (0 = numbered by the channel; answers pass the request's seq).
VZ_API CVZUdpChnPacket* VZUdpTransferNewPacket(VZUdpFtMessage msg, uint64_t sessionId,
                                               uint32_t seq = 0);

// ---- get and post requests -------------------------------------------------------------

struct tagVZUdpFtGetRequest {
    uint64_t range = 0;  // length the receiver already holds (resume offset)
    vz::stream data;     // request data of the application
};
struct tagVZUdpFtPostRequest {
    uint64_t fileSize = 0;
    vz::stream data;
};

// Appends nothing: out is replaced by the body. False only for a null data with len > 0.
VZ_API bool VZUdpTransferEncodeFileGet(uint64_t range, const void* data, uint32_t len,
                                       vz::stream& out);
VZ_API bool VZUdpTransferEncodeFilePost(uint64_t fileSize, const void* data, uint32_t len,
                                        vz::stream& out);
VZ_API bool VZUdpTransferDecodeFileGet(const unsigned char* body, uint32_t len,
                                       tagVZUdpFtGetRequest* out);
VZ_API bool VZUdpTransferDecodeFilePost(const unsigned char* body, uint32_t len,
                                        tagVZUdpFtPostRequest* out);

// ---- get and post answers ---------------------------------------------------------------

struct tagVZUdpFtGetAck {
    uint64_t fileSize = 0;  // size of the offered file
    uint32_t code = 0;      // 0 accepts
    vz::strutf16 desc;
};
struct tagVZUdpFtPostAck {
    uint64_t range = 0;  // offset from which the receiver wants the data
    uint32_t code = 0;   // always 0 from a well-behaved receiver
    vz::strutf16 desc;
};

VZ_API bool VZUdpTransferEncodeFileGetAck(uint64_t fileSize, uint32_t code,
                                          const vz::strutf16& desc, vz::stream& out);
VZ_API bool VZUdpTransferEncodeFilePostAck(uint64_t range, uint32_t code, const vz::strutf16& desc,
                                           vz::stream& out);
VZ_API bool VZUdpTransferDecodeFileGetAck(const unsigned char* body, uint32_t len,
                                          tagVZUdpFtGetAck* out);
VZ_API bool VZUdpTransferDecodeFilePostAck(const unsigned char* body, uint32_t len,
                                           tagVZUdpFtPostAck* out);

// ---- data and trial blocks --------------------------------------------------------------

struct tagVZUdpFtBlock {
    uint32_t blockSize = 0;  // block size in force
    uint64_t fileSize = 0;
    uint32_t blockSeq = 0;   // block number from 0
    uint8_t isBlockTry = 0;  // 1 in a trial block
    uint32_t dataLen = 0;
    const unsigned char* data = nullptr;  // points into the decoded body (not copied)
};

// Writes the 21-byte block head at head (the caller has room for it). Used to build a data
// block in place: [36 channel header][21 block head][data], the channel header written last
// with IVZUdpChannel::EncodeHead(pk, buf, 21 + dataLen).
VZ_API void VZUdpTransferEncodeFileDataHead(unsigned char* head, uint32_t blockSize,
                                            uint64_t fileSize, uint32_t blockSeq,
                                            uint8_t isBlockTry, uint32_t dataLen);
// The whole body (head and data) into out. False only for a null data with len > 0.
VZ_API bool VZUdpTransferEncodeFileData(uint32_t blockSize, uint64_t fileSize, uint32_t blockSeq,
                                        uint8_t isBlockTry, const void* data, uint32_t len,
                                        vz::stream& out);
// Decodes the head; the data stays in body. Checks only the lengths; the block's fit in the
// file is for the receiver to check.
VZ_API bool VZUdpTransferDecodeFileData(const unsigned char* body, uint32_t len,
                                        tagVZUdpFtBlock* out);

// ---- data acknowledgement ---------------------------------------------------------------

struct tagVZUdpFtDataAck {
    uint32_t ackSeq = 0;   // block that prompted the acknowledgement
    uint32_t toSeq = 0;    // highest block received
    uint32_t fromSeq = 0;  // first block not yet received
    uint32_t bitmapLen = 0;
    const unsigned char* bitmap = nullptr;  // points into the decoded body (not copied)
};

// Builds the acknowledgement body from the receiver's block bitmap (bit k set: block k
// arrived; bits beyond received.size() count as missing). toSeq is cut to fromSeq + 800.
// False, with nothing to send, when fromSeq > toSeq + 1 or fromSeq == toSeq (logged under
// "vzudp.fileWriter"). With fromSeq == toSeq + 1 the body carries no bitmap.
VZ_API bool VZUdpTransferEncodeFileDataAck(uint32_t ackSeq, uint32_t fromSeq, uint32_t toSeq,
                                           const bool_array& received, vz::stream& out);
// Decodes and checks an acknowledgement: fromSeq <= toSeq + 1, a bitmap of at most 101
// bytes that fits in the body and has exactly the length that fromSeq and toSeq imply (0 when
// fromSeq == toSeq + 1, else toSeq / 8 - fromSeq / 8 + 1).
VZ_API bool VZUdpTransferDecodeFileDataAck(const unsigned char* body, uint32_t len,
                                           tagVZUdpFtDataAck* out);
// True when the decoded acknowledgement marks block k as received: every k < fromSeq, and the
// bitmap bit of k for fromSeq <= k <= toSeq. Blocks above toSeq are not marked.
VZ_API bool VZUdpTransferDataAckHasBlock(const tagVZUdpFtDataAck& ack, uint32_t k);

// ---- file over --------------------------------------------------------------------------

struct tagVZUdpFtOver {
    uint32_t code = 0;
    vz::strutf16 desc;
};

VZ_API bool VZUdpTransferEncodeFileOver(uint32_t code, const vz::strutf16& desc, vz::stream& out);
VZ_API bool VZUdpTransferDecodeFileOver(const unsigned char* body, uint32_t len,
                                        tagVZUdpFtOver* out);
