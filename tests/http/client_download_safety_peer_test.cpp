// Downloads that keep what the user had, against the scripted python server on loopback:
// a file that cannot take the body (no room at all, room running out mid-way) is a local file
// error with the count of bytes really stored; `vzkit get -o FILE` leaves FILE as it was
// until a download has succeeded, keeps what arrived for --resume, and ends transfers that
// pass --max-time or crawl below --speed-limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "http/httpclient.h"
#include "tests/http/client_testutil.h"

using namespace httpc_test;

namespace {

// Limits the size of files this process writes, as a nearly full disk does; restored at
// the end of the scope. SIGXFSZ is ignored so a write past the limit fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = m_old;
        lim.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool Ok() const { return m_ok; }

private:
    struct rlimit m_old;
    void (*m_oldHandler)(int);
    bool m_ok = false;
};

using DownloadSafety = ScriptedServerTest;

TEST_F(DownloadSafety, WriteFailureIsAFileErrorWithTheStoredCount) {
    struct Row {
        const char* what;
        size_t size;  // body bytes
        rlim_t room;  // bytes the file may hold
    } rows[] = {
        {"no room, body smaller than the write cache", 1000, 0},
        {"no room, body larger than the write cache", 1000000, 0},
        {"room runs out in the first cache flush", 1000000, 300000},
        {"room runs out after the first cache flush", 1000000, 700000},
        {"room runs out in the last bytes", 1000000, 999999},
    };
    RecordingSink sink;
    vz::IHttpClient* c = vz_create_httpclient();
    c->SetSink(&sink);
    c->SetTimeout(2000, 5000, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string f = File("full.bin");
        ::unlink(f.c_str());
        int code;
        {
            FileSizeLimit limit(r.room);
            ASSERT_TRUE(limit.Ok());
            code = RunDownload(c, sink, Url("/bytes/" + std::to_string(r.size)), f);
        }
        EXPECT_EQ(code, vz::HTTP_COMPLETE_FILE_ERROR);
        // The count is what the file holds, never bytes that stayed in a cache.
        EXPECT_EQ(static_cast<long long>(c->GetReceivedLength()), FileSize(f));
        EXPECT_EQ(FileSize(f), static_cast<long long>(r.room));
        EXPECT_EQ(ReadFile(f), BodyBytes(r.size).substr(0, r.room));
    }
    // With room again the same client stores the whole body.
    ASSERT_EQ(RunDownload(c, sink, Url("/bytes/1000000"), File("full.bin")), 0);
    EXPECT_EQ(ReadFile(File("full.bin")), BodyBytes(1000000));
    c->Release();
}

// ---- the tool ----

class ToolGet : public DownloadSafety {
protected:
    void SetUp() override {
        if (ToolPath().empty()) GTEST_SKIP() << "the vzkit tool is not built";
        DownloadSafety::SetUp();
    }
    // Runs `vzkit get ARGS` through bash: a prefix may set a ulimit first, a suffix follow.
    ToolRun Get(const std::string& args, const std::string& prefix = "",
                const std::string& suffix = "") {
        return RunTool("get " + args, prefix, suffix);
    }
};

TEST_F(ToolGet, FailedDownloadsLeaveTheFileAsItWas) {
    const uint16_t closedPort = FreePort();
    struct Row {
        const char* what;
        std::string url;
        const char* extra;
        int status;
        long long kept;  // bytes left in FILE.part (-1: no part file)
    } rows[] = {
        {"404", Url("/r404"), "", 7, -1},
        {"500 with a message", Url("/bigerror/200000000"), "", 2, -1},
        {"two different lengths", Url("/dupcl"), "", 2, -1},
        {"no connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", "", 12, -1},
        {"connection lost mid-body", Url("/bytes/200000?cut=50000"), "--retries 1", 22, 50000},
        {"body without length that stalls", Url("/stall"), "--timeout 1000", 20, 100},
    };
    const std::string f = File("keep.txt"), part = f + ".part";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink(part.c_str());
        ASSERT_TRUE(WriteFile(f, "what the user had"));
        ToolRun run = Get(r.url + " -o " + f + " --quiet " + r.extra);
        EXPECT_EQ(run.status, r.status) << run.output;
        EXPECT_EQ(ReadFile(f), "what the user had");
        EXPECT_EQ(FileSize(part), r.kept) << run.output;
        if (r.kept > 0) {
            EXPECT_NE(run.output.find("bytes kept in " + part), std::string::npos) << run.output;
        }
    }
    // The 500's first line is shown (and nothing of its 200 MB was saved).
    ToolRun run = Get(Url("/bigerror/200000000") + " -o " + f + " --quiet");
    EXPECT_NE(run.output.find("the server said: disk quota of the service exceeded"),
              std::string::npos)
        << run.output;

    // --resume goes on from the part the lost connection left, then replaces the file.
    ::unlink(part.c_str());
    ASSERT_EQ(Get(Url("/bytes/200000?cut=50000") + " -o " + f + " --quiet --retries 1").status, 22);
    ASSERT_EQ(FileSize(part), 50000);
    run = Get(Url("/bytes/200000") + " -o " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":150000,\"resumed_from\":50000"), std::string::npos)
        << run.output;
    EXPECT_EQ(ReadFile(f), BodyBytes(200000));
    EXPECT_EQ(FileSize(part), -1);
}

TEST_F(ToolGet, ResumeWithoutPartContinuesFromTheFile) {
    const std::string f = File("r.bin");
    ASSERT_TRUE(WriteFile(f, BodyBytes(400)));
    // A refused resume leaves both the file and no stray copy.
    ToolRun run = Get(Url("/r404") + " -o " + f + " --resume --quiet");
    EXPECT_EQ(run.status, 7) << run.output;
    EXPECT_EQ(ReadFile(f), BodyBytes(400));
    EXPECT_EQ(FileSize(f + ".part"), -1);

    run = Get(Url("/bytes/1000") + " -o " + f + " --resume --json --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":600,\"resumed_from\":400"), std::string::npos)
        << run.output;
    EXPECT_EQ(ReadFile(f), BodyBytes(1000));
    // Without --resume a complete answer replaces the file whole.
    run = Get(Url("/bytes/300") + " -o " + f + " --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(f), BodyBytes(300));
}

TEST_F(ToolGet, TargetsThatAreNoPlainFile) {
    // A pipe (as /dev/null, any target that is no regular file) is written as it is:
    // nothing is created beside it and it stays what it was.
    const std::string fifo = File("pipe"), out = File("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolRun run = Get(Url("/bytes/5000") + " -o " + fifo + " --quiet",
                      "cat " + fifo + " > " + out + " & ", "; s=$?; wait; exit $s");
    EXPECT_EQ(run.status, 0) << run.output;
    struct stat st;
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(FileSize(fifo + ".part"), -1);
    EXPECT_EQ(ReadFile(out), BodyBytes(5000));

    // A symbolic link stays a link; the file it names gets the body.
    const std::string real = File("real.bin"), link = File("link.bin");
    ASSERT_TRUE(WriteFile(real, "old"));
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    run = Get(Url("/bytes/700") + " -o " + link + " --quiet");
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), BodyBytes(700));
}

TEST_F(ToolGet, DiskFullIsALocalFileErrorAndTheFileStays) {
    // bash counts `ulimit -f` in blocks of 1024 bytes.
    struct Row {
        const char* what;
        int blocks;
        long long kept;
    } rows[] = {
        {"no room at all", 0, -1},
        {"room runs out mid-way", 100, 102400},
    };
    const std::string f = File("big.bin"), part = f + ".part";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink(part.c_str());
        ASSERT_TRUE(WriteFile(f, "what the user had"));
        ToolRun run = Get(Url("/bytes/1000000") + " -o " + f + " --json --quiet",
                          // Ignored before exec as well, so no runtime start-up
                          // (a sanitizer's) can be killed by the limit before the
                          // tool ignores the signal itself.
                          "trap \"\" XFSZ; ulimit -f " + std::to_string(r.blocks) + "; ");
        EXPECT_EQ(run.status, 4) << run.output;
        EXPECT_NE(run.output.find("local file error"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(
                      "\"code\":4,\"bytes\":" + std::to_string(r.kept < 0 ? 0 : r.kept) + ","),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(ReadFile(f), "what the user had");
        EXPECT_EQ(FileSize(part), r.kept);
    }
}

TEST_F(ToolGet, MaxTimeAndSpeedLimitEndATricklingTransfer) {
    // The server sends one byte every half second: the data time-out alone never fires.
    struct Row {
        const char* args;
        const char* message;
    } rows[] = {
        {"--max-time 1.5", "transfer aborted: --max-time of 1.5 s reached"},
        {"--speed-limit 100 --speed-time 1", "transfer aborted: slower than 100 bytes/s for 1 s"},
        {"--speed-time 2 --speed-limit 50", "transfer aborted: slower than 50 bytes/s for 2 s"},
    };
    const std::string f = File("t.bin");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        ToolRun run = Get(Url("/trickle/100") + " -o " + f + " --timeout 5000 --quiet " + r.args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
        EXPECT_EQ(FileSize(f), -1);  // the target never appeared
    }
    // Bad values are refused before anything is sent.
    for (const char* bad : {"--max-time 0", "--max-time x", "--speed-limit 0", "--speed-time -1"}) {
        ToolRun run = Get(Url("/bytes/10") + " -o " + f + " " + bad);
        EXPECT_EQ(run.status, 2) << bad << run.output;
    }
}

}  // namespace
