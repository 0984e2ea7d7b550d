// The UDP transfer subcommands of the vzkit tool against each other on loopback: udp-serve
// takes offers into --dir and answers requests from --serve-dir, reporting every finished
// transfer as one JSON line; udp-send and udp-get exit with the transfer's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

std::string ToolPath() { return std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit"; }

// The tool as a child process whose stdout is read line by line, every wait bounded. Ended by
// its PID.
class Tool {
public:
    Tool() = default;
    ~Tool() { Stop(); }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool Start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"vzkit"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string tool = ToolPath();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::execv(tool.c_str(), raw.data());
            _exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
        return m_pid > 0;
    }

    // The next stdout line (without its newline); false at the end of the output or after
    // 30 s without one.
    bool ReadLine(std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || m_out < 0) return false;
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads stdout to its end, then the exit status (-1 when the tool did not end normally
    // within the bound; it is then killed).
    int Finish(std::string& out) {
        std::string line;
        while (ReadLine(line)) out += line + "\n";
        return Reap(false);
    }

    // SIGTERM, then the exit status.
    int Stop() { return Reap(true); }

private:
    int Reap(bool terminate) {
        int status = -1;
        if (m_pid > 0) {
            if (terminate) ::kill(m_pid, SIGTERM);
            int st = 0;
            pid_t got = 0;
            for (int i = 0; i < 300 && (got = ::waitpid(m_pid, &st, WNOHANG)) == 0; ++i)
                ::poll(nullptr, 0, 100);  // waits for the child's end, at most 30 s
            if (got == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &st, 0);
            } else if (got == m_pid && WIFEXITED(st)) {
                status = WEXITSTATUS(st);
            }
            m_pid = -1;
        }
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
        return status;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::string PseudoRandom(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

class UdpToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(ToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "the vzkit tool is not built";
        ASSERT_TRUE(m_dir.ok());
        for (const char* sub : {"in", "share", "client"})
            ASSERT_EQ(::mkdir(m_dir.Path(sub).c_str(), 0700), 0);
        ASSERT_TRUE(m_serve.Start({"udp-serve", "--port", "0", "--dir", m_dir.Path("in"),
                                   "--serve-dir", m_dir.Path("share"), "--json"}));
        std::string line;
        unsigned port = 0;
        ASSERT_TRUE(m_serve.ReadLine(line));
        ASSERT_EQ(std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port), 1) << line;
        m_peer = "127.0.0.1:" + std::to_string(port);
    }

    // Runs a client subcommand to its end; its exit status, its stdout in out.
    int Run(const std::vector<std::string>& args, std::string& out) {
        Tool client;
        if (!client.Start(args)) return -1;
        return client.Finish(out);
    }

    // The serve's report of the next finished transfer.
    std::string NextReport() {
        std::string line;
        EXPECT_TRUE(m_serve.ReadLine(line)) << "udp-serve reported no transfer";
        return line;
    }

    vztest::TempDir m_dir{"udptool"};
    Tool m_serve;
    std::string m_peer;
};

TEST_F(UdpToolTest, SendStoresTheOfferUnderItsNameAndAResendMovesNothing) {
    const std::string data = PseudoRandom(1500000, 1);
    const std::string file = m_dir.Path("client/offer.bin");
    ASSERT_TRUE(vztest::WriteFile(file, data));
    const std::string size = std::to_string(data.size());

    std::string out;
    ASSERT_EQ(Run({"udp-send", m_peer, file, "--json"}, out), 0) << out;
    EXPECT_NE(out.find("\"code\":0,\"bytes\":" + size + ",\"resumed_from\":0"), std::string::npos)
        << out;
    EXPECT_EQ(vztest::ReadFile(m_dir.Path("in/offer.bin")), data);
    std::string report = NextReport();
    EXPECT_NE(report.find("\"code\":0,\"bytes\":" + size + ",\"resumed_from\":0"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"direction\":\"in\",\"name\":\"offer.bin\""), std::string::npos)
        << report;

    // The peer holds all of it: the second offer ends at once and moves no byte.
    out.clear();
    ASSERT_EQ(Run({"udp-send", m_peer, file, "--json"}, out), 0) << out;
    report = NextReport();
    EXPECT_NE(report.find("\"code\":0,\"bytes\":0,\"resumed_from\":" + size), std::string::npos)
        << report;
    EXPECT_EQ(vztest::ReadFile(m_dir.Path("in/offer.bin")), data);
    EXPECT_EQ(m_serve.Stop(), 0);
}

// --window-log writes the sending window's state: a header naming the columns, then lines of
// as many fields, the last one with every byte acknowledged. Bad uses fail before anything is
// sent.
TEST_F(UdpToolTest, SendWritesTheWindowTraceItIsAskedFor) {
    const std::string data = PseudoRandom(3000000, 4);
    const std::string file = m_dir.Path("client/traced.bin");
    ASSERT_TRUE(vztest::WriteFile(file, data));
    const std::string trace = m_dir.Path("client/window.log");
    std::string out;
    ASSERT_EQ(Run({"udp-send", m_peer, file, "--quiet", "--window-log", trace,
                   "--window-log-interval", "0"},
                  out),
              0);
    EXPECT_EQ(vztest::ReadFile(m_dir.Path("in/traced.bin")), data);
    NextReport();
    const std::string text = vztest::ReadFile(trace);
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "unterminated line";
        std::vector<std::string> fields;
        std::string field;
        for (size_t i = at; i <= nl; ++i) {
            if (text[i] == ' ' || text[i] == '\n') {
                if (!field.empty()) fields.push_back(field);
                field.clear();
            } else {
                field += text[i];
            }
        }
        rows.push_back(fields);
        at = nl + 1;
    }
    ASSERT_GE(rows.size(), 3u) << text;
    ASSERT_EQ(rows[0][0], "#");
    const size_t columns = rows[0].size() - 1;
    EXPECT_EQ(rows[0][2], "state");
    double lastMs = -1;
    for (size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), columns) << "line " << r;
        const double ms = std::stod(rows[r][0]);
        EXPECT_GE(ms, lastMs) << "line " << r;
        lastMs = ms;
        const std::string& state = rows[r][1];
        EXPECT_TRUE(state == "startup" || state == "drain" || state == "probe-bw" ||
                    state == "probe-rtt")
            << state;
    }
    EXPECT_EQ(rows.back().back(), std::to_string(data.size()));

    struct Bad {
        std::vector<std::string> args;
        int status;
    } bad[] = {
        {{"--window-log", m_dir.Path("missing/window.log")}, 1},  // cannot be created
        {{"--window-log-interval", "10"}, 2},                     // without --window-log
        {{"--window-log", trace, "--window-log-interval", "soon"}, 2},
        {{"--window-log="}, 2},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> args = {"udp-send", m_peer, m_dir.Path("client/other.bin")};
        ASSERT_TRUE(vztest::WriteFile(args.back(), data));
        args.insert(args.end(), b.args.begin(), b.args.end());
        EXPECT_EQ(Run(args, out), b.status) << b.args[0];
    }
    // None of them started a transfer.
    EXPECT_FALSE(vztest::FileExists(m_dir.Path("in/other.bin")));
}

TEST_F(UdpToolTest, GetFetchesFromTheServeFolder) {
    const std::string data = PseudoRandom(900000, 2);
    ASSERT_TRUE(vztest::WriteFile(m_dir.Path("share/served.bin"), data));
    const std::string copy = m_dir.Path("client/copy.bin");

    std::string out;
    ASSERT_EQ(Run({"udp-get", m_peer, "served.bin", "-o", copy, "--json"}, out), 0) << out;
    EXPECT_EQ(vztest::ReadFile(copy), data);
    const std::string report = NextReport();
    EXPECT_NE(report.find("\"code\":0,\"bytes\":" + std::to_string(data.size())), std::string::npos)
        << report;
    EXPECT_NE(report.find("\"direction\":\"out\",\"name\":\"served.bin\""), std::string::npos)
        << report;
}

// Names that are no plain file of the serve folder are refused with code 8, and the serve
// reports the refusal without any byte moved.
TEST_F(UdpToolTest, RequestsForNamesOutsideTheFolderAreRefused) {
    ASSERT_TRUE(vztest::WriteFile(m_dir.Path("secret.bin"), "not to be served"));
    ASSERT_TRUE(vztest::WriteFile(m_dir.Path("share/.arriving.bin.part"), "half"));
    for (const char* name : {"../secret.bin", "missing.bin", ".arriving.bin.part", ".."}) {
        SCOPED_TRACE(name);
        std::string out;
        EXPECT_EQ(Run({"udp-get", m_peer, name, "-o", m_dir.Path("client/x"), "--json"}, out), 8)
            << out;
        const std::string report = NextReport();
        EXPECT_NE(report.find("\"code\":8,\"bytes\":0"), std::string::npos) << report;
        EXPECT_FALSE(vztest::FileExists(m_dir.Path("client/x")));
    }
}

}  // namespace
