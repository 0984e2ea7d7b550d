// The reliable UDP channel's datagram: decoding the 36-byte header and its body, and encoding a
// packet back. The whole input is one datagram; byte 0's low bit also asks for a header
// encoded into a buffer of a chosen size (byte 1).
// Properties: a datagram decodes exactly when it has 36 bytes and its declared body length fits
// in the bytes after them; the body pointer is the byte after the header; the decoded packet,
// with that body, encodes to the datagram's first 36 + body-length bytes (flag bytes as they
// were); the header alone encodes the same; a buffer under 36 bytes is refused; a copied head
// encodes the same as the original.
// fuzz-modules: udp
// fuzz-max-len: 2048
// fuzz-parser: udp/udp_packet.cpp
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "udp/udp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto len = uint32_t(size);
    CVZUdpChnPacket* pk = new CVZUdpChnPacket;
    const unsigned char* body = nullptr;
    uint32_t bodyLen = 0xFFFFFFFFu;
    // The replay runner passes null for an empty file; the decoder refuses a null datagram.
    std::vector<unsigned char> copy(data, data + size);
    const unsigned char* dgram =
        copy.empty() ? reinterpret_cast<const unsigned char*>("") : copy.data();
    const bool ok = VZUdpChnDecodePacket(dgram, len, pk, &body, &bodyLen);
    const bool fits =
        len >= VZUDP_CHN_HEAD_LEN && vz::detail::get_be32(dgram + 32) <= len - VZUDP_CHN_HEAD_LEN;
    FUZZ_CHECK(ok == fits);
    FUZZ_CHECK(!VZUdpChnDecodePacket(nullptr, len, pk, &body, &bodyLen));
    if (ok) {
        FUZZ_CHECK(body == dgram + VZUDP_CHN_HEAD_LEN);
        FUZZ_CHECK(bodyLen == vz::detail::get_be32(dgram + 32));
        FUZZ_CHECK(pk->body.empty());
        FUZZ_CHECK(pk->HasAnyFlag() == (dgram[20] || dgram[21] || dgram[22] || dgram[23]));
        pk->body.assign(body, bodyLen);
        vz::stream out;
        FUZZ_CHECK(VZUdpChnEncodePacket(pk, out));
        FUZZ_CHECK(out.size() == VZUDP_CHN_HEAD_LEN + bodyLen);
        FUZZ_CHECK(std::memcmp(out.data(), dgram, out.size()) == 0);

        std::vector<unsigned char> headBuf(VZUDP_CHN_HEAD_LEN);
        FUZZ_CHECK(VZUdpChnEncodeHead(pk, headBuf.data(), VZUDP_CHN_HEAD_LEN, bodyLen));
        FUZZ_CHECK(std::memcmp(headBuf.data(), dgram, VZUDP_CHN_HEAD_LEN) == 0);

        CVZUdpChnPacket* other = new CVZUdpChnPacket;
        other->CopyHeadFrom(*pk);
        FUZZ_CHECK(other->body.empty());
        std::vector<unsigned char> headBuf2(VZUDP_CHN_HEAD_LEN);
        FUZZ_CHECK(VZUdpChnEncodeHead(other, headBuf2.data(), VZUDP_CHN_HEAD_LEN, bodyLen));
        FUZZ_CHECK(headBuf2 == headBuf);
        other->Release();
    }
    if (size >= 2 && (data[0] & 1)) {
        const uint32_t room = data[1] % 48;
        std::vector<unsigned char> buf(room ? room : 1);
        FUZZ_CHECK(VZUdpChnEncodeHead(pk, buf.data(), room, 0) == (room >= VZUDP_CHN_HEAD_LEN));
    }
    FUZZ_CHECK(!VZUdpChnEncodeHead(nullptr, copy.data(), len, 0));
    vz::stream none;
    FUZZ_CHECK(!VZUdpChnEncodePacket(nullptr, none));
    pk->Release();
    return 0;
}
