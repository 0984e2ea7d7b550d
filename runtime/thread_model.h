// Two small building blocks outside the task machinery.
//
// CVZThreadModelBase: a named worker thread fed by Write calls from other threads. At most
// three buffers are pending; a fourth Write before the worker catches up replaces the oldest
// pending one, so the worker always sees the newest data, in write order. A derived class
// handles each buffer in OnThreadData on the worker thread, never under the lock.
// Derived classes call Stop() in their own destructor: the base destructor also calls it, but
// by then the derived part is gone and a running OnThreadData would use a destroyed object.
// Stop() must not be called from the worker itself.
//
// CAsynCall / CAsynCallProxy: a host object and a counted proxy that outlives it. A call made
// through the proxy runs only while the host is alive; the check and the call hold the proxy's
// lock, and clearing the host takes the same lock, so a host is never destroyed during a call.
// A host whose calls may run on other threads calls GetProxy()->SetHost(nullptr) first thing
// in its own destructor (that waits for a running call).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "base/sync.h"
#include "base/thread.h"
#include "exports/vzkit_export.h"

class CBIBuffer;

class VZ_API CVZThreadModelBase {
public:
    explicit CVZThreadModelBase(const char* name);
    virtual ~CVZThreadModelBase();
    CVZThreadModelBase(const CVZThreadModelBase&) = delete;
    CVZThreadModelBase& operator=(const CVZThreadModelBase&) = delete;

    // Worker thread: one buffer, in write order; data stays valid until the handler returns.
    // reserved is always 0.
    virtual void OnThreadData(void* data, unsigned int len, unsigned int reserved,
                              unsigned long long tag) = 0;

    // Any thread but the worker. Starts the worker (1; also when it already runs); 0 when no
    // event or thread can be made. a is stored (StartArg()), b only logged.
    int Start(unsigned int a, unsigned int b);
    // Any thread but the worker. Ends the worker and waits for it; 1.
    int Stop();
    // Any thread. Copies len bytes and the tag into the next slot and wakes the worker; 0 for
    // null data or zero length.
    int Write(void* data, unsigned int len, unsigned long long tag);
    // Any thread. One slot holding head's length (32-bit, host order), head's bytes, body's
    // bytes; 0 when body is empty.
    int Write(const CBIBuffer& body, const CBIBuffer& head, unsigned long long tag);
    // Any thread. Wakes the worker, which finds nothing new and waits again; 1.
    int ForceTimeOut();

    unsigned int StartArg() const { return m_nStartArg; }
    const char* GetName() const { return m_strName.c_str(); }

private:
    struct Slot {
        std::vector<unsigned char> data;
        unsigned long long tag = 0;
    };
    static void WorkerProc(void* arg);
    void WorkerLoop();
    // Under m_lock: the slot the next Write fills (the oldest pending one when all are full).
    Slot& NextWriteSlot();
    int WriteParts(const void* p1, unsigned int n1, const void* p2, unsigned int n2, const void* p3,
                   unsigned int n3, unsigned long long tag);

    CVZLock m_lock;
    Slot m_slots[3];
    Slot m_current;
    int m_nFilled;
    vzevent_t m_hWake;  // auto-reset
    vzthread_t m_pThread;
    std::atomic<uint64_t> m_nRunning;
    unsigned int m_nStartArg;
    vz::strutf8 m_strName;
    std::mutex m_startStop;  // serialises Start and Stop
};

// The caller's counted call record; Run performs the call with the live host.
class VZ_API CAsynCallArg : public CRefCountSafe {
public:
    ~CAsynCallArg() override;
    virtual void Run(void* host) = 0;
};

class VZ_API CAsynCallProxy : public CRefCountSafe {
public:
    explicit CAsynCallProxy(void* host = nullptr);
    ~CAsynCallProxy() override;

    // Any thread. Waits for a call running on another thread.
    void SetHost(void* host);
    void* GetHost();
    // Any thread. Runs arg on the calling thread when the host is set; releases arg in every
    // case (the caller's reference passes to the proxy). Returns 0.
    int AsynCall(CAsynCallArg* arg);

private:
    std::recursive_mutex m_mutex;
    void* m_pHost;
};

class VZ_API CAsynCall {
public:
    CAsynCall();
    // Clears the proxy's host (waiting for a running call) and releases the proxy.
    virtual ~CAsynCall();
    CAsynCall(const CAsynCall&) = delete;
    CAsynCall& operator=(const CAsynCall&) = delete;

    // The proxy; AddRef it to keep it beyond the host.
    CAsynCallProxy* GetProxy() const { return m_pProxy; }

private:
    CAsynCallProxy* m_pProxy;
};
