// Pure parts of the embedded HTTP server: request-head framing checks, head redaction for log
// lines and request-type matching of the registry.
#include <gtest/gtest.h>

#include <string>

#include "http/detail/server_channel.h"
#include "http/httpserver_impl.h"

namespace {

using namespace vz::detail;

// Each row is a complete head with the one verdict it must get. A repeated Content-Length is
// refused even when both values agree, as with 5 and 5. Content-Length next to Transfer-Encoding
// is reported as that clash even for gzip, so it takes precedence over the unknown coding. A space
// before the colon is accepted, while a continuation line, an empty name or a bare line feed is
// not.
TEST(ServerHead, FramingChecks) {
    struct Row {
        const char* head;
        RequestHeadCheck expect;
    } rows[] = {
        {"GET /files/a HTTP/1.1\r\nHost: x\r\n\r\n", kRequestHeadOk},
        {"PUT /upload/a HTTP/1.0\r\nContent-Length: 5\r\n\r\n", kRequestHeadOk},
        {"GET /a HTTP/1.1\r\n\r\n", kRequestHeadOk},
        {"GET /a HTTP/1.1\r\nContent-Length : 3\r\n\r\n", kRequestHeadOk},
        // Framing attacks.
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         kRequestLengthRepeated},
        {"POST /a HTTP/1.1\r\ncontent-length: 5\r\nCONTENT-LENGTH: 5\r\n\r\n",
         kRequestLengthRepeated},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         kRequestTransferCoding},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
         kRequestTransferCoding},
        // The chunked coding alone is read; any other coding, or two, is not.
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kRequestHeadOk},
        {"POST /a HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n", kRequestHeadOk},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kRequestCodingUnknown},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         kRequestCodingUnknown},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunkedx\r\n\r\n", kRequestCodingUnknown},
        // Broken request lines.
        {"GET /a\r\n\r\n", kRequestLineBad},
        {"GET  /a HTTP/1.1\r\n\r\n", kRequestLineBad},
        {" GET /a HTTP/1.1\r\n\r\n", kRequestLineBad},
        {"GET /a HTTP/2.0\r\n\r\n", kRequestLineBad},
        {"G(T /a HTTP/1.1\r\n\r\n", kRequestLineBad},
        {"GET /a HTTP/1.1\n\r\n", kRequestLineBad},
        // Broken header lines.
        {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", kRequestHeaderLineBad},
        {"GET /a HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", kRequestHeaderLineBad},
        {"GET /a HTTP/1.1\r\n: empty name\r\n\r\n", kRequestHeaderLineBad},
        {"GET /a HTTP/1.1\r\nA: b\nC: d\r\n\r\n", kRequestHeaderLineBad},
    };
    for (const Row& r : rows) {
        vz::strutf8 method, target;
        // The head goes in as pointer and length; method and target are outputs, created anew for
        // each row so that nothing carries over from the one before.
        EXPECT_EQ(CheckRequestHead(r.head, static_cast<uint32_t>(strlen(r.head)), method, target),
                  r.expect)
            << r.head;
    }
    // Built apart from the table because strlen would stop at the NUL and cut the head short. Here
    // the size is passed explicitly, so the check sees "b", NUL, "c" inside one header value and
    // must refuse the line.
    std::string nul = "GET /a HTTP/1.1\r\nA: b";
    nul.push_back('\0');
    nul += "c\r\n\r\n";
    vz::strutf8 m, t;
    EXPECT_EQ(CheckRequestHead(nul.data(), static_cast<uint32_t>(nul.size()), m, t),
              kRequestHeaderLineBad);
}

// The buffer goes on after the blank line with the start of a multipart body. Checking must stop
// at the blank line: "--B" has no colon and would otherwise be refused as a broken header line.
TEST(ServerHead, MethodAndTargetAndPartHeadIgnored) {
    const std::string head =
        "POST /upload/x?y=1 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n";
    vz::strutf8 method, target;
    EXPECT_EQ(CheckRequestHead(head.data(), static_cast<uint32_t>(head.size()), method, target),
              kRequestHeadOk);
    EXPECT_STREQ(method.c_str(), "POST");
    // The query string stays part of the target; splitting it off is not done at this stage.
    EXPECT_STREQ(target.c_str(), "/upload/x?y=1");
}

// Covers four credential headers in varied spelling: lower case for "cookie" and a space before
// the colon for "Proxy-Authorization". A redaction that matched names literally would let those
// two through into the log.
TEST(ServerHead, RedactionHidesCredentials) {
    const std::string head =
        "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\ncookie: sid=42\r\n"
        "Proxy-Authorization : Digest x\r\nSet-Cookie: a=b\r\nHost: h\r\n\r\n";
    vz::strutf8 out = RedactHeadForLog(head.data(), static_cast<uint32_t>(head.size()));
    const std::string s = out.c_str();
    EXPECT_EQ(s.find("dXNlcjpwYXNz"), std::string::npos);
    EXPECT_EQ(s.find("sid=42"), std::string::npos);
    EXPECT_EQ(s.find("Digest"), std::string::npos);
    EXPECT_EQ(s.find("a=b"), std::string::npos);
    // The name stays and only the value is replaced, so a log line still tells that the header was
    // sent.
    EXPECT_NE(s.find("Authorization: <redacted"), std::string::npos);
    EXPECT_NE(s.find("cookie: <redacted"), std::string::npos);
    // Host follows the redacted lines, so finding it with the blank line after it shows that
    // cutting a value does not swallow the rest of the head.
    EXPECT_NE(s.find("Host: h\r\n\r\n"), std::string::npos);
    // rfind with position 0 tries only the very start, which makes this a test for "begins with".
    EXPECT_EQ(s.rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// Apart from "*.*", which takes any path including an empty one, a type is a prefix compared
// without regard to case. The trailing slash counts: "/files/" does not match "/files". An empty
// type matches nothing, although as a plain prefix it would fit every path.
TEST(ServerHead, RequestTypeMatching) {
    struct Row {
        const char* type;
        const char* path;
        bool match;
    } rows[] = {
        {"*.*", "/anything", true},    {"*.*", "", true},
        {"/files/", "/files/a", true}, {"/files/", "/FILES/a", true},
        {"/FILES/", "/files/a", true}, {"/files/", "/files/", true},
        {"/files/", "/files", false},  {"/files/", "/upload/a", false},
        {"/files/", "/fil", false},    {"", "/a", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RequestTypeMatches(r.type, r.path), r.match) << r.type << " " << r.path;
}

}  // namespace
