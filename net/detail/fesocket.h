// The socket holder under every socket object: CVZFESocket keeps one socket, registers it in
// the socket pump of the task that constructed the holder, and turns the pump's event bits
// into calls on a CVZFESocketSink.
//
// The pump never points at the holder itself but at a counted CFEventProxy, referenced once
// per registration and released by the pump's on-remove callback. The holder clears the
// proxy's target first thing in its destructor, so events the pump has already collected
// find no target: a sink may destroy the object that owns the holder inside any callback.
//
// One pump pass delivers the events of a socket in this order: an error (8) alone; otherwise
// readable (2), then writable (4), then time-out (1). A stream socket whose error comes with
// bytes still waiting (a reset right behind the last data) first hands those bytes over as
// readable events, for as long as the sink keeps reading them; then the error closes it.
// Dispatching stops as soon as the holder no longer holds the socket the events belong to (closed,
// detached or replaced by an earlier callback of the same pass), so a closed socket never sees
// OnSend or a second result.
//
// Thread rule: owner task only (the task current when the holder was constructed, which must
// be an I/O task for registrations to work).
#pragma once

#include <cstdint>

#include "base/refcount.h"
#include "net/vzsocket.h"
#include "runtime/fevent.h"

class CVZTaskBase;
class CVZFESocket;

// Callbacks of a holder. Each may destroy the object that owns the holder.
class CVZFESocketSink {
public:
    virtual ~CVZFESocketSink() {}
    virtual void OnFESocketReadable(CVZFESocket* holder) = 0;
    virtual void OnFESocketWritable(CVZFESocket* holder) = 0;
    // The socket had an error or the peer closed it; the holder has already closed it. errno
    // (and GetCloseError) is 0 for the peer's orderly close, else the socket's error
    // (ECONNRESET for a reset).
    virtual void OnFESocketClosed(CVZFESocket* holder) = 0;
    // A one-shot registration's deadline passed (the registration has ended).
    virtual void OnFESocketTimeout(CVZFESocket* holder) { (void)holder; }
};

// The pump's registration context: points at its holder until the holder is gone.
class CFEventProxy : public CRefCountSafe {
public:
    explicit CFEventProxy(CVZFESocket* target) : m_pTarget(target) {}
    CVZFESocket* Target() const { return m_pTarget; }
    void ClearTarget() { m_pTarget = nullptr; }

private:
    // Written and read only on the owner task; the count itself may drop anywhere.
    CVZFESocket* m_pTarget;
};

class CVZFESocket {
public:
    explicit CVZFESocket(CVZFESocketSink* sink = nullptr);
    virtual ~CVZFESocket();
    CVZFESocket(const CVZFESocket&) = delete;
    CVZFESocket& operator=(const CVZFESocket&) = delete;

    void SetSink(CVZFESocketSink* sink) { m_pSink = sink; }
    // Off for datagram sockets: an empty datagram is no close.
    void SetZeroReadCheck(bool on) { m_bZeroReadCheck = on; }

    // Closes (after unregistering) any socket held, then holds s, unregistered.
    void SetSocket(vzsocket_t s);
    // Removes every registration (without closing) and hands the socket back; empty after.
    vzsocket_t Detach();
    // False without socket; else unregisters, closes and empties the holder. True when the
    // close succeeded.
    bool Close();
    // Adds (or with remove, clears) interest. 16 stands for readable without the zero-read
    // check. A new registration keeps readable interest after it fired; writable fires once
    // and must be re-armed.
    bool Select(unsigned events, bool remove);
    // A one-shot registration for events (16: readable without zero-read check) with a
    // deadline of timeout_ms (0: none), replacing any registration of the socket.
    bool SelectOnce(unsigned events, unsigned timeout_ms);

    vzsocket_t GetSocket() const { return m_sock; }
    // Why the last close reported through OnFESocketClosed happened: 0 for the peer's orderly
    // close, else the socket's error (SO_ERROR, or the error a read or write of the owner
    // already took from the socket, see NoteIoError).
    int GetCloseError() const { return m_nCloseError; }
    // The owner's read or write on the held socket failed with err (an errno value). The
    // system hands a socket's error to the first call that meets it and then reports a plain
    // end of stream, so the holder keeps it for the close that follows. Retry results (EAGAIN,
    // EINTR) are ignored; errno is left as it was.
    void NoteIoError(int err);
    bool HasSocket() const { return m_sock.fd != VZ_INVALID_SOCKET; }
    bool HasPump() const { return m_pFe != nullptr; }
    // Changes whenever the held socket changes (set, detached, closed).
    uint64_t Generation() const { return m_nGeneration; }

private:
    static void PumpCallback(vzfe_t* fe, int socket, int events, void* context);
    static void PumpRemoved(vzfe_t* fe, int socket, void* context);
    void Dispatch(int event);
    void Unregister();
    // Bytes waiting on a stream socket that must reach the sink before an error closes it;
    // 0 for listening and datagram sockets.
    int BufferedBeforeError() const;
    // Closes the socket and reports the close with its reason (m_nCloseError, errno).
    void CloseAndReport(CVZFESocketSink* sink, int err);

    bool m_bZeroReadCheck = true;
    bool m_bPlainReadable = false;
    vzsocket_t m_sock;
    int m_nCloseError = 0;
    int m_nIoError = 0;  // the first hard error a read or write of the owner met
    vzfe_t* m_pFe;
    CVZFESocketSink* m_pSink;
    CFEventProxy* m_pProxy;
    CVZTaskBase* m_pTask;
    uint64_t m_nGeneration = 0;
};
