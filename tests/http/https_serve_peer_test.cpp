// `vzkit serve --tls-cert/--tls-key` (a leaf of a CA the test makes) with real TLS clients on
// loopback: curl --cacert (GET, Range, HEAD, PUT with resume), wget, openssl s_client, the
// library's own client uploading with resume, a peer that sends garbage instead of a
// ClientHello, one that stalls in the handshake, and 200 TLS downloads at once. Plus
// `vzkit serve --tls-self-signed` and the server's refusal of a key that is not the
// certificate's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/httpserver.h"
#include "http/server_testutil.h"
#include "tests/net/tls_testutil.h"

namespace {

const std::string kTool = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit";

// A loopback TCP connection to port (blocking), -1 on failure.
int ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads until the peer closes (true) or waitMs pass without it (false); what came is in *got.
bool WaitPeerClose(int fd, int waitMs, std::string* got) {
    for (int waited = 0; waited < waitMs; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got->append(buf, static_cast<size_t>(n));
    }
    return false;
}

class HttpsServePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vzkit tool not built";
        if (!srvtest::HaveProgram("curl")) GTEST_SKIP() << "needs the Debian package curl";
        ASSERT_TRUE(pki.ok());
        ::mkdir(root.File("root").c_str(), 0755);
        ::mkdir(root.File("up").c_str(), 0755);
        data = srvtest::Pattern(5 * 1024 * 1024 + 123, 13);
        srvtest::WriteFile(root.File("root/data.bin"), data);
        small = srvtest::Pattern(256 * 1024 + 7, 3);
        srvtest::WriteFile(root.File("root/small.bin"), small);
        ca = pki.Path("ca.pem");
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        if (out) std::fclose(out);
    }
    // Starts `vzkit serve` with the TLS options in tlsArgs; its stdout lines before the
    // "listening on" line are kept in `said`.
    void Start(const std::vector<std::string>& tlsArgs) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::vector<std::string> args = {"vzkit",    "serve",
                                             "--port",   "0",
                                             "--root",   root.File("root"),
                                             "--upload", root.File("up"),
                                             "--quiet",  "--max-connections",
                                             "400",      "--max-per-peer",
                                             "0"};
            args.insert(args.end(), tlsArgs.begin(), tlsArgs.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char line[512] = {0};
        unsigned p = 0;
        while (std::fgets(line, sizeof line, out)) {
            if (std::sscanf(line, "listening on https://127.0.0.1:%u", &p) == 1) break;
            said += line;
        }
        ASSERT_NE(p, 0u) << said << line;
        port = static_cast<uint16_t>(p);
        base = "https://127.0.0.1:" + std::to_string(port);
    }
    void StartWithTestCa() {
        Start({"--tls-cert", pki.Path("leaf_chain.pem"), "--tls-key", pki.Path("leaf.key")});
    }
    // curl's HTTP status for a command's last request ("000" when it failed).
    std::string Curl(const std::string& args) {
        const std::string sink = args.find("-o ") == std::string::npos ? "-o /dev/null " : "";
        const std::string cmd = "curl -s --cacert " + ca + " " + sink + "-w '%{http_code}' " +
                                args + " > " + root.File("status") + " 2>/dev/null";
        srvtest::RunCommand(cmd);
        return srvtest::ReadFile(root.File("status"));
    }

    tls_test::TestPki pki;
    srvtest::TempDir root;
    std::string data, small, ca, said;
    pid_t pid = -1;
    FILE* out = nullptr;
    uint16_t port = 0;
    std::string base;
};

TEST_F(HttpsServePeerTest, CurlWgetAndOpensslGetRangeHead) {
    StartWithTestCa();
    EXPECT_EQ(Curl("-o " + root.File("whole") + " " + base + "/files/data.bin"), "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("whole")) == data);
    EXPECT_EQ(Curl("-r 1000-1999 -o " + root.File("part") + " " + base + "/files/data.bin"), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("part")) == data.substr(1000, 1000));
    srvtest::WriteFile(root.File("resumed"), data.substr(0, 777777));
    EXPECT_EQ(Curl("-C - -o " + root.File("resumed") + " " + base + "/files/data.bin"), "206");
    EXPECT_TRUE(srvtest::ReadFile(root.File("resumed")) == data);
    srvtest::RunCommand("curl -s -I --cacert " + ca + " " + base + "/files/data.bin > " +
                        root.File("head"));
    EXPECT_NE(
        srvtest::ReadFile(root.File("head")).find("Content-Length: " + std::to_string(data.size())),
        std::string::npos);
    // The certificate names 127.0.0.1 and localhost; by name works as well.
    EXPECT_EQ(Curl("https://localhost:" + std::to_string(port) + "/files/small.bin"), "200");

    if (srvtest::HaveProgram("wget")) {
        EXPECT_EQ(srvtest::RunCommand("wget -q --ca-certificate=" + ca + " -O " +
                                      root.File("wget") + " " + base + "/files/data.bin"),
                  0);
        EXPECT_TRUE(srvtest::ReadFile(root.File("wget")) == data);
    }
    if (srvtest::HaveProgram("openssl")) {
        srvtest::RunCommand(
            "printf 'GET /files/small.bin HTTP/1.1\\r\\nHost: x\\r\\nConnection: "
            "close\\r\\n\\r\\n' | openssl s_client -quiet -verify_return_error "
            "-CAfile " +
            ca + " -servername localhost -connect 127.0.0.1:" + std::to_string(port) + " > " +
            root.File("s_client") + " 2>&1");
        const std::string got = srvtest::ReadFile(root.File("s_client"));
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got.substr(0, 400);
        EXPECT_NE(got.find(small), std::string::npos);
    }
    // A client that does not trust the CA gets nothing.
    EXPECT_NE(srvtest::RunCommand("curl -s -o /dev/null " + base + "/files/small.bin"), 0);
}

TEST_F(HttpsServePeerTest, UploadsWithResume) {
    StartWithTestCa();
    srvtest::WriteFile(root.File("src.bin"), data);
    EXPECT_EQ(Curl("-T " + root.File("src.bin") + " " + base + "/upload/put.bin"), "201");
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/put.bin")) == data);
    // The receiver holds the first 1 MiB; `vzkit put --resume` over https sends the rest.
    const size_t held = 1024 * 1024;
    srvtest::WriteFile(root.File("up/resume.bin"), data.substr(0, held));
    EXPECT_EQ(srvtest::RunCommand(kTool + " put --quiet --resume --cacert " + ca + " " + base +
                                  "/upload/resume.bin " + root.File("src.bin")),
              0);
    EXPECT_TRUE(srvtest::ReadFile(root.File("up/resume.bin")) == data);
}

TEST_F(HttpsServePeerTest, GarbageAndStalledHandshakesAreClosed) {
    StartWithTestCa();
    // A plain HTTP request where a ClientHello belongs: closed, nothing served.
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const char garbage[] = "GET /files/small.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL), 0);
    std::string got;
    EXPECT_TRUE(WaitPeerClose(fd, 30000, &got));
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
    ::close(fd);
    // A peer that connects and never says anything is closed at the head time-out.
    fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    got.clear();
    EXPECT_TRUE(WaitPeerClose(fd, 60000, &got));
    EXPECT_TRUE(got.empty());
    ::close(fd);
    // The server keeps serving.
    EXPECT_EQ(Curl("-o " + root.File("after") + " " + base + "/files/small.bin"), "200");
    EXPECT_TRUE(srvtest::ReadFile(root.File("after")) == small);
}

TEST_F(HttpsServePeerTest, TwoHundredDownloadsAtOnce) {
    StartWithTestCa();
    std::string cmd = "curl -s --cacert " + ca + " --parallel --parallel-max 200";
    for (int i = 0; i < 200; ++i)
        cmd += " -o " + root.File("par_" + std::to_string(i)) + " " + base + "/files/small.bin";
    cmd += " 2>/dev/null";
    srvtest::RunCommand(cmd);
    int identical = 0;
    for (int i = 0; i < 200; ++i)
        identical += srvtest::ReadFile(root.File("par_" + std::to_string(i))) == small;
    EXPECT_EQ(identical, 200);
}

TEST_F(HttpsServePeerTest, SelfSignedCertificateAndItsFingerprint) {
    Start({"--tls-self-signed"});
    const size_t at = said.find("SHA-256 fingerprint ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string shown = said.substr(at + 20, 95);
    // The certificate the server presents is the one whose fingerprint was printed.
    ASSERT_TRUE(srvtest::HaveProgram("openssl"));
    srvtest::RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " < /dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 > " +
                        root.File("fp"));
    EXPECT_NE(srvtest::ReadFile(root.File("fp")).find(shown), std::string::npos)
        << srvtest::ReadFile(root.File("fp")) << " vs " << shown;
    EXPECT_EQ(
        srvtest::RunCommand("curl -s -k -o " + root.File("ss") + " " + base + "/files/small.bin"),
        0);
    EXPECT_TRUE(srvtest::ReadFile(root.File("ss")) == small);
}

TEST(HttpsServerSettings, PortTlsRefusesUnusableCertificates) {
    tls_test::TestPki pki;
    ASSERT_TRUE(pki.ok());
    IHttpServer* server = GetHttpServerInstance();
    vz::strutf8 error;
    // A key of another certificate, and a file that is not there: nothing changes.
    tls_test::TestPki other;
    EXPECT_FALSE(server->SetPortTls(1, vz::strutf8(pki.Path("leaf.pem").c_str()),
                                    vz::strutf8(other.Path("leaf.key").c_str()), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(server->SetPortTls(1, vz::strutf8("/nonexistent.pem"),
                                    vz::strutf8(pki.Path("leaf.key").c_str()), error));
    EXPECT_TRUE(server->SetPortTls(1, vz::strutf8(pki.Path("leaf_chain.pem").c_str()),
                                   vz::strutf8(pki.Path("leaf.key").c_str()), error))
        << error.c_str();
    EXPECT_TRUE(server->SetPortTls(1, vz::strutf8(), vz::strutf8(), error));  // plain again
}

}  // namespace
