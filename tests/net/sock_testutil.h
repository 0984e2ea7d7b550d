// Shared helpers of the socket-object tests: an I/O task to run sockets on, a recorder of
// callbacks that can be waited on, a log capture, and small loopback helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/waiter.h"
#include "net/socket_interfaces.h"

class CVZTaskIO;

namespace sock_test {

// Generous deadline for anything the tests wait for (never a timing assertion).
using vztest::kWaitMs;

// Thread-safe list of event names.
class Events {
public:
    void Add(const std::string& e);
    int Count(const std::string& e);
    std::vector<std::string> All();
    // Waits until e was recorded at least n times.
    bool WaitFor(const std::string& e, int n = 1, int ms = kWaitMs);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// A started CVZTaskIO; stopped and released by the destructor.
class IoTask {
public:
    explicit IoTask(const char* name = "socktest");
    ~IoTask();
    CVZTaskIO* task() const { return task_; }
    // Runs fn on the task thread and waits until it has run.
    bool Run(const std::function<void()>& fn, int ms = kWaitMs);
    // Lets the task finish a few passes (anything the pump had ready is dispatched).
    bool Settle();

private:
    CVZTaskIO* task_;
};

using vztest::InstallLogCapture;
using vztest::LoggedCount;
using vztest::WaitLogged;

// True when a TCP socket can be bound to ::1 on this host.
bool HasIPv6Loopback();
// A loopback TCP port that refuses connections: bound (not listening) by a socket that lives
// until ReleaseRefusingPorts. ip is "127.0.0.1" or "::1".
uint16_t RefusingPort(const char* ip);
// A loopback TCP port whose connects stay pending: a listener with a full accept queue (the
// system then drops new connection requests unanswered). 0 when this host answers them all
// the same. Released by ReleaseRefusingPorts.
uint16_t SilentPort(const char* ip);
void ReleaseRefusingPorts();

// A listening socket on the task that accepts every connection into a CVZTCPSocket and, when
// echo is on, sends back what it reads. Records "accept", "recv0" (a read of 0 bytes, which
// must never be seen: a peer close is reported as OnClose) and "close". Create, use and
// destroy it on the task thread.
class TestServer : public CVZITCPListenSocketSink6, public CVZITCPSocketSink {
public:
    TestServer(Events* events, bool echo);
    ~TestServer() override;
    // Listens on ip, port 0; the chosen port, 0 on failure.
    uint16_t Listen(const char* ip);
    std::vector<CVZITCPSocket*>& accepted() { return accepted_; }
    // Total bytes read by the server so far.
    size_t received() const { return received_; }
    // Stops or resumes reading on every accepted socket.
    void SetReading(bool on);

    void OnBind(const vz::strutf8& ip, uint16_t port, CVZITCPListenSocket*) override;
    void OnAccept(CVZITCPListenSocket* s) override;
    void OnClose(CVZITCPListenSocket*) override;
    void OnRecv(CVZITCPSocket* s) override;
    void OnSend(CVZITCPSocket*) override {}
    void OnClose(CVZITCPSocket* s) override;

private:
    Events* events_;
    bool echo_;
    CVZITCPListenSocket* listen_ = nullptr;
    uint16_t port_ = 0;
    std::vector<CVZITCPSocket*> accepted_;
    size_t received_ = 0;
};

}  // namespace sock_test
