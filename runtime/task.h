// Task threads and their queues.
//
// A task is a named thread that runs a loop: each pass takes at most one immediate call and
// one due delayed call, runs them outside the task lock, then waits in the task's file-event
// pump until a socket is ready, the next delayed call is due, or another thread pushes work
// (which signals the pump). Every networking object belongs to exactly one task; its sockets,
// timers and sinks all run on that task's thread.
//
// Work is handed to a task as a CScopeCall (base/refcount.h). A call runs only if its guard is
// still valid when it is taken from the queue; otherwise it is dropped (a repeating delayed
// call is then removed with a log line). Immediate calls pushed to one task run one at a time,
// in push order; delayed calls run in due-time order, equal due times in push order. A
// repeating call is due again `delay` milliseconds after the end of its previous run.
// A repeating call's function must not return 9: that result means "target gone" and removes
// the call. Most code does not push CScopeCalls by hand but uses runtime/task_call.h.
//
// Lifetime: a task is counted (CRefCountSafe) and created with a count of 1. Start() gives the
// thread one reference of its own; when every other reference is released, the loop ends by
// itself and the task is deleted on its own thread. Stop() ends the loop explicitly: from
// another thread it waits (without limit) until the thread has ended; from the task's own
// thread it returns at once and the loop ends after the current pass. Calls still queued when
// a task is deleted are freed without running (their guards and arguments are released).
//
// Thread rules are given per method. "task thread" means the thread running this task's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/refcount.h"
#include "base/sync.h"
#include "base/thread.h"
#include "exports/vzkit_export.h"
#include "runtime/fevent.h"

// Priority of a task thread: 0 below normal, 1 normal, any other value time-critical.
enum ethread_priority : int32_t {
    ethread_priority_below_normal = 0,
    ethread_priority_normal = 1,
    ethread_priority_time_critical = 2,
};

// Mode of a delayed call: 1 repeats (re-queued after each run under the same id), any other
// value runs once.
enum etask_mode : int32_t {
    etask_mode_once = 0,
    etask_mode_repeat = 1,
};

namespace vz::detail {
struct TaskContext;
struct TaskTestAccess;
}  // namespace vz::detail

class VZ_API CVZTaskBase : public CRefCountSafe {
public:
    // Any thread. startPollInterval: milliseconds the new thread sleeps between checks while
    // Start() has not yet stored its thread record (0 yields instead of sleeping).
    explicit CVZTaskBase(const char* name, int startPollInterval = 1,
                         ethread_priority priority = ethread_priority_normal);
    // Reached through Release() only; a direct delete with references left is logged.
    ~CVZTaskBase() override;
    CVZTaskBase(const CVZTaskBase&) = delete;
    CVZTaskBase& operator=(const CVZTaskBase&) = delete;

    // Any thread. When only the loop's own reference is left, the loop is woken so that it
    // ends by itself.
    bool Release() override;

    // Task thread. One pass over the queues; returns the milliseconds to wait before the next
    // pass: 0 when immediate calls are pending, the time until the next delayed call, or -1
    // (wait until signalled).
    virtual int Eachloop();
    // Task thread, once before the first pass / after the last pass.
    virtual void OnStart();
    virtual void OnStop();
    // Task thread: the loop itself (see Start).
    virtual void Runloop();
    // Any thread: wakes the loop's wait.
    virtual void Signal();
    // Task thread: waits in the pump for up to timeoutMs (-1: until signalled). The base task
    // does nothing for 0.
    virtual void Waiting(int timeoutMs);

    // Any thread. Starts the thread; false on a second call or when no thread can be made.
    bool Start();
    // Any thread: a thread record is held and Stop was not called.
    bool IsStarted();
    // Any thread. False (logged) when never started. From another thread: ends the loop and
    // waits without limit for the thread to end (never call it while the task waits for you).
    // From the task thread: the loop ends after the current pass; returns at once.
    bool Stop();
    // Any thread. The name given at construction ("" if none).
    const char* GetName() const;
    // Any thread. Platform id of the task thread, 0 before the loop started.
    uint32_t GetThreadId() const { return m_nThreadId.load(std::memory_order_acquire); }
    // Any thread: 1 while the loop runs.
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire) != 0; }
    // Any thread: the calling thread runs this task's loop.
    bool IsCurrent() const { return GetCurrentTask() == this; }
    // Any thread: immediate plus delayed calls not yet taken (diagnostics, tests).
    size_t PendingCount();

    // Any thread: the task whose loop runs on the calling thread, or null.
    static CVZTaskBase* GetCurrentTask();

    // Any thread. Queues call (copied: guard and argument are referenced) and wakes the task.
    // Returns the call's id, or 0 for a null task or when 0x7FFFFFFF calls are pending.
    // A result pointer in call must stay valid until the call ran or was dropped: give one
    // only when the caller waits for the call (task_call.h's VZ_TASK_CALL_WAIT does).
    static uint32_t PushTask(CVZTaskBase* task, const CScopeCall& call);
    static uint32_t PushTask(const CScopeCall& call);  // the calling thread's task
    // Any thread. Queues call to run delayMs (>= 0) milliseconds from now; mode 1 repeats.
    static uint32_t PushDelayTask(CVZTaskBase* task, const CScopeCall& call, long long delayMs,
                                  etask_mode mode);
    static uint32_t PushDelayTask(const CScopeCall& call, long long delayMs, etask_mode mode);
    // Any thread. Marks id for removal; a cancelled call never starts after this returns
    // (a call already running finishes, and a repeating one is not re-queued). Cancelling an
    // id that already ran does nothing. False (logged) for a null task or id 0. Does not wake
    // the task.
    static bool CancelTask(CVZTaskBase* task, uint32_t id);
    static bool CancelTask(uint32_t id);

protected:
    friend struct vz::detail::TaskTestAccess;
    // Thread entry: runs the loop, then drops the reference that Start took for the thread.
    static void ThreadProc(void* arg);
    vzfe_t* BasePump() const;
    // Frees every queued call without running it (destructors of derived tasks call it
    // before they free what those calls' objects may still use).
    void FreePendingCalls();

    ethread_priority m_ePriority;
    std::atomic<uint32_t> m_nThreadId;
    std::atomic<vzthread_t> m_pThread;
    // Serialises Start with the thread's start and Release with the loop's end. The queues
    // have a lock of their own in the local context (held for list work only).
    CVZLock m_lock;
    vz::detail::TaskContext* m_pLocalContext;
    int m_nStartPollInterval;
    std::atomic<unsigned char> m_bStopping;
    std::atomic<unsigned char> m_bRunning;
};

// A task whose sockets are registered in a second pump, the socket pump.
class VZ_API CVZTaskIO : public CVZTaskBase {
public:
    explicit CVZTaskIO(const char* name, int startPollInterval = 1,
                       ethread_priority priority = ethread_priority_normal);
    ~CVZTaskIO() override;

    // Any thread: wakes the socket pump.
    void Signal() override;
    // Task thread: runs the socket pump for up to timeoutMs (-1 no limit). 0 means the loop
    // is busy: the sockets are then polled without waiting every 256 such calls, or sooner
    // once the millisecond tick has changed (checked every 16 calls), so that socket events
    // keep their place between queued calls without a poll per call.
    void Waiting(int timeoutMs) override;

    // Any thread (the pump itself is used on the task thread only). Null while the pump could
    // not be made for want of descriptors; the task thread tries again every 100 ms.
    vzfe_t* GetSocketPump() const { return m_pSocketPump.load(std::memory_order_acquire); }
    // The socket pump of the calling thread's task, or null when the thread has no task or
    // its task is not an I/O task (sockets can only be registered on an I/O task).
    static vzfe_t* GetFevent();

private:
    std::atomic<vzfe_t*> m_pSocketPump;
    uint64_t m_uLastPumpTry = 0;  // task thread: tick of the last attempt to make the pump
};

// A task with normal thread priority whose second constructor argument also serves as the
// start-poll interval (0 makes the starting thread yield while it waits for Start).
class VZ_API CVZTaskWin : public CVZTaskBase {
public:
    CVZTaskWin(const char* name, ethread_priority p);
    ~CVZTaskWin() override;

    void OnStart() override;
    void OnStop() override;
};

// Any thread: a new CVZTaskWin(name, p) with a count of 1, not started.
VZ_API CVZTaskBase* VZTaskCreate(const char* name, ethread_priority p);
