// The SOCKS5 client's answers and messages: the method, authentication and request replies
// checked as they are collected in pieces (as the engine does per state, into a buffer of
// exactly the reply's size), the relay datagram header, and the builders of the greeting, the
// authentication and the requests, with names and credentials up to 300 bytes.
// Byte 0: bits 0-2 the number of split bytes that follow (piece lengths, cycled, 1 + byte),
// bit 3 a user is set (method 2 offered), bits 4-5 the command; then a length byte and that
// many bytes for each of host, user and password (each repeated to a length of 1 + u16 % 300
// when bit 6 / 7 of byte 0 or bit 0 of the host length says so), two port bytes, and the
// proxy's answer stream.
// Properties: each check gives "need more" only on a prefix that could still become its
// answer, and its verdict never changes as more bytes come; an accepted answer has the
// documented bytes and its address and port; a relay header unwraps to a payload inside the
// datagram, and a wrapped name unwraps to the same name, port and payload; the builders refuse
// a host, user or password over 255 bytes (and an empty host or user) and otherwise write
// exactly the documented bytes.
// fuzz-modules: net
// fuzz-max-len: 2048
// fuzz-parser: net/socks5_engine.cpp
#include <cstring>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "net/detail/socks5_engine.h"
#include "net/vznet.h"

namespace {

using namespace vz::detail;

std::string take_field(fuzz::Input& in, bool grow) {
    std::string s = in.take(in.byte());
    if (grow) {
        const size_t want = 1 + in.u16() % 300;
        std::string g;
        while (g.size() < want) g += s.empty() ? std::string("a") : s;
        s = g.substr(0, want);
    }
    return s;
}

// Collects one answer of `want` bytes from the stream at pos in pieces; returns the verdict.
template <class Check>
Socks5Check collect(const std::string& stream, size_t& pos, size_t want,
                    const std::vector<size_t>& pieces, Check check) {
    uint8_t buf[kSocks5ReplyLen];
    size_t have = 0, i = 0;
    Socks5Check last = kSocks5NeedMore;
    while (have < want && pos < stream.size()) {
        size_t n = pieces.empty() ? want : pieces[i++ % pieces.size()];
        n = std::min(n, std::min(want - have, stream.size() - pos));
        std::memcpy(buf + have, stream.data() + pos, n);
        have += n;
        pos += n;
        // A heap copy of exactly the bytes collected, so that a read past them is caught.
        std::vector<uint8_t> copy(buf, buf + have);
        const Socks5Check c = check(copy.data(), have);
        FUZZ_CHECK(c == kSocks5NeedMore || c == kSocks5Ok || c == kSocks5Bad);
        if (c == kSocks5NeedMore) FUZZ_CHECK(have < want);
        last = c;
        if (c != kSocks5NeedMore) break;
    }
    // The verdict on every longer prefix is the same.
    if (last != kSocks5NeedMore) {
        for (size_t more = have; more <= want && pos - have + more <= stream.size(); ++more) {
            std::vector<uint8_t> copy(stream.begin() + long(pos - have),
                                      stream.begin() + long(pos - have + more));
            FUZZ_CHECK(check(copy.data(), more) == last);
        }
    }
    return last;
}

void check_answers(const std::string& stream, const std::vector<size_t>& pieces, bool user) {
    const uint8_t offered = user ? kSocks5MethodUserPass : kSocks5MethodNone;
    size_t pos = 0;
    const size_t start = pos;
    Socks5Check c = collect(stream, pos, 2, pieces, [&](const uint8_t* d, size_t n) {
        return socks5_check_method(d, n, offered);
    });
    if (c == kSocks5Ok) FUZZ_CHECK(stream[start] == 5 && uint8_t(stream[start + 1]) == offered);
    if (c != kSocks5Ok) return;
    if (user) {
        const size_t at = pos;
        c = collect(stream, pos, 2, pieces,
                    [](const uint8_t* d, size_t n) { return socks5_check_auth(d, n); });
        if (c == kSocks5Ok) FUZZ_CHECK(stream[at + 1] == 0);
        if (c != kSocks5Ok) return;
    }
    const size_t at = pos;
    uint32_t ip = 0;
    uint16_t port = 0;
    c = collect(stream, pos, kSocks5ReplyLen, pieces,
                [&](const uint8_t* d, size_t n) { return socks5_check_reply(d, n, &ip, &port); });
    if (c == kSocks5Ok) {
        const auto* r = reinterpret_cast<const uint8_t*>(stream.data()) + at;
        FUZZ_CHECK(r[0] == 5 && r[1] == 0 && r[2] == 0 && r[3] == kSocks5AtypIPv4);
        FUZZ_CHECK(std::memcmp(&ip, r + 4, 4) == 0 && port == ((r[8] << 8) | r[9]));
        FUZZ_CHECK(socks5_check_reply(r, kSocks5ReplyLen, nullptr, nullptr) == kSocks5Ok);
    }
}

void check_unwrap(const std::string& dgram) {
    std::vector<uint8_t> d(dgram.begin(), dgram.end());
    std::string src = "x";
    uint16_t port = 0;
    size_t off = 0;
    if (!socks5_udp_unwrap(d.data(), d.size(), src, &port, &off)) {
        FUZZ_CHECK(src.empty());
        return;
    }
    FUZZ_CHECK(off >= 4 + 1 + 2 && off <= d.size() && d[2] == 0 && !src.empty());
    FUZZ_CHECK(port == ((d[off - 2] << 8) | d[off - 1]));
}

void check_builders(const std::string& host, const std::string& user, const std::string& pass,
                    uint8_t cmd, uint16_t port, const std::string& payload) {
    const std::vector<uint8_t> g = socks5_greeting(uint8_t(port));
    FUZZ_CHECK(g.size() == 3 && g[0] == 5 && g[1] == 1 && g[2] == uint8_t(port));

    const vz::strutf8 u(user.data(), uint32_t(user.size()));
    const vz::strutf8 p(pass.data(), uint32_t(pass.size()));
    std::vector<uint8_t> out(1, 9);
    const bool authOk = !user.empty() && user.size() <= 255 && pass.size() <= 255;
    FUZZ_CHECK(socks5_auth_request(u, p, out) == authOk);
    if (authOk) {
        std::string expect = "\x01" + std::string(1, char(user.size())) + user +
                             std::string(1, char(pass.size())) + pass;
        FUZZ_CHECK(out.size() == expect.size());
        FUZZ_CHECK(std::memcmp(out.data(), expect.data(), out.size()) == 0);
    } else {
        FUZZ_CHECK(out.empty());
    }

    const std::string name(host.c_str());  // the text ends at its first zero
    // A text with a colon can only be an IPv6 literal (no host name has one); anything else
    // goes as a name of at most 255 bytes.
    uint8_t v6[16];
    const bool colon = name.find(':') != std::string::npos;
    const bool reqOk =
        cmd != kSocks5CmdConnect ||
        (!name.empty() &&
         (colon ? vznet_inet_pton6(name.c_str(), v6) == VZNET_TEXT_OK : name.size() <= 255));
    std::vector<uint8_t> req(1, 9);
    const bool built = socks5_request(cmd, host.c_str(), port, 0x0100007Fu, req);
    if (cmd == kSocks5CmdConnect) FUZZ_CHECK(built == reqOk);
    if (!built) {
        FUZZ_CHECK(req.empty());
    } else {
        FUZZ_CHECK(req.size() >= 8 && req[0] == 5 && req[1] == cmd && req[2] == 0);
        FUZZ_CHECK(((req[req.size() - 2] << 8) | req.back()) == (cmd == kSocks5CmdBind ? 0 : port));
        if (req[3] == kSocks5AtypDomain) {
            FUZZ_CHECK(cmd == kSocks5CmdConnect && req[4] == name.size() &&
                       req.size() == 5 + name.size() + 2 &&
                       std::memcmp(req.data() + 5, name.data(), name.size()) == 0);
        } else if (req[3] == kSocks5AtypIPv6) {
            FUZZ_CHECK(cmd == kSocks5CmdConnect && colon && req.size() == 4 + 16 + 2 &&
                       std::memcmp(req.data() + 4, v6, 16) == 0);
        } else {
            FUZZ_CHECK(req[3] == kSocks5AtypIPv4 && req.size() == 10);
        }
    }

    std::vector<uint8_t> w(1, 9);
    if (!socks5_udp_wrap(name.c_str(), port, payload.data(), payload.size(), w)) {
        FUZZ_CHECK(w.empty());
        FUZZ_CHECK(name.empty() || name.size() > 255 || name.find(':') != std::string::npos);
        return;
    }
    std::string src;
    uint16_t p2 = 0;
    size_t off = 0;
    FUZZ_CHECK(socks5_udp_unwrap(w.data(), w.size(), src, &p2, &off));
    FUZZ_CHECK(p2 == port && off + payload.size() == w.size());
    FUZZ_CHECK(payload.empty() || std::memcmp(w.data() + off, payload.data(), payload.size()) == 0);
    if (w[3] == kSocks5AtypDomain) FUZZ_CHECK(src == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    std::vector<size_t> pieces;
    for (unsigned i = 0; i < (head & 7u); ++i) pieces.push_back(size_t(in.byte()) + 1);
    const bool user = (head & 8) != 0;
    static const uint8_t kCmds[4] = {kSocks5CmdConnect, kSocks5CmdBind, kSocks5CmdUdpAssociate,
                                     kSocks5CmdConnect};
    const uint8_t cmd = kCmds[(head >> 4) & 3];
    const std::string host = take_field(in, (head & 0x40) != 0);
    const std::string name = take_field(in, (head & 0x80) != 0);
    const std::string pass = take_field(in, (head & 0xC0) == 0xC0);
    const uint16_t port = in.u16();
    const std::string stream = in.rest();

    check_answers(stream, pieces, user);
    check_unwrap(stream);
    check_builders(host, name, pass, cmd, port, stream.substr(0, 64));
    return 0;
}
