// CVZTCPListenSocket: a direct listening TCP socket (behind CVZITCPListenSocket).
//
// Listen picks the family from the address text (dotted quad or empty: IPv4, else IPv6),
// binds, listens and reports the address it really got through OnBind before returning.
// Readable events are passed on without the zero-read check as OnAccept; the sink calls
// Accept. With a time-out other than VZ_LISTEN_NO_TIMEOUT the registration is one-shot with
// that deadline and renewed on each accept; when the deadline passes, or the socket reports
// an error, the socket is closed and OnClose follows.
//
// Thread rule: owner task only.
#pragma once

#include "net/detail/fesocket.h"
#include "net/socket_interfaces.h"

class CVZTCPListenSocket : public CVZITCPListenSocket, public CVZFESocketSink {
public:
    CVZTCPListenSocket();
    ~CVZTCPListenSocket() override;

    void SetSink6(CVZITCPListenSocketSink6* sink) override;
    void SetSink(CVZITCPListenSocketSink* sink) override;
    bool Listen(const vz::strutf8& ip, uint16_t port, unsigned timeout_ms, int backlog) override;
    bool Listen(uint32_t ip, uint16_t port, unsigned timeout_ms, int backlog) override;
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    bool Attach(vzsocket_t s, unsigned timeout_ms) override;
    vzsocket_t Accept() override;
    bool Close() override;

private:
    bool Register();
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;
    void OnFESocketTimeout(CVZFESocket* holder) override;

    unsigned m_uTimeout = VZ_LISTEN_NO_TIMEOUT;
    vzsocket_t m_sock;
    CVZFESocket m_fe;
    CVZITCPListenSocketSink* m_pSink = nullptr;
    CVZITCPListenSocketSink6* m_pSink6 = nullptr;
};

namespace vz::detail {
// The address a socket bound to bound_ip reports: bound_ip itself unless it is empty or the
// any-address; then the host's default local address of family, else of the other family.
vz::strutf8 reported_local_address(const vz::strutf8& bound_ip, int family);
// IPv4 value of an address text (network order; last four bytes of IPv6), 0 when unparsable.
uint32_t ipv4_value_of(const vz::strutf8& ip);
}  // namespace vz::detail
