// `vzkit serve` with real clients on loopback: curl downloads (whole, ranged, HEAD), uploads
// (PUT with resume, multipart POST), path escapes, many clients at once, wget -c, and a clean
// exit on SIGTERM. Skips when the tool was not built or curl is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/server_testutil.h"

namespace {

const std::string kTool = srvtest::ToolPath();

class ServePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vzkit tool not built";
        if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
        ::mkdir(root.File("root").c_str(), 0755);
        ::mkdir(root.File("root/sub").c_str(), 0755);
        ::mkdir(root.File("up").c_str(), 0755);
        data = srvtest::Pattern(5 * 1024 * 1024 + 123, 11);
        srvtest::WriteFile(root.File("root/sub/data.bin"), data);
        srvtest::WriteFile(root.File("secret.txt"), "outside the root");
        ::symlink(root.File("secret.txt").c_str(), root.File("root/link").c_str());
        Start();
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(serve.Stop(), 0);
        }
    }
    void Start() {
        std::vector<std::string> args = {"--root", root.File("root"), "--upload", root.File("up"),
                                         "--quiet"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        ASSERT_TRUE(serve.Start(args));
        started = true;
        port = serve.Port();
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    // curl's HTTP status for a command's last request ("000" when it failed).
    std::string Curl(const std::string& args) {
        const std::string sink = args.find("-o ") == std::string::npos ? "-o /dev/null " : "";
        const std::string cmd = "curl -s " + sink + "-w '%{http_code}' " + args + " > " +
                                root.File("status") + " 2>/dev/null";
        srvtest::RunCommand(cmd);
        return srvtest::ReadFile(root.File("status"));
    }

    srvtest::TempDir root;
    std::vector<std::string> extraArgs;  // more `vzkit serve` options, set before SetUp
    std::string data;
    srvtest::ServeProcess serve;
    bool started = false;
    uint16_t port = 0;
    std::string base;
};

TEST_F(ServePeerTest, DownloadsWholeRangedAndHead) {
    EXPECT_EQ(Curl("-o " + root.File("whole") + " " + base + "/files/sub/data.bin"), "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("whole")) == data);
    EXPECT_EQ(Curl("-r 1000- -o " + root.File("part") + " " + base + "/files/sub/data.bin"), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("part")) == data.substr(1000));
    // Resume a cut download with curl -C -.
    srvtest::WriteFile(root.File("resumed"), data.substr(0, 777777));
    EXPECT_EQ(Curl("-C - -o " + root.File("resumed") + " " + base + "/files/sub/data.bin"), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("resumed")) == data);
    srvtest::RunCommand("curl -s -I " + base + "/files/sub/data.bin > " + root.File("head"));
    const std::string head = srvtest::ReadFile(root.File("head"));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size())), std::string::npos);
    EXPECT_EQ(Curl(base + "/files/sub/missing"), "404");
    EXPECT_EQ(Curl("-r " + std::to_string(data.size()) + "- " + base + "/files/sub/data.bin"),
              "416");
}

TEST_F(ServePeerTest, PathEscapesAreForbidden) {
    const char* paths[] = {
        "/files/../secret.txt",
        "/files/sub/../../secret.txt",
        "/files/%2e%2e/secret.txt",
        "/files/sub/%2E%2E/%2e%2e/secret.txt",
        "/files/link",
        "/files//etc/passwd",
        "/files/%2fetc/passwd",
        "/files/sub/data.bin%00.txt",
    };
    for (const char* p : paths) EXPECT_EQ(Curl("--path-as-is '" + base + p + "'"), "403") << p;
    EXPECT_EQ(Curl(base + "/elsewhere"), "404");
    EXPECT_EQ(Curl("-X DELETE " + base + "/files/sub/data.bin"), "405");
    EXPECT_EQ(Curl("--path-as-is -X PUT --data-binary @" + root.File("secret.txt") + " '" + base +
                   "/upload/..'"),
              "403");
    EXPECT_EQ(Curl("--path-as-is -X PUT --data-binary @" + root.File("secret.txt") + " '" + base +
                   "/upload/a%2fb'"),
              "403");
}

TEST_F(ServePeerTest, UploadsPutResumeAndMultipart) {
    srvtest::WriteFile(root.File("src.bin"), data);
    // A new file is created (201); the answer still names what is held.
    EXPECT_EQ(Curl("-T " + root.File("src.bin") + " " + base + "/upload/put.bin"), "201");
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/put.bin")) == data);

    // Resume: the receiver holds the first 1 MiB; the rest goes with "Range: bytes=N-".
    const size_t held = 1024 * 1024;
    srvtest::WriteFile(root.File("up/resume.bin"), data.substr(0, held));
    srvtest::WriteFile(root.File("rest.bin"), data.substr(held));
    EXPECT_EQ(Curl("-H 'Range: bytes=" + std::to_string(held) + "-' --data-binary @" +
                   root.File("rest.bin") + " " + base + "/upload/resume.bin"),
              "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/resume.bin")) == data);
    // A range that does not match what is held is answered with what is held.
    srvtest::RunCommand("curl -s -D " + root.File("mismatch") +
                        " -o /dev/null -H 'Range: "
                        "bytes=5-' --data-binary @" +
                        root.File("rest.bin") + " " + base + "/upload/resume.bin");
    EXPECT_NE(srvtest::ReadFile(root.File("mismatch"))
                  .find("Range: bytes=" + std::to_string(data.size()) + "-"),
              std::string::npos);
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/resume.bin")) == data);

    // Multipart: the file part is stored under its sanitised name.
    EXPECT_EQ(Curl("-F 'file=@" + root.File("src.bin") + ";filename=../../evil.bin' -F note=x " +
                   base + "/upload/"),
              "201");
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/evil.bin")) == data);
    EXPECT_EQ(access(root.File("evil.bin").c_str(), F_OK), -1);
}

TEST_F(ServePeerTest, ManyClientsAtOnce) {
    // 25 curl processes in parallel, each fetching the whole file.
    std::string cmd = "cd " + root.path + " && for i in $(seq 1 25); do curl -s -o par_$i " + base +
                      "/files/sub/data.bin & done; wait";
    srvtest::RunCommand(cmd);
    for (int i = 1; i <= 25; ++i)
        EXPECT_TRUE(srvtest::ReadFile(root.File("par_" + std::to_string(i))) == data) << i;
    // Several files in one curl run reuse the connection.
    EXPECT_EQ(Curl("-o " + root.File("k1") + " " + base + "/files/sub/data.bin -o " +
                   root.File("k2") + " " + base + "/files/sub/data.bin"),
              "200200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("k1")) == data);
    EXPECT_TRUE(srvtest::ReadFile(root.File("k2")) == data);
}

TEST_F(ServePeerTest, PythonUrllibMultipartUpload) {
    if (!srvtest::HaveProgram("python3")) GTEST_SKIP() << "needs the Debian package python3";
    srvtest::WriteFile(root.File("py.bin"), data.substr(0, 700001));
    const std::string script = root.File("up.py");
    // The doubled backslashes reach Python as \r\n escapes, which it turns into the line ends that
    // multipart needs.
    srvtest::WriteFile(script,
                       "import sys, urllib.request\n"
                       "data = open(sys.argv[1], 'rb').read()\n"
                       "b = 'vzkitPyBoundary42'\n"
                       "body = (b'--' + b.encode() + b'\\r\\nContent-Disposition: form-data; "
                       "name=\"f\"; filename=\"py_upload.bin\"\\r\\nContent-Type: "
                       "application/octet-stream\\r\\n\\r\\n' + data + b'\\r\\n--' + "
                       "b.encode() + b'--\\r\\n')\n"
                       "req = urllib.request.Request(sys.argv[2], data=body, method='POST', "
                       "headers={'Content-Type': 'multipart/form-data; boundary=' + b})\n"
                       "print(urllib.request.urlopen(req).status)\n");
    // urlopen raises on an HTTP error status, so python3 exits non-zero and the exit code is
    // enough to check.
    EXPECT_EQ(srvtest::RunCommand("python3 " + script + " " + root.File("py.bin") + " " + base +
                                  "/upload/ > " + root.File("py.out")),
              0);
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/py_upload.bin")) == data.substr(0, 700001));
}

TEST_F(ServePeerTest, Aria2cWithSeveralConnectionsOnOneFile) {
    if (!srvtest::HaveProgram("aria2c")) GTEST_SKIP() << "needs the Debian package aria2";
    // Eight connections, each asking for its own range of the same file.
    EXPECT_EQ(srvtest::RunCommand("aria2c -q -x 8 -s 8 -k 1M --allow-overwrite=true "
                                  "--auto-file-renaming=false -d " +
                                  root.path + " -o aria.bin " + base + "/files/sub/data.bin"),
              0);
    EXPECT_TRUE(srvtest::ReadFile(root.File("aria.bin")) == data);
}

TEST_F(ServePeerTest, CurlRangesAndConnectionClose) {
    const std::string url = base + "/files/sub/data.bin";
    // curl -r -100: the last 100 bytes, not 101 from the start.
    EXPECT_EQ(Curl("-r -100 -o " + root.File("tail") + " " + url), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("tail")) == data.substr(data.size() - 100));
    // A closed range honours its end; an invalid one and several ranges give the whole file.
    EXPECT_EQ(Curl("-r 10-19 -o " + root.File("piece") + " " + url), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("piece")) == data.substr(10, 10));
    EXPECT_EQ(Curl("-r 2-1 -o " + root.File("invalid") + " " + url), "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("invalid")) == data);
    EXPECT_EQ(Curl("-r 0-9,20-29 -o " + root.File("several") + " " + url), "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("several")) == data);
    // Connection: close is answered in kind and the server closes: curl sees both.
    srvtest::RunCommand("curl -sv -o /dev/null -H 'Connection: close' " + url + " " + url + " 2> " +
                        root.File("verbose"));
    const std::string verbose = srvtest::ReadFile(root.File("verbose"));
    EXPECT_NE(verbose.find("< Connection: close"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("< Accept-Ranges: bytes"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("HTTP/1.1 200 OK"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
    // Without it the second transfer reuses the first one's connection.
    srvtest::RunCommand("curl -sv -o /dev/null " + url + " " + url + " 2> " +
                        root.File("verbose2"));
    EXPECT_NE(srvtest::ReadFile(root.File("verbose2")).find("Re-using existing connection"),
              std::string::npos);
    // Errors are short texts with the standard reason phrase.
    srvtest::RunCommand("curl -sv " + base + "/files/sub/missing > " + root.File("body") + " 2> " +
                        root.File("verbose3"));
    const std::string missing = srvtest::ReadFile(root.File("verbose3"));
    EXPECT_NE(missing.find("< HTTP/1.1 404 Not Found"), std::string::npos) << missing;
    EXPECT_NE(missing.find("< Content-Type: text/plain"), std::string::npos) << missing;
}

// `vzkit serve --max-connections 4 --max-per-peer 2`: the pool is spread as asked and the cap
// holds for the tool's clients.
class ServePeerConnectionLimits : public ServePeerTest {
protected:
    void SetUp() override {
        extraArgs = {"--max-connections", "4", "--max-per-peer", "2"};
        ServePeerTest::SetUp();
    }
};

TEST_F(ServePeerConnectionLimits, ThirdConnectionFromOneAddressIsBusy) {
    // Two connections from this address hold their places (connected, no request yet).
    int a = srvtest::Connect(port);
    int b = srvtest::Connect(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A real client from the same address is told to come back.
    srvtest::RunCommand("curl -sv -o /dev/null " + base + "/files/sub/data.bin 2> " +
                        root.File("busy"));
    const std::string busy = srvtest::ReadFile(root.File("busy"));
    EXPECT_NE(busy.find("< HTTP/1.1 503 Service Unavailable"), std::string::npos) << busy;
    EXPECT_NE(busy.find("< Retry-After: 1"), std::string::npos) << busy;
    ::close(a);
    ::close(b);
    // Once they are gone the address is served again (their channels see the close as soon
    // as their worker reads it: they were still reading their heads); asked as a client
    // would, paced.
    std::string status;
    for (int i = 0; i < 50 && status != "200"; ++i) {
        if (i) ::usleep(100 * 1000);
        status = Curl(base + "/files/sub/data.bin");
    }
    EXPECT_EQ(status, "200");
}

TEST_F(ServePeerTest, WgetContinues) {
    if (!srvtest::HaveProgram("wget")) GTEST_SKIP() << "needs the Debian package wget";
    srvtest::WriteFile(root.File("w.bin"), data.substr(0, 300000));
    srvtest::RunCommand("wget -q -c -O " + root.File("w.bin") + " " + base + "/files/sub/data.bin");
    EXPECT_TRUE(srvtest::ReadFile(root.File("w.bin")) == data);
}

}  // namespace

namespace {

// A speed-limited download that the peer closes as soon as it holds the whole body still
// completes with code 0: the last chunk completes the send at once instead of waiting for a
// writable event that comes after the peer's close.
TEST(ServePeerLimited, ThrottledDownloadCompletesWithCodeZero) {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vzkit tool not built";
    if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
    srvtest::TempDir dir;
    const std::string data = srvtest::Pattern(300000, 5);
    srvtest::WriteFile(dir.File("a.bin"), data);
    const std::string log = dir.File("serve.log");
    srvtest::ServeProcess serve;
    ASSERT_TRUE(serve.Start({"--root", dir.File(""), "--max-speed", "400000"}, log));
    const unsigned port = serve.Port();
    srvtest::RunCommand("curl -s -o " + dir.File("got") +
                        " http://127.0.0.1:" + std::to_string(port) + "/files/a.bin");
    EXPECT_TRUE(srvtest::ReadFile(dir.File("got")) == data);
    // The completion line is written when the channel completes; give it a moment to land.
    std::string text;
    for (int i = 0; i < 50 && text.find(" code ") == std::string::npos; ++i) {
        ::usleep(100 * 1000);
        text = srvtest::ReadFile(log);
    }
    serve.Stop();
    EXPECT_NE(text.find("code 0, 300000 bytes"), std::string::npos) << text;
}

}  // namespace
