// Fixtures of the HTTP client tests: peer processes on loopback (stopped by PID), a sink
// that records notifications, and body helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "http/httpclient.h"

namespace httpc_test {

// A child process started by a test, stopped by its PID, and programs found in PATH: the
// shared helpers of tests/common.
using PeerProcess = vztest::ChildProcess;
using vztest::FindProgram;

// A loopback port that was free a moment ago.
uint16_t FreePort();
// True once a TCP connection to 127.0.0.1:port succeeds (within ms).
bool WaitForPort(uint16_t port, int ms);
// Temporary folders and whole files: the shared helpers of tests/common.
inline std::string MakeTempDir() { return vztest::MakeTempDir("vzhttpc"); }
using vztest::FileSize;
using vztest::ReadFile;
using vztest::RemoveTree;
using vztest::WriteFile;

// The scripted python server (tests/http/peers/http_client_peer.py).
bool StartScriptedServer(PeerProcess& p, bool trickle);
// nginx with a temporary prefix serving root on a free port, taking PUTs under /dav/; false
// when nginx is missing.
bool StartNginx(PeerProcess& p, const std::string& prefix, const std::string& root, uint16_t& port);

// The bytes the scripted server sends for /bytes/N.
std::string BodyBytes(size_t n, size_t start = 0);

// Records the notifications of one client.
class RecordingSink : public vz::IHttpClientSink {
public:
    void OnConnecting(vz::IHttpClient*) override { Add("connecting"); }
    void OnConnected(vz::IHttpClient*) override { Add("connected"); }
    void OnDownloadStart(vz::IHttpClient*, uint64_t start, uint64_t) override {
        Add("start:" + std::to_string(start));
    }
    void OnProgress(vz::IHttpClient*, uint64_t, uint64_t) override {}
    void OnDownloadComplete(vz::IHttpClient*, uint32_t code) override;
    void OnRedirected(vz::IHttpClient*, vz::strutf8& url) override {
        Add(std::string("redirect:") + url.c_str());
    }
    void OnReConnect(vz::IHttpClient*) override { Add("reconnect"); }

    // Waits for the next completion (ms); -1 on time-out.
    int WaitComplete(int ms = 30000);
    std::vector<std::string> Events();
    void Reset();

private:
    void Add(const std::string& e);
    std::mutex m_m;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<int> m_codes;
    size_t m_taken = 0;
};

// Runs one download and waits for it; returns the completion code (-1 time-out, -2 refused).
int RunDownload(vz::IHttpClient* c, RecordingSink& sink, const std::string& url,
                const std::string& file, bool keep = false, int ms = 30000);

// A test against the scripted python server (skipped without python3) with a fresh folder.
class ScriptedServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(StartScriptedServer(m_server, false));
        m_dir = MakeTempDir();
    }
    void TearDown() override {
        m_server.Stop();
        if (!m_dir.empty()) RemoveTree(m_dir);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_server.Port()) + path;
    }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    PeerProcess m_server;
    std::string m_dir;
};

// One run of the vzkit tool (build/tools/vzkit).
struct ToolRun {
    int status = -1;     // exit status
    std::string output;  // stdout and stderr
};
// The tool's path; "" when it is not built.
std::string ToolPath();
// Runs `vzkit ARGS` through bash (ARGS as bash words): a prefix may set a ulimit first, a
// suffix follow.
ToolRun RunTool(const std::string& args, const std::string& prefix = "",
                const std::string& suffix = "");

}  // namespace httpc_test
