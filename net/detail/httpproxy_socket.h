// CVZHttpProxyTCPCnnSocket: an outgoing TCP connection tunnelled through an HTTP proxy with
// the CONNECT method (behind CVZITCPCnnSocket; made by VZCreateProxyCnnTCPSocket with
// VZPROXY_HTTP or by the global-proxy factories).
//
// Connect opens a connection to the proxy and, once it is writable, asks for a tunnel to the
// target host and port. In the automatic mode (the factories' mode) the first request carries
// no credentials; when the proxy answers 407 or 401 and a user is configured, a fresh
// connection to the proxy carries the request again with Basic credentials. A 200 answer makes
// the tunnel: OnConnected(true) and the socket is an ordinary TCP stream to the target, handed
// over with Detach. Every other outcome ends in exactly one OnConnected(false, this, false).
//
// The reply head is collected across readable events up to its blank line (at most 4096
// bytes) and exactly the head is taken from the socket, so the first tunnel bytes stay in the
// stream for the caller. Each wait (connect, reply) has the Connect time-out as deadline.
//
// Target host texts with blanks or control characters, or longer than 255 bytes, are refused
// by Connect (they would change the request). The credentials are never logged, and the
// request that carried them is wiped from memory after sending.
//
// Thread rule: owner task only.
#pragma once

#include <cstdint>
#include <string>

#include "base/strutf8.h"
#include "net/detail/fesocket.h"
#include "net/detail/proxy_settings.h"
#include "net/socket_interfaces.h"

namespace vz::detail {

// Longest target host accepted in a CONNECT request.
constexpr size_t kHttpProxyMaxHostLen = 255;
// Longest proxy reply head (status line and headers, blank line included).
constexpr size_t kHttpProxyMaxReplyHead = 4096;

// True when host may stand in a request line: 1 to 255 bytes, no byte below 0x21, no 0x7F.
bool http_proxy_host_ok(const char* host);

// The Base64 form of "user:password" for a Basic Proxy-Authorization value (no line breaks).
std::string http_proxy_basic_credentials(const vz::strutf8& user, const vz::strutf8& password);

// The CONNECT request for host:port (an IPv6 literal in brackets); with credentials it carries
// "Proxy-Authorization: Basic <base64(user:password)>". False (out empty) for a host that
// http_proxy_host_ok refuses. The caller wipes out after use when it holds credentials.
bool http_proxy_build_request(const char* host, uint16_t port, const vz::strutf8* user,
                              const vz::strutf8* password, std::string& out);

// Where the reply head ends in data[0..len): the offset just past the first CR LF CR LF
// searched from `from` (callers pass the previous length minus 3 to resume), or 0 when the
// head is not complete yet.
size_t http_proxy_head_end(const char* data, size_t len, size_t from);

// The status code of a reply head: the number after the first blank of the status line, cut
// at the next blank, CR or LF. -1 when there is no blank or no number.
int http_proxy_status_code(const char* head, size_t len);

}  // namespace vz::detail

class CVZHttpProxyTCPCnnSocket : public CVZFESocketSink, public CVZITCPCnnSocket {
public:
    // Credential modes: never send them, always send them, or send them after a 407/401.
    enum {
        kAuthNever = 0,
        kAuthAlways = 1,
        kAuthAuto = 10,
    };
    // Request state: nothing sent (also: tunnel established), sent without / with credentials.
    enum {
        kStateIdle = 0,
        kStateSentPlain = 2,
        kStateSentAuth = 4,
    };

    explicit CVZHttpProxyTCPCnnSocket(const vz::detail::ProxyEndpoint& proxy);
    ~CVZHttpProxyTCPCnnSocket() override;
    CVZHttpProxyTCPCnnSocket(const CVZHttpProxyTCPCnnSocket&) = delete;
    CVZHttpProxyTCPCnnSocket& operator=(const CVZHttpProxyTCPCnnSocket&) = delete;

    // SetIpAndPort2Bind keeps the interface's default: the proxy connection binds no address.
    void SetSink(CVZITCPCnnSocketSink* sink) override { m_pSink = sink; }
    // False (no callback) for a null host, port 0, timeout_ms 0, a host refused by
    // http_proxy_host_ok, no proxy configured, or a proxy connection that cannot start.
    bool Connect(const char* host, uint16_t port, unsigned timeout_ms) override;
    // The tunnelled socket (unregistered); the object keeps none.
    vzsocket_t Detach() override;
    uint32_t GetFailReason() const override { return m_nFailReason; }

    // Owner task only; before Connect. Mode kAuthAuto unless changed.
    void SetAuthMode(int mode) { m_nAuthMode = mode; }
    int GetState() const { return m_nState; }
    // The proxy this socket goes through, as it was given (tests; never log the password).
    vz::detail::ProxyEndpoint GetProxyEndpoint() const;

private:
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;
    void OnFESocketTimeout(CVZFESocket* holder) override;

    // Steps 1-3 of a proxy connection: fresh socket, connect, one-shot wait with deadline.
    bool ConnectProxy();
    bool WantCredentials() const;
    // Closes the socket and reports the failure; the last thing a handler does.
    void Fail(uint32_t reason, const char* why);
    void HandleReplyHead(size_t head_len);

    vz::strutf8 m_strProxyHost;
    uint16_t m_wProxyPort = 0;
    vz::strutf8 m_strUser;
    vz::strutf8 m_strPassword;  // never logged
    bool m_bHasUser = false;
    vz::strutf8 m_strHost;  // target
    uint16_t m_wPort = 0;
    unsigned m_uTimeout = 0;
    vzsocket_t m_sock;
    CVZFESocket m_fe;
    CVZITCPCnnSocketSink* m_pSink = nullptr;
    uint32_t m_nFailReason = VZCNN_FAIL_NONE;
    int m_nAuthMode = kAuthAuto;
    int m_nState = kStateIdle;
    std::string m_head;  // reply head collected so far
};
