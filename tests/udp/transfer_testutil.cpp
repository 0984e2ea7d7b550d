/*
 * Supplies the fixtures the UDP transfer tests run on: scratch files, sinks that turn transfer
 * callbacks into something a test can wait for, and a loopback server. Callbacks write into an
 * Outcome under its mutex and notify its condition variable, where the test thread blocks. The
 * server answers the first post and the first get with a transfer object each, so its paths and
 * refuse code must be set before a peer asks.
 */
#include "transfer_testutil.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/syslog.h"
#include "net/vznet.h"

namespace udpft_test {

namespace {
// Every test runs in a process of its own, so each leaves a folder behind unless it goes at
// exit; the transfers write files of up to 64 MiB there.
std::string& TempDirPath() {
    static std::string dir;
    return dir;
}
void RemoveTempDir() { vztest::RemoveTree(TempDirPath()); }
}  // namespace

std::string TempDir() {
    static const std::string dir = [] {
        TempDirPath() = vztest::MakeTempDir("vzkit_udpft");
        // The assignment above has already constructed the static path, so this handler runs
        // before that string is destroyed. The local copy is destroyed earlier, which is why the
        // handler reads TempDirPath() instead.
        std::atexit(RemoveTempDir);
        return TempDirPath();
    }();
    return dir;
}

std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

std::string WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    // Each draw fills eight bytes, low byte first, and the last draw is cut to fit: size 10 takes
    // two draws and uses two bytes of the second.
    for (uint64_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        for (uint64_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    WriteFile(path, bytes);
    return bytes;
}

void Outcome::Set(uint32_t c, const std::string& d) {
    std::lock_guard<std::mutex> g(m);
    // The first report keeps its code and text; later ones only raise the count, so a test can
    // detect a duplicate completion.
    if (reports++ == 0) {
        code = c;
        desc = d;
    }
    cv.notify_all();
}

bool Outcome::Wait(int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return reports > 0; });
}

// A completion also ends this wait, so true does not prove that progress was reported.
bool Outcome::WaitProgress(int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [this] { return progressCalls > 0 || reports > 0; });
}

void RecvSink::OnRecvProgress(IVZUdpTransferReceiver*, uint64_t done, uint64_t, uint32_t,
                              uint64_t) {
    std::lock_guard<std::mutex> g(out.m);
    ++out.progressCalls;
    out.lastDone = done;
    out.cv.notify_all();
}

void RecvSink::OnRecvComplete(IVZUdpTransferReceiver*, uint32_t code, const vz::strutf8& desc) {
    out.Set(code, desc.c_str());
}

void SendSink::OnSendProgress(IVZUdpTransferSender*, uint64_t done, uint64_t, uint32_t, uint64_t) {
    std::lock_guard<std::mutex> g(out.m);
    ++out.progressCalls;
    out.lastDone = done;
    out.cv.notify_all();
}

void SendSink::OnSendComplete(IVZUdpTransferSender*, uint32_t code, const vz::strutf8& desc) {
    out.Set(code, desc.c_str());
}

Node::Node() {
    vznet_init();
    chn = CreateNewUdpChannel();
    if (chn->Create(0, "127.0.0.1")) {
        vz::strutf8 ip;
        chn->GetLocalAddr6(ip, &port);
    }
}

Node::~Node() { delete chn; }

Server::Server() { GetUdpTransferServiceInstance()->SetChannelAndSink(node.chn, this); }

Server::~Server() {
    delete receiver;
    delete sender;
    ReleaseUdpTransferServiceInstance();
}

void Server::OnPostRequest(CVZUdpTransferPostRequest* req) {
    std::lock_guard<std::mutex> g(m);
    ++requests;
    // A further post is counted but leaves the existing receiver in place.
    if (receiver) return;
    receiver = CreateUdpTransferReceiver();
    receiver->InitByAddr(&recvSink, node.chn, req->peerAddr, req->peerPort, req->sessionId);
    if (refuseCode != 0) {
        // Zero in refuseCode means accept, so 0xFFFF stands in for a refusal whose code is 0.
        receiver->RefuseByPeerPost(refuseCode == 0xFFFF ? 0 : refuseCode);
        return;
    }
    receiver->ReceiveByPeerPost(req, vz::strutf16(postPath.c_str()));
}

void Server::OnGetRequest(CVZUdpTransferGetRequest* req) {
    std::lock_guard<std::mutex> g(m);
    ++requests;
    // Stored before the early return, so it follows the latest get even when a sender already
    // exists.
    lastRange = req->range;
    if (sender) return;
    sender = CreateUdpTransferSender();
    sender->Init(&sendSink, node.chn, req->peerPort, req->peerAddr, req->sessionId);
    if (refuseCode != 0) {
        sender->RefuseByPeerGet(refuseCode == 0xFFFF ? 0 : refuseCode);
        return;
    }
    sender->AcceptByPeerGet(req, vz::strutf16(getFile.c_str()));
}

uint64_t NewSessionId() {
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    // Setting the lowest bit keeps the id from ever being zero.
    return ((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ ++counter) | 1;
}

}  // namespace udpft_test

namespace {
// With VZKIT_UDPFT_LOG=<file> set, every log line up to notice level goes to that file
// (diagnosing a failed run).
FILE* g_logFile = nullptr;
void LogToFile(int level, const char*, int, const char* text, int) {
    if (level <= 3 && g_logFile) std::fprintf(g_logFile, "%s\n", text);
}
const bool g_logInstalled = [] {
    const char* path = getenv("VZKIT_UDPFT_LOG");
    if (!path || !*path) return false;
    g_logFile = std::fopen(path, "w");
    if (!g_logFile) return false;
    // Line buffering hands over each finished line, so the log stays useful if the run crashes.
    setvbuf(g_logFile, nullptr, _IOLBF, 0);
    syslog_setlevel(3);
    syslog_hook(LogToFile);
    return true;
}();
}  // namespace
