// A TLS stream socket: CVZITLSSocket wraps a connected stream socket object (a plain TCP
// socket, a socket that came through an HTTP CONNECT or SOCKS5 tunnel, an accepted server
// socket: any CVZITCPSocket) and is itself a stream socket with the same sink rules, carrying
// plaintext over the wrapped socket's ciphertext.
//
// Life of a TLS socket:
//   1. VZCreateTLSSocket(inner) on the inner socket's task; the TLS socket owns inner from then
//      on and is inner's sink.
//   2. StartClient(ctx, host) or StartServer(ctx) begins the handshake; it runs on the task's
//      pump as the wrapped socket becomes readable or writable (a TLS write that must wait for
//      incoming data, and the reverse, simply wait for the other readiness), and is bounded by
//      the handshake time-out (SetHandshakeTimeout, default 30 s).
//   3. OnConnected(this, result, reason) reaches a TLS sink once: VZTLS_OK after the handshake
//      and, for a verifying client, after the chain and the host name or IP address were
//      checked. Any other result means the socket is already closed; `reason` names why, in
//      the TLS library's words ("certificate has expired", "hostname mismatch",
//      "self-signed certificate in certificate chain", "wrong version number" ...), and
//      OnClose follows.
//   4. Then OnRecv (plaintext readable: call Recv until it returns -1), OnSend (writable again
//      after a Send; one also follows OnConnected, as one follows Attach) and, once, OnClose (the
//      peer closed or the stream failed; the socket is already closed), as for CVZITCPSocket. A
//      peer close reaches OnClose only after every plaintext byte that came before it has been
//      read.
//   5. Close sends close_notify. Ciphertext the kernel has not taken yet at Close is still
//      delivered in the background, and the wrapped socket is closed only once the peer has
//      closed its side too (at most 3 s later), so a Send that was accepted is never lost
//      because Close came too soon.
//
// Send takes at most 64 KiB per call and returns how many plaintext bytes it took; -1 with
// errno EAGAIN (vznet_getlasterror() 10035) while earlier data still waits for the wrapped
// socket or the handshake is not done; OnSend follows. Recv returns -1 with errno EAGAIN when
// no plaintext is ready. Detach is refused (an established TLS stream cannot be handed over as
// a bare socket): it returns an invalid socket and leaves the TLS socket as it is.
//
// Every callback may destroy the TLS socket; nothing else is called on a destroyed one.
//
// Thread rule: owner task only (the task of the wrapped socket, which must be the calling
// thread's task when the TLS socket is created).
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"
#include "net/socket_interfaces.h"
#include "net/tls_context.h"

// Outcome of a TLS handshake.
enum VZTLSResult : int32_t {
    VZTLS_OK = 0,
    VZTLS_VERIFY_FAILED = 1,     // the peer's certificate or its name was refused
    VZTLS_HANDSHAKE_FAILED = 2,  // no common protocol or cipher, a fatal alert, not TLS at all
    VZTLS_TIMEOUT = 3,           // the handshake did not finish in time
    VZTLS_CLOSED = 4,            // the wrapped connection ended during the handshake
};

// Default of SetHandshakeTimeout.
#define VZ_TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS 30000u

class CVZITLSSocket;

class VZ_API CVZITLSSocketSink : public CVZITCPSocketSink {
public:
    // Once per Start. reason is "" for VZTLS_OK; valid only during the call.
    virtual void OnConnected(CVZITLSSocket* socket, VZTLSResult result, const char* reason) = 0;
};

class VZ_API CVZITLSSocket : public CVZITCPSocket {
public:
    // Sink with the handshake outcome; replaces the sink set with SetSink.
    virtual void SetTLSSink(CVZITLSSocketSink* sink) = 0;
    // Handshake time-out in milliseconds, from Start; 0: the default. Call before Start.
    virtual void SetHandshakeTimeout(unsigned ms) = 0;
    // Starts the client handshake with a client context. host (name or IP address text; an
    // IPv6 address may come in brackets) is sent as the server name (names only) and is what
    // the certificate must match when the context verifies. False (no callback) for a server
    // context, a missing host with a verifying context, no wrapped socket or a second Start.
    virtual bool StartClient(CVZTLSContext* ctx, const char* host) = 0;
    // Starts the server handshake with a server context (accepted connections).
    virtual bool StartServer(CVZTLSContext* ctx) = 0;
    // True between a successful OnConnected and the end of the stream.
    virtual bool IsEstablished() = 0;
    // The negotiated protocol ("TLSv1.3") and cipher; "" before the handshake is done.
    virtual const char* GetProtocol() = 0;
    virtual const char* GetCipher() = 0;
    // Why the stream ended or failed: the handshake reason, "closed without close_notify"
    // for a peer that cut the connection, "" for a clean end or while it runs.
    virtual const char* GetCloseReason() = 0;
    // True once the peer's close_notify was read.
    virtual bool PeerSentCloseNotify() = 0;
    // The server name of the session: on a server the name the client asked for ("" when it
    // sent none, as for an address), on a client the name it sent.
    virtual const char* GetServerName() = 0;
};

// Wraps inner, a connected stream socket on the calling task (ownership passes to the TLS
// socket, which destroys it with itself). Null for a null inner. Attach(s) on the result
// replaces the wrapped socket with a plain TCP socket holding s (before Start only).
VZ_API CVZITLSSocket* VZCreateTLSSocket(CVZITCPSocket* inner);
