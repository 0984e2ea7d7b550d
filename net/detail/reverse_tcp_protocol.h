// Wire form of the reverse TCP facility (see docs/reverse_tcp.md), built and read with the
// field packer. Every message, on the keep-alive channel and as the hello of a connection
// back, starts with the same 8-byte head, all integers big-endian:
//
//   u32 total length (head included)   u16 magic 0x5254 ("RT")   u8 version 1   u8 type
//
// Bodies by type:
//   1 PING     u32 keep-alive interval (ms), u32 sequence
//   2 PONG     u32 sequence (the PING's)
//   3 REQUEST  u32 channel id, 16-byte token, u32 time-out (ms),
//              u16-length text: address to connect back to, u16 its port,
//              u16-length text: target host, u16 target port
//   4 REFUSED  u32 channel id, 16-byte token     (the request is void: the answering side
//                                                 cannot serve it, or the asking side gave up)
//   5 HELLO    u32 channel id, 16-byte token     (first bytes of a connection back; 28 bytes)
//
// Parsers are strict: wrong magic, version, type, a length that does not match the body, or
// text that is too long fails. Internal only.
#pragma once

#include <cstdint>
#include <string>

namespace vz::detail {

constexpr unsigned kReverseHeadLen = 8;
constexpr uint16_t kReverseMagic = 0x5254;
constexpr uint8_t kReverseVersion = 1;
constexpr unsigned kReverseTokenLen = 16;
constexpr unsigned kReverseHelloLen = kReverseHeadLen + 4 + kReverseTokenLen;
// Largest channel message: a request with two texts of at most 255 bytes each fits easily.
constexpr unsigned kReverseMaxPacket = 4096;
constexpr unsigned kReverseMaxText = 255;

enum ReverseMsgType : uint8_t {
    kRevPing = 1,
    kRevPong = 2,
    kRevRequest = 3,
    kRevRefused = 4,
    kRevHello = 5,
};

struct ReverseToken {
    unsigned char bytes[kReverseTokenLen] = {};
    // Constant-time comparison: a guessing peer learns nothing from timing.
    bool Equals(const ReverseToken& other) const;
};

// One decoded message; fields not carried by its type stay at their defaults.
struct ReverseMessage {
    uint8_t type = 0;
    uint32_t interval_ms = 0;  // PING
    uint32_t seq = 0;          // PING, PONG
    uint32_t channel_id = 0;   // REQUEST, REFUSED, HELLO
    ReverseToken token;        // REQUEST, REFUSED, HELLO
    uint32_t timeout_ms = 0;   // REQUEST
    std::string back_ip;       // REQUEST
    uint16_t back_port = 0;    // REQUEST
    std::string target_host;   // REQUEST
    uint16_t target_port = 0;  // REQUEST
};

// Packet-length function of the channel: total length from a head; false for a bad head.
bool ReversePacketLen(const unsigned char* data, unsigned len, unsigned* total);

// Builders return the whole message (head included), or "" when a field cannot be encoded
// (text longer than kReverseMaxText).
std::string BuildReversePing(uint32_t interval_ms, uint32_t seq);
std::string BuildReversePong(uint32_t seq);
std::string BuildReverseRequest(uint32_t channel_id, const ReverseToken& token, uint32_t timeout_ms,
                                const std::string& back_ip, uint16_t back_port,
                                const std::string& target_host, uint16_t target_port);
std::string BuildReverseRefused(uint32_t channel_id, const ReverseToken& token);
std::string BuildReverseHello(uint32_t channel_id, const ReverseToken& token);

// Decodes one whole message (as delivered by the packet-framed socket, or the 28 hello bytes).
bool ParseReverseMessage(const unsigned char* data, unsigned len, ReverseMessage& out);

// A fresh token from the system's random source; false when none could be had.
bool NewReverseToken(ReverseToken& token);

}  // namespace vz::detail
