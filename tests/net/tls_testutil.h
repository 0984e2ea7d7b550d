// Shared helpers of the TLS socket tests: a throw-away PKI in a temporary folder (two CAs, a
// leaf for localhost / 127.0.0.1 / ::1, an expired leaf, a leaf for another name), a TLS end
// that records its callbacks and bytes, a loopback TLS server that wraps every accepted
// connection, and a client maker that connects, wraps and starts the handshake.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket_interfaces.h"
#include "net/tls_context.h"
#include "net/tls_socket.h"
#include "sock_testutil.h"

namespace tls_test {

using sock_test::Events;
using sock_test::IoTask;
using sock_test::kWaitMs;

// Certificates and keys as PEM files in a temporary folder removed by the destructor.
class TestPki {
public:
    TestPki();
    ~TestPki();
    bool ok() const { return ok_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Files: ca.pem (trusted root), other_ca.pem (a root nobody's leaf uses),
    // leaf.pem + leaf.key (localhost, 127.0.0.1, ::1; signed by ca), leaf_chain.pem (leaf then
    // ca), expired.pem + expired.key (same names, ended yesterday), wrongname.pem +
    // wrongname.key (only "other.example").

private:
    std::string dir_;
    bool ok_ = false;
};

// A client context trusting ca_file ("" for the system store), or insecure.
CVZTLSContext* ClientContext(const std::string& ca_file, bool insecure = false);
CVZTLSContext* ServerContext(const std::string& cert, const std::string& key);

// One TLS end. Records "<name>:connected:<result>", "<name>:close", "<name>:deleted" and keeps
// every plaintext byte read. Lives on the task; the test thread waits through events and the
// byte counter.
class TlsEnd : public CVZITLSSocketSink {
public:
    enum class Kill { kNever, kOnConnected, kOnRecv, kOnClose };

    TlsEnd(Events* events, std::string name) : events_(events), name_(std::move(name)) {}
    ~TlsEnd() override { delete socket_; }

    // Adopts socket (sets this as its TLS sink).
    void Adopt(CVZITLSSocket* socket);
    CVZITLSSocket* socket() const { return socket_; }

    // Settings, before the handshake.
    bool echo = false;                 // sends back what it reads
    unsigned write_chunk = 64 * 1024;  // bytes per Send
    Kill kill = Kill::kNever;          // destroys its socket inside that callback
    bool close_when_sent = false;      // Close() as soon as every queued byte was taken
    bool close_when_blocked = false;   // Close() at the first Send the socket does not take

    // Task thread: queues data and sends what the socket takes.
    void Queue(const std::string& data);

    // Any thread.
    std::string Received();
    bool WaitBytes(size_t n, int ms = kWaitMs);
    VZTLSResult result() const { return result_; }
    std::string reason() const { return reason_; }
    bool peer_close_notify() const { return peer_close_notify_; }
    std::string close_reason() const { return close_reason_; }
    int close_error() const { return close_error_; }  // vznet_getlasterror() inside OnClose
    size_t sent() const { return off_; }

    void OnConnected(CVZITLSSocket* s, VZTLSResult result, const char* reason) override;
    void OnRecv(CVZITCPSocket* s) override;
    void OnSend(CVZITCPSocket* s) override;
    void OnClose(CVZITCPSocket* s) override;

private:
    void Pump();
    void Destroy();

    Events* events_;
    std::string name_;
    CVZITLSSocket* socket_ = nullptr;
    std::string out_;
    size_t off_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::string got_;
    VZTLSResult result_ = VZTLS_CLOSED;
    std::string reason_;
    bool peer_close_notify_ = false;
    std::string close_reason_;
    int close_error_ = -1;
};

// Listens on 127.0.0.1 (or ::1), port 0; wraps each accepted connection in a TLS socket
// started as server with ctx, owned by a TlsEnd named "s" made by `configure` (which may set
// its options). Create, use and destroy on the task.
class TlsServer : public CVZITCPListenSocketSink6 {
public:
    TlsServer(Events* events, CVZTLSContext* ctx, unsigned handshake_ms = 0);
    ~TlsServer() override;
    uint16_t Listen(const char* ip = "127.0.0.1");
    std::function<void(TlsEnd*)> configure;
    std::vector<TlsEnd*>& ends() { return ends_; }

    void OnBind(const vz::strutf8&, uint16_t port, CVZITCPListenSocket*) override { port_ = port; }
    void OnAccept(CVZITCPListenSocket* s) override;
    void OnClose(CVZITCPListenSocket*) override {}

private:
    Events* events_;
    CVZTLSContext* ctx_;
    unsigned handshake_ms_;
    CVZITCPListenSocket* listen_ = nullptr;
    uint16_t port_ = 0;
    std::vector<TlsEnd*> ends_;
};

// Connects to ip:port, then wraps the connection and starts the client handshake for host.
// Lives on the task; the TlsEnd it makes is named "c". Records "c:tcpfail" when the TCP
// connect fails.
class TlsClient : public CVZITCPCnnSocketSink {
public:
    TlsClient(Events* events, CVZTLSContext* ctx, std::string host, unsigned handshake_ms = 0);
    ~TlsClient() override;
    bool Connect(const char* ip, uint16_t port);
    TlsEnd* end() { return &end_; }

    void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) override;

private:
    Events* events_;
    CVZTLSContext* ctx_;
    std::string host_;
    unsigned handshake_ms_;
    CVZITCPCnnSocket* cnn_ = nullptr;
    TlsEnd end_;
};

// Deterministic test bytes.
std::string Pattern(size_t n, unsigned seed);

}  // namespace tls_test
