// TLS on a server channel: the layer over the accepted socket, the handshake's outcome, and
// file bodies read and written through the TLS stream.
//
// The channel keeps its own sink role: the TLS socket's events reach it unchanged (OnRecv
// with plaintext, OnSend, OnClose), so heads, bodies, ranges, uploads and the speed limit
// work as on a plain connection. A handshake that fails is logged and the TLS socket's
// OnClose ends the connection as a peer close would; the head timer and the pool's sweep
// bound a handshake that stalls.
#include <unistd.h>

#include <cerrno>

#include "http/detail/server_channel.h"
#include "http/http_log_impl.h"
#include "http/server_channel_impl.h"
#include "net/tls_context.h"
#include "net/tls_socket.h"

// Forwards the TLS socket's events to the channel and logs the handshake's outcome.
class CHttpServerChannel::TlsSink : public CVZITLSSocketSink {
public:
    explicit TlsSink(CHttpServerChannel* channel) : m_pChannel(channel) {}
    void OnConnected(CVZITLSSocket* socket, VZTLSResult result, const char* reason) override {
        if (result == VZTLS_OK)
            HTTP_LOG(DEBUG, kChnTag, "%s TLS %s %s", m_pChannel->IdText(), socket->GetProtocol(),
                     socket->GetCipher());
        else
            HTTP_LOG(NOTICE, kChnTag, "%s TLS handshake failed (%d): %s", m_pChannel->IdText(),
                     static_cast<int>(result), reason ? reason : "");
    }
    void OnRecv(CVZITCPSocket* socket) override { m_pChannel->OnRecv(socket); }
    void OnSend(CVZITCPSocket* socket) override { m_pChannel->OnSend(socket); }
    void OnClose(CVZITCPSocket* socket) override { m_pChannel->OnClose(socket); }

private:
    CHttpServerChannel* m_pChannel;
};

void CHttpServerChannel::SetTlsContext(CVZTLSContext* ctx) {
    if (ctx) ctx->AddRef();
    if (m_pTlsCtx) m_pTlsCtx->Release();
    m_pTlsCtx = ctx;
}

bool CHttpServerChannel::WrapTls() {
    CVZITLSSocket* tls = VZCreateTLSSocket(m_pSocket);  // owns the plain socket from now on
    if (!tls) return false;
    m_pSocket = tls;
    if (!m_pTlsSink) m_pTlsSink = new TlsSink(this);
    tls->SetTLSSink(m_pTlsSink);
    tls->SetHandshakeTimeout(kHeadTimeoutMs);
    if (!tls->StartServer(m_pTlsCtx)) {
        HTTP_LOG(ERROR, kChnTag, "%s TLS handshake could not start", IdText());
        return false;
    }
    return true;
}

bool CHttpServerChannel::SendFileBlockByRead(uint32_t count, bool& blocked, uint64_t& sent) {
    // Read ahead in large blocks (fewer system calls) and written in pieces of what the TLS
    // stream takes per call (64 KiB) until `count` bytes went out or the stream stops taking
    // them: a piece it does not take waits in the block. Fewer than `count` bytes sent with
    // `blocked` false means the stream is full (the caller waits for writable), as for sendfile.
    constexpr size_t kReadAhead = 256 * 1024;
    constexpr size_t kPiece = 64 * 1024;  // the most a TLS Send takes
    TlsBlock& b = m_oTlsBlock;
    uint64_t total = 0;
    while (total < count) {
        if (b.off >= b.bytes.size()) {
            const uint64_t left = m_nFileEnd - m_nFilePos;
            const size_t want = static_cast<size_t>(left < kReadAhead ? left : kReadAhead);
            if (b.bytes.size() != want) b.bytes.resize(want);
            b.off = 0;
            const ssize_t r = ::pread(m_nFileFd, &b.bytes[0], want, static_cast<off_t>(m_nFilePos));
            if (r <= 0) {
                // A read error, or a file that became shorter than its announced length.
                HTTP_LOG(ERROR, kChnTag, "%s SendData Read Fail [%d]", IdText(), r < 0 ? errno : 0);
                b.clear();
                Complete(VZ_HTTPSVR_CODE_READ_FAILED);
                return false;
            }
            b.bytes.resize(static_cast<size_t>(r));
        }
        size_t piece = b.bytes.size() - b.off;
        if (piece > kPiece) piece = kPiece;
        if (piece > count - total) piece = static_cast<size_t>(count - total);
        int n = 0;
        if (!SendSome(b.bytes.data() + b.off, static_cast<unsigned>(piece), blocked, n))
            return false;
        b.off += static_cast<size_t>(n);
        m_nFilePos += static_cast<uint64_t>(n);
        total += static_cast<uint64_t>(n);
        if (blocked) {
            blocked = total == 0;  // what went out before the stream filled up still counts
            break;
        }
        if (static_cast<size_t>(n) < piece) break;  // the stream took part of it: it is full
    }
    sent = total;
    m_nBodySent += sent;
    return true;
}

void CHttpServerChannel::ReleaseTls() {
    m_oTlsBlock.clear();
    delete m_pTlsSink;
    m_pTlsSink = nullptr;
    SetTlsContext(nullptr);
}
