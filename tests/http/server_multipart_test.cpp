// The multipart body parser: first-part data, delimiters split across reads at every offset,
// false delimiter starts, skipped later parts, and bounds.
#include <gtest/gtest.h>

#include <string>

#include "http/detail/multipart_parser.h"

namespace {

using vz::detail::MultipartBodyParser;

// Bodies go into MultipartBodyParser through Feed, which hands the first part's data piece by
// piece to a sink callback, and the tests compare the joined pieces with the expected bytes. Reset
// must accept a boundary before feeding, and feeding ends once IsDone reports the closing
// delimiter. A small table of bodies is run at each split point and byte by byte; separate tests
// cover held bytes, a refusing sink and a larger body.
bool Collect(void* ctx, const unsigned char* data, size_t len) {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
    return true;
}

struct Case {
    const char* name;
    std::string body;      // bytes after the first part's head
    // Without a closing delimiter, a trailing partial match is left out: "partial data\r\n--Xy"
    // yields just "partial data".
    std::string expected;  // first part data
    bool done;             // closing delimiter present
    size_t consumed;       // bytes consumed when done (0: all)
};

std::vector<Case> Cases() {
    const std::string b = "XyZ";
    // A byte that breaks one match may begin the next: in "\r\r\r\n\r\n--XyZ--" the delimiter
    // starts at the second "\r\n", so "\r\r\r\n" is data. The binary case passes its length, 6,
    // because a plain literal would end at its first NUL.
    return {
        {"plain", "hello world\r\n--XyZ--\r\n", "hello world", true, 20},
        {"empty part", "\r\n--XyZ--\r\n", "", true, 9},
        {"no close yet", "partial data\r\n--Xy", "partial data", false, 0},
        {"cr lf inside data", "a\r\nb\r\n\r\n-c\r\n--\r\n--X\r\n--XyZ--",
         "a\r\nb\r\n\r\n-c\r\n--\r\n--X", true, 0},
        {"boundary prefix of data", "x\r\n--XyZabc\r\n--XyZ--\r\n", "x\r\n--XyZabc", true, 0},
        {"false suffix then real", "q\r\n--XyZ\r\r\n--XyZ--", "q\r\n--XyZ\r", true, 0},
        {"overlapping cr", "\r\r\r\n\r\n--XyZ--", "\r\r\r\n", true, 0},
        {"second part skipped",
         "first\r\n--XyZ\r\nContent-Disposition: form-data; "
         "name=\"b\"\r\n\r\nsecond\r\n--XyZ--\r\n",
         "first", true, 0},
        {"epilogue ignored", "d\r\n--XyZ--\r\nEPILOGUE\r\n--XyZ--", "d", true, 10},
        {"binary", std::string("\0\r\n-\0\xff", 6) + "\r\n--XyZ--", std::string("\0\r\n-\0\xff", 6),
         true, 0},
    };
    (void)b;
}

TEST(ServerMultipart, TableAtEverySplit) {
    for (const Case& c : Cases()) {
        // The closing delimiter is 9 bytes (2 + 2 + 3 + 2), so "hello world" gives 11 + 9 = 20.
        // When it is absent the sum wraps and is meaningless, hence the check on c.done below.
        const size_t expectConsumed = c.body.find("\r\n--XyZ--") + 9;
        // Both ends are included, so one of the feeds can be empty.
        for (size_t split = 0; split <= c.body.size(); ++split) {
            MultipartBodyParser p;
            ASSERT_TRUE(p.Reset("XyZ", 3));
            std::string out;
            const auto* data = reinterpret_cast<const unsigned char*>(c.body.data());
            size_t used = p.Feed(data, split, &Collect, &out);
            // Feeding on after the end would spoil the count, as epilogue bytes must stay
            // unconsumed.
            if (!p.IsDone()) used += p.Feed(data + split, c.body.size() - split, &Collect, &out);
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
            EXPECT_EQ(out, c.expected);
            EXPECT_EQ(p.IsDone(), c.done);
            if (c.done) {
                EXPECT_EQ(used, expectConsumed);
            }
        }
    }
}

TEST(ServerMultipart, ByteAtATime) {
    for (const Case& c : Cases()) {
        MultipartBodyParser p;
        ASSERT_TRUE(p.Reset("XyZ", 3));
        std::string out;
        for (size_t i = 0; i < c.body.size() && !p.IsDone(); ++i)
            p.Feed(reinterpret_cast<const unsigned char*>(c.body.data()) + i, 1, &Collect, &out);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(p.IsDone(), c.done);
    }
}

TEST(ServerMultipart, HeldBytesAreReleasedWhenTheyCannotMatch) {
    MultipartBodyParser p;
    ASSERT_TRUE(p.Reset("XyZ", 3));
    std::string out;
    const std::string a = "abc\r\n--Xy";
    p.Feed(reinterpret_cast<const unsigned char*>(a.data()), a.size(), &Collect, &out);
    EXPECT_EQ(out, "abc");
    // "\r\n--Xy" is six bytes that could still become a delimiter.
    EXPECT_EQ(p.Held(), 6u);
    const std::string b = "Q";
    p.Feed(reinterpret_cast<const unsigned char*>(b.data()), b.size(), &Collect, &out);
    // "Q" rules the match out, so the held six bytes come out ahead of it, in order.
    EXPECT_EQ(out, "abc\r\n--XyQ");
    EXPECT_EQ(p.Held(), 0u);
}

bool Refuse(void*, const unsigned char*, size_t) { return false; }

TEST(ServerMultipart, SinkFailureAndEmptyBoundary) {
    MultipartBodyParser p;
    EXPECT_FALSE(p.Reset("", 0));
    ASSERT_TRUE(p.Reset("B", 1));
    const std::string a = "data\r\n--B--";
    // The body holds a complete closing delimiter, so IsDone staying false shows that the sink's
    // refusal stopped the parse. Refuse ignores its context, so null will do.
    p.Feed(reinterpret_cast<const unsigned char*>(a.data()), a.size(), &Refuse, nullptr);
    EXPECT_TRUE(p.Failed());
    EXPECT_FALSE(p.IsDone());
}

TEST(ServerMultipart, LargeBodyInChunks) {
    // Data full of near-delimiters, fed in chunks of a few odd sizes.
    std::string data;
    // Each piece is 11 bytes, 22000 in all: the digit spoils a full boundary, and the final
    // "\r\n-" is a false start directly before the next delimiter.
    for (int i = 0; i < 2000; ++i) data += "\r\n--XyZ" + std::to_string(i % 7) + "\r\n-";
    const std::string body = data + "\r\n--XyZ--\r\n";
    for (size_t chunk : {1u, 7u, 64u, 4096u}) {
        MultipartBodyParser p;
        ASSERT_TRUE(p.Reset("XyZ", 3));
        std::string out;
        for (size_t off = 0; off < body.size() && !p.IsDone(); off += chunk) {
            // The last chunk is cut to what remains: 22011 bytes in chunks of 4096 leave 1531.
            const size_t n = std::min(chunk, body.size() - off);
            p.Feed(reinterpret_cast<const unsigned char*>(body.data()) + off, n, &Collect, &out);
        }
        EXPECT_TRUE(p.IsDone()) << chunk;
        EXPECT_EQ(out, data) << chunk;
    }
}

}  // namespace
