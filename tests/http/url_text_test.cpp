// Command-line URLs made sendable, percent-decoding, Content-Disposition names and safe local
// file names.
#include "http/detail/url_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vz::detail {
namespace {

// Each byte that may not stand raw becomes % and two uppercase hex digits, one byte at a time: the
// UTF-8 pair C3 A9 gives %C3%A9. An escape already present is kept, so %20 does not grow into
// %2520, and the delimiters : / ? # @ in these rows stay as they are.
TEST(UrlText, EncodesWhatARequestLineCannotCarry) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a b.txt", "http://h/a%20b.txt"},
        {"http://h/\xC3\xA9t\xC3\xA9?q=\xE2\x82\xAC", "http://h/%C3%A9t%C3%A9?q=%E2%82%AC"},
        {"http://h/already%20done", "http://h/already%20done"},
        {"http://h:8080/x|y{z}\"<>^`\\", "http://h:8080/x%7Cy%7Bz%7D%22%3C%3E%5E%60%5C"},
        {"http://h", "http://h"},
        {"http://h?x y", "http://h?x%20y"},
        {"http://h/p#frag ment", "http://h/p#frag%20ment"},
        {"http://user@h/ok", "http://user@h/ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeUrlForRequest(c.in), c.out) << c.in;
}

// An escape counts only with two hex digits after the %, in either case; otherwise the text is
// copied as it stands. A plus sign stays a plus and does not become a space.
TEST(UrlText, PercentDecodeKeepsInvalidEscapes) {
    EXPECT_EQ(PercentDecode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(PercentDecode("100%"), "100%");
    EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
    EXPECT_EQ(PercentDecode("%e2%82%ac+"), "\xE2\x82\xAC+");
}

// filename* is preferred wherever it stands, before or after filename. Its charset is matched
// without regard to case, the language tag is dropped and ISO-8859-1 is converted, so E9 becomes
// C3 A9. A charset that cannot be converted, KOI8-R here, falls back to the plain filename.
TEST(UrlText, ContentDispositionExtendedNameWins) {
    struct Case {
        const char* value;
        bool ok;
        const char* name;
    } cases[] = {
        {"attachment; filename=\"plain.txt\"", true, "plain.txt"},
        {"attachment; filename=token.bin", true, "token.bin"},
        {"attachment; filename=\"a \\\"q\\\".txt\"", true, "a \"q\".txt"},
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", true,
         "\xE2\x82\xAC rates.txt"},
        {"attachment; filename*=utf-8'en'na%C3%AFve.txt; filename=x.txt", true, "na\xC3\xAFve.txt"},
        {"attachment; filename*=ISO-8859-1''caf%E9.txt", true, "caf\xC3\xA9.txt"},
        {"attachment; filename*=KOI8-R''x.txt; filename=\"y.txt\"", true, "y.txt"},
        {"inline", false, ""},
        {"attachment; name=\"field\"", false, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(ContentDispositionFileName(c.value, name), c.ok) << c.value;
        // Rows that fail leave the content of name unchecked.
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.value;
        }
    }
}

// What follows the last slash or backslash is kept, then stripped: "dir/" leaves nothing and is
// refused. One literal below is split in two because a "b" right after \xA6 would be read as
// another hex digit.
TEST(UrlText, SafeSaveNameStripsPathsHiddenMarksAndControls) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"report.pdf", true, "report.pdf"},
        {"../../etc/passwd", true, "passwd"},
        {"..\\..\\win.ini", true, "win.ini"},
        {"/abs/path/x.txt", true, "x.txt"},
        {"evil\xE2\x80\xAEgpj.exe", true, "evilgpj.exe"},  // U+202E right-to-left override
        {"a\xE2\x81\xA6"
         "b\xE2\x80\x8F.txt",
         true, "ab.txt"},
        {"line\r\nbreak\x01.txt", true, "linebreak.txt"},
        {"  .hidden ", true, "hidden"},
        {"bad\xFFutf8.txt", true, "badutf8.txt"},
        {"\xC3\xA9t\xC3\xA9.txt", true, "\xC3\xA9t\xC3\xA9.txt"},
        {"..", false, ""},
        {".", false, ""},
        {"dir/", false, ""},
        {"\xE2\x80\xAE", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(SafeSaveName(c.in, name), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(name, c.out) << c.in;
        }
    }
}

}  // namespace
}  // namespace vz::detail
