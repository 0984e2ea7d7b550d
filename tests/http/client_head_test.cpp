// Table tests of the HTTP client's pure parts: URLs, redirects, the request head, the
// response head, the chunk decoder (every row also split at every offset), cookies,
// redaction, download names and Last-Modified.
#include <gtest/gtest.h>

#include <string>

#include "http/detail/chunk_decoder.h"
#include "http/detail/cookie_store.h"
#include "http/detail/head_redact.h"
#include "http/detail/url.h"
#include "http/httpclient_impl.h"

using namespace vz::detail;

TEST(HttpClientUrl, CrackTable) {
    struct Row {
        const char* url;
        UrlError err;
        const char* host;
        unsigned port;
        const char* path;
        const char* hostHeader;
    } rows[] = {
        {"http://example.org", UrlError::kOk, "example.org", 80, "/", "example.org"},
        {"HTTP://Example.org:8080/a/b?x=1#frag", UrlError::kOk, "Example.org", 8080, "/a/b?x=1",
         "Example.org:8080"},
        {"http://h?q=1", UrlError::kOk, "h", 80, "/?q=1", "h"},
        {"//h/p", UrlError::kOk, "h", 80, "/p", "h"},
        {"http://[::1]:81/x", UrlError::kOk, "::1", 81, "/x", "[::1]:81"},
        {"http://[::1]/x", UrlError::kOk, "::1", 80, "/x", "[::1]"},
        {"http://h:65535/", UrlError::kOk, "h", 65535, "/", "h:65535"},
        {"http://h/\xe4\xb8\xad", UrlError::kOk, "h", 80, "/\xe4\xb8\xad", "h"},
#ifdef VZKIT_HAS_TLS
        {"https://h/", UrlError::kOk, "h", 443, "/", "h"},
        {"HTTPS://h:8443/x", UrlError::kOk, "h", 8443, "/x", "h:8443"},
        {"https://h:80/", UrlError::kOk, "h", 80, "/", "h:80"},
#else
        {"https://h/", UrlError::kUnsupportedScheme, "", 0, "", ""},
#endif
        {"ftp://h/", UrlError::kUnsupportedScheme, "", 0, "", ""},
        {"h/p", UrlError::kNoSlashes, "", 0, "", ""},
        {"http:///p", UrlError::kEmptyHost, "", 0, "", ""},
        {"http://:80/p", UrlError::kEmptyHost, "", 0, "", ""},
        {"http://h:65536/", UrlError::kBadPort, "", 0, "", ""},
        {"http://h:0/", UrlError::kBadPort, "", 0, "", ""},
        {"http://h:8x/", UrlError::kBadPort, "", 0, "", ""},
        {"http://h:/", UrlError::kBadPort, "", 0, "", ""},
        {"http://h/a b", UrlError::kUnsafeChar, "", 0, "", ""},
        {"http://h/a\r\nX-Injected: 1", UrlError::kUnsafeChar, "", 0, "", ""},
        {"http://h/a\x7f", UrlError::kUnsafeChar, "", 0, "", ""},
        {"http://user:pw@h/", UrlError::kUserInfo, "", 0, "", ""},
        {"http://a:b:81/", UrlError::kBadHost, "", 0, "", ""},
        {"http://Dec[::1]:81/", UrlError::kBadHost, "", 0, "", ""},
        {"http://[&]/", UrlError::kBadHost, "", 0, "", ""},
        {"http://[fe80::1%25eth0]:81/", UrlError::kOk, "fe80::1%25eth0", 81, "/",
         "[fe80::1%25eth0]:81"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        HttpUrlParts p;
        ASSERT_EQ(CrackHttpUrl(r.url, p), r.err);
        if (r.err != UrlError::kOk) continue;
        EXPECT_EQ(p.host, r.host);
        EXPECT_EQ(p.port, r.port);
        EXPECT_EQ(p.path, r.path);
        EXPECT_EQ(p.hostHeader, r.hostHeader);
    }
    std::string nul("http://h/a\0b", 12);
    HttpUrlParts p;
    EXPECT_EQ(CrackHttpUrl(nul, p), UrlError::kUnsafeChar);
    EXPECT_EQ(BuildHttpUrl("::1", 81, "/x"), "http://[::1]:81/x");
    EXPECT_EQ(BuildHttpUrl("1.2.3.4", 80, "/"), "http://1.2.3.4:80/");
    EXPECT_EQ(BuildHttpUrl("h", 443, "/", true), "https://h:443/");
    // The scheme is part of the origin: a move to https is a move to another origin.
    EXPECT_NE(UrlOrigin("http://h:443/"), UrlOrigin("https://h/"));
}

// A relative target replaces the last path segment, and ".." drops one more: from "/b/c/e" the
// folder is "/b/c/", so "../../d" gives "/d". Surplus ".." stops at the root. A target that is
// only a query keeps the path, and the old query is never carried over.
TEST(HttpClientUrl, RedirectTable) {
    struct Row {
        const char* current;
        const char* location;
        const char* expect;
    } rows[] = {
        {"http://a/b/c?q", "http://other:81/x", "http://other:81/x"},
        {"http://a/b/c?q", "https://s/", "https://s/"},
        {"http://a:8/b/c?q", "/root?z", "http://a:8/root?z"},
        {"http://a/b/c?q", "?n=1", "http://a/b/c?n=1"},
        {"http://a/b/c?q", "d", "http://a/b/d"},
        {"http://a/b/c", "./d", "http://a/b/d"},
        {"http://a/b/c/e", "../d", "http://a/b/d"},
        {"http://a/b/c/e", "../../d", "http://a/d"},
        {"http://a/b/c", "../../../../d", "http://a/d"},
        {"http://a", "d", "http://a/d"},
        {"http://a/b/", "d", "http://a/b/d"},
        {"http://a/b/c", "//cdn/x", "http://cdn/x"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.current) + " + " + r.location);
        std::string out;
        // Resolving does not judge the scheme: the https row succeeds here although CrackHttpUrl
        // refuses such a URL with kUnsupportedScheme.
        ASSERT_TRUE(ResolveRedirectUrl(r.current, r.location, out));
        EXPECT_EQ(out, r.expect);
    }
    std::string out;
    // An empty Location is a failure, not a redirect to the same page.
    EXPECT_FALSE(ResolveRedirectUrl("http://a/", "", out));
    // Origins ignore the case of the host and treat a missing port as 80, while a different port
    // makes a different origin.
    EXPECT_EQ(UrlOrigin("http://A:80/x"), UrlOrigin("http://a/y"));
    EXPECT_NE(UrlOrigin("http://a:81/"), UrlOrigin("http://a/"));
}

TEST(HttpClientHead, RequestHeadLines) {
    RequestHeadInput in;
    in.path = "/f?x";
    in.hostHeader = "h:81";
    std::string h = BuildRequestHead(in);
    EXPECT_EQ(h,
              "GET /f?x HTTP/1.1\r\nAccept: */*\r\nConnection:Keep-Alive\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
              "Host: h:81\r\nPragma: no-cache\r\n\r\n");

    // Special headers replace the generated lines; an empty User-Agent drops the line.
    in.special = {{"host", "virt"}, {"user-agent", ""}, {"accept", "text/*"}, {"pragma", "x"}};
    in.extraHeaders = "X-A:1\r\n";
    in.ifModifiedSinceLine = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    in.cookie = "a=1";
    in.haveRange = true;
    in.rangeStart = 5000000000ull;  // past 4 GiB: written as 64 bits
    h = BuildRequestHead(in);
    EXPECT_EQ(h,
              "GET /f?x HTTP/1.1\r\nAccept: text/*\r\nConnection:Keep-Alive\r\nX-A:1\r\n"
              "Host: virt\r\nPragma: x\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Range: bytes=5000000000-\r\nCookie: a=1\r\n\r\n");

    // Through a forwarding proxy: the target in absolute form, the proxy's credentials.
    RequestHeadInput fw;
    fw.hostHeader = "[::1]:8080";
    fw.path = AbsoluteFormTarget(fw.hostHeader, "/d/f?q=1");
    fw.proxyAuthorization = "Basic dTpw";
    EXPECT_EQ(BuildRequestHead(fw),
              "GET http://[::1]:8080/d/f?q=1 HTTP/1.1\r\nAccept: */*\r\nConnection:Keep-Alive\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
              "Host: [::1]:8080\r\nPragma: no-cache\r\n\r\n");
    EXPECT_EQ(AbsoluteFormTarget("example.org", ""), "http://example.org/");

    RequestHeadInput post;
    post.method = "POST";
    post.hostHeader = "h";
    post.bodyLength = 6000000000ull;
    EXPECT_NE(BuildRequestHead(post).find("Content-Length: 6000000000\r\n\r\n"), std::string::npos);

    RequestHeadInput mp;
    mp.method = "POST";
    mp.hostHeader = "h";
    mp.multipart = true;
    mp.boundary = "abc123";
    mp.formText = "FORM";
    mp.bodyLength = 100;
    h = BuildRequestHead(mp);
    // form text + boundary + 10 (the closing line) + remaining file bytes
    EXPECT_NE(h.find("Content-Length: 120\r\nContent-Type: multipart/form-data; "
                     "boundary=abc123\r\n\r\nFORM"),
              std::string::npos);
    EXPECT_EQ(h.substr(h.size() - 4), "FORM");
}

TEST(HttpClientHead, IfModifiedSinceRangeChecked) {
    vz::tagHttpTime t;
    // Days of the week count from 0 for Sunday, so 6 is the last valid value and the 7 tried below
    // is refused.
    t.wYear = 1994, t.wMonth = 11, t.wDayOfWeek = 0, t.wDay = 6, t.wHour = 8, t.wMinute = 49,
    t.wSecond = 37;
    EXPECT_EQ(BuildIfModifiedSinceLine(t), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    vz::tagHttpTime bad = t;
    bad.wMonth = 13;
    // A time out of range gives an empty string, which BuildRequestHead writes as no line, so the
    // request simply becomes unconditional.
    EXPECT_EQ(BuildIfModifiedSinceLine(bad), "");
    bad = t;
    bad.wDayOfWeek = 7;
    EXPECT_EQ(BuildIfModifiedSinceLine(bad), "");
}

TEST(HttpClientHead, ResponseHeadTable) {
    struct Row {
        const char* head;
        HeadParse result;
        uint32_t status;
        bool chunked, trailer, haveLength;
        uint64_t length;
        bool keepAlive;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", HeadParse::kOk, 200, false, false, true,
         12, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", HeadParse::kOk, 200, false, false,
         true, 5000000000ull, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadParse::kBadLength,
         200, false, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", HeadParse::kBadLength, 200, false, false,
         false, 0, true},
        // Repeated lengths: identical ones (lines or a list) are one length, different ones
        // leave the end of the body open and are refused.
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\ncontent-length : 12\r\n\r\n", HeadParse::kOk,
         200, false, false, true, 12, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12, 12\r\n\r\n", HeadParse::kOk, 200, false, false,
         true, 12, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 100\r\n\r\n",
         HeadParse::kConflictingLength, 200, false, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12,100\r\n\r\n", HeadParse::kConflictingLength, 200,
         false, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: \r\n\r\n", HeadParse::kBadLength,
         200, false, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nTrailer: X\r\nContent-Length: "
         "zz\r\n\r\n",
         HeadParse::kOk, 200, true, true, false, 0, true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", HeadParse::kOk, 200, false, false, false,
         0, false},
        {"HTTP/1.0 200 OK\r\n\r\n", HeadParse::kOk, 200, false, false, false, 0, false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", HeadParse::kOk, 200, false, false,
         false, 0, true},
        {"ICY 200 OK\r\n\r\n", HeadParse::kNoHttp, 0, false, false, false, 0, true},
        {"HTTP/1.1\r\n\r\n", HeadParse::kNoCode, 0, false, false, false, 0, true},
        {"HTTP/1.1 abc OK\r\n\r\n", HeadParse::kNoCode, 0, false, false, false, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.head);
        ResponseHeadInfo info;
        ASSERT_EQ(ParseResponseHead(r.head, info), r.result);
        if (r.result == HeadParse::kNoHttp || r.result == HeadParse::kNoCode) continue;
        EXPECT_EQ(info.status, r.status);
        if (r.result != HeadParse::kOk) continue;
        EXPECT_EQ(info.chunked, r.chunked);
        EXPECT_EQ(info.trailer, r.trailer);
        EXPECT_EQ(info.haveLength, r.haveLength);
        EXPECT_EQ(info.contentLength, r.length);
        EXPECT_EQ(info.keepAlive, r.keepAlive);
    }
    ResponseHeadInfo info;
    ASSERT_EQ(ParseResponseHead("HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/5000000000\r\n"
                                "Set-Cookie: a=1\r\nset-cookie : b=2\r\nLocation: /x\r\n\r\n",
                                info),
              HeadParse::kOk);
    EXPECT_TRUE(info.haveRange);
    EXPECT_EQ(info.rangeStart, 100u);
    EXPECT_EQ(info.rangeEnd, 199u);
    EXPECT_EQ(info.rangeTotal, 5000000000ull);
    ASSERT_EQ(info.setCookies.size(), 2u);
    EXPECT_EQ(info.setCookies[1], "b=2");
    EXPECT_EQ(info.location, "/x");
    for (const char* bad : {"bytes 200-100/300", "bytes 1-2/2", "pages 1-2/3", "bytes x-2/3"}) {
        std::string h = std::string("HTTP/1.1 206 P\r\nContent-Range: ") + bad + "\r\n\r\n";
        EXPECT_EQ(ParseResponseHead(h, info), HeadParse::kBadRange) << bad;
    }
}

TEST(HttpClientHead, StatusTable) {
    struct Row {
        uint32_t status;
        StatusAction action;
    } rows[] = {
        {200, StatusAction::kBody},        {206, StatusAction::kBody},
        {500, StatusAction::kBody},        {301, StatusAction::kRedirect},
        {302, StatusAction::kRedirect},    {303, StatusAction::kRedirect},
        {307, StatusAction::kRedirect},    {304, StatusAction::kNotModified},
        {401, StatusAction::kRefused},     {402, StatusAction::kRefused},
        {404, StatusAction::kNotFound},    {416, StatusAction::kRangeNotSatisfiable},
        {503, StatusAction::kUnavailable}, {100, StatusAction::kInterim},
        {101, StatusAction::kFail},        {204, StatusAction::kFail},
        {308, StatusAction::kRedirect},    {403, StatusAction::kFail},
    };
    for (const Row& r : rows) EXPECT_EQ(ClassifyStatus(r.status), r.action) << r.status;
}

namespace {
struct ChunkRow {
    std::string input;
    CHttpChunkDecoder::Result result;
    // Compared for kNeedMore as well as kDone, because data is passed on as it arrives: "5\r\nhel"
    // already delivers "hel".
    std::string data;
    std::string trailer;
    size_t tail;  // bytes after the body's end that are left unconsumed
};

// Feeds input in two pieces split at `split` (npos: whole) and checks the outcome.
void RunChunk(const ChunkRow& row, size_t split) {
    CHttpChunkDecoder d;
    std::string out;
    // Returning true accepts the bytes. A false return makes the decoder stop with
    // kErrWriteFailed, as the last test checks.
    auto sink = [&](const unsigned char* p, size_t n) {
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(row.input.data());
    size_t total = row.input.size(), used = 0, consumed = 0;
    CHttpChunkDecoder::Result r = CHttpChunkDecoder::kNeedMore;
    // A split of 0 feeds no bytes first, which must count as kNeedMore. A split at the full size
    // leaves nothing for a second call.
    size_t first = split == std::string::npos ? total : split;
    r = d.Feed(p, first, sink, consumed);
    used += consumed;
    // If the body ended in the first piece, the second is never fed. It then counts as tail, just
    // like leftovers inside the first piece.
    if (r == CHttpChunkDecoder::kNeedMore && first < total) {
        // Only the remaining bytes are passed, so the decoder must remember a half-read size, line
        // end or trailer from the first call.
        r = d.Feed(p + first, total - first, sink, consumed);
        used += consumed;
    }
    ASSERT_EQ(r, row.result) << "split " << split;
    // How much was delivered or consumed before an error depends on the split, so nothing more is
    // compared.
    if (r == CHttpChunkDecoder::kError) return;
    EXPECT_EQ(out, row.data) << "split " << split;
    if (r == CHttpChunkDecoder::kDone) {
        EXPECT_EQ(d.GetTrailer(), row.trailer);
        // For the row followed by "HTTP/1.1 200" those 12 bytes must stay unconsumed, since they
        // belong to the next response.
        EXPECT_EQ(total - used, row.tail) << "split " << split;
    }
}
}  // namespace

TEST(HttpClientChunk, TableEverySplit) {
    const std::vector<ChunkRow> rows = {
        {"5\r\nhello\r\n0\r\n\r\n", CHttpChunkDecoder::kDone, "hello", "", 0},
        {"5;name=v\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", CHttpChunkDecoder::kDone, "hello world",
         "", 0},
        {"A\r\n0123456789\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", CHttpChunkDecoder::kDone, "0123456789",
         "X-Sum: 1\r\nY: 2\r\n", 0},
        {"5\nhello\n0\n\n", CHttpChunkDecoder::kDone, "hello", "", 0},
        {"3 \r\nabc\r\n0\r\n\r\nHTTP/1.1 200", CHttpChunkDecoder::kDone, "abc", "", 12},
        {"0000000000000005\r\nhello\r\n0\r\n\r\n", CHttpChunkDecoder::kDone, "hello", "", 0},
        {"00000000000000005\r\nhello\r\n0\r\n\r\n", CHttpChunkDecoder::kError, "", "", 0},
        {"\r\nhello", CHttpChunkDecoder::kError, "", "", 0},
        {"5\r\nhelloXX\r\n", CHttpChunkDecoder::kError, "", "", 0},
        {"5x\r\nhello\r\n", CHttpChunkDecoder::kError, "", "", 0},
        {"5\r\nhel", CHttpChunkDecoder::kNeedMore, "hel", "", 0},
        {"5\r\nhello\r\n0\r\n", CHttpChunkDecoder::kNeedMore, "hello", "", 0},
    };
    for (const ChunkRow& row : rows) {
        SCOPED_TRACE(row.input);
        RunChunk(row, std::string::npos);
        for (size_t s = 0; s <= row.input.size(); ++s) RunChunk(row, s);
    }
}

TEST(HttpClientChunk, LimitsAndWriteFailure) {
    // Sizes summing past 2^64 - 1 fail before any arithmetic wraps.
    CHttpChunkDecoder d;
    size_t consumed;
    std::string big = "FFFFFFFFFFFFFFFF\r\n";
    auto eat = [](const unsigned char*, size_t) { return true; };
    std::string in = "2\r\nab\r\n" + big;
    EXPECT_EQ(d.Feed(reinterpret_cast<const unsigned char*>(in.data()), in.size(), eat, consumed),
              CHttpChunkDecoder::kError);
    EXPECT_EQ(d.GetError(), CHttpChunkDecoder::kErrTotalTooLarge);

    CHttpChunkDecoder t;
    std::string trailer = "1\r\na\r\n0\r\n" + std::string(3000, 'x') + "\r\n\r\n";
    EXPECT_EQ(t.Feed(reinterpret_cast<const unsigned char*>(trailer.data()), trailer.size(), eat,
                     consumed),
              CHttpChunkDecoder::kError);
    EXPECT_EQ(t.GetError(), CHttpChunkDecoder::kErrTrailerTooLong);

    CHttpChunkDecoder w;
    std::string s = "3\r\nabc\r\n0\r\n\r\n";
    EXPECT_EQ(w.Feed(
                  reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                  [](const unsigned char*, size_t) { return false; }, consumed),
              CHttpChunkDecoder::kError);
    EXPECT_EQ(w.GetError(), CHttpChunkDecoder::kErrWriteFailed);
}

TEST(HttpClientCookies, MatchingTable) {
    CHttpCookieStore s;
    const int64_t now = 1700000000;
    EXPECT_TRUE(s.SetRawCookie("www.example.org", "/docs/a.html", "sid=1", now));
    EXPECT_TRUE(s.SetRawCookie("www.example.org", "/", "dom=2; Domain=.example.org; Path=/", now));
    EXPECT_FALSE(s.SetRawCookie("www.example.org", "/", "evil=3; Domain=other.org", now));
    EXPECT_FALSE(s.SetRawCookie("www.example.org", "/", "tld=3; Domain=org", now));
    EXPECT_FALSE(s.SetRawCookie("www.example.org", "/", "sec=4; Secure", now));
    EXPECT_TRUE(s.SetRawCookie("www.example.org", "/", "old=5; Max-Age=10", now));
    EXPECT_TRUE(s.SetRawCookie("www.example.org", "/",
                               "exp=6; Expires=Wed, 09 Jun 2100 10:18:14 GMT", now));
    EXPECT_FALSE(s.SetRawCookie("www.example.org", "/",
                                "gone=7; Expires=Wed, 09 Jun 2001 10:18:14 GMT", now));
    EXPECT_FALSE(s.SetRawCookie("1.2.3.4", "/", "ip=1; Domain=2.3.4", now));

    struct Row {
        const char* host;
        const char* path;
        int64_t at;
        const char* expect;
    } rows[] = {
        {"www.example.org", "/docs/b", now, "sid=1; dom=2; old=5; exp=6"},
        {"www.example.org", "/", now, "dom=2; old=5; exp=6"},
        {"www.example.org", "/docsx", now, "dom=2; old=5; exp=6"},
        {"api.example.org", "/docs/b", now, "dom=2"},
        {"example.org", "/", now, "dom=2"},
        {"other.org", "/", now, ""},
        {"notexample.org", "/", now, ""},
        {"www.example.org", "/", now + 11, "dom=2; exp=6"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(s.GetCookieText(r.host, r.path, r.at), r.expect) << r.host << r.path;
    // Max-Age=0 deletes; a newer value replaces.
    s.SetRawCookie("www.example.org", "/", "dom=9; Domain=example.org; Path=/", now);
    s.SetRawCookie("www.example.org", "/docs/a", "sid=1; Max-Age=0", now);
    EXPECT_EQ(s.GetCookieText("www.example.org", "/docs/x", now), "dom=9; exp=6");
}

TEST(HttpClientRedact, SecretsNeverShown) {
    std::string head =
        "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\ncookie :a=1; b=2\r\n"
        "Proxy-Authorization:Basic eA==\r\nX-Auth: keep\r\nSet-Cookie: s=3\r\n"
        "X-Api-Key: k1\r\nx-auth-token:t2\r\nX-Session-Id: s3\r\nX-Client-Secret: c4\r\n"
        "Password : p5\r\nAccept: */*\r\nKeep-Alive: timeout=5\r\n\r\n";
    std::string r = RedactHttpHead(head.data(), head.size());
    EXPECT_EQ(
        r,
        "GET / HTTP/1.1\r\nAuthorization: <redacted, 18 bytes>\r\ncookie : <redacted, 8 bytes>\r\n"
        "Proxy-Authorization: <redacted, 10 bytes>\r\nX-Auth: <redacted, 4 bytes>\r\n"
        "Set-Cookie: <redacted, 3 bytes>\r\nX-Api-Key: <redacted, 2 bytes>\r\n"
        "x-auth-token: <redacted, 2 bytes>\r\nX-Session-Id: <redacted, 2 bytes>\r\n"
        "X-Client-Secret: <redacted, 2 bytes>\r\nPassword : <redacted, 2 bytes>\r\n"
        "Accept: */*\r\nKeep-Alive: timeout=5\r\n\r\n");
    EXPECT_EQ(r.find("dXNlcjpwdw"), std::string::npos);
    EXPECT_EQ(RedactHttpHead("X: 1", 4), "X: 1");
    // URLs with user information in the request line and in header values.
    std::string h2 =
        "GET http://u:pw1@h:8/a?b HTTP/1.1\r\nLocation: http://tok2@h/x\r\n"
        "Referer: http://h/no-user@here\r\n\r\n";
    EXPECT_EQ(RedactHttpHead(h2.data(), h2.size()),
              "GET http://u:***@h:8/a?b HTTP/1.1\r\nLocation: http://***@h/x\r\n"
              "Referer: http://h/no-user@here\r\n\r\n");
}

TEST(HttpClientRedact, UrlUserInfoTable) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"http://user:PASS@host/p", "http://user:***@host/p"},
        {"http://user:PA:SS@host", "http://user:***@host"},
        {"http://token@host:80/", "http://***@host:80/"},
        {"http://a:b@c@host/x", "http://a:***@host/x"},  // the last '@' ends the user part
        {"http://[::1]:80/p@q", "http://[::1]:80/p@q"},  // '@' in the path is not user info
        {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
        {"from [http://u:p1@a/] to [socks5://v:p2@b:1]",
         "from [http://u:***@a/] to [socks5://v:***@b:1]"},
        {"no url here", "no url here"},
        {"://@", "://***@"},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(RedactUrlUserInfo(r.in), r.out) << r.in;
}

TEST(HttpClientHead, ResponseFileNameTable) {
    struct Row {
        const char* head;
        const char* url;
        bool ok;
        const char* name;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a b.txt\"\r\n\r\n",
         "http://h/x", true, "a b.txt"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=abc.txt\r\n\r\n",
         "http://h/x", true, "abc.txt"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
         "filename=\"../../etc/passwd\"\r\n\r\n",
         "http://h/x", true, "passwd"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"..\"\r\n\r\n",
         "http://h/d/f.bin?q=/x", true, "f.bin"},
        {"HTTP/1.1 200 OK\r\n\r\n", "http://h/a/b/file.zip?x=1", true, "file.zip"},
        {"HTTP/1.1 200 OK\r\n\r\n", "http://h/a/b/", false, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", "http://h", false, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", "http://h/..", false, ""},
    };
    for (const Row& r : rows) {
        std::string n;
        EXPECT_EQ(ResponseFileName(r.head, r.url, n), r.ok) << r.url;
        EXPECT_EQ(n, r.name) << r.url;
    }
}

TEST(HttpClientHead, LastModifiedTable) {
    vz::tagHttpTime t;
    ASSERT_TRUE(ParseLastModified("Sun, 06 Nov 1994 08:49:37 GMT", t));
    EXPECT_EQ(t.wYear, 1994);
    EXPECT_EQ(t.wMonth, 11);
    EXPECT_EQ(t.wDay, 6);
    EXPECT_EQ(t.wDayOfWeek, 0);
    EXPECT_EQ(t.wHour, 8);
    EXPECT_EQ(t.wMinute, 49);
    EXPECT_EQ(t.wSecond, 37);
    for (const char* bad : {"Sun, 06 Nov 1994 08:49", "Xyz, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1970 08:49:37 GMT",
                            "Sun, 06 Nov 2038 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 1994 08:60:37 GMT", ""})
        EXPECT_FALSE(ParseLastModified(bad, t)) << bad;
    EXPECT_EQ(DropCredentialLines("A: 1\r\nauthorization: x\r\nCookie: c\r\nB: 2\r\n"),
              "A: 1\r\nB: 2\r\n");
}
