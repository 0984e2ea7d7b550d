// The thread model (newest-three worker) and the asynchronous call proxy.
#include "runtime/thread_model.h"

#include <cstring>
#include <utility>

#include "base/syslog.h"
#include "runtime/runtime_log_impl.h"

#if defined(VZKIT_HAS_pack)
#include "pack/bi_buf.h"
#endif

// Hands buffers from writing threads to one worker, and lets calls reach a host object only while
// it exists. Writers copy into one of three slots under m_lock and set the wake event; the worker
// swaps the front slot into m_current and calls OnThreadData outside the lock. Start discards what
// was written while no worker ran. The proxy half instead holds a recursive mutex across the host
// check and the call itself.
CVZThreadModelBase::CVZThreadModelBase(const char* name)
    : m_nFilled(0), m_hWake(nullptr), m_pThread(nullptr), m_nRunning(0), m_nStartArg(0) {
    if (name) m_strName = name;
}

CVZThreadModelBase::~CVZThreadModelBase() { Stop(); }

int CVZThreadModelBase::Start(unsigned int a, unsigned int b) {
    std::lock_guard<std::mutex> startStop(m_startStop);
    if (m_nRunning.load()) return 1;
    {
        CVZAutolock guard(m_lock);
        if (!m_hWake && !(m_hWake = vzevent_create(0, 0))) return 0;
        m_nFilled = 0;
        m_current.data.clear();
        m_current.tag = 0;
    }
    m_nStartArg = a;
    // Set before the thread exists: a worker woken by an early Write would otherwise read 0 and
    // end.
    m_nRunning.store(1);
    m_pThread = vzthread_create(&CVZThreadModelBase::WorkerProc, this, VZ_THREAD_PRIORITY_NORMAL);
    if (!m_pThread) {
        m_nRunning.store(0);
        return 0;
    }
    RT_LOG(DEBUG, vz::logtag::threadmodel, "Thread[%p:%s]::Start(%u, %u)", static_cast<void*>(this),
           GetName(), a, b);
    return 1;
}

int CVZThreadModelBase::Stop() {
    std::lock_guard<std::mutex> startStop(m_startStop);
    if (!m_nRunning.load()) return 1;
    RT_LOG(DEBUG, vz::logtag::threadmodel, "Thread[%p:%s]::Stop()", static_cast<void*>(this),
           GetName());
    // Cleared before the signal, so the woken worker reads 0 and leaves. The flag is read only
    // after a wake, so a worker already draining slots handles those first.
    m_nRunning.store(0);
    vzevent_signal(m_hWake);
    vzthread_waitfor(m_pThread);
    vzthread_closehandle(m_pThread);
    m_pThread = nullptr;
    // The worker waits on this event, so it is destroyed only after the join; the lock keeps Write
    // and ForceTimeOut from signalling a destroyed handle.
    CVZAutolock guard(m_lock);
    vzevent_destory(m_hWake);
    m_hWake = nullptr;
    return 1;
}

CVZThreadModelBase::Slot& CVZThreadModelBase::NextWriteSlot() {
    if (m_nFilled < 3) return m_slots[m_nFilled++];
    // All full: the oldest pending slot moves to the end and is overwritten.
    std::swap(m_slots[0], m_slots[1]);
    std::swap(m_slots[1], m_slots[2]);
    // With A, B, C pending, the swaps give B, C, A: A's storage is reused and m_nFilled stays 3.
    return m_slots[2];
}

int CVZThreadModelBase::WriteParts(const void* p1, unsigned int n1, const void* p2, unsigned int n2,
                                   const void* p3, unsigned int n3, unsigned long long tag) {
    {
        CVZAutolock guard(m_lock);
        Slot& s = NextWriteSlot();
        s.data.resize(size_t(n1) + n2 + n3);
        unsigned char* out = s.data.data();
        // Unused parts arrive as a null pointer with length 0, which must not reach memcpy.
        if (n1) std::memcpy(out, p1, n1);
        if (n2) std::memcpy(out + n1, p2, n2);
        if (n3) std::memcpy(out + n1 + n2, p3, n3);
        s.tag = tag;
        if (m_hWake) vzevent_signal(m_hWake);
    }
    return 1;
}

int CVZThreadModelBase::Write(void* data, unsigned int len, unsigned long long tag) {
    if (!data || len == 0) return 0;
    return WriteParts(data, len, nullptr, 0, nullptr, 0, tag);
}

#if defined(VZKIT_HAS_pack)
// A 3-byte head and a 5-byte body give a slot of 4 + 3 + 5 = 12 bytes, with the body at offset 7.
int CVZThreadModelBase::Write(const CBIBuffer& body, const CBIBuffer& head,
                              unsigned long long tag) {
    if (body.IsEmpty() || body.GetSize() == 0) return 0;
    uint32_t headLen = head.IsEmpty() ? 0 : head.GetSize();
    return WriteParts(&headLen, sizeof headLen, head.GetNativeBuf(), headLen, body.GetNativeBuf(),
                      body.GetSize(), tag);
}
#endif

int CVZThreadModelBase::ForceTimeOut() {
    CVZAutolock guard(m_lock);
    if (m_hWake) vzevent_signal(m_hWake);
    return 1;
}

void CVZThreadModelBase::WorkerProc(void* arg) {
    static_cast<CVZThreadModelBase*>(arg)->WorkerLoop();
}

void CVZThreadModelBase::WorkerLoop() {
    vzthread_setname(GetName());
    for (;;) {
        if (vzevent_wait(m_hWake) != 0) return;
        if (!m_nRunning.load()) return;
        // Several writes can merge into one wake of the auto-reset event, so each wake drains the
        // slots until none is pending.
        for (;;) {
            {
                CVZAutolock guard(m_lock);
                if (m_nFilled > 0) {
                    // With A, B pending, A becomes current and B moves to the front; the previous
                    // buffer's storage goes back to the slots for reuse.
                    std::swap(m_current, m_slots[0]);
                    --m_nFilled;
                    // The emptied slot goes to the end, behind the pending ones.
                    std::swap(m_slots[0], m_slots[1]);
                    std::swap(m_slots[1], m_slots[2]);
                } else {
                    m_current.data.clear();
                    m_current.tag = 0;
                }
            }
            // Both Write overloads refuse empty data, so an empty buffer here can only mean that
            // nothing was pending.
            if (m_current.data.empty()) break;
            OnThreadData(m_current.data.data(), static_cast<unsigned int>(m_current.data.size()), 0,
                         m_current.tag);
        }
    }
}

// ---------------------------------------------------------------------------------------------

CAsynCallArg::~CAsynCallArg() = default;

CAsynCallProxy::CAsynCallProxy(void* host) : m_pHost(host) {}

CAsynCallProxy::~CAsynCallProxy() = default;

// The mutex is recursive, so a running call may use its own proxy without blocking itself; other
// threads wait.
void CAsynCallProxy::SetHost(void* host) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_pHost = host;
}

void* CAsynCallProxy::GetHost() {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_pHost;
}

int CAsynCallProxy::AsynCall(CAsynCallArg* arg) {
    if (!arg) return 0;
    {
        // Held across the check and the call: the host cannot be cleared (destroyed) meanwhile.
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        if (m_pHost) arg->Run(m_pHost);
    }
    // Reached whether or not the call ran, and after the guard is gone.
    arg->Release();
    return 0;
}

// The host is stored as a CAsynCall pointer turned into void*, so Run must cast back to CAsynCall*
// before going to a derived type.
CAsynCall::CAsynCall() : m_pProxy(new CAsynCallProxy(this)) {}

CAsynCall::~CAsynCall() {
    // Others may still hold the proxy after this Release; with the host cleared first, their later
    // calls are skipped.
    m_pProxy->SetHost(nullptr);
    m_pProxy->Release();
}
