// Socket objects as callers see them: abstract interfaces (CVZI...), the sinks callers
// implement to receive events (...Sink for IPv4 addresses as 32-bit values in network order,
// ...Sink6 for addresses as text, IPv4 or IPv6, ...SinkSafe for a reference-counted sink that
// the socket holds with a reference), and the VZCreate... factories that pick the
// implementation behind an interface from a proxy type.
//
// The virtual functions of every interface are declared in a fixed order (the slot order of
// the interface; slot 0 is the destructor). Never reorder or insert members: callers built
// against this header call through those slots.
//
// Threads: an object lives on the task thread that created it, which must be an I/O task
// (CVZTaskIO): it registers its socket in that task's socket pump and calls its sink there.
// Every operation of a socket object is "owner task only"; in particular Connect, Attach,
// Listen, Create and Select register with the calling thread's pump. Destroying an object
// (through its virtual destructor) unregisters and closes its socket; events the pump had
// already collected for it are dropped, so a sink may destroy the object that calls it.
//
// The global proxy settings (VZSetGlobalProxyInfo) may be changed from any thread; the
// factories read a consistent copy of them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "net/vzsocket.h"

class CVZTaskIO;

// How outgoing connections and listening/UDP sockets reach the network.
enum VZProxyType : int32_t {
    VZPROXY_NONE = 0,    // direct connection
    VZPROXY_HTTP = 1,    // HTTP CONNECT proxy (outgoing TCP only)
    VZPROXY_SOCKS5 = 2,  // SOCKS5 proxy (outgoing TCP, listening TCP, UDP)
};

// Interest and event values of Select: 2 readable, 4 writable; 16 asks for readable events
// without the "no bytes waiting means the peer closed" check (listening sockets).
enum {
    VZSOCK_EVENT_TIMEOUT = 1,
    VZSOCK_EVENT_READ = 2,
    VZSOCK_EVENT_WRITE = 4,
    VZSOCK_EVENT_ERROR = 8,
    VZSOCK_EVENT_PLAINREAD = 16,
};

// A per-attempt connect time-out of 0 means this many milliseconds.
#define VZ_DEFAULT_CONNECT_TIMEOUT_MS 5000u
// A listening time-out meaning "keep the registration, no deadline".
#define VZ_LISTEN_NO_TIMEOUT 0xFFFFFFFFu

class CVZITCPSocket;
class CVZITCPCnnSocket;
class CVZITCPListenSocket;
class CVZIUDPSocket;
class CVZICombineTCPSocket;
class CVZIReverseTcpMgr;
class CVZIReverseTcpSocketCreater;

// ================================================================================================
// Connected TCP stream
// ================================================================================================

class VZ_API CVZITCPSocketSink {
public:
    virtual ~CVZITCPSocketSink() {}
    // Data is readable: call Recv.
    virtual void OnRecv(CVZITCPSocket* socket) = 0;
    // The socket is writable again after a Send (each Send re-arms one OnSend).
    virtual void OnSend(CVZITCPSocket* socket) = 0;
    // The peer closed or an error occurred; the socket is already closed. Reported once; the
    // sink may destroy the object here, but must not use its socket otherwise. Every byte the
    // peer sent before the end was offered through OnRecv first. vznet_getlasterror() on entry
    // tells the two ends apart: 0 for the peer's orderly close, the socket error otherwise
    // (10054 when the peer reset the connection), so a body that ends with the connection is
    // only complete when it is 0.
    virtual void OnClose(CVZITCPSocket* socket) = 0;
};

class VZ_API CVZITCPSocket {
public:
    virtual ~CVZITCPSocket() {}
    // Sink for events; null stops events.
    virtual void SetSink(CVZITCPSocketSink* sink) = 0;
    // Takes over a connected socket (closing any previous one) and registers it for readable
    // and writable events. False for an invalid socket or when registration fails.
    virtual bool Attach(vzsocket_t s) = 0;
    // Unregisters and hands the socket back; the object keeps none.
    virtual vzsocket_t Detach() = 0;
    // The socket, still owned by the object.
    virtual vzsocket_t GetSocket() = 0;
    // Re-arms writable interest, then sends. Byte count, or -1 for a null buffer, zero length,
    // no socket or a send error (vznet_getlasterror() 10035 when the stream is full).
    virtual int Send(const void* buf, unsigned len) = 0;
    // Byte count; -1 for a null buffer, zero length, no socket or an error.
    virtual int Recv(void* buf, unsigned len) = 0;
    // Bytes waiting to be read; 0 without socket.
    virtual int GetUnreadDataLen() = 0;
    virtual bool SetSendBufSize(int bytes) = 0;
    virtual bool GetSendBufSize(int* bytes) = 0;
    virtual bool SetRecvBufSize(int bytes) = 0;
    virtual bool GetRecvBufSize(int* bytes) = 0;
    virtual bool SetNoDelay(bool on) = 0;
    virtual bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) = 0;
    // IPv4 form: ip in network order, port in host order.
    virtual bool GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
    virtual bool GetPeerAddr6(vz::strutf8& ip, uint16_t* port) = 0;
    virtual bool GetPeerAddr(uint32_t* ip, uint16_t* port) = 0;
    // Adds (remove false) or removes event interest (VZSOCK_EVENT_*). Readable interest stays
    // registered; writable interest fires once and must be re-armed.
    virtual bool Select(unsigned events, bool remove) = 0;
    // Unregisters and closes; false when no socket was held.
    virtual bool Close() = 0;
};

// ================================================================================================
// Outgoing connection attempt
// ================================================================================================

class VZ_API CVZITCPCnnSocketSink {
public:
    virtual ~CVZITCPCnnSocketSink() {}
    // Called once per successful Connect. success: the connection is up; take it with
    // Detach(). On failure, error is true when the socket reported an error (refused,
    // unreachable) and false when the time-out passed.
    virtual void OnConnected(bool success, CVZITCPCnnSocket* socket, bool error) = 0;
    // A sink-side twin of CVZITCPCnnSocket::SetIpAndPort2Bind; does nothing by default.
    virtual void SetIpAndPort2Bind(const char* ip, uint16_t port) {
        (void)ip;
        (void)port;
    }
};

// Why an outgoing connection failed, as far as the socket could tell (GetFailReason).
enum VZCnnFailReason : uint32_t {
    VZCNN_FAIL_NONE = 0,                // no failure, or no finer reason known
    VZCNN_FAIL_REFUSED = 1,             // the target refused the connection (port closed)
    VZCNN_FAIL_TIMEOUT = 2,             // no answer within the connect time-out
    VZCNN_FAIL_UNREACHABLE = 3,         // another socket error (network or host unreachable)
    VZCNN_FAIL_PROXY_UNREACHABLE = 4,   // the proxy itself could not be connected
    VZCNN_FAIL_PROXY_AUTH_MISSING = 5,  // the proxy wants credentials and none are set
    VZCNN_FAIL_PROXY_AUTH_REFUSED = 6,  // the proxy refused the credentials
    VZCNN_FAIL_PROXY_REFUSED = 7,       // the proxy would not (or could not) reach the target
    VZCNN_FAIL_PROXY_ERROR = 8,         // the proxy broke the exchange (closed, time-out, garbage)
};

class VZ_API CVZITCPCnnSocket {
public:
    virtual ~CVZITCPCnnSocket() {}
    // Local address to bind before connecting (stored as text and port). A bind that fails
    // at Connect time is logged and the connect goes on from an automatic address. Does
    // nothing by default (sockets that cannot choose their local address).
    virtual void SetIpAndPort2Bind(const char* ip, uint16_t port) {
        (void)ip;
        (void)port;
    }
    virtual void SetSink(CVZITCPCnnSocketSink* sink) = 0;
    // Starts connecting to host (name or address text) and port within timeout_ms (the
    // meaning of 0 depends on the implementation: the dual-stack connector uses 5000 per
    // attempt, the direct socket sets no deadline of its own). True when the attempt started:
    // exactly one OnConnected follows. False (no callback) when it could not start.
    virtual bool Connect(const char* host, uint16_t port, unsigned timeout_ms) = 0;
    // Hands over the connected socket (unregistered), normally to CVZITCPSocket::Attach or
    // CVZICombineTCPSocket::Attach; the object keeps none.
    virtual vzsocket_t Detach() = 0;
    // After a failed connect: why it failed (VZCnnFailReason); VZCNN_FAIL_NONE by default
    // (sockets that cannot tell).
    virtual uint32_t GetFailReason() const { return VZCNN_FAIL_NONE; }
};

// One destination of CVZITCPCnnSocket_IPV4orV6Sel::ConnectList.
struct tagVZHostPort {
    vz::strutf8 host;  // name or address text
    uint16_t port = 0;
};

// Connects over whichever address family answers first: the host is resolved into IPv4 and
// IPv6 addresses, one attempt chain per family runs at the same time (each walks its
// addresses one at a time), the first success is reported and the other family's attempt is
// abandoned. OnConnected(success, this, false) reaches the sink once.
class VZ_API CVZITCPCnnSocket_IPV4orV6Sel : public CVZITCPCnnSocket {
public:
    // Slots 0-4 as CVZITCPCnnSocket; timeout_ms applies to each attempt (0 means 5000).
    // Slot 5: every pair is resolved into the same two address lists; false for an empty list
    // or when no family could start.
    virtual bool ConnectList(const std::vector<tagVZHostPort>& list, unsigned timeout_ms) = 0;
};

// ================================================================================================
// Listening TCP socket
// ================================================================================================

class VZ_API CVZITCPListenSocketSink {
public:
    virtual ~CVZITCPListenSocketSink() {}
    // The socket listens on ip (IPv4, network order; for an IPv6 address its last four bytes)
    // and port (host order).
    virtual void OnBind(uint32_t ip, uint16_t port, CVZITCPListenSocket* socket) = 0;
    // A connection is waiting: call Accept.
    virtual void OnAccept(CVZITCPListenSocket* socket) = 0;
    // The listening socket failed (or its one-shot registration timed out) and is closed.
    virtual void OnClose(CVZITCPListenSocket* socket) = 0;
};

class VZ_API CVZITCPListenSocketSink6 {
public:
    virtual ~CVZITCPListenSocketSink6() {}
    virtual void OnBind(const vz::strutf8& ip, uint16_t port, CVZITCPListenSocket* socket) = 0;
    virtual void OnAccept(CVZITCPListenSocket* socket) = 0;
    virtual void OnClose(CVZITCPListenSocket* socket) = 0;
};

class VZ_API CVZITCPListenSocket {
public:
    virtual ~CVZITCPListenSocket() {}
    // Setting one sink clears the other.
    virtual void SetSink6(CVZITCPListenSocketSink6* sink) = 0;
    virtual void SetSink(CVZITCPListenSocketSink* sink) = 0;
    // Binds ip (dotted quad or empty: IPv4; other text: IPv6) and port (0: the system picks),
    // listens with backlog and reports the address through OnBind before returning true.
    // timeout_ms VZ_LISTEN_NO_TIMEOUT keeps accepting without deadline; any other value is a
    // deadline that each accepted connection renews (no connection in time: OnClose).
    virtual bool Listen(const vz::strutf8& ip, uint16_t port, unsigned timeout_ms, int backlog) = 0;
    // The same with an IPv4 address in network order (0: any).
    virtual bool Listen(uint32_t ip, uint16_t port, unsigned timeout_ms, int backlog) = 0;
    // Bound address (the host's local address when bound to the any-address) and port.
    virtual bool GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
    // Holds a listening socket and registers it as Listen does; false for an invalid socket.
    virtual bool Attach(vzsocket_t s, unsigned timeout_ms) = 0;
    // The accepted connection (non-blocking; family of the peer), or fd -1 when none waits.
    virtual vzsocket_t Accept() = 0;
    virtual bool Close() = 0;
};

// ================================================================================================
// UDP socket
// ================================================================================================

class VZ_API CVZIUDPSocketSink {
public:
    virtual ~CVZIUDPSocketSink() {}
    virtual void OnBind(bool ok, uint32_t ip, uint16_t port, CVZIUDPSocket* socket) = 0;
    // One datagram (len may be 0); data is valid only during the call. ip is the sender's
    // IPv4 address (network order; the last four bytes of an IPv6 sender, not unique for
    // native IPv6 senders), port in host order.
    virtual void OnRecv(const unsigned char* data, unsigned len, uint32_t ip, uint16_t port,
                        CVZIUDPSocket* socket) = 0;
};

class VZ_API CVZIUDPSocketSink6 {
public:
    virtual ~CVZIUDPSocketSink6() {}
    virtual void OnBind(bool ok, const vz::strutf8& ip, uint16_t port, CVZIUDPSocket* socket) = 0;
    virtual void OnRecv(const unsigned char* data, unsigned len, const vz::strutf8& ip,
                        uint16_t port, CVZIUDPSocket* socket) = 0;
};

class VZ_API CVZIUDPSocket {
public:
    virtual ~CVZIUDPSocket() {}
    // Creates and binds a non-blocking UDP socket; family 0 takes it from ip (dotted quad or
    // empty: IPv4, else IPv6), 2 or 23 as given. Registers for readable events and reports
    // the address through OnBind before returning true.
    virtual bool Create(const vz::strutf8& ip, uint16_t port, int family) = 0;
    // The same with an IPv4 address in network order (family 2).
    virtual bool Create(uint32_t ip, uint16_t port) = 0;
    // Setting one sink clears the other.
    virtual void SetSink6(CVZIUDPSocketSink6* sink) = 0;
    virtual void SetSink(CVZIUDPSocketSink* sink) = 0;
    // Holds s and registers readable interest; false for an invalid socket.
    virtual bool Attach(vzsocket_t s) = 0;
    virtual vzsocket_t Detach() = 0;
    virtual vzsocket_t GetSocket() = 0;
    // One datagram; byte count, 0 when nothing was sent (bad arguments), -1 on error.
    virtual int SendTo(const void* buf, unsigned len, uint32_t ip, uint16_t port) = 0;
    virtual int SendTo6(const void* buf, unsigned len, const char* ip, uint16_t port) = 0;
    virtual int RecvFrom6(void* buf, unsigned len, vz::strutf8& ip, uint16_t* port) = 0;
    virtual int RecvFrom(void* buf, unsigned len, uint32_t* ip, uint16_t* port) = 0;
    virtual bool SetSendBufSize(int bytes) = 0;
    virtual bool SetRecvBufSize(int bytes) = 0;
    virtual bool GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
    virtual bool Select(unsigned events, bool remove) = 0;
    virtual bool Close() = 0;
    virtual bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) = 0;
};

// ================================================================================================
// Packet-framed TCP socket
// ================================================================================================

// Reads the total packet length (head included) from the first head_len bytes of a packet.
typedef bool (*VZGetPacketLenFunc)(const unsigned char* data, unsigned len, unsigned* total_len);

class VZ_API CVZICombineTCPSocketSink {
public:
    virtual ~CVZICombineTCPSocketSink() {}
    // One whole packet; data is owned by the socket and valid only during the call.
    virtual void OnRecv(const unsigned char* packet, unsigned len,
                        CVZICombineTCPSocket* socket) = 0;
    // The pending packet is sent: Send may be called again.
    virtual void OnSend(CVZICombineTCPSocket* socket) = 0;
    virtual void OnClose(CVZICombineTCPSocket* socket) = 0;
};

// Slots 1-4 are the counted-object operations (AddRef, Release, SafeInstance, IsValid); the
// socket holds a reference for as long as the sink is set and during each callback.
class VZ_API CVZICombineTCPSocketSinkSafe : public CRefCountSafe {
public:
    virtual void OnRecv(const unsigned char* packet, unsigned len,
                        CVZICombineTCPSocket* socket) = 0;
    virtual void OnSend(CVZICombineTCPSocket* socket) = 0;
    virtual void OnClose(CVZICombineTCPSocket* socket) = 0;
};

class VZ_API CVZICombineTCPSocket {
public:
    virtual ~CVZICombineTCPSocket() {}
    virtual void SetSink(CVZICombineTCPSocketSink* sink) = 0;
    // References the new safe sink and releases the old one; used when no plain sink is set.
    virtual void SetSafeSink(CVZICombineTCPSocketSinkSafe* sink) = 0;
    // False when head_len is 0, fn is null or max_packet < head_len.
    virtual bool SetPacketInfo(unsigned head_len, VZGetPacketLenFunc fn, unsigned max_packet) = 0;
    virtual bool Attach(vzsocket_t s) = 0;
    virtual vzsocket_t Detach() = 0;
    // len when the whole packet was accepted (sent or kept until writable), 0 otherwise.
    virtual unsigned Send(const unsigned char* packet, unsigned len) = 0;
    virtual int GetUnreadDataLen() = 0;
    virtual bool SetSendBufSize(int bytes) = 0;
    virtual bool SetRecvBufSize(int bytes) = 0;
    virtual bool SetNoDelay(bool on) = 0;
    virtual bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) = 0;
    virtual bool GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
    virtual bool GetPeerAddr6(vz::strutf8& ip, uint16_t* port) = 0;
    virtual bool GetPeerAddr(uint32_t* ip, uint16_t* port) = 0;
    virtual bool Select(unsigned events, bool remove) = 0;
    virtual bool Close() = 0;
};

// ================================================================================================
// Reverse TCP connections: a keep-alive channel to a peer through which the peer is asked to
// open a TCP connection back to this host.
// ================================================================================================

// Outcome of a reverse-connection request.
enum VZReverseTcpResult : int32_t {
    VZREVERSE_OK = 0,       // the peer connected back; the socket is handed over
    VZREVERSE_TIMEOUT = 1,  // the request was not answered in time
    VZREVERSE_FAILED = 2,   // the channel is down or the peer refused
};

class VZ_API CVZIReverseTcpSocketCreaterSink {
public:
    virtual ~CVZIReverseTcpSocketCreaterSink() {}
    // Result of RequestSocket. With VZREVERSE_OK the sink owns socket; otherwise it is
    // invalid. ip/port: the peer's address (IPv4, network order / host order).
    virtual void OnReverseSocket(VZReverseTcpResult result, vzsocket_t socket, uint32_t ip,
                                 uint16_t port) = 0;
};

class VZ_API CVZIReverseTcpSocketCreaterSink6 {
public:
    virtual ~CVZIReverseTcpSocketCreaterSink6() {}
    virtual void OnReverseSocket(VZReverseTcpResult result, vzsocket_t socket,
                                 const vz::strutf8& ip, uint16_t port) = 0;
};

// Obtains connections for one channel of a CVZIReverseTcpMgr.
class VZ_API CVZIReverseTcpSocketCreater {
public:
    virtual ~CVZIReverseTcpSocketCreater() {}
    // One of the two sinks (the other null); a later call replaces both.
    virtual void SetSink(CVZIReverseTcpSocketCreaterSink* sink,
                         CVZIReverseTcpSocketCreaterSink6* sink6) = 0;
    // Asks the peer for a connection for the target host and port (carried in the request);
    // true when the request was sent: one OnReverseSocket follows (VZREVERSE_TIMEOUT after
    // timeout_ms, 0 meaning 5000).
    virtual bool RequestSocket(const char* host, uint16_t port, unsigned timeout_ms) = 0;
};

class VZ_API CVZIReverseTcpMgrSink {
public:
    virtual ~CVZIReverseTcpMgrSink() {}
    // The keep-alive channel is up (ok) or could not be set up; ip/port: the peer.
    virtual void OnChannelReady(bool ok, uint32_t ip, uint16_t port, CVZIReverseTcpMgr* mgr) = 0;
    // The peer asks this host to connect back to ip:port for channel_id.
    virtual void OnConnectRequest(uint32_t channel_id, uint32_t ip, uint16_t port,
                                  CVZIReverseTcpMgr* mgr) = 0;
    // The keep-alive channel was lost.
    virtual void OnChannelClosed(CVZIReverseTcpMgr* mgr) = 0;
};

class VZ_API CVZIReverseTcpMgrSink6 {
public:
    virtual ~CVZIReverseTcpMgrSink6() {}
    virtual void OnChannelReady(bool ok, const vz::strutf8& ip, uint16_t port,
                                CVZIReverseTcpMgr* mgr) = 0;
    virtual void OnConnectRequest(uint32_t channel_id, const vz::strutf8& ip, uint16_t port,
                                  CVZIReverseTcpMgr* mgr) = 0;
    virtual void OnChannelClosed(CVZIReverseTcpMgr* mgr) = 0;
};

class VZ_API CVZIReverseTcpMgr {
public:
    virtual ~CVZIReverseTcpMgr() {}
    // Setting one sink clears the other.
    virtual void SetSink(CVZIReverseTcpMgrSink* sink) = 0;
    virtual void SetSink6(CVZIReverseTcpMgrSink6* sink) = 0;
    // Opens the keep-alive channel to the peer at host:port; connections requested through it
    // come back to the local listening address listen_ip:listen_port (port 0: the system
    // picks). True when the set-up started (OnChannelReady follows).
    virtual bool Start(const char* host, uint16_t port, const char* listen_ip,
                       uint16_t listen_port) = 0;
    virtual bool Stop() = 0;
    virtual bool IsReady() = 0;
    // A creator for channel_id, owned by the caller (destroy it before the manager).
    virtual CVZIReverseTcpSocketCreater* CreateSocketCreater(uint32_t channel_id) = 0;
    // Answers a peer's OnConnectRequest: connects back and sends the hello for channel_id.
    virtual bool ConnectBack(uint32_t channel_id, const char* ip, uint16_t port) = 0;
    // Keep-alive interval and request time-out in milliseconds (0: the defaults).
    virtual void SetKeepAliveInterval(unsigned ms) = 0;
    virtual void SetRequestTimeout(unsigned ms) = 0;
    virtual bool GetListenAddr6(vz::strutf8& ip, uint16_t* port) = 0;
};

// ================================================================================================
// Factories. Each returns a new object owned by the caller (destroy it with delete through
// the interface, on its task thread), or null when the type is not supported.
// ================================================================================================

// Type 0: direct connect socket; 1: HTTP CONNECT socket; 2: SOCKS5 socket; other: null. The
// proxy host and port are used only when host is non-null and port non-zero; user and
// password only when given.
VZ_API CVZITCPCnnSocket* VZCreateProxyCnnTCPSocket(VZProxyType type, const char* host,
                                                   uint16_t port, const char* user,
                                                   const char* password);
// VZCreateProxyCnnTCPSocket with the global proxy settings.
VZ_API CVZITCPCnnSocket* VZCreateCnnTCPSocket();
VZ_API CVZITCPCnnSocket* VZCreateNoneProxyCnnTCPSocket();
// A connect socket whose connection comes from creater; it registers itself as creater's sink.
VZ_API CVZITCPCnnSocket* VZCreateReverseCnnTCPSocket(CVZIReverseTcpSocketCreater* creater,
                                                     CVZTaskIO* task);
// Types 0 and 1: direct listening socket; 2: SOCKS5 listening socket; other: null.
VZ_API CVZITCPListenSocket* VZCreateProxyTCPListenSocket(VZProxyType type, const char* host,
                                                         uint16_t port, const char* user,
                                                         const char* password);
VZ_API CVZITCPListenSocket* VZCreateTCPListenSocket();
VZ_API CVZITCPListenSocket* VZCreateNoneProxyTCPListenSocket();
// Types 0 and 1: direct UDP socket; 2: SOCKS5 UDP socket; other: null.
VZ_API CVZIUDPSocket* VZCreateProxyUDPSocket(VZProxyType type, const char* host, uint16_t port,
                                             const char* user, const char* password);
VZ_API CVZIUDPSocket* VZCreateUDPSocket();
VZ_API CVZIUDPSocket* VZCreateNoneProxyUDPSocket();
VZ_API CVZITCPSocket* VZCreateTCPSocket();
// Packet-framed TCP socket; the _MutilThread variant accepts Send from any thread.
VZ_API CVZICombineTCPSocket* VZCreateCombineTCPSocket();
VZ_API CVZICombineTCPSocket* VZCreateCombineTCPSocket_MutilThread();
// Dual-stack connector whose attempts use the global proxy settings / go direct.
VZ_API CVZITCPCnnSocket_IPV4orV6Sel* VZCreateCnnTCPSocket_IPV4orV6Sel();
VZ_API CVZITCPCnnSocket_IPV4orV6Sel* VZCreateNoneProxyCnnTCPSocket_IPV4orV6Sel();
VZ_API CVZIReverseTcpMgr* VZCreateReverseTCPMgr();

// ================================================================================================
// Global proxy settings (any thread)
// ================================================================================================

// Stores type and port always. A non-empty host, user or password replaces the stored text; a
// null or empty one keeps it, except that the stored user and password are cleared when the
// host or the type changes and no new ones are given (credentials never travel to another
// proxy).
VZ_API void VZSetGlobalProxyInfo(VZProxyType type, const char* host, uint16_t port,
                                 const char* user, const char* password);
// The type and, for each non-null out pointer, the stored value. The texts (may be null) stay
// valid for the life of the process, even after later changes; do not free them.
VZ_API void VZGetGlobalProxyInfo(VZProxyType& type, char** host, uint16_t* port, char** user,
                                 char** password);
