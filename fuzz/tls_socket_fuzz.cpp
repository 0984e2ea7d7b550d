// The TLS stream socket's state machine fed by a scripted peer. The wrapped socket is a
// scripted stream: what the peer "sends" is handed to the TLS socket in pieces, and what the
// TLS socket sends is taken whole or a few bytes at a time, with would-block answers between.
// The seeds are a real handshake's flights (the server's answer for the client role, the
// client's flights for the server role) recorded between two of these sockets over memory;
// the fuzzer cuts them at other places and changes their bytes.
//
// Input: a flags byte (bit 0: server role; bit 1: the scripted stream takes at most 61 bytes
// per Send and refuses every other call; bit 2: the peer's TCP stream ends after the script;
// bit 3: the sink destroys the socket inside its OnConnected, bit 4: inside OnRecv, bit 5:
// inside OnClose; bit 6: replay once per cut point, the bytes in two pieces split at every
// offset in turn), the first cut (16 bits: the first piece's length), the size of every later
// piece (one byte, 0: the rest at once), then the peer's bytes.
//
// Properties: no crash, leak or use after free (the sanitizers); at most one OnConnected and at
// most one OnClose, OnClose never before OnConnected, and nothing after OnClose; every callback
// is made with the socket itself; Recv never hands out data before the handshake succeeded.
//
// Recording: with VZKIT_TLS_FUZZ_RECORD=<folder> set, the first run performs a live handshake
// with an exchange of data and a close between two TLS sockets over memory and writes the
// flights there as seeds.
// fuzz-modules: net tls
// fuzz-max-len: 8192
// fuzz-parser: net/tls_socket.cpp
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net/tls_context.h"
#include "net/tls_socket.h"

namespace {

// A stream socket whose peer is a script.
class ScriptedSocket : public CVZITCPSocket {
public:
    // *gone becomes true when the TLS socket (or its close) destroys this one.
    // Everything sent is also appended to *tap when given (it outlives the socket).
    ScriptedSocket(bool choppy, bool* gone, std::string* tap = nullptr)
        : m_bChoppy(choppy), m_pGone(gone), m_pTap(tap) {}
    ~ScriptedSocket() override { *m_pGone = true; }

    CVZITCPSocketSink* sink() const { return m_pSink; }
    std::string in;   // the peer's bytes not yet read
    std::string out;  // everything the socket sent
    bool peer_ended = false;
    bool closed = false;

    void SetSink(CVZITCPSocketSink* sink) override { m_pSink = sink; }
    bool Attach(vzsocket_t) override { return false; }
    vzsocket_t Detach() override { return vzsocket_makeinvalid(); }
    vzsocket_t GetSocket() override { return vzsocket_makeinvalid(); }
    int Send(const void* buf, unsigned len) override {
        if (closed) return -1;
        size_t n = len;
        if (m_bChoppy) {
            if ((++m_nSends & 1) == 0) {
                errno = EAGAIN;
                return -1;
            }
            n = std::min<size_t>(n, 61);
        }
        out.append(static_cast<const char*>(buf), n);
        if (m_pTap) m_pTap->append(static_cast<const char*>(buf), n);
        return static_cast<int>(n);
    }
    int Recv(void* buf, unsigned len) override {
        if (closed) return -1;
        if (in.empty()) {
            if (peer_ended) return 0;
            errno = EAGAIN;
            return -1;
        }
        const size_t n = std::min<size_t>(len, in.size());
        std::memcpy(buf, in.data(), n);
        in.erase(0, n);
        return static_cast<int>(n);
    }
    int GetUnreadDataLen() override { return static_cast<int>(in.size()); }
    bool SetSendBufSize(int) override { return true; }
    bool GetSendBufSize(int*) override { return false; }
    bool SetRecvBufSize(int) override { return true; }
    bool GetRecvBufSize(int*) override { return false; }
    bool SetNoDelay(bool) override { return true; }
    bool GetLocalAddr6(vz::strutf8&, uint16_t*) override { return false; }
    bool GetLocalAddr(uint32_t*, uint16_t*) override { return false; }
    bool GetPeerAddr6(vz::strutf8&, uint16_t*) override { return false; }
    bool GetPeerAddr(uint32_t*, uint16_t*) override { return false; }
    bool Select(unsigned, bool) override { return !closed; }
    bool Close() override {
        const bool was = !closed;
        closed = true;
        return was;
    }

private:
    CVZITCPSocketSink* m_pSink = nullptr;
    const bool m_bChoppy;
    bool* m_pGone;
    std::string* m_pTap;
    unsigned m_nSends = 0;
};

struct Contexts {
    CVZTLSContext* client = nullptr;
    CVZTLSContext* server = nullptr;
};

// A self-signed server pair, and a client that trusts exactly it (so a recorded server flight
// passes verification when it is replayed intact).
const Contexts& GetContexts() {
    static const Contexts c = [] {
        Contexts r;
        tagVZTLSSelfSigned ss;
        if (!vz_tls_make_self_signed({vz::strutf8("localhost")}, 30, &ss, nullptr)) std::abort();
        r.server = CVZTLSContext::CreateServerFromPem(ss.cert_pem, ss.key_pem, nullptr);
        char path[] = "/tmp/vzkit_tls_fuzz_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, ss.cert_pem.c_str(), ss.cert_pem.size()) !=
                          static_cast<ssize_t>(ss.cert_pem.size()))
            std::abort();
        close(fd);
        tagVZTLSClientConfig cfg;
        cfg.ca_file = vz::strutf8(path);
        r.client = CVZTLSContext::CreateClient(cfg, nullptr);
        unlink(path);
        if (!r.client || !r.server) std::abort();
        return r;
    }();
    return c;
}

class Sink : public CVZITLSSocketSink {
public:
    CVZITLSSocket* socket = nullptr;
    int connected = 0, closes = 0;
    bool ok = false;
    bool after_close = false;
    bool kill_on_connected = false, kill_on_recv = false, kill_on_close = false;
    std::string got;

    void Check(CVZITCPSocket* s) {
        FUZZ_CHECK(s == socket);
        if (closes) after_close = true;
    }
    void Kill() {
        delete socket;
        socket = nullptr;
    }
    void OnConnected(CVZITLSSocket* s, VZTLSResult result, const char*) override {
        Check(s);
        ++connected;
        ok = result == VZTLS_OK;
        if (kill_on_connected) return Kill();
        if (ok) socket->Send("hello", 5);
    }
    void OnRecv(CVZITCPSocket* s) override {
        Check(s);
        FUZZ_CHECK(ok);
        char buf[4096];
        int n;
        while (socket && (n = socket->Recv(buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        if (kill_on_recv) Kill();
    }
    void OnSend(CVZITCPSocket* s) override { Check(s); }
    void OnClose(CVZITCPSocket* s) override {
        Check(s);
        FUZZ_CHECK(connected == 1);
        ++closes;
        if (kill_on_close) Kill();
    }
};

// Hands the socket its readable and writable events until nothing changes. False once the
// scripted socket is gone or closed.
bool Pump(ScriptedSocket* inner, const bool& gone, Sink& sink) {
    for (int round = 0; round < 8; ++round) {
        if (!sink.socket || gone || inner->closed || !inner->sink()) return false;
        inner->sink()->OnRecv(inner);
        if (!sink.socket || gone || inner->closed) return false;
        inner->sink()->OnSend(inner);
        if (gone) return false;
        if (inner->in.empty()) break;
    }
    return !gone && !inner->closed && sink.socket;
}

// A handshake, data both ways and a close between two TLS sockets over memory; the flights
// each side received are written as seeds.
void Record(const char* dir) {
    const Contexts& c = GetContexts();
    bool ci_gone = false, si_gone = false;
    std::string to_server, to_client;  // what each side sent, in order
    auto* ci = new ScriptedSocket(false, &ci_gone, &to_server);
    auto* si = new ScriptedSocket(false, &si_gone, &to_client);
    Sink cs, ss;
    cs.socket = VZCreateTLSSocket(ci);
    ss.socket = VZCreateTLSSocket(si);
    cs.socket->SetTLSSink(&cs);
    ss.socket->SetTLSSink(&ss);
    cs.socket->StartClient(c.client, "localhost");
    ss.socket->StartServer(c.server);
    size_t to_server_off = 0, to_client_off = 0;
    for (int i = 0; i < 20; ++i) {
        if (!ci_gone) Pump(ci, ci_gone, cs);
        if (!si_gone) Pump(si, si_gone, ss);
        if (i == 10 && ss.socket) ss.socket->Close();  // both said hello: the server ends it
        if (!si_gone) si->in += to_server.substr(to_server_off);
        if (!ci_gone) ci->in += to_client.substr(to_client_off);
        to_server_off = to_server.size();
        to_client_off = to_client.size();
    }
    if (!cs.ok || !ss.ok) std::abort();
    const struct {
        const char* name;
        uint8_t flags;
        const std::string* bytes;
    } seeds[] = {{"client_role", 0, &to_client},
                 {"server_role", 1, &to_server},
                 {"client_role_choppy_cut", 2 | 4, &to_client},
                 {"server_role_choppy_cut", 1 | 2 | 4, &to_server}};
    for (const auto& s : seeds) {
        std::string data(1, static_cast<char>(s.flags));
        data += std::string("\x05\x00\x07", 3);  // first piece 5 bytes, then pieces of 7
        data += *s.bytes;
        const std::string path = std::string(dir) + "/" + s.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    delete cs.socket;
    delete ss.socket;
}

// One replay of the peer's bytes: the first piece `first` bytes long (0: as the others), then
// pieces of `piece` bytes (0: the rest at once).
void Replay(uint8_t flags, size_t first, size_t piece, const std::string& peer) {
    const Contexts& c = GetContexts();
    bool gone = false;
    auto* inner = new ScriptedSocket((flags & 2) != 0, &gone);
    Sink sink;
    sink.kill_on_connected = flags & 8;
    sink.kill_on_recv = flags & 16;
    sink.kill_on_close = flags & 32;
    sink.socket = VZCreateTLSSocket(inner);
    sink.socket->SetTLSSink(&sink);
    const bool started = (flags & 1) ? sink.socket->StartServer(c.server)
                                     : sink.socket->StartClient(c.client, "localhost");
    FUZZ_CHECK(started);
    char probe[16];
    FUZZ_CHECK(sink.socket->Recv(probe, sizeof probe) == -1);  // nothing before the handshake
    bool running = Pump(inner, gone, sink);
    size_t off = 0;
    while (running && off < peer.size()) {
        size_t n = off == 0 && first ? first : (piece ? piece : peer.size() - off);
        n = std::min(n, peer.size() - off);
        inner->in += peer.substr(off, n);
        off += n;
        running = Pump(inner, gone, sink);
    }
    if (running && (flags & 4)) {
        inner->peer_ended = true;
        inner->closed = true;
        inner->sink()->OnClose(inner);
    }
    FUZZ_CHECK(sink.connected <= 1);
    FUZZ_CHECK(sink.closes <= 1);
    FUZZ_CHECK(!sink.after_close);
    delete sink.socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool recorded = [] {
        if (const char* dir = std::getenv("VZKIT_TLS_FUZZ_RECORD")) Record(dir);
        return true;
    }();
    (void)recorded;
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const size_t first = in.u16();
    const size_t piece = in.byte();
    const std::string peer = in.rest();
    if (flags & 64) {
        // Every cut: the bytes in two pieces, split at each offset in turn. Under libFuzzer a
        // spread of 16 cuts (shifted by `first`) keeps each run short; the corpus replay in
        // the test suite tries them all.
#ifdef VZKIT_FUZZ_LIBFUZZER
        const size_t stride = std::max<size_t>(1, peer.size() / 16);
#else
        const size_t stride = 1;
#endif
        for (size_t cut = 1 + first % stride; cut < peer.size() && cut <= 2048; cut += stride)
            Replay(flags, cut, 0, peer);
    } else {
        Replay(flags, first, piece, peer);
    }
    return 0;
}
