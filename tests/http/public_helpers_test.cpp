// The public text and file-serving helpers that a caller of the client or of the server uses
// (http/http_text.h, http/file_serving.h, base/partial_file.h): they must answer as the
// library's own request and serving paths do.
#include <gtest/gtest.h>

#include <string>

#include "base/partial_file.h"
#include "http/detail/conditional.h"
#include "http/detail/url.h"
#include "http/file_serving.h"
#include "http/http_text.h"
#include "http/httpclient.h"
#include "tests/common/files.h"

namespace {

TEST(PublicUrlCheck, AnswersAsTheClientDoes) {
    struct Case {
        const char* url;
        vz::HttpUrlError want;
    };
    const Case cases[] = {
        {"http://example.org/a?b", vz::HttpUrlError::kOk},
        {"example.org/a", vz::HttpUrlError::kNoSlashes},
        {"ftp://example.org/a", vz::HttpUrlError::kUnsupportedScheme},
        {"http:///a", vz::HttpUrlError::kEmptyHost},
        {"http://example.org:0/", vz::HttpUrlError::kBadPort},
        {"http://example.org:65536/", vz::HttpUrlError::kBadPort},
        {"http://example.org/a b", vz::HttpUrlError::kUnsafeChar},
        {"http://user:pw@example.org/", vz::HttpUrlError::kUserInfo},
        {"http://[zz]/", vz::HttpUrlError::kBadHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(vz::CheckHttpUrl(c.url, nullptr), c.want);
        vz::detail::HttpUrlParts own;
        EXPECT_EQ(static_cast<int>(vz::CheckHttpUrl(c.url, nullptr)),
                  static_cast<int>(vz::detail::CrackHttpUrl(c.url, own)));
        EXPECT_STRNE(vz::HttpUrlErrorText(c.want), "");
    }
    // A value outside the enumeration gets a text too, never a stray pointer.
    EXPECT_STREQ(vz::HttpUrlErrorText(static_cast<vz::HttpUrlError>(999)), "unknown URL error");
}

TEST(PublicUrlCheck, FillsThePartsOfAnAcceptedUrl) {
    vz::HttpUrlParts p;
    ASSERT_EQ(vz::CheckHttpUrl("http://[::1]:8080/x/y?q=1#frag", &p), vz::HttpUrlError::kOk);
    EXPECT_EQ(p.host, "::1");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.path, "/x/y?q=1");
    EXPECT_EQ(p.hostHeader, "[::1]:8080");
    EXPECT_TRUE(p.ipv6Literal);
    EXPECT_FALSE(p.secure);
    // A refused URL leaves the caller's parts alone.
    vz::HttpUrlParts kept;
    kept.host = "before";
    EXPECT_NE(vz::CheckHttpUrl("ftp://x/", &kept), vz::HttpUrlError::kOk);
    EXPECT_EQ(kept.host, "before");
    EXPECT_TRUE(vz::IsHttpsUrl("HTTPS://x/"));
    EXPECT_FALSE(vz::IsHttpsUrl("http://x/"));
}

TEST(PublicUrlText, EncodesAndNamesAsTheClientSaves) {
    EXPECT_EQ(vz::EncodeHttpUrl("http://h/a b/caf\xC3\xA9?x=%41"),
              "http://h/a%20b/caf%C3%A9?x=%41");
    EXPECT_EQ(vz::PercentEncodeUrlPath("/files/a b/"), "/files/a%20b/");
    struct Case {
        const char* head;
        const char* url;
        bool ok;
        const char* name;
    };
    const Case cases[] = {
        {"", "http://h/dir/caf%C3%A9.txt?x=1", true, "caf\xC3\xA9.txt"},
        {"", "http://h/dir/", false, ""},
        {"", "http://h/%2e%2e%2fetc%2fpasswd", true, "passwd"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"../../a.txt\"\r\n\r\n",
         "http://h/ignored.bin", true, "a.txt"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"...\"\r\n\r\n",
         "http://h/fallback.bin", true, "fallback.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string name = "stale";
        EXPECT_EQ(vz::HttpResponseFileName(c.head, c.url, name), c.ok);
        EXPECT_EQ(name, c.name);
    }
    std::string name;
    EXPECT_TRUE(
        vz::ContentDispositionSaveName("form-data; name=\"f\"; filename*=UTF-8''a%20b.txt", name));
    EXPECT_EQ(name, "a b.txt");
    EXPECT_FALSE(vz::ContentDispositionSaveName("form-data; name=\"f\"", name));
    EXPECT_FALSE(vz::SafeFileName("/../", name));
}

TEST(PublicCompleteCodeText, NamesEveryCodeTheClientReports) {
    for (uint32_t code :
         {vz::HTTP_COMPLETE_OK, vz::HTTP_COMPLETE_NOT_MODIFIED, vz::HTTP_COMPLETE_FAILED,
          vz::HTTP_COMPLETE_REFUSED, vz::HTTP_COMPLETE_FILE_ERROR, vz::HTTP_COMPLETE_CONNECT_FAILED,
          vz::HTTP_COMPLETE_NOT_FOUND, vz::HTTP_COMPLETE_UNAVAILABLE, vz::HTTP_COMPLETE_BAD_REQUEST,
          vz::HTTP_COMPLETE_TLS_FAILED, vz::HTTP_COMPLETE_INSECURE_REDIRECT}) {
        SCOPED_TRACE(code);
        ASSERT_NE(vz::HttpCompleteCodeText(code), nullptr);
        EXPECT_STRNE(vz::HttpCompleteCodeText(code), "");
    }
    EXPECT_STREQ(vz::HttpCompleteCodeText(vz::HTTP_COMPLETE_OK), "ok");
    EXPECT_STREQ(vz::HttpCompleteCodeText(vz::HTTP_COMPLETE_FILE_ERROR), "local file error");
    EXPECT_EQ(vz::HttpCompleteCodeText(6), nullptr);  // never reported
    EXPECT_EQ(vz::HttpCompleteCodeText(1000), nullptr);
}

TEST(PublicFileServing, ConditionsGiveTheStatusToAnswer) {
    vztest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.Path("f.txt");
    ASSERT_TRUE(vztest::WriteFile(file, "hello"));
    vz::detail::FileValidator v;
    ASSERT_TRUE(vz::detail::ReadFileValidator(file, v));
    const std::string etag = vz::detail::StrongETag(v);
    struct Case {
        const char* what;
        std::string head;
        std::string path;
        bool safe;
        uint32_t want;
    };
    const Case cases[] = {
        {"no condition", "GET /f HTTP/1.1\r\n\r\n", file, true, 0},
        {"same tag", "GET /f HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n", file, true, 304},
        {"other tag", "GET /f HTTP/1.1\r\nIf-None-Match: \"x\"\r\n\r\n", file, true, 0},
        {"If-Match other tag", "PUT /f HTTP/1.1\r\nIf-Match: \"x\"\r\n\r\n", file, false, 412},
        {"If-Match on a missing file", "PUT /f HTTP/1.1\r\nIf-Match: " + etag + "\r\n\r\n",
         dir.Path("missing"), false, 412},
        {"If-None-Match * over a file", "PUT /f HTTP/1.1\r\nIf-None-Match: *\r\n\r\n", file, false,
         412},
        {"If-None-Match * on a new name", "PUT /f HTTP/1.1\r\nIf-None-Match: *\r\n\r\n",
         dir.Path("missing"), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vz::EvaluateFileConditions(c.head, c.path, c.safe), c.want);
    }
}

TEST(PublicFileServing, ListingPageAndPartialNames) {
    vztest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(vztest::WriteFile(dir.Path("a<b>.txt"), "x"));
    ASSERT_TRUE(vztest::WriteFile(vz::PartialFilePath(dir.Path("up.bin")), "part"));
    EXPECT_EQ(vz::PartialFilePath(dir.Path("up.bin")), dir.Path(".up.bin.part"));
    EXPECT_EQ(vz::PartialFilePath("up.bin"), ".up.bin.part");
    EXPECT_TRUE(vz::IsPartialFileName(".up.bin.part"));
    EXPECT_FALSE(vz::IsPartialFileName("up.bin.part"));
    std::string page;
    ASSERT_TRUE(vz::DirectoryListingPage(dir.path(), "/files/", "/upload/", page));
    EXPECT_NE(page.find("a&lt;b&gt;.txt"), std::string::npos);
    EXPECT_EQ(page.find("up.bin.part"), std::string::npos);  // a transfer in progress is hidden
    EXPECT_NE(page.find("/upload/"), std::string::npos);
    page = "stale";
    EXPECT_FALSE(vz::DirectoryListingPage(dir.Path("missing"), "/files/missing/", "", page));
    EXPECT_EQ(page, "");
}

}  // namespace
