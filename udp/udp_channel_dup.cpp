// UDP channel: sender addresses in one comparable form, and the two duplicate lists.
#include <algorithm>
#include <cstring>

#include "net/vznet.h"
#include "udp/udp_channel_impl.h"

namespace vz::detail {

namespace {
// An IPv4 address is kept as these 12 bytes followed by its own four, so its plain and mapped
// forms compare equal.
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// The well-known NAT64 prefix 64:ff9b::/96: a host that reaches IPv4 peers through NAT64 sees
// their answers from there.
const unsigned char kNat64Prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};

// Copies text without a '%' zone into buf.
void StripZone(const char* text, char* buf, size_t size) {
    size_t i = 0;
    // Stopping at size - 1 leaves room for the terminator, so overlong text is cut; "fe80::1%eth0"
    // yields "fe80::1".
    for (; text[i] && text[i] != '%' && i + 1 < size; ++i) buf[i] = text[i];
    buf[i] = 0;
}
}  // namespace

bool UdpAddr::operator==(const UdpAddr& o) const {
    return valid == o.valid && memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

UdpAddr udp_addr_parse(const char* text) {
    UdpAddr out;
    if (!text || !*text) return out;
    char buf[VZNET_ADDRTEXT_SIZE];
    StripZone(text, buf, sizeof buf);
    unsigned char v4[4];
    if (vznet_inet_pton4(buf, v4) == 0) {
        memcpy(out.bytes, kMappedPrefix, 12);
        memcpy(out.bytes + 12, v4, 4);
        out.valid = true;
        return out;
    }
    if (vznet_inet_pton6(buf, out.bytes) == 0) {
        if (memcmp(out.bytes, kNat64Prefix, 12) == 0) memcpy(out.bytes, kMappedPrefix, 12);
        out.valid = true;
        return out;
    }
    // Clears whatever the failed parse left behind, so that all invalid results compare equal.
    memset(out.bytes, 0, sizeof out.bytes);
    return out;
}

vz::strutf8 udp_addr_display(const char* text) {
    if (!text) return vz::strutf8();
    const UdpAddr addr = udp_addr_parse(text);
    if (!addr.valid) return vz::strutf8(text);
    char buf[VZNET_ADDRTEXT_SIZE] = {};
    // NAT64 senders take this branch too, because parsing has already given them the mapped
    // prefix.
    if (memcmp(addr.bytes, kMappedPrefix, 12) == 0) {
        if (vznet_inet_ntop4(addr.bytes + 12, buf, sizeof buf) == 0) return vz::strutf8(buf);
    } else if (vznet_inet_ntop6(addr.bytes, buf, sizeof buf) == 0) {
        return vz::strutf8(buf);
    }
    return vz::strutf8(text);
}

bool UdpDuplicateFilter::SeenOrRecord(bool isAnswer, uint32_t seq, uint32_t cmd,
                                      const UdpAddr& addr, uint16_t port) {
    // Separate lists keep a burst of one kind from evicting entries of the other.
    std::deque<Entry>& list = isAnswer ? m_answerSeen : m_otherSeen;
    const auto same = [&](const Entry& e) {
        return e.seq == seq && e.cmd == cmd && e.port == port && e.addr == addr;
    };
    // A hit does not move its entry, so age counts from the first arrival.
    if (std::find_if(list.begin(), list.end(), same) != list.end()) return true;
    list.push_back(Entry{seq, cmd, port, addr});
    // The 101st entry evicts the oldest, whose repeat would then pass as new.
    if (list.size() > kMaxEntries) list.pop_front();
    return false;
}

void UdpDuplicateFilter::Clear() {
    m_answerSeen.clear();
    m_otherSeen.clear();
}

}  // namespace vz::detail
