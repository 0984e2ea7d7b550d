// Messages of the reverse TCP facility, packed and read with CBIPack (network order).
#include "net/detail/reverse_tcp_protocol.h"

#include <cstring>

#include "pack/bipack.h"
#include "platform/random_bytes.h"

namespace vz::detail {

// Turns reverse TCP messages into byte strings and back. Each builder writes a head with a zero
// length, appends its body, and lets Finish patch in the real length; any failed body field yields
// an empty string. Parsing runs the other way: ReversePacketLen vets the head, then the type byte
// selects which fields are read, in the order the builder wrote them. A field added to a builder
// therefore needs the same change in ParseReverseMessage. Token comparison ORs the differences of
// all 16 bytes before deciding, so it has no early exit.
bool ReverseToken::Equals(const ReverseToken& other) const {
    unsigned char diff = 0;
    for (unsigned i = 0; i < kReverseTokenLen; ++i) diff |= bytes[i] ^ other.bytes[i];
    return diff == 0;
}

bool ReversePacketLen(const unsigned char* data, unsigned len, unsigned* total) {
    // A head that is still incomplete gives the same false as a bad one, so callers need 8 bytes
    // before the answer says anything about the peer.
    if (!data || len < kReverseHeadLen || !total) return false;
    uint32_t t = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) |
                 uint32_t(data[3]);
    uint16_t magic = static_cast<uint16_t>((data[4] << 8) | data[5]);
    if (magic != kReverseMagic || data[6] != kReverseVersion) return false;
    // The length counts the head itself, so 8 is the smallest legal value; *total is written only
    // once every check has passed.
    if (t < kReverseHeadLen || t > kReverseMaxPacket) return false;
    *total = t;
    return true;
}

namespace {

// Starts a message: the head with a length to be patched by Finish.
void Begin(CBIPack& p, uint8_t type) {
    p.Adduint32(0, 1);
    p.Adduint16(kReverseMagic, 1);
    p.Adduint8(kReverseVersion);
    p.Adduint8(type);
}

// Overwrites the four zero bytes from Begin with the full size, high byte first: a 28-byte hello
// starts 00 00 00 1C.
std::string Finish(CBIPack& p, bool ok) {
    if (!ok) return std::string();
    unsigned n = p.GetBufferOutLen();
    std::string out(n, '\0');
    if (!p.CopyBufferOut(reinterpret_cast<unsigned char*>(&out[0]), n)) return std::string();
    out.resize(n);
    out[0] = static_cast<char>((n >> 24) & 0xFF);
    out[1] = static_cast<char>((n >> 16) & 0xFF);
    out[2] = static_cast<char>((n >> 8) & 0xFF);
    out[3] = static_cast<char>(n & 0xFF);
    return out;
}

bool AddText(CBIPack& p, const std::string& s) {
    // An embedded NUL would end the text early at c_str(), so it is refused here, as GetText does
    // on reading.
    if (s.size() > kReverseMaxText || s.find('\0') != std::string::npos) return false;
    return p.AddStrLenWord(s.c_str(), 1) != 0;
}

bool GetText(CBIPack& p, std::string& s) {
    unsigned short n = 0;
    if (!p.Getuint16(n, 1)) return false;
    // The claimed length is checked against both limits before it sizes the string.
    if (n > kReverseMaxText || static_cast<int>(n) > p.GetBufferByteLeft()) return false;
    s.assign(n, '\0');
    // Empty text is valid and has no bytes to fetch.
    if (n && !p.GetBuf(reinterpret_cast<unsigned char*>(&s[0]), n)) return false;
    return s.find('\0') == std::string::npos;
}

bool AddIdToken(CBIPack& p, uint32_t channel_id, const ReverseToken& token) {
    return p.Adduint32(channel_id, 1) && p.AddBuf(token.bytes, kReverseTokenLen);
}

bool GetIdToken(CBIPack& p, ReverseMessage& m) {
    unsigned id = 0;
    if (!p.Getuint32(id, 1)) return false;
    m.channel_id = id;
    return p.GetBuf(m.token.bytes, kReverseTokenLen) != 0;
}

}  // namespace

std::string BuildReversePing(uint32_t interval_ms, uint32_t seq) {
    CBIPack p;
    Begin(p, kRevPing);
    bool ok = p.Adduint32(interval_ms, 1) && p.Adduint32(seq, 1);
    return Finish(p, ok);
}

std::string BuildReversePong(uint32_t seq) {
    CBIPack p;
    Begin(p, kRevPong);
    return Finish(p, p.Adduint32(seq, 1) != 0);
}

std::string BuildReverseRequest(uint32_t channel_id, const ReverseToken& token, uint32_t timeout_ms,
                                const std::string& back_ip, uint16_t back_port,
                                const std::string& target_host, uint16_t target_port) {
    CBIPack p;
    Begin(p, kRevRequest);
    // The && chain fixes the wire order and stops at the first failure. With two 255-byte texts
    // the message is 550 bytes, well under kReverseMaxPacket.
    bool ok = AddIdToken(p, channel_id, token) && p.Adduint32(timeout_ms, 1) &&
              AddText(p, back_ip) && p.Adduint16(back_port, 1) && AddText(p, target_host) &&
              p.Adduint16(target_port, 1);
    return Finish(p, ok);
}

std::string BuildReverseRefused(uint32_t channel_id, const ReverseToken& token) {
    CBIPack p;
    Begin(p, kRevRefused);
    return Finish(p, AddIdToken(p, channel_id, token));
}

std::string BuildReverseHello(uint32_t channel_id, const ReverseToken& token) {
    CBIPack p;
    Begin(p, kRevHello);
    return Finish(p, AddIdToken(p, channel_id, token));
}

bool ParseReverseMessage(const unsigned char* data, unsigned len, ReverseMessage& out) {
    unsigned total = 0;
    // The buffer must hold exactly one message; two joined together fail.
    if (!ReversePacketLen(data, len, &total) || total != len) return false;
    CBIPack p;
    p.SetBufferIn(data, len, 1);
    // Skips 7 of the 8 head bytes, leaving the type as the next byte read.
    if (!p.JumpBuf(kReverseHeadLen - 1)) return false;
    unsigned char type = 0;
    if (!p.Getuint8(type)) return false;
    // Decoding fills a local, so out keeps its old value on failure and no stale fields on
    // success.
    ReverseMessage m;
    m.type = type;
    bool ok = false;
    switch (type) {
        case kRevPing: {
            unsigned iv = 0, seq = 0;
            ok = p.Getuint32(iv, 1) && p.Getuint32(seq, 1);
            m.interval_ms = iv;
            m.seq = seq;
            break;
        }
        case kRevPong: {
            unsigned seq = 0;
            ok = p.Getuint32(seq, 1);
            m.seq = seq;
            break;
        }
        case kRevRequest: {
            unsigned to = 0;
            unsigned short bp = 0, tp = 0;
            ok = GetIdToken(p, m) && p.Getuint32(to, 1) && GetText(p, m.back_ip) &&
                 p.Getuint16(bp, 1) && GetText(p, m.target_host) && p.Getuint16(tp, 1);
            m.timeout_ms = to;
            m.back_port = bp;
            m.target_port = tp;
            break;
        }
        case kRevRefused:
        case kRevHello:
            ok = GetIdToken(p, m);
            break;
        default:
            return false;
    }
    // Trailing bytes mean a peer of another version or a forged length: refuse.
    if (!ok || p.GetBufferByteLeft() != 0) return false;
    out = m;
    return true;
}

bool NewReverseToken(ReverseToken& token) {
    return vz::platform::random_bytes(token.bytes, kReverseTokenLen);
}

}  // namespace vz::detail
