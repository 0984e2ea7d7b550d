// CVZSock5ProxyTCP: the client side of SOCKS version 5 (RFC 1928, with the username/password
// sub-negotiation of RFC 1929) on one TCP connection to a proxy. It is the engine of the
// SOCKS5 connect, listening and UDP sockets (net/detail/socks5_sockets.h), which own one each.
//
// One engine runs one exchange: Connect (CONNECT), Bind (BIND) or UdpAssociate (UDP
// ASSOCIATE) starts it from state 4 on a new control connection:
//   4 connecting to the proxy -> 5 greeting sent -> 6 authentication sent -> 7 authentication
//   answered -> 8 request sent -> 9 reading the reply -> 10 established
// (state 10 also while a BIND waits for its second reply); 0 idle or failed. The greeting
// offers method 2 (username/password) when a user is set, else method 0 only. Replies are
// collected across readable events, each step within the time-out. A CONNECT reply may name
// its bound address in any address type; BIND and UDP ASSOCIATE replies are accepted only with
// an IPv4 address (ATYP 1), which their callers report. Every failing step ends the exchange (no
// retry): the control connection is closed and the sink hears the failure once.
//
// A user, password or host longer than 255 bytes (one length byte) is refused before
// anything is sent. The password is never logged.
//
// Thread rule: owner task only (the task that created the engine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strutf8.h"
#include "net/detail/fesocket.h"

namespace vz::detail {

enum : uint8_t {
    kSocks5Version = 0x05,
    kSocks5MethodNone = 0x00,
    kSocks5MethodUserPass = 0x02,
    kSocks5MethodRefused = 0xFF,
    kSocks5CmdConnect = 0x01,
    kSocks5CmdBind = 0x02,
    kSocks5CmdUdpAssociate = 0x03,
    kSocks5AtypIPv4 = 0x01,
    kSocks5AtypDomain = 0x03,
    kSocks5AtypIPv6 = 0x04,
};

// Length of an accepted request reply: VER REP RSV ATYP(1) ADDR(4) PORT(2).
constexpr size_t kSocks5ReplyLen = 10;
// Longest CONNECT reply: VER REP RSV ATYP(3) LEN NAME(255) PORT(2).
constexpr size_t kSocks5MaxReplyLen = 4 + 1 + 255 + 2;

// 0x05, 0x01, method.
std::vector<uint8_t> socks5_greeting(uint8_t method);
// 0x01, ULEN, user, PLEN, password. False (out empty) for an empty user or a user or password
// longer than 255 bytes.
bool socks5_auth_request(const vz::strutf8& user, const vz::strutf8& password,
                         std::vector<uint8_t>& out);
// 0x05, cmd, 0x00, address, port (big-endian). CONNECT: ATYP 1 with the 4 bytes of a dotted
// quad, ATYP 4 with the 16 bytes of an IPv6 literal, otherwise ATYP 3 with the name; BIND:
// ATYP 1 with bind_ip (network order), port 0; UDP ASSOCIATE: ATYP 1, 0.0.0.0, port. False
// for an empty host, one over 255 bytes, or a text with a colon that is no IPv6 address.
bool socks5_request(uint8_t cmd, const char* host, uint16_t port, uint32_t bind_ip,
                    std::vector<uint8_t>& out);

// Outcome of checking a partly received answer.
enum Socks5Check { kSocks5NeedMore = 0, kSocks5Ok = 1, kSocks5Bad = 2 };
// The method selection answer: 0x05 and the offered method.
Socks5Check socks5_check_method(const uint8_t* data, size_t len, uint8_t offered);
// The sub-negotiation answer: any version, status 0.
Socks5Check socks5_check_auth(const uint8_t* data, size_t len);
// A request reply: 0x05, 0x00 (succeeded), 0x00, 0x01 (IPv4), address, port. Bad as soon as
// the first four bytes show another answer. On success ip (network order) and port are set.
Socks5Check socks5_check_reply(const uint8_t* data, size_t len, uint32_t* ip, uint16_t* port);

// A CONNECT reply: 0x05, 0x00 (succeeded), 0x00, then BND.ADDR of any address type (1 IPv4,
// 4 IPv6, 3 a name) and BND.PORT: a proxy that reaches an IPv6 target reports the IPv6
// address it connected from. NeedMore sets *need to the bytes the reply has in all, as far as
// they are known (5 until its fifth byte shows the length), so the caller never reads into the
// tunnel. On success ip (network order; 0 for other address types) and port are set.
Socks5Check socks5_check_connect_reply(const uint8_t* data, size_t len, size_t* need, uint32_t* ip,
                                       uint16_t* port);

// A datagram for the relay (RSV RSV FRAG=0 ATYP DST.ADDR DST.PORT DATA): ATYP 1 for a dotted
// quad, 4 for IPv6 text, 3 for any other name (at most 255 bytes). False for a bad address.
bool socks5_udp_wrap(const char* dst, uint16_t port, const void* data, size_t len,
                     std::vector<uint8_t>& out);
// Unwraps a relayed datagram: the sender's address as text (a name for ATYP 3), its port and
// the offset of the payload. False for a short header, a fragment (FRAG != 0) or an unknown
// ATYP.
bool socks5_udp_unwrap(const uint8_t* data, size_t len, std::string& src, uint16_t* port,
                       size_t* payload_offset);

}  // namespace vz::detail

// Callbacks of an engine; each may destroy the object that owns the engine.
class CVZSock5ProxyTCPSink {
public:
    virtual ~CVZSock5ProxyTCPSink() {}
    // Slot 1: CONNECT result; on success the control connection is the tunnel (Detach).
    virtual void OnSock5Connect(bool ok) { (void)ok; }
    // Slot 2: first BIND reply: the proxy listens at BoundIP()/BoundPort() (ok), or the
    // exchange failed before that.
    virtual void OnSock5BindListen(bool ok) { (void)ok; }
    // Slot 3: second BIND reply: a peer connected (ok; the control connection is the stream).
    virtual void OnSock5BindAccept(bool ok) { (void)ok; }
    // Slot 4: UDP ASSOCIATE result with the relay address (network order) and port.
    virtual void OnSock5UdpAssociate(bool ok, uint32_t relay_ip, uint16_t relay_port) {
        (void)ok;
        (void)relay_ip;
        (void)relay_port;
    }
    // Slot 5: the established control connection was closed by the proxy (ends a UDP
    // association).
    virtual void OnSock5Closed() {}
    // Slot 6: writable after the exchange was established.
    virtual void OnSock5Writable() {}
};

class CVZSock5ProxyTCP : public CVZFESocketSink {
public:
    enum {
        kStateIdle = 0,
        kStateConnecting = 4,
        kStateGreeting = 5,
        kStateAuthSent = 6,
        kStateAuthDone = 7,
        kStateRequestSent = 8,
        kStateReply = 9,
        kStateEstablished = 10,
    };

    CVZSock5ProxyTCP();
    ~CVZSock5ProxyTCP() override;
    CVZSock5ProxyTCP(const CVZSock5ProxyTCP&) = delete;
    CVZSock5ProxyTCP& operator=(const CVZSock5ProxyTCP&) = delete;

    void SetSink(CVZSock5ProxyTCPSink* sink) { m_pSink = sink; }
    void SetProxy(const vz::strutf8& host, uint16_t port, const vz::strutf8& user,
                  const vz::strutf8& password);
    // Deadline of each step in milliseconds (0: none); 30000 unless changed.
    void SetTimeout(unsigned ms) { m_uTimeout = ms; }
    // Deadline of the wait for the second BIND reply (0: none); the step time-out unless set.
    void SetAcceptTimeout(unsigned ms) {
        m_uAcceptTimeout = ms;
        m_bAcceptTimeoutSet = true;
    }

    // Start an exchange; true when the control connection is under way (one sink call follows,
    // two for a BIND that got its first reply). False, with a log line, for bad arguments
    // (see the file comment), no proxy configured, or a connect that cannot start.
    bool Connect(const char* host, uint16_t port);
    // bind_ip: DST.ADDR of the request, the expected peer (network order, 0 for any).
    bool Bind(uint32_t bind_ip);
    // local_port: the UDP port the client sends from.
    bool UdpAssociate(uint16_t local_port);

    // Hands over the control connection (unregistered); the engine returns to state 0.
    vzsocket_t Detach();
    // Closes the control connection; state 0.
    void Close();
    // Interest on the established control connection (e.g. writable for slot 6).
    bool Select(unsigned events, bool remove) { return m_fe.Select(events, remove); }

    int GetState() const { return m_nState; }
    // Whether the last exchange ended by a deadline (not by an error).
    bool TimedOut() const { return m_bTimedOut; }
    // The state in which the last exchange failed (kStateIdle when none failed).
    int FailedState() const { return m_nFailedState; }
    // Whether the exchange offered user and password.
    bool HasUser() const { return !m_strUser.empty(); }
    uint8_t GetMethod() const { return m_uMethod; }
    vzsocket_t GetSocket() const { return m_fe.GetSocket(); }
    // BND.ADDR/BND.PORT of a CONNECT or BIND reply (network order / host order).
    uint32_t BoundIP() const { return m_uBoundIP; }
    uint16_t BoundPort() const { return m_wBoundPort; }
    // The relay of a UDP association; BND.ADDR 0.0.0.0 is replaced by the proxy's address.
    uint32_t RelayIP() const { return m_uRelayIP; }
    uint16_t RelayPort() const { return m_wRelayPort; }
    // The proxy's address as the control connection sees it (text) and the local end.
    const vz::strutf8& ProxyPeerIP() const { return m_strProxyPeerIP; }
    const vz::strutf8& LocalIP() const { return m_strLocalIP; }
    uint16_t LocalPort() const { return m_wLocalPort; }

private:
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;
    void OnFESocketTimeout(CVZFESocket* holder) override;

    bool Start(uint8_t cmd);
    bool SendAll(const std::vector<uint8_t>& msg);
    bool SendRequest();
    // Reads towards `want` collected bytes; false when the stream failed or closed.
    bool Collect(size_t want);
    // Ends the exchange and tells the sink; the last thing a handler does.
    void Finish(bool ok);

    vz::strutf8 m_strProxyHost;
    uint16_t m_wProxyPort = 0;
    vz::strutf8 m_strUser;
    vz::strutf8 m_strPassword;  // never logged
    vz::strutf8 m_strHost;      // CONNECT target
    uint16_t m_wPort = 0;       // CONNECT target port, or the local UDP port
    uint8_t m_uCommand = 0;
    uint8_t m_uMethod = 0;
    int m_nState = kStateIdle;
    int m_nFailedState = kStateIdle;
    CVZFESocket m_fe;
    vz::strutf8 m_strLocalIP;
    uint16_t m_wLocalPort = 0;
    vz::strutf8 m_strProxyPeerIP;
    uint32_t m_uBoundIP = 0;
    uint16_t m_wBoundPort = 0;
    uint32_t m_uRelayIP = 0;
    uint16_t m_wRelayPort = 0;
    uint32_t m_uBindIP = 0;
    unsigned m_uTimeout = 30000;
    unsigned m_uAcceptTimeout = 0;
    bool m_bAcceptTimeoutSet = false;
    bool m_bTimedOut = false;
    bool m_bFirstBindReply = false;  // a BIND got its first reply and waits for the second
    CVZSock5ProxyTCPSink* m_pSink = nullptr;
    uint8_t m_in[vz::detail::kSocks5MaxReplyLen];  // answer collected so far
    size_t m_nIn = 0;
};
