// Request-head framing checks, head redaction for logs and the socket-buffer ladder of the
// server channel.
#include <cstring>
#include <string>

#include "http/detail/head_redact.h"
#include "http/detail/server_channel.h"

namespace vz::detail {

namespace {

// Tells whether c may stand in a method or header name. Setting bit 0x20 folds 'A' (0x41) to 'a'
// (0x61), so one range test covers both cases of the letters.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also matches the string's own terminator, so without the test for 0 a NUL byte would
    // pass as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool NameIs(const char* name, size_t length, const char* want) {
    const size_t n = std::strlen(want);
    if (length != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(name[i]);
        unsigned char b = static_cast<unsigned char>(want[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a | 0x20);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b | 0x20);
        if (a != b) return false;
    }
    return true;
}

// End of the HTTP head (index after CR LF CR LF), or 0 when there is none.
uint32_t HttpHeadEnd(const char* head, uint32_t length) {
    // The bound is written as i + 3 < length because length - 3 would wrap for input shorter than
    // three bytes.
    for (uint32_t i = 0; i + 3 < length; ++i) {
        if (head[i] == '\r' && head[i + 1] == '\n' && head[i + 2] == '\r' && head[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

}  // namespace

RequestHeadCheck CheckRequestHead(const char* head, uint32_t length, vz::strutf8& method,
                                  vz::strutf8& target, bool* chunked) {
    method.clear();
    target.clear();
    if (chunked) *chunked = false;
    if (head == nullptr) return kRequestLineBad;
    const uint32_t end = HttpHeadEnd(head, length);
    if (end == 0) return kRequestLineBad;
    // Request line: METHOD SP TARGET SP HTTP/1.x CR LF.
    uint32_t i = 0;
    while (i < end && IsTokenChar(static_cast<unsigned char>(head[i]))) ++i;
    if (i == 0 || i >= end || head[i] != ' ') return kRequestLineBad;
    method.assign(head, i);
    const uint32_t targetStart = ++i;
    while (i<end&& static_cast<unsigned char>(head[i])> 0x20 &&
           static_cast<unsigned char>(head[i]) != 0x7F)
        ++i;
    if (i == targetStart || i >= end || head[i] != ' ') return kRequestLineBad;
    target.assign(head + targetStart, i - targetStart);
    ++i;
    if (end - i < 10 || std::memcmp(head + i, "HTTP/1.", 7) != 0 || head[i + 7] < '0' ||
        head[i + 7] > '9' || head[i + 8] != '\r' || head[i + 9] != '\n')
        return kRequestLineBad;
    i += 10;
    // Header lines up to the empty line.
    int lengthCount = 0;
    int codingCount = 0;
    bool codingIsChunked = false;
    while (i < end - 2) {
        const uint32_t lineStart = i;
        uint32_t lineEnd = i;
        while (lineEnd < end && head[lineEnd] != '\r') {
            if (head[lineEnd] == '\0' || head[lineEnd] == '\n') return kRequestHeaderLineBad;
            ++lineEnd;
        }
        if (lineEnd + 1 >= end || head[lineEnd + 1] != '\n') return kRequestHeaderLineBad;
        uint32_t j = lineStart;
        while (j < lineEnd && IsTokenChar(static_cast<unsigned char>(head[j]))) ++j;
        const uint32_t nameEnd = j;
        while (j < lineEnd && (head[j] == ' ' || head[j] == '\t')) ++j;
        if (nameEnd == lineStart || j >= lineEnd || head[j] != ':') return kRequestHeaderLineBad;
        const size_t nameLen = nameEnd - lineStart;
        if (NameIs(head + lineStart, nameLen, "Content-Length")) ++lengthCount;
        if (NameIs(head + lineStart, nameLen, "Transfer-Encoding")) {
            ++codingCount;
            uint32_t v = j + 1;
            uint32_t vEnd = lineEnd;
            while (v < vEnd && (head[v] == ' ' || head[v] == '\t')) ++v;
            while (vEnd > v && (head[vEnd - 1] == ' ' || head[vEnd - 1] == '\t')) --vEnd;
            codingIsChunked = NameIs(head + v, vEnd - v, "chunked");
        }
        i = lineEnd + 2;
    }
    if (lengthCount > 1) return kRequestLengthRepeated;
    // Two framings of one body are how requests are smuggled: never pick one of them.
    if (codingCount > 0 && lengthCount > 0) return kRequestTransferCoding;
    if (codingCount > 1 || (codingCount == 1 && !codingIsChunked)) return kRequestCodingUnknown;
    if (chunked) *chunked = codingCount == 1;
    return kRequestHeadOk;
}

const char* RequestHeadCheckText(RequestHeadCheck check) {
    switch (check) {
        case kRequestHeadOk:
            return "ok";
        case kRequestLineBad:
            return "bad request line";
        case kRequestHeaderLineBad:
            return "bad header line";
        case kRequestLengthRepeated:
            return "more than one Content-Length";
        case kRequestTransferCoding:
            return "Transfer-Encoding together with Content-Length";
        case kRequestCodingUnknown:
            return "a transfer coding other than chunked";
    }
    return "?";
}

uint32_t FindHeadEnd(const char* p, uint32_t n, bool& bareLf) {
    bareLf = false;
    if (p == nullptr) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != '\n') continue;
        if (i == 0 || p[i - 1] != '\r') bareLf = true;
        // The line after this LF is empty: LF, or CR LF.
        if (i + 1 < n && p[i + 1] == '\n') {
            bareLf = true;
            return i + 2;
        }
        if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
    }
    return 0;
}

std::string WithCrLf(const char* head, uint32_t n) {
    std::string out;
    out.reserve(n + 64);
    for (uint32_t i = 0; i < n; ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
        out.push_back(head[i]);
    }
    return out;
}

bool RequestHeadCanBeValid(const char* p, uint32_t n) {
    if (p == nullptr) return true;
    uint32_t i = 0;
    while (i < n && IsTokenChar(static_cast<unsigned char>(p[i]))) ++i;
    if (i == n) return true;
    if (i == 0 || p[i] != ' ') return false;
    const uint32_t targetStart = ++i;
    while (i<n&& static_cast<unsigned char>(p[i])> 0x20 && static_cast<unsigned char>(p[i]) != 0x7F)
        ++i;
    if (i == n) return true;
    if (i == targetStart || p[i] != ' ') return false;
    ++i;
    static const char kVersion[] = "HTTP/1.";
    for (uint32_t k = 0; k < 7; ++k, ++i) {
        if (i == n) return true;
        if (p[i] != kVersion[k]) return false;
    }
    if (i == n) return true;
    if (p[i] < '0' || p[i] > '9') return false;
    if (++i == n) return true;
    if (p[i] == '\r') {
        if (++i == n) return true;
    }
    if (p[i] != '\n') return false;
    // Each header line that is complete: a token name, blanks, a colon; no NUL.
    uint32_t line = i + 1;
    while (line < n) {
        uint32_t lf = line;
        while (lf < n && p[lf] != '\n') ++lf;
        if (lf == n) return true;  // not complete yet
        uint32_t lineEnd = lf > line && p[lf - 1] == '\r' ? lf - 1 : lf;
        if (lineEnd == line) return true;  // the empty line: the head is complete
        if (std::memchr(p + line, 0, lineEnd - line) != nullptr) return false;
        uint32_t j = line;
        while (j < lineEnd && IsTokenChar(static_cast<unsigned char>(p[j]))) ++j;
        const uint32_t nameEnd = j;
        while (j < lineEnd && (p[j] == ' ' || p[j] == '\t')) ++j;
        if (nameEnd == line || j >= lineEnd || p[j] != ':') return false;
        line = lf + 1;
    }
    return true;
}

vz::strutf8 OriginFormTarget(const vz::strutf8& target) {
    int32_t scheme = -1;
    if (target.size() >= 7 && target.find("http://", 0, true) == 0) scheme = 7;
    if (target.size() >= 8 && target.find("https://", 0, true) == 0) scheme = 8;
    if (scheme < 0) return target;
    const char* p = target.c_str();
    const uint32_t n = target.size();
    uint32_t i = static_cast<uint32_t>(scheme);
    while (i < n && p[i] != '/' && p[i] != '?' && p[i] != '#') ++i;
    if (i == n || p[i] == '#') return vz::strutf8("/");
    vz::strutf8 out;
    if (p[i] == '?') out.append("/");
    out.append(p + i, n - i);
    return out;
}

const char* StatusReason(uint32_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
    }
    return "Unknown";
}

vz::strutf8 WithStandardReason(const vz::strutf8& head, uint32_t status) {
    const int32_t lineEnd = head.find("\r\n");
    if (lineEnd < 0) return head;
    vz::strutf8 out;
    out.format("HTTP/1.1 %u %s", status, StatusReason(status));
    out.append(head.c_str() + lineEnd, head.size() - static_cast<uint32_t>(lineEnd));
    return out;
}

vz::strutf8 RedactHeadForLog(const char* head, uint32_t length) {
    if (head == nullptr || length == 0) return vz::strutf8();
    const std::string redacted = RedactHttpHead(head, length);
    return vz::strutf8(redacted.data(), static_cast<uint32_t>(redacted.size()));
}

// Tries the sizes from the largest down and returns the first one the socket accepts, or 0 when
// there is no socket or none is accepted. SetSocketBufSize derives the idle timeout from the
// result.
int ApplySocketBufLadder(CVZITCPSocket* socket, bool sendBuffer) {
    static const int kSizes[] = {524288, 262144, 204800, 131072, 102400, 81920, 71680,
                                 61440,  51200,  40960,  30720,  20480,  10240, 8192};
    if (socket == nullptr) return 0;
    for (int size : kSizes) {
        const bool ok = sendBuffer ? socket->SetSendBufSize(size) : socket->SetRecvBufSize(size);
        if (ok) return size;
    }
    return 0;
}

}  // namespace vz::detail
