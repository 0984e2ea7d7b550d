// Fixtures of the HTTP client tests.
#include "tests/http/client_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/waiter.h"

namespace httpc_test {

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which tells the kernel to choose a free one; getsockname then
    // reads which it was.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, int ms) {
    // A peer program says nothing when it starts listening: its port is asked until it answers.
    return vztest::WaitUntil(
        [port] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(s);
            return ok;
        },
        ms);
}

bool StartScriptedServer(PeerProcess& p, bool trickle) {
    std::string py = FindProgram("python3");
    if (py.empty()) return false;
    std::vector<std::string> argv = {py,
                                     VZKIT_TEST_SOURCE_DIR "/tests/http/peers/http_client_peer.py"};
    if (trickle) argv.push_back("--trickle");
    return p.Start(argv, true);
}

bool StartNginx(PeerProcess& p, const std::string& prefix, const std::string& root,
                uint16_t& port) {
    std::string nginx = FindProgram("nginx");
    if (nginx.empty()) return false;
    port = FreePort();
    mkdir((prefix + "/logs").c_str(), 0755);
    std::string conf = prefix + "/nginx.conf";
    std::ofstream f(conf);
    f << "worker_processes 1;\nerror_log " << prefix << "/logs/error.log;\npid " << prefix
      << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
      << "  access_log off;\n  client_body_temp_path " << prefix << "/body;\n"
      << "  proxy_temp_path " << prefix << "/proxy;\n  fastcgi_temp_path " << prefix
      << "/fcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n  scgi_temp_path " << prefix
      << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
      << "    location /r1 { return 302 /r2; }\n    location /r2 { return 302 /r3; }\n"
      << "    location /r3 { return 302 /one.bin; }\n"
      << "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; "
         "}\n"
      << "  }\n}\n";
    f.close();
    if (!p.Start({nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"}, false)) return false;
    return WaitForPort(port, 10000);
}

std::string BodyBytes(size_t n, size_t start) {
    std::string s(n, '\0');
    // The values run 3, 10, 17 and so on, wrapping at 251: index 35 gives 248 and index 36 gives
    // 4. As 251 does not divide any power of two, data shifted by a usual buffer size does not
    // match. A part made with start equals the same stretch of the full body.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((start + i) * 7 + 3) % 251);
    return s;
}

void RecordingSink::Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_m);
    m_events.push_back(e);
}

void RecordingSink::OnDownloadComplete(vz::IHttpClient*, uint32_t code) {
    std::lock_guard<std::mutex> g(m_m);
    m_events.push_back("complete:" + std::to_string(code));
    // Codes are kept apart from the events, so Reset can clear the log without losing a completion
    // not yet taken.
    m_codes.push_back(static_cast<int>(code));
    m_cv.notify_all();
}

int RecordingSink::WaitComplete(int ms) {
    std::unique_lock<std::mutex> g(m_m);
    // The predicate compares counts, so a completion that came before the wait began is not
    // missed. If codes 0 and 7 are queued, the first call returns 0 and the next 7.
    if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_codes.size() > m_taken; }))
        return -1;
    return m_codes[m_taken++];
}

std::vector<std::string> RecordingSink::Events() {
    std::lock_guard<std::mutex> g(m_m);
    return m_events;
}

void RecordingSink::Reset() {
    std::lock_guard<std::mutex> g(m_m);
    m_events.clear();
}

int RunDownload(vz::IHttpClient* c, RecordingSink& sink, const std::string& url,
                const std::string& file, bool keep, int ms) {
    // A refused request is not waited for, because the wait would run to its time-out or take some
    // other transfer's code.
    if (!c->Download(vz::strutf16(url.c_str()), vz::strutf16(file.c_str()), nullptr, keep ? 1 : 0))
        return -2;
    return sink.WaitComplete(ms);
}

std::string ToolPath() {
    std::string tool = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit";
    return ::access(tool.c_str(), X_OK) == 0 ? tool : std::string();
}

ToolRun RunTool(const std::string& args, const std::string& prefix, const std::string& suffix) {
    ToolRun r;
    std::string cmd = "bash -c '" + prefix + (suffix.empty() ? "exec " : "") + ToolPath() + " " +
                      args + suffix + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace httpc_test
