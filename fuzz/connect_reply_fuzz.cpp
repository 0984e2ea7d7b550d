// The CONNECT proxy reply and request: the reply head collected in pieces the way the socket
// does it (peek what arrived, search on from three bytes before the old end, take exactly the
// head), the status code of the head, and the request built for a host and credentials.
// Byte 0: bits 0-2 the number of split bytes that follow (piece lengths, cycled, 1 + byte),
// bit 3 credentials in the request; then a NUL-ended host text, a NUL-ended user, a NUL-ended
// password, and the reply stream.
// Properties: the head ends just past the first CR LF CR LF of the stream whatever the pieces,
// when that lies within 4096 bytes, and the bytes after it stay unread for the tunnel; a longer
// head is refused; the status code is the decimal number after the first blank of the status
// line or -1; a request is built exactly for the hosts the host check accepts (1 to 255 bytes,
// no blank or control byte), holds one request line for the target and carries the
// credentials as Base64 of "user:password".
// fuzz-modules: net
// fuzz-max-len: 6000
// fuzz-parser: net/httpproxy_socket.cpp
#include <cstring>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "net/detail/httpproxy_socket.h"

namespace {

using namespace vz::detail;

std::string take_cstr(fuzz::Input& in) {
    std::string s;
    while (!in.empty()) {
        const uint8_t c = in.byte();
        if (c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

int reference_status(const std::string& head) {
    const size_t sp = head.find_first_of(" \r\n");
    if (sp == std::string::npos || head[sp] != ' ') return -1;
    size_t i = sp + 1;
    long long code = 0;
    size_t digits = 0;
    for (; i < head.size() && head[i] != ' ' && head[i] != '\r' && head[i] != '\n'; ++i) {
        if (head[i] < '0' || head[i] > '9') return -1;
        code = code * 10 + (head[i] - '0');
        if (++digits > 9) return -1;
    }
    return digits ? int(code) : -1;
}

// Collects the head from stream the way the socket reads: returns the head length (0: refused
// or not complete) and checks the bytes taken.
size_t collect(const std::string& stream, const std::vector<size_t>& pieces) {
    std::string head;
    size_t arrived = 0, i = 0;  // bytes the peer has sent so far
    size_t taken = 0;           // bytes read out of the stream
    while (arrived < stream.size() || (pieces.empty() && arrived == 0 && !stream.empty())) {
        size_t n = pieces.empty() ? stream.size() : pieces[i++ % pieces.size()];
        arrived = std::min(stream.size(), arrived + n);
        const size_t have = head.size();
        const size_t room = kHttpProxyMaxReplyHead - have;
        const size_t peeked = std::min(room, arrived - taken);
        if (peeked == 0) continue;
        head.append(stream, taken, peeked);
        const size_t from = have >= 3 ? have - 3 : 0;
        std::vector<char> copy(head.begin(), head.end());
        const size_t end = http_proxy_head_end(copy.data(), copy.size(), from);
        FUZZ_CHECK(end == 0 || (end >= 4 && end <= head.size() && end > have));
        taken += end ? end - have : peeked;
        if (end) {
            FUZZ_CHECK(taken == end);
            return end;
        }
        if (head.size() >= kHttpProxyMaxReplyHead) return 0;
    }
    return 0;
}

std::string base64(const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const unsigned v =
            (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (s.size() - i == 1) {
        const unsigned v = (unsigned char)s[i] << 16;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (s.size() - i == 2) {
        const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void check_request(const std::string& host, uint16_t port, bool creds, const std::string& user,
                   const std::string& pass) {
    bool ok = !host.empty() && host.size() <= kHttpProxyMaxHostLen;
    for (unsigned char c : host) ok = ok && c > 0x20 && c != 0x7F;
    FUZZ_CHECK(http_proxy_host_ok(host.c_str()) == ok);
    const vz::strutf8 u(user.data(), uint32_t(user.size()));
    const vz::strutf8 p(pass.data(), uint32_t(pass.size()));
    std::string out = "junk";
    const bool built = http_proxy_build_request(host.c_str(), port, creds ? &u : nullptr,
                                                creds ? &p : nullptr, out);
    FUZZ_CHECK(built == ok);
    if (!built) {
        FUZZ_CHECK(out.empty());
        return;
    }
    const bool v6 = host.find(':') != std::string::npos && host[0] != '[';
    const std::string target = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    const std::string line = "CONNECT " + target + " HTTP/1.1\r\n";
    FUZZ_CHECK(out.compare(0, line.size(), line) == 0);
    FUZZ_CHECK(out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(out.find("\r\n\r\n") == out.size() - 4);
    // Every line end is CR LF, so no text can add a line.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') FUZZ_CHECK(i > 0 && out[i - 1] == '\r');
        if (out[i] == '\r') FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '\n');
    }
    const std::string auth = "Proxy-Authorization: Basic ";
    const size_t a = out.find(auth);
    FUZZ_CHECK((a != std::string::npos) == creds);
    if (creds) {
        const size_t e = out.find("\r\n", a);
        FUZZ_CHECK(out.substr(a + auth.size(), e - a - auth.size()) == base64(user + ":" + pass));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t head = in.byte();
    std::vector<size_t> pieces;
    for (unsigned i = 0; i < (head & 7u); ++i) pieces.push_back(size_t(in.byte()) + 1);
    const uint16_t port = in.u16();
    const std::string host = take_cstr(in);
    const std::string user = take_cstr(in);
    const std::string pass = take_cstr(in);
    const std::string stream = in.rest();

    const size_t crlf = stream.find("\r\n\r\n");
    const size_t expect =
        crlf != std::string::npos && crlf + 4 <= kHttpProxyMaxReplyHead ? crlf + 4 : 0;
    FUZZ_CHECK(collect(stream, pieces) == expect);
    FUZZ_CHECK(collect(stream, {1}) == expect);
    FUZZ_CHECK(collect(stream, {}) == expect);
    FUZZ_CHECK(http_proxy_head_end(stream.data(), stream.size(), 0) ==
               (crlf == std::string::npos ? 0 : crlf + 4));
    if (expect) {
        const std::vector<char> h(stream.begin(), stream.begin() + long(expect));
        FUZZ_CHECK(http_proxy_status_code(h.data(), h.size()) ==
                   reference_status(stream.substr(0, expect)));
    }
    const std::vector<char> all(stream.begin(), stream.end());
    const int code = http_proxy_status_code(all.data(), all.size());
    FUZZ_CHECK(code == reference_status(stream));

    check_request(host, port, (head & 8) != 0, user, pass);
    return 0;
}
