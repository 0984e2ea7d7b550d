// HTTP head utilities: header lookup, Range and Content-Disposition values, request splitting
// (multipart included, fed in every split) and the server's response heads, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "http/httpinfo_parser.h"

namespace {

// Feeds hand-written HTTP heads to the static functions of CHttpInfoParser and compares results,
// output arguments and generated text with fixed expectations. Most tests walk a table of cases,
// and SCOPED_TRACE names the row that fails. The splitting tests go through Parse, which runs both
// forms of the head parser on the same bytes and gathers the outputs in a HeadResult;
// MultipartRequest builds the upload bytes for them and reports where the head and the part head
// end. Str and U8 convert between the string types by explicit length. The tests share no state
// and can run in any order.
std::string Str(const vz::strutf8& s) { return std::string(s.c_str(), s.size()); }
// An empty string becomes a default-constructed strutf8, so no zero-length buffer is handed over.
// The size is narrowed to 32 bits, which the short texts used here stay far below.
vz::strutf8 U8(const std::string& s) {
    return s.empty() ? vz::strutf8() : vz::strutf8(s.data(), static_cast<uint32_t>(s.size()));
}

// Rows with found == false expect 0, and their value column is not compared.
TEST(QueryInfo, TextLookupTable) {
    struct Case {
        const char* head;
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        // The first line is never matched: a line feed must precede the name.
        {"Host: a\r\nX: 1\r\n\r\n", "Host", false, ""},
        {"GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", "Host", true, "example.org"},
        // Case differs and a blank stands before the colon: the second pattern finds it.
        {"GET / HTTP/1.1\r\nhOsT : example.org\r\n\r\n", "Host", true, "example.org"},
        {"GET / HTTP/1.1\r\nX-A: \t padded \t \r\n\r\n", "X-A", true, "padded"},
        {"GET / HTTP/1.1\r\nX-A:\r\n\r\n", "X-A", true, ""},
        // No line feed after the value: it ends at ';'; with neither the lookup fails.
        {"GET / HTTP/1.1\r\nX-A: abc;def", "X-A", true, "abc"},
        {"GET / HTTP/1.1\r\nX-A: abc", "X-A", false, ""},
        // Longer or prefixed names are other headers.
        {"GET / HTTP/1.1\r\nContent-Lengthy: 4\r\n\r\n", "Content-Length", false, ""},
        {"GET / HTTP/1.1\r\nX-Range: bytes=1-\r\n\r\n", "Range", false, ""},
        // Text after the blank line is body, never a header.
        {"GET / HTTP/1.1\r\nA: 1\r\n\r\nContent-Length: 9\r\n", "Content-Length", false, ""},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", "B", true, "2"},
        {"", "A", false, ""},
        {"GET / HTTP/1.1\r\nA: 1\r\n\r\n", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in " << c.head);
        // The old text proves that a hit overwrites the output. The row "X-A:" expects an empty
        // value, so a lookup that returned 1 without writing would leave "stale" and fail.
        vz::strutf8 value("stale");
        EXPECT_EQ(CHttpInfoParser::QueryInfo(U8(c.head), c.name, value), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(Str(value), c.value);
        }
    }
    // A null name must give 0 although the head holds a well-formed header line.
    vz::strutf8 value;
    EXPECT_EQ(CHttpInfoParser::QueryInfo(U8("GET /\r\nA: 1\r\n"), nullptr, value), 0);
}

TEST(QueryInfo, NumbersAreDecimalDigitsOnly) {
    struct Case {
        const char* value;
        bool ok;
        uint32_t number;
    } cases[] = {
        {"5", true, 5},           {" 42 ", true, 42}, {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"0x10", false, 0}, {"+5", false, 0},
        {"-1", false, 0},         {"12a", false, 0},  {"", false, 0},
        {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string head =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n";
        uint32_t n = 77;
        EXPECT_EQ(CHttpInfoParser::QueryInfo(U8(head), "Content-Length", n), c.ok ? 1 : 0);
        EXPECT_EQ(n, c.number);
    }
    uint32_t n = 77;
    EXPECT_EQ(CHttpInfoParser::QueryInfo(U8("HTTP/1.1 200 OK\r\n\r\n"), "Content-Length", n), 0);
}

// Only the start offset is read, so the end may be missing, as in "bytes=0-", but the '-' must be
// there. The unit is matched without regard to case, and a start that needs more than 64 bits
// fails instead of wrapping to 0.
TEST(GetRange, StartOffsetForms) {
    struct Case {
        const char* range;  // null: no Range header
        bool ok;
        uint64_t start;
    } cases[] = {
        {"bytes=100-200", true, 100},
        {"bytes=0-", true, 0},
        {"BYTES=7-", true, 7},
        {"bytes=1-2,5-6", true, 1},  // only the first start is read
        {"bytes=18446744073709551615-", true, UINT64_MAX},
        {"bytes=18446744073709551616-", false, 0},  // does not fit 64 bits
        {"bytes=99999999999999999999999-", false, 0},
        {"bytes=-500", false, 0},  // empty start
        {"bytes=100", false, 0},   // no '-'
        {"bytes=0x10-", false, 0},
        {"bytes=+5-", false, 0},
        {"items=1-2", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // A null range must not reach the trace message or the string concatenation as text, so it
        // is replaced here and tested again below.
        SCOPED_TRACE(c.range ? c.range : "(none)");
        std::string head = "GET /f HTTP/1.1\r\nHost: h\r\n";
        // The null row leaves the whole header line out, which is a different case from a header
        // with an empty value.
        if (c.range) head += std::string("Range: ") + c.range + "\r\n";
        head += "\r\n";
        // No row expects 12345, so a success that does not write start is caught. After a failure
        // start is not looked at.
        uint64_t start = 12345;
        EXPECT_EQ(CHttpInfoParser::GetRange(U8(head), start), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(start, c.start);
        }
    }
}

// The path is cut at '/' and at '\\' alike, whatever the platform, and what is left is then
// judged: "sub/.." leaves ".." and "dir/" leaves nothing, so both fail. The UTF-8 name must come
// back unchanged, its blank included.
TEST(GetDispositionFileName, QuotedNamesWithoutPathParts) {
    struct Case {
        const char* disposition;
        bool ok;
        const char* name;
    } cases[] = {
        {"attachment; filename=\"report.pdf\"", true, "report.pdf"},
        {"form-data; name=\"f\"; FILENAME=\"Case.TXT\"", true, "Case.TXT"},
        {"attachment; filename=\"中文 名.txt\"", true, "中文 名.txt"},
        // A peer's name must not lead out of the folder it is saved in.
        {"attachment; filename=\"../../etc/passwd\"", true, "passwd"},
        {"attachment; filename=\"C:\\Users\\x\\evil.exe\"", true, "evil.exe"},
        {"attachment; filename=\"/abs/path/name\"", true, "name"},
        {"attachment; filename=\"..\"", false, ""},
        {"attachment; filename=\"sub/..\"", false, ""},
        {"attachment; filename=\"dir/\"", false, ""},
        {"attachment; filename=\"\"", false, ""},
        {"attachment; filename=plain.txt", false, ""},  // not quoted
        {"attachment; filename=\"unterminated", false, ""},
        {"attachment", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        // The disposition stands in a complete head with its blank line, so a failing row fails
        // because of its value and not because the head is cut short.
        std::string head =
            std::string("HTTP/1.1 200 OK\r\nContent-Disposition: ") + c.disposition + "\r\n\r\n";
        vz::strutf8 name;
        EXPECT_EQ(CHttpInfoParser::GetDispositionFileName(U8(head), name), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(Str(name), c.name);
        }
    }
    // The name holds a zero byte between x and y. The escape ends there because y is not an octal
    // digit.
    const char raw[] = "HTTP/1.1 200 OK\r\nContent-Disposition: a; filename=\"x\0y\"\r\n\r\n";
    // sizeof counts the array's own terminator, hence the minus one. Building the string from the
    // bare pointer would stop at the inner zero and lose the case under test.
    std::string with_zero(raw, sizeof(raw) - 1);
    vz::strutf8 name;
    // A name with a zero byte is refused as a whole rather than cut to "x".
    EXPECT_EQ(CHttpInfoParser::GetDispositionFileName(U8(with_zero), name), 0);
}

// Unlike the disposition lookup, a path that ends in a separator succeeds with an empty name; only
// the empty path returns 0.
TEST(GetPureFileName, LastComponent) {
    struct Case {
        const char16_t* path;
        unsigned char result;
        const char16_t* name;
    } cases[] = {
        {u"C:\\dir\\file.txt", 1, u"file.txt"},
        {u"/home/u/a.bin", 1, u"a.bin"},
        {u"mixed\\dir/n", 1, u"n"},
        {u"name", 1, u"name"},
        {u"dir\\", 1, u""},
        {u"", 0, u""},
    };
    for (const Case& c : cases) {
        // The old text shows that "dir\\" really sets the name to empty.
        vz::strutf16 name(u"stale");
        EXPECT_EQ(CHttpInfoParser::GetPureFileName(vz::strutf16(c.path), name), c.result);
        if (c.result) {
            EXPECT_EQ(vz::strutf8(name), vz::strutf8(c.name));
        }
    }
}

// Collects the outputs of one ParseHttpHead call. status has no default because Parse sets it
// before it returns; offset also carries the caller's start value in.
struct HeadResult {
    CHttpInfoParser::HeadStatus status;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t content = 0;
    std::string boundary;
};

// Each test that splits a head with Parse also gets the cross-check of the second form for free.
// The check is an EXPECT, so a mismatch is reported and the caller still receives the result.
HeadResult Parse(const std::string& bytes, uint32_t offset = 0) {
    HeadResult r;
    r.offset = offset;
    // Tests of plain requests expect an empty boundary, so the parser has to clear this text and
    // not just leave it alone.
    vz::strutf8 boundary("stale");
    r.status = CHttpInfoParser::ParseHttpHead(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                              r.offset, r.length, r.content, boundary);
    // The 1/0 form agrees with the status.
    uint32_t off2 = offset, len2 = 0;
    // The second call works on its own copies, starting from the caller's offset, so it cannot
    // disturb the results of the first. Only its return value is compared: it gives 0 for an
    // incomplete head and for an invalid one alike.
    uint64_t content2 = 0;
    vz::strutf8 b2;
    EXPECT_EQ(CHttpInfoParser::GetHttpHeadInfo(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                               off2, len2, content2, b2),
              r.status == CHttpInfoParser::kHeadComplete ? 1 : 0);
    r.boundary = Str(boundary);
    return r;
}

TEST(GetHttpHeadInfo, PlainRequests) {
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n";
    HeadResult r = Parse(head + "hello world", 7);
    ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.length, head.size());
    EXPECT_EQ(r.content, 11u);
    EXPECT_EQ(r.boundary, "");

    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: h\r\n").status, CHttpInfoParser::kHeadIncomplete);
    EXPECT_EQ(Parse("").status, CHttpInfoParser::kHeadIncomplete);
    uint32_t off = 0, len = 0;
    uint64_t content = 0;
    vz::strutf8 b;
    EXPECT_EQ(CHttpInfoParser::GetHttpHeadInfo(nullptr, 10, off, len, content, b), 0);

    // No Content-Length: 0, even when the body text contains one.
    r = Parse("GET / HTTP/1.1\r\nHost: h\r\n\r\nContent-Length: 99\r\n");
    ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete);
    EXPECT_EQ(r.content, 0u);
    // Only Content-Type decides about multipart; a path naming it does not.
    r = Parse("GET /multipart/form-data HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete);
    EXPECT_EQ(r.content, 3u);
    // A body that says multipart does not turn a plain request into one.
    r = Parse(
        "POST / HTTP/1.1\r\nContent-Length: 60\r\n\r\n"
        "Content-Type: multipart/form-data; boundary=zz\r\n--zz\r\n\r\n");
    ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete);
    EXPECT_EQ(r.boundary, "");

    for (const char* bad : {"abc", "0x10", "-1", "18446744073709551616", "1 2"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(
            Parse(std::string("POST / HTTP/1.1\r\nContent-Length: ") + bad + "\r\n\r\n").status,
            CHttpInfoParser::kHeadInvalid);
    }
    r = Parse("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n");
    EXPECT_EQ(r.content, UINT64_MAX);
}

// A multipart upload: the head ends only after the first part's own head.
std::string MultipartRequest(const std::string& contentType, const std::string& delimiter,
                             size_t& headEnd, size_t& partEnd, uint64_t bodyLength) {
    // bodyLength is only the number written into the header and need not match the bytes that
    // follow, which lets tests declare lengths that are too small or larger than what is sent. The
    // delimiter is passed apart from contentType so that the two can disagree.
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
    headEnd = head.size();
    // The part head measures 107 bytes plus the delimiter: 112 with "--abc" and 115 with
    // "--XyZ123".
    std::string part = delimiter +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    partEnd = headEnd + part.size();
    // Data and a closing delimiter follow the part head, so a parser that ran past partEnd would
    // report a wrong length.
    return head + part + "DATA-BYTES\r\n" + delimiter + "--\r\n";
}

TEST(GetHttpHeadInfo, MultipartFirstPartEveryPrefix) {
    size_t headEnd = 0, partEnd = 0;
    const uint64_t body = 200;
    const std::string bytes = MultipartRequest("multipart/form-data; boundary=XyZ123", "--XyZ123",
                                               headEnd, partEnd, body);
    // Fed as it may arrive: nothing is reported before the first part's head is complete.
    for (size_t n = 1; n <= bytes.size(); ++n) {
        // substr makes a separate string of n bytes, so the parser sees nothing of the rest.
        HeadResult r = Parse(bytes.substr(0, n));
        if (n < partEnd) {
            // ASSERT stops at the first wrong prefix instead of repeating the failure for the
            // remaining ones.
            ASSERT_EQ(r.status, CHttpInfoParser::kHeadIncomplete) << "prefix " << n;
            continue;
        }
        ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete) << "prefix " << n;
        // The reported length covers the request head and the part head together, and it stays the
        // same however many data bytes have arrived.
        EXPECT_EQ(r.length, partEnd);
        // Content-Length counts the part head too, so that is taken off: 200 - 115 leaves 85.
        EXPECT_EQ(r.content, body - (partEnd - headEnd));
        EXPECT_EQ(r.boundary, "XyZ123");
    }
}

// The parameter name is matched without regard to case, and blanks around '=' are skipped. A
// missing or empty boundary is invalid at once, while a boundary whose delimiter does not show up
// leaves the request incomplete.
TEST(GetHttpHeadInfo, MultipartBoundaryForms) {
    struct Case {
        const char* contentType;
        const char* delimiter;
        CHttpInfoParser::HeadStatus status;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "--abc", CHttpInfoParser::kHeadComplete, "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "--abc", CHttpInfoParser::kHeadComplete, "abc"},
        {"multipart/form-data; boundary =  abc", "--abc", CHttpInfoParser::kHeadComplete, "abc"},
        // Quotes and later parameters are not part of the boundary.
        {"multipart/form-data; boundary=\"q b\"; charset=utf-8", "--q b",
         CHttpInfoParser::kHeadComplete, "q b"},
        {"multipart/form-data; boundary=abc; x=1", "--abc", CHttpInfoParser::kHeadComplete, "abc"},
        {"multipart/form-data", "--abc", CHttpInfoParser::kHeadInvalid, ""},
        {"multipart/form-data; boundary=", "--abc", CHttpInfoParser::kHeadInvalid, ""},
        {"multipart/form-data; boundary=\"\"", "--abc", CHttpInfoParser::kHeadInvalid, ""},
        // The delimiter never arrives.
        {"multipart/form-data; boundary=abc", "--zzz", CHttpInfoParser::kHeadIncomplete, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        size_t headEnd = 0, partEnd = 0;
        // headEnd and partEnd are filled while the argument is built, so they are valid for the
        // checks below.
        HeadResult r = Parse(MultipartRequest(c.contentType, c.delimiter, headEnd, partEnd, 500));
        EXPECT_EQ(r.status, c.status);
        // In the other rows the boundary column is only a filler and is not compared.
        if (c.status == CHttpInfoParser::kHeadComplete) {
            EXPECT_EQ(r.boundary, c.boundary);
            EXPECT_EQ(r.length, partEnd);
            // Each complete row has a five-character delimiter, so 500 - 112 = 388 is expected.
            EXPECT_EQ(r.content, 500 - (partEnd - headEnd));
        }
    }
}

TEST(GetHttpHeadInfo, MultipartLengthSmallerThanPartHeadFails) {
    size_t headEnd = 0, partEnd = 0;
    std::string bytes =
        MultipartRequest("multipart/form-data; boundary=abc", "--abc", headEnd, partEnd, 5);
    EXPECT_EQ(Parse(bytes).status, CHttpInfoParser::kHeadInvalid);
    bytes = MultipartRequest("multipart/form-data; boundary=abc", "--abc", headEnd, partEnd,
                             partEnd - headEnd);
    HeadResult r = Parse(bytes);
    ASSERT_EQ(r.status, CHttpInfoParser::kHeadComplete);
    EXPECT_EQ(r.content, 0u);
}

TEST(MakeSvrResHead, ExactTexts) {
    const std::string status_ok = "HTTP/1.1 200 OK \r\nServer: WJ/1.0.0 (Norvale) \r\n";
    const std::string partial = "HTTP/1.1 206 OK \r\nServer: WJ/1.0.0 (Norvale) \r\n";
    struct Case {
        uint32_t status;
        const char* extra;
        uint64_t total;
        unsigned char keepAlive, gzip;
        int64_t rangeStart;
        std::string expected;
    } cases[] = {
        {200, "", 1000, 1, 0, 0,
         status_ok + "Content-Length: 1000\r\nConnection: keep-alive\r\n\r\n"},
        {206, "", 1000, 1, 0, 400,
         partial + "Content-Range: bytes 400-999/1000\r\nContent-Length: 600\r\n"
                   "Connection: keep-alive\r\n\r\n"},
        {206, "", 5000, 1, 0, 1000,
         partial + "Content-Range: bytes 1000-4999/5000\r\nContent-Length: 4000\r\n"
                   "Connection: keep-alive\r\n\r\n"},
        {404, "", 0, 0, 0, 0,
         "HTTP/1.1 404 Error \r\nServer: WJ/1.0.0 (Norvale) \r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {200, "X-A: 1\r\nX-B: 2\r\n", 5, 0, 1, 0,
         status_ok + "Content-Encoding: gzip\r\nContent-Length: 5\r\nX-A: 1\r\nX-B: 2\r\n"
                     "Connection: close\r\n\r\n"},
        {206, "Range: bytes=300-\r\n", 0, 1, 0, 0,
         partial + "Content-Length: 0\r\nRange: bytes=300-\r\nConnection: keep-alive\r\n\r\n"},
        {206, "", 6000000000ull, 1, 0, 5000000000ll,
         partial + "Content-Range: bytes 5000000000-5999999999/6000000000\r\n"
                   "Content-Length: 1000000000\r\nConnection: keep-alive\r\n\r\n"},
        // A start at or past the total describes no range and sends nothing (no wrap).
        {206, "", 1000, 1, 0, 1000,
         partial + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {206, "", 1000, 1, 0, 5000,
         partial + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {206, "", 1000, 1, 0, -1, partial + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {500, "", 3, 0, 0, 0,
         "HTTP/1.1 500 Error \r\nServer: WJ/1.0.0 (Norvale) \r\nContent-Length: 3\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.status << " total " << c.total << " start " << c.rangeStart);
        EXPECT_EQ(Str(CHttpInfoParser::MakeSvrResHead(c.status, U8(c.extra), c.total, c.keepAlive,
                                                      c.gzip, c.rangeStart)),
                  c.expected);
        if (c.extra[0] == 0) {
            EXPECT_EQ(Str(CHttpInfoParser::MakeSvrResHead(c.status, c.total, c.keepAlive, c.gzip,
                                                          c.rangeStart)),
                      c.expected);
        }
    }
}

}  // namespace
