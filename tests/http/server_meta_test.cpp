// The file server's metadata helpers: content types, HTTP dates, entity tags and conditional
// requests, and the folder listing page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http/detail/conditional.h"
#include "http/detail/dir_listing.h"
#include "http/detail/http_date.h"
#include "http/detail/mime_types.h"

namespace vz::detail {
namespace {

// mkdtemp writes the final name into the array, so it cannot be a string constant. The result is
// copied into the returned string before the array goes away; on failure it is empty. The caller
// removes the folder.
std::string TempDir() {
    char tmpl[] = "/tmp/vzmetaXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

void WriteFile(const std::string& path, const std::string& body) {
    // The stream is a temporary that ends with this statement, so the data is flushed and the file
    // closed before the caller goes on. An existing file is truncated and written again under the
    // same inode.
    std::ofstream(path, std::ios::binary) << body;
}

TEST(ContentType, ByExtensionFromTableAndBuiltIns) {
    const std::string dir = TempDir();
    const std::string table = dir + "/mime.types";
    // A system table that says something odd about .js must not break module scripts.
    WriteFile(table,
              "# comment\napplication/x-custom cst CST\napplication/x-odd js\n"
              "text/x-thing thing # trailing comment\n");
    // Extensions match in any case, and types under text/ gain a charset. Only a dot in the last
    // path component counts: "/srv/dir.d/noext" has none there and falls back to the general
    // binary type, as does a name that ends in a dot.
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/srv/a.cst", "application/x-custom"},
        {"/srv/A.CST", "application/x-custom"},
        {"/srv/a.thing", "text/x-thing; charset=utf-8"},
        {"/srv/app.js", "text/javascript; charset=utf-8"},
        {"/srv/mod.mjs", "text/javascript; charset=utf-8"},
        {"/srv/page.HTML", "text/html; charset=utf-8"},
        {"/srv/pic.png", "image/png"},
        {"/srv/noext", "application/octet-stream"},
        {"/srv/dir.d/noext", "application/octet-stream"},
        {"/srv/trailingdot.", "application/octet-stream"},
        {"/srv/a.unknownext", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(ContentTypeForPath(c.path, table), c.type) << c.path;
    // Without a readable table the built-in list still answers.
    EXPECT_EQ(ContentTypeForPath("x.css", dir + "/missing"), "text/css; charset=utf-8");
    // The system table (media-types) knows far more; a common one must resolve either way.
    EXPECT_EQ(ContentTypeForPath("x.json"), "application/json; charset=utf-8");
    // rmdir removes only an empty folder, so the table has to go first.
    std::remove(table.c_str());
    rmdir(dir.c_str());
}

// The first three rows write one instant in the three forms HTTP allows; the two-digit year 94 has
// to come out as 1994, and the third form pads the day with a second space. 1709251199 is the last
// second of a leap day. Trailing text, another zone and hour 25 are refused, not guessed at.
TEST(HttpDate, FormatsAndParsesEveryAllowedForm) {
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 29 Feb 2024 23:59:59 GMT", true, 1709251199},
        {"Sun, 06 Nov 1994 08:49:37 PST", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false, 0},
        {"Sun, 06 Nvx 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that no row expects, so a parser that reports success without storing
        // a result is noticed. After a refusal the value is not checked.
        int64_t v = -1;
        EXPECT_EQ(ParseHttpDate(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Conditions, EvaluationOrderAndOutcomes) {
    // Filled in by hand, so the outcomes depend on no real file and the tag can be predicted digit
    // by digit.
    FileValidator v;
    v.exists = true;
    v.size = 10;
    v.mtimeSeconds = 784111777;
    v.mtimeNanos = 5;
    v.inode = 42;
    const std::string etag = StrongETag(v);
    // The tag is size, modification time in nanoseconds and inode, each in hex and joined by
    // dashes: size 10 gives "a" and inode 42 gives "2a". The middle part is seconds times 10^9
    // plus the 5 nanoseconds, so two writes within one second still get different tags.
    EXPECT_EQ(
        etag, "\"a-" + [] {
            char b[32];
            // The ull suffixes keep the product in 64 bits; about 7.8 * 10^17 would not fit in 32.
            // At most 16 hex digits come out, well within the buffer.
            std::snprintf(b, sizeof(b), "%llx", 784111777ull * 1000000000ull + 5);
            return std::string(b);
        }() + "-2a\"");
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT";
    using O = ConditionOutcome;
    struct Case {
        const char* what;
        // The rows fill this by position: If-Match, If-None-Match, If-Modified-Since,
        // If-Unmodified-Since, and a fifth field left empty here. Reordering the struct's fields
        // would change the meaning of the rows without a compile error, as all of them take text.
        RequestConditions c;
        // True for a request that only reads. It decides what a matching If-None-Match leads to:
        // "not modified" for a read, a failed precondition for an upload.
        bool safe;
        O expect;
    } cases[] = {
        {"nothing", {}, true, O::kProceed},
        {"If-None-Match same tag", {"", etag, "", "", ""}, true, O::kNotModified},
        {"If-None-Match weak form of same tag",
         {"", "W/" + etag, "", "", ""},
         true,
         O::kNotModified},
        {"If-None-Match list", {"", "\"x\", " + etag, "", "", ""}, true, O::kNotModified},
        {"If-None-Match other tag", {"", "\"x\"", "", "", ""}, true, O::kProceed},
        {"If-None-Match * on upload", {"", "*", "", "", ""}, false, O::kPreconditionFailed},
        {"If-Modified-Since at mtime", {"", "", at, "", ""}, true, O::kNotModified},
        {"If-Modified-Since before mtime", {"", "", before, "", ""}, true, O::kProceed},
        {"If-Modified-Since garbage", {"", "", "soon", "", ""}, true, O::kProceed},
        {"If-None-Match beats If-Modified-Since", {"", "\"x\"", at, "", ""}, true, O::kProceed},
        {"If-Match other tag", {"\"x\"", "", "", "", ""}, false, O::kPreconditionFailed},
        {"If-Match weak same tag (strong compare)",
         {"W/" + etag, "", "", "", ""},
         false,
         O::kPreconditionFailed},
        {"If-Match same tag", {etag, "", "", "", ""}, false, O::kProceed},
        {"If-Match *", {"*", "", "", "", ""}, false, O::kProceed},
        {"If-Unmodified-Since before mtime",
         {"", "", "", before, ""},
         false,
         O::kPreconditionFailed},
        {"If-Unmodified-Since at mtime", {"", "", "", at, ""}, false, O::kProceed},
        {"If-Match wins over If-Unmodified-Since", {etag, "", "", before, ""}, false, O::kProceed},
    };
    for (const Case& c : cases) EXPECT_EQ(EvaluateConditions(c.c, c.safe, v), c.expect) << c.what;

    FileValidator none;  // the upload target does not exist yet
    // With no file there, "*" turns round: If-Match has nothing to match and fails, while
    // If-None-Match passes, which lets an uploader create a file without overwriting one. A date
    // condition has no time to compare with and is ignored.
    EXPECT_EQ(EvaluateConditions({"*", "", "", "", ""}, false, none), O::kPreconditionFailed);
    EXPECT_EQ(EvaluateConditions({"", "*", "", "", ""}, false, none), O::kProceed);
    EXPECT_EQ(EvaluateConditions({"", "", "", before, ""}, false, none), O::kProceed);
}

// True means the range may be sent, false means the whole file. The comparison is strong, so the
// weak form of the right tag is not enough. Text that is neither tag nor date also yields false,
// since sending everything is correct in any case, whereas a wrong range would be joined to old
// data.
TEST(Conditions, IfRange) {
    FileValidator v;
    v.exists = true;
    v.size = 3;
    v.mtimeSeconds = 784111777;
    v.inode = 7;
    EXPECT_TRUE(IfRangeAllowsRange("", v));
    EXPECT_TRUE(IfRangeAllowsRange(StrongETag(v), v));
    EXPECT_FALSE(IfRangeAllowsRange("W/" + StrongETag(v), v));
    EXPECT_FALSE(IfRangeAllowsRange("\"other\"", v));
    EXPECT_TRUE(IfRangeAllowsRange("Sun, 06 Nov 1994 08:49:37 GMT", v));
    EXPECT_FALSE(IfRangeAllowsRange("Sat, 05 Nov 1994 08:49:37 GMT", v));
    EXPECT_FALSE(IfRangeAllowsRange("not a date", v));
}

TEST(Conditions, ReadsValidatorAndHeadersFromARealFileAndHead) {
    const std::string dir = TempDir();
    const std::string f = dir + "/x.bin";
    WriteFile(f, "hello");
    FileValidator v;
    ASSERT_TRUE(ReadFileValidator(f, v));
    EXPECT_TRUE(v.exists);
    EXPECT_EQ(v.size, 5u);
    const std::string first = StrongETag(v);
    WriteFile(f, "hellO");  // same size, rewritten: the tag must change with the inode/mtime
    // The rewrite keeps size and inode, and both writes may fall within one tick of the file
    // system's clock. Moving the modification time on by one second makes the change certain;
    // UTIME_OMIT leaves the access time alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {v.mtimeSeconds + 1, 0}};
    utimensat(AT_FDCWD, f.c_str(), times, 0);
    ASSERT_TRUE(ReadFileValidator(f, v));
    EXPECT_NE(StrongETag(v), first);
    EXPECT_FALSE(ReadFileValidator(dir, v));  // a folder has no validator
    // The same object held a valid file a moment ago, so this shows that a failed read clears the
    // flag and leaves no stale validator behind.
    EXPECT_FALSE(v.exists);

    // Header names are found in any case, tags keep their quotes, and a header that was not sent
    // leaves its field empty.
    RequestConditions c = ReadRequestConditions(
        "GET /files/x HTTP/1.1\r\nHost: a\r\nif-none-match: \"t\"\r\nIf-Range: \"r\"\r\n\r\n");
    EXPECT_EQ(c.ifNoneMatch, "\"t\"");
    EXPECT_EQ(c.ifRange, "\"r\"");
    EXPECT_TRUE(c.ifMatch.empty());
    std::remove(f.c_str());
    rmdir(dir.c_str());
}

TEST(DirListing, EscapesLinksSortsAndHidesPartialFiles) {
    // Given out of order on purpose, as sorting is the renderer's job. The second name already
    // contains "&amp;", so its ampersand must be escaped once more or the page would show a
    // different name from the one on disk.
    std::vector<ListingEntry> entries = {
        {"b.txt", false, 2048, 784111777},
        {"<script>x&amp;\"q\".txt", false, 1, 0},
        {"a dir", true, 0, 0},
        {".upload.bin.part", false, 9, 0},
        {"\xC3\xA9t\xC3\xA9.txt", false, 5, 0},
    };
    const std::string page = RenderDirectoryListing("/files/docs/", entries, "/upload/");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;x&amp;amp;&quot;q&quot;.txt"), std::string::npos);
    // The same name needs two encodings: HTML entities in the visible text and percent codes in
    // the link.
    EXPECT_NE(page.find("href=\"%3Cscript%3Ex%26amp%3B%22q%22.txt\""), std::string::npos);
    // The slash after a folder name makes relative links on the page behind it resolve inside that
    // folder.
    EXPECT_NE(page.find("href=\"a%20dir/\""), std::string::npos);
    EXPECT_NE(page.find("href=\"%C3%A9t%C3%A9.txt\""), std::string::npos);
    EXPECT_NE(page.find("href=\"../\""), std::string::npos);
    EXPECT_EQ(page.find("upload.bin"), std::string::npos);
    // 2048 bytes divided by 1024, with one decimal.
    EXPECT_NE(page.find("2.0 KiB"), std::string::npos);
    EXPECT_NE(page.find("Sun, 06 Nov 1994 08:49:37 GMT"), std::string::npos);
    EXPECT_NE(page.find("action=\"/upload/\""), std::string::npos);
    // Folders first, then names in byte order.
    size_t dirAt = page.find("a dir/<"), scriptAt = page.find("&lt;script"),
           bAt = page.find(">b.txt<");
    // The searched texts occur in the visible labels and not in the links, where the space is
    // written as %20. After the folder, "<" (0x3C) sorts before "b" (0x62).
    EXPECT_LT(dirAt, scriptAt);
    EXPECT_LT(scriptAt, bAt);
    // The root has no parent link, and no form without an upload route.
    const std::string root = RenderDirectoryListing("/", {}, "");
    EXPECT_EQ(root.find("../"), std::string::npos);
    EXPECT_EQ(root.find("<form"), std::string::npos);
}

TEST(DirListing, ReadsAFolderLeavingOutHiddenAndSpecialEntries) {
    const std::string dir = TempDir();
    WriteFile(dir + "/one.txt", "1");
    WriteFile(dir + "/.two.txt.part", "22");
    mkdir((dir + "/sub").c_str(), 0755);
    // The target does not exist, so the link can be reported neither as file nor as folder and has
    // to be left out.
    symlink("/nonexistent/target", (dir + "/dangling").c_str());
    std::vector<ListingEntry> entries;
    ASSERT_TRUE(ReadListingEntries(dir, entries));
    // Four entries were made; the partial upload and the dangling link drop out, which leaves the
    // file and the subfolder.
    ASSERT_EQ(entries.size(), 2u);
    bool sawFile = false, sawDir = false;
    // Looks entries up by name because a folder is read in no fixed order; sorting happens only in
    // the rendering.
    for (const auto& e : entries) {
        if (e.name == "one.txt") sawFile = !e.isDir && e.size == 1;
        if (e.name == "sub") sawDir = e.isDir;
    }
    EXPECT_TRUE(sawFile);
    EXPECT_TRUE(sawDir);
    EXPECT_FALSE(ReadListingEntries(dir + "/missing", entries));
    // Everything created above is removed one by one, hidden entries included, since the last
    // rmdir needs an empty folder. For the link, remove deletes the link itself.
    std::remove((dir + "/one.txt").c_str());
    std::remove((dir + "/.two.txt.part").c_str());
    std::remove((dir + "/dangling").c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace vz::detail
