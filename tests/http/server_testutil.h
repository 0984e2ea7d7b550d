// Helpers of the embedded HTTP server's tests: blocking loopback clients, response parsing,
// temporary folders and an event recorder for channel sinks and notifies.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "common/process.h"
#include "common/small_volume.h"
#include "http/httpserver.h"
#include "net/vzsocket.h"

class CVZTaskBase;
class CHttpServerTask;
class CHttpServerChannel;
class CHttpServerChannelSink;

namespace srvtest {

// Runs f on task and waits until it has run (a channel or pool is destroyed on its task).
void RunOnTask(CVZTaskBase* task, const std::function<void()>& f);

// A loopback listening socket (blocking) on an ephemeral port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener();
    ~Listener();
    // The next accepted connection as a non-blocking vzsocket_t (waits up to 10 s).
    vzsocket_t Accept();
};

// A blocking client connection to 127.0.0.1:port (10 s receive time-out).
int Connect(uint16_t port);
// A client connection to listener (TCP_NODELAY, so each send goes out alone) into client,
// and its accepted server side; an invalid socket when either failed.
vzsocket_t ConnectAccepted(Listener& listener, int& client);
bool SendAll(int fd, const std::string& data);
// Reads until the peer closes or `want` bytes arrived (0: until close); waits at most
// timeoutMs for each read.
std::string ReadAll(int fd, size_t want = 0, int timeoutMs = 10000);
// True when the peer closed the connection (EOF or reset) within timeoutMs.
bool WaitClosed(int fd, int timeoutMs = 10000);

// A parsed response: status, head text, body.
struct Response {
    int status = 0;
    std::string head;
    std::string body;
    bool complete = false;  // head and Content-Length bytes arrived
};
// Reads one response (head, then Content-Length bytes; without Content-Length until close).
Response ReadResponse(int fd, int timeoutMs = 10000, bool headOnly = false);
// Value of a header in a head (case-insensitive), "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name);

// A fresh folder, removed with its files at destruction (the shared vztest::TempDir).
struct TempDir {
    vztest::TempDir dir{"srv"};
    std::string path = dir.path();
    std::string File(const std::string& name) const { return dir.Path(name); }
};
using vztest::ReadFile;
using vztest::WriteFile;
// Deterministic bytes of a given length.
std::string Pattern(size_t length, unsigned seed = 1);

// Waits on a predicate over recorded state.
class Recorder {
public:
    template <class F>
    bool WaitFor(F pred, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(); });
    }
    void Notify() { cv.notify_all(); }
    std::mutex m;
    std::condition_variable cv;
};

// A tmpfs of a given size on a folder of its own, unmounted at destruction (the shared
// vztest::SmallVolume). Mounting needs the right to (root); without it `mounted` is false and
// `error` says why (tests that need a small disk skip with it).
struct SmallDisk {
    explicit SmallDisk(size_t bytes) : volume(bytes) {}
    std::string File(const std::string& name) const { return volume.Path(name); }
    // Writes a filler file until the disk refuses more; false when it could not be made.
    bool Fill() const { return volume.Fill(); }

    vztest::SmallVolume volume;
    const std::string path = volume.dir();
    const std::string error = volume.ok() ? "" : vztest::SmallVolume::SkipReason();
    const bool mounted = volume.ok();
};

// The library's log lines of the whole test program, at the debug level (the shared capture
// of tests/common).
inline void InstallLogRecorder() { vztest::InstallLogCapture(); }
// Whether a recorded line contains part.
inline bool LogHas(const std::string& part) { return vztest::Logged(part); }
// Waits for a recorded line that contains part.
inline bool WaitLog(const std::string& part) { return vztest::WaitLogged(part); }

// The vzkit tool of this build tree (may be missing when tools are not built).
std::string ToolPath();

// `vzkit serve --port 0 ARGS...` as a child process, its port read from its first line.
// Stopped with SIGTERM by its PID.
class ServeProcess {
public:
    ServeProcess() = default;
    ~ServeProcess() { Stop(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    // False when the tool did not start or did not print "listening on 127.0.0.1:PORT".
    // stderrPath: a file for the tool's error output ("" keeps the test's).
    bool Start(const std::vector<std::string>& args, const std::string& stderrPath = "");
    // SIGTERM, then waits; the exit status (-1 when not running or not a normal exit).
    int Stop();
    uint16_t Port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    uint16_t m_port = 0;
};

// True when the program is on PATH (or in the sbin folders).
inline bool HaveProgram(const std::string& name) {
    return !vztest::FindProgram(name.c_str()).empty();
}
// Runs a command line through /bin/sh; its exit status (-1 when it could not run).
int RunCommand(const std::string& command);

// A channel on task for a fresh loopback connection to listener (client gets the client end);
// configure runs before the socket is attached, pending is what came with the connection.
// Null when the connection could not be made.
CHttpServerChannel* OpenChannel(CHttpServerTask* task, Listener& listener,
                                CHttpServerChannelSink* sink, int& client,
                                const std::function<void(CHttpServerChannel*)>& configure = {},
                                const std::string& pending = std::string());
// Deletes the channel on its task (null afterwards) and closes the client end.
void CloseChannel(CHttpServerTask* task, CHttpServerChannel*& channel, int& client);

}  // namespace srvtest
