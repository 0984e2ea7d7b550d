// The HTTP client and `vzkit get`/`vzkit put` against nginx on loopback: static files of
// 0 B, 1 B and 10 MiB, a redirect chain, 404, Range resumes and an interrupted download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "http/httpclient.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

// Runs one nginx per suite over a generated document root and downloads from it, through the
// client in this process or through the vzkit binary. Suite setup writes the served files and
// publishes port and folders in static members; each test then gets its own client, sink and
// target folder. Results are compared with the served file or with BodyBytes, which rebuilds the
// same bytes. The root is shared by the tests, so a test must not change it.
constexpr uint64_t kFourGiB = 4ull << 30;
constexpr size_t kHugeTail = 1 << 20;

class NginxPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (FindProgram("nginx").empty()) return;
        s_root = MakeTempDir();
        chmod(s_root.c_str(), 0755);  // nginx workers may run as another user
        s_prefix = MakeTempDir();
        WriteFile(s_root + "/zero.bin", "");
        WriteFile(s_root + "/one.bin", BodyBytes(1));
        WriteFile(s_root + "/big.bin", BodyBytes(10 * 1024 * 1024));
        // Past 4 GiB, sparse: zeros up to 4 GiB, then 1 MiB of data.
        {
            int fd = open((s_root + "/huge.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            std::string tail = BodyBytes(kHugeTail);
            if (fd >= 0) {
                (void)!pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kFourGiB));
                close(fd);
            }
        }
        s_nginx = new PeerProcess();
        if (!StartNginx(*s_nginx, s_prefix, s_root, s_port)) {
            delete s_nginx;
            s_nginx = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
        RemoveTree(s_root);
        RemoveTree(s_prefix);
    }
    void SetUp() override {
        if (FindProgram("nginx").empty())
            GTEST_SKIP() << "nginx is not installed (package nginx-light)";
        ASSERT_NE(s_nginx, nullptr) << "nginx did not start";
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
    }
    void TearDown() override {
        if (m_client) m_client->Release();
        RemoveTree(m_dir);
    }
    std::string Url(const std::string& p) {
        return "http://127.0.0.1:" + std::to_string(s_port) + p;
    }

    static PeerProcess* s_nginx;
    static std::string s_root, s_prefix;
    static uint16_t s_port;
    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};
PeerProcess* NginxPeer::s_nginx = nullptr;
std::string NginxPeer::s_root, NginxPeer::s_prefix;
uint16_t NginxPeer::s_port = 0;

TEST_F(NginxPeer, StaticFilesArriveIdentical) {
    // The last entry repeats the second: with keep false, the download must replace the existing
    // one-byte file, not append to it.
    for (const char* name : {"/zero.bin", "/one.bin", "/big.bin", "/one.bin"}) {
        SCOPED_TRACE(name);
        std::string f = m_dir + name;
        ASSERT_EQ(RunDownload(m_client, m_sink, Url(name), f), 0);
        EXPECT_EQ(ReadFile(f), ReadFile(s_root + name));
        EXPECT_EQ(m_client->GetStatusCode(), 200u);
    }
}

TEST_F(NginxPeer, RedirectChainNotFoundAndMove) {
    std::string f = m_dir + "/r.bin";
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/r1"), f), 0);
    EXPECT_EQ(ReadFile(f), BodyBytes(1));
    int redirects = 0;
    // rfind with position 0 matches only at the start of the event, and each match adds 1. The
    // chain /r1, /r2, /r3, /one.bin has three hops.
    for (const auto& e : m_sink.Events()) redirects += e.rfind("redirect:", 0) == 0;
    EXPECT_EQ(redirects, 3);
    std::string moved = m_dir + "/moved.bin";
    EXPECT_TRUE(m_client->MoveDownloadFile(vz::strutf16(moved.c_str()), 1));
    EXPECT_EQ(ReadFile(moved), BodyBytes(1));

    std::string nf = m_dir + "/nf.bin";
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/missing"), nf), 7);
    EXPECT_EQ(ReadFile(nf), "");  // no error page in the file
    // After a failed download there is nothing to move, so the call must refuse.
    EXPECT_FALSE(m_client->MoveDownloadFile(vz::strutf16((m_dir + "/x").c_str()), 1));
    EXPECT_FALSE(FindProgram("true").empty());
}

TEST_F(NginxPeer, RangeResume) {
    std::string f = m_dir + "/part.bin";
    std::string full = ReadFile(s_root + "/big.bin");
    ASSERT_TRUE(WriteFile(f, full.substr(0, 3333333)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/big.bin"), f, true), 0);
    // A full download would leave the same content, so 206 is the proof that only the missing
    // 7152427 bytes were asked for.
    EXPECT_EQ(m_client->GetStatusCode(), 206u);
    EXPECT_EQ(ReadFile(f), full);
    // A complete file asked again with Range: nginx answers 416; the file is fetched afresh.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/one.bin"), m_dir + "/one.bin"), 0);
    // The file already holds its single byte, so the resume starts at offset 1, just past the end
    // of what the server has.
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/one.bin"), m_dir + "/one.bin", true), 0);
    EXPECT_EQ(ReadFile(m_dir + "/one.bin"), BodyBytes(1));
}

TEST_F(NginxPeer, ResumePastFourGiB) {
    // The partial file holds 4 GiB + 100 bytes (sparse zeros, as the server's file): the
    // Range and the lengths must stay 64-bit or the tail lands at the wrong offset.
    std::string f = m_dir + "/huge.part";
    int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFourGiB)), 0);
    std::string head = BodyBytes(100);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), static_cast<off_t>(kFourGiB)), 100);
    close(fd);
    ASSERT_EQ(RunDownload(m_client, m_sink, Url("/huge.bin"), f, true, 60000), 0);
    EXPECT_EQ(m_client->GetStatusCode(), 206u);
    EXPECT_EQ(m_client->GetContentLength(), kFourGiB + kHugeTail);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kFourGiB + kHugeTail);
    std::string tail(kHugeTail, '\0');
    fd = open(f.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, &tail[0], kHugeTail, static_cast<off_t>(kFourGiB)),
              static_cast<ssize_t>(kHugeTail));
    close(fd);
    EXPECT_TRUE(tail == BodyBytes(kHugeTail));
    unlink(f.c_str());
}

// Returns the exit code of the shell command, or -1 if it could not be started or did not exit
// normally. Standard output is drained to its end before pclose, so a tool that writes more than
// the pipe holds is not stuck or cut off. Standard error is not captured.
int RunTool(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) s.append(buf, n);
    int st = pclose(p);
    if (out) *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(NginxPeer, ToolGetAndResume) {
    std::string tool = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit";
    if (FindProgram("sh").empty() || access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no vzkit tool";
    std::string out;
    std::string f = m_dir + "/t.bin";
    ASSERT_EQ(RunTool(tool + " get " + Url("/big.bin") + " -o " + f + " --json --quiet", &out), 0);
    EXPECT_NE(out.find("\"code\":0,\"bytes\":10485760,\"resumed_from\":0"), std::string::npos)
        << out;
    std::string full = ReadFile(s_root + "/big.bin");
    EXPECT_EQ(ReadFile(f), full);
    // Interrupted: a prefix is on disk; --resume asks for the rest and ends identical.
    ASSERT_TRUE(WriteFile(f, full.substr(0, 1000000)));
    ASSERT_EQ(
        RunTool(tool + " get " + Url("/big.bin") + " -o " + f + " --resume --json --quiet", &out),
        0);
    EXPECT_NE(out.find("\"resumed_from\":1000000"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(f), full);
    // Default name: the URL's last segment, in the current folder.
    ASSERT_EQ(RunTool("cd " + m_dir + " && " + tool + " get " + Url("/one.bin") + " --quiet"), 0);
    EXPECT_EQ(ReadFile(m_dir + "/one.bin"), BodyBytes(1));
    EXPECT_EQ(RunTool(tool + " get " + Url("/missing") + " -o " + m_dir + "/m --quiet 2>/dev/null"),
              7);
    EXPECT_EQ(RunTool(tool + " get ftp://127.0.0.1/ -o " + m_dir + "/m --quiet 2>/dev/null"), 10);
    ASSERT_EQ(RunTool(tool + " get " + Url("/one.bin") + " -o - --quiet", &out), 0);
    EXPECT_EQ(out, BodyBytes(1));
}

}  // namespace
