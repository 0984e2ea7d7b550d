// CHttpServerListen: the embedded HTTP server's listening sockets.
//
// Each port's listening socket object lives on the object's own task "HttpServerListen"
// (created with the first port) and turns readable events into accepted connections for the
// listen sink (the server). Accept failures that say nothing about the listening socket
// (a connection aborted before it was taken, a signal, a network hiccup) are ignored; when
// descriptors or memory run out the task backs off briefly and keeps listening; only an
// error of the listening socket itself (EBADF, EINVAL, ENOTSOCK) closes that one port, which
// the sink then hears of through OnClose. Log tag "Httplisten".
//
// Thread rule: AddListenSocket and StopListen may be called from any thread and are queued
// to the listen task; IsListening may be called from any thread (it takes the lock). The
// sink is called on the listen task.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "base/refcount.h"
#include "net/socket_interfaces.h"
#include "net/vzsocket.h"

class CVZTaskIO;

class CHttpServerListenSink {
public:
    virtual ~CHttpServerListenSink() {}
    // A new connection on port; the sink owns socket.
    virtual void OnAccept(vzsocket_t socket, uint16_t port) = 0;
    // The port's listening socket closed (it failed, or StopListen closed it).
    virtual void OnClose(uint16_t port) = 0;
};

class CHttpServerListen : public CVZITCPListenSocketSink {
public:
    explicit CHttpServerListen(CHttpServerListenSink* sink);
    // Stops the listen task after closing every listening socket on it. Not from the listen
    // task.
    ~CHttpServerListen() override;
    CHttpServerListen(const CHttpServerListen&) = delete;
    CHttpServerListen& operator=(const CHttpServerListen&) = delete;

    CRefCount* SafeInstance() { return m_pHolder; }

    // Any thread: takes over a bound, listening socket for port and waits until the listen
    // task holds it (so IsListening is true on return). False when it could not be held
    // (the socket is closed then).
    bool AddListenSocket(vzsocket_t s, uint16_t port);
    // Any thread; queued to the listen task.
    void StopListen(uint16_t port);
    // Any thread.
    bool IsListening(uint16_t port);

    // CVZITCPListenSocketSink (listen task).
    void OnBind(uint32_t ip, uint16_t port, CVZITCPListenSocket* socket) override;
    void OnAccept(CVZITCPListenSocket* socket) override;
    void OnClose(CVZITCPListenSocket* socket) override;

private:
    int AddListenSocketOnTask(vzsocket_t s, uint16_t port);  // listen task only
    void StopListenOnTask(uint16_t port);                    // listen task only
    int StopAllOnTask();                                     // listen task only
    // Removes socket from the map; its port, or 0 when it was not there.
    uint16_t Forget(CVZITCPListenSocket* socket);
    bool EnsureTask();

    CScopeHolder<CHttpServerListen, 0, CRefCountSafe>* m_pHolder;
    CHttpServerListenSink* m_pSink;
    std::mutex m_taskLock;  // creation of the task
    CVZTaskIO* m_pTask = nullptr;
    std::mutex m_lock;  // the port map
    std::map<uint16_t, CVZITCPListenSocket*> m_mapSockets;
    uint64_t m_nLastBackoffLog = 0;
};
