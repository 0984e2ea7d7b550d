// Task threads: one loop pass over the queue engine (runtime/detail/task_queue.h), the
// pumps the loop waits in, the thread's life.
//
// Wake-ups: a push signals the pump, which posts a wake-up only when none is pending. While
// the loop has work it does not wait in its pump, so the pending wake-up stays unconsumed and
// producers pay no system call (the queue's "there is work" flags and the pump's pending flag
// are sequentially consistent; see task_queue.h).
#include "runtime/task.h"

#include <pthread.h>

#include <atomic>
#include <climits>

#include "base/strutf8.h"
#include "base/syslog.h"
#include "base/vztime.h"
#include "runtime/detail/task_queue.h"
#include "runtime/detail/task_testing.h"
#include "runtime/fevent_impl.h"
#include "runtime/runtime_log_impl.h"

namespace vz::detail {

// What a task keeps beside its queues: its name and the pump its loop waits in.
struct TaskContext {
    // Set at construction.
    vz::strutf8 name;
    // The pump the loop waits in; null while it could not be made (no descriptor left), then
    // made again from the task thread (see ensure_pump).
    std::atomic<vzfe_t*> pump{nullptr};
    uint64_t lastPumpTry = 0;  // task thread: tick of the last attempt
    TaskQueue queue;
    // Loop-only: when the socket pump of an I/O task last polled while the loop was busy
    // (tick, and passes since).
    uint64_t lastPollTick = 0;
    int busyPasses = 0;
};

}  // namespace vz::detail

using vz::detail::TaskContext;

namespace {

thread_local CVZTaskBase* t_currentTask = nullptr;

// The marker that guards the no-op call Stop() pushes to wake a loop.
class CVZThreadEnding {};
using ThreadEndingHolder = CScopeHolder<CVZThreadEnding, 0, CRefCountSafe>;

ThreadEndingHolder* thread_ending_holder() {
    static CVZThreadEnding marker;
    static ThreadEndingHolder* holder = new ThreadEndingHolder(&marker);
    return holder;
}

int noop_call(void*, CRefCount*) { return 0; }

// While the loop is busy an I/O task polls its sockets at least every kBusyPassesPerPoll
// passes, and sooner when the millisecond tick has changed (looked at every kBusyTickCheck
// passes: a clock read costs about as much as a short call).
constexpr int kBusyPassesPerPoll = 256;
constexpr int kBusyTickCheck = 16;
// The shard a producer thread appends to: threads are dealt out in turn as they first push.
unsigned this_thread_shard() {
    static std::atomic<unsigned> dealt{0};
    thread_local unsigned shard =
        dealt.fetch_add(1, std::memory_order_relaxed) % vz::detail::kShards;
    return shard;
}

// A task whose pump could not be made (no descriptor left: a wake-up needs one) tries again
// from its own thread at most every kPumpRetryMs, and meanwhile waits in short sleeps instead
// of returning at once from every wait (which would spin and log without end).
constexpr uint64_t kPumpRetryMs = 100;
constexpr int kPumplessWaitMs = 10;

vzfe_t* ensure_pump(std::atomic<vzfe_t*>& slot, uint64_t& lastTry) {
    vzfe_t* fe = slot.load(std::memory_order_acquire);
    if (fe) return fe;
    const uint64_t now = vz_gettickcount();
    if (lastTry && now - lastTry < kPumpRetryMs) return nullptr;
    lastTry = now;
    fe = vzfe_alloc();  // logs its failure
    if (fe) slot.store(fe, std::memory_order_release);
    return fe;
}

void pumpless_wait(int timeoutMs) {
    if (timeoutMs == 0) return;
    vz_msleep(timeoutMs < 0 || timeoutMs > kPumplessWaitMs ? kPumplessWaitMs : timeoutMs);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CVZTaskBase::CVZTaskBase(const char* name, int startPollInterval, ethread_priority priority)
    : m_ePriority(priority),
      m_nThreadId(0),
      m_pThread(nullptr),
      m_pLocalContext(new TaskContext),
      m_nStartPollInterval(startPollInterval),
      m_bStopping(0),
      m_bRunning(0) {
    if (name) m_pLocalContext->name = name;
    m_pLocalContext->pump.store(vzfe_alloc(), std::memory_order_release);
}

CVZTaskBase::~CVZTaskBase() {
    if (RefCount() > 0)
        RT_LOG(ERROR, vz::logtag::task, "Do not delete directly, use AddRef and Release instead.");
    if (vzthread_t rec = m_pThread.exchange(nullptr)) {
        if (vzthread_selfid() == GetThreadId())
            vzthread_closehandle(rec);  // the ending thread frees its record
        else
            vzthread_terminate(rec, VZ_INFINITE);
    }
    FreePendingCalls();
    vz::detail::fe_release_all(m_pLocalContext->pump.load());
    vzfe_free(m_pLocalContext->pump.exchange(nullptr));
    RT_LOG(NOTICE, vz::logtag::task, "CVZTaskBase[%p], local_context[%p], delete[%s], ThreadId[%d]",
           static_cast<void*>(this), static_cast<void*>(m_pLocalContext), GetName(),
           static_cast<int>(GetThreadId()));
    FreePendingCalls();
    delete m_pLocalContext;
}

void CVZTaskBase::FreePendingCalls() { m_pLocalContext->queue.FreeAll(); }

bool CVZTaskBase::Release() {
    // The decrement and the wake-up happen under the task lock, and the final Release takes
    // the same lock before it deletes: the loop cannot end and delete the task while another
    // thread still signals it.
    int32_t left;
    {
        CVZAutolock guard(m_lock);
        left = m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // Also before the loop runs: the wake-up stays pending until its first wait.
        if (left == 1) Signal();
    }
    if (left == 0) {
        delete this;
        return true;
    }
    return false;
}

const char* CVZTaskBase::GetName() const { return m_pLocalContext->name.c_str(); }

vzfe_t* CVZTaskBase::BasePump() const {
    return m_pLocalContext->pump.load(std::memory_order_acquire);
}

size_t CVZTaskBase::PendingCount() { return m_pLocalContext->queue.PendingCount(); }

CVZTaskBase* CVZTaskBase::GetCurrentTask() { return t_currentTask; }

// ---------------------------------------------------------------------------------------------
// Queues

// A call queued from the task's own loop needs no wake-up: the loop works out its next wait
// only after the running call (or the socket events of this pass) returned, and then sees the
// new call. Any other thread wakes the loop.
namespace {
void WakeFor(CVZTaskBase* task) {
    if (task != t_currentTask) task->Signal();
}
}  // namespace

uint32_t CVZTaskBase::PushTask(CVZTaskBase* task, const CScopeCall& call) {
    if (!task) {
        RT_LOG(ERROR, vz::logtag::task, "push task illegal argument!");
        return 0;
    }
    const uint32_t id = task->m_pLocalContext->queue.PushImmediate(call, this_thread_shard());
    if (!id) {
        RT_LOG(ERROR, vz::logtag::task, "CVZTaskBase[%p], not enough space to place more task!",
               static_cast<void*>(task));
        return 0;
    }
    WakeFor(task);
    return id;
}

uint32_t CVZTaskBase::PushTask(const CScopeCall& call) { return PushTask(GetCurrentTask(), call); }

uint32_t CVZTaskBase::PushDelayTask(CVZTaskBase* task, const CScopeCall& call, long long delayMs,
                                    etask_mode mode) {
    if (!task || delayMs < 0) {
        RT_LOG(ERROR, vz::logtag::task, "push delay illegal argument!");
        return 0;
    }
    const uint64_t due = vz_gettickcount() + static_cast<uint64_t>(delayMs);
    const uint32_t id = task->m_pLocalContext->queue.PushDelayed(call, due, delayMs, mode);
    if (!id) {
        RT_LOG(ERROR, vz::logtag::task, "CVZTaskBase[%p], not enough space to place more task!",
               static_cast<void*>(task));
        return 0;
    }
    WakeFor(task);
    return id;
}

uint32_t CVZTaskBase::PushDelayTask(const CScopeCall& call, long long delayMs, etask_mode mode) {
    return PushDelayTask(GetCurrentTask(), call, delayMs, mode);
}

bool CVZTaskBase::CancelTask(CVZTaskBase* task, uint32_t id) {
    if (!task || id == 0) {
        RT_LOG(ERROR, vz::logtag::task, "cancel task illegal argument!");
        return false;
    }
    task->m_pLocalContext->queue.Cancel(id);
    return true;
}

bool CVZTaskBase::CancelTask(uint32_t id) { return CancelTask(GetCurrentTask(), id); }

// ---------------------------------------------------------------------------------------------
// One pass: at most one immediate and one due delayed call, then the wait to report.

int CVZTaskBase::Eachloop() {
    vz::detail::TaskQueue& q = m_pLocalContext->queue;
    // The clock is read only when delayed calls exist (a clock read costs as much as a call).
    const bool anyDelayed = q.HasDelayed();
    const uint64_t now = anyDelayed ? vz_gettickcount() : 0;
    uint64_t freshTick = now;  // a tick read after the last call that ran, or 0
    q.ApplyPendingCancels();
    if (q.RunNextImmediate()) freshTick = 0;
    if (anyDelayed) q.RunDueDelayed(now, &freshTick);
    return q.WaitTime(freshTick);
}

void CVZTaskBase::OnStart() { vzthread_setname(GetName()); }

void CVZTaskBase::OnStop() {}

void CVZTaskBase::Signal() {
    // Without a pump the loop waits in short sleeps: nothing to wake.
    if (vzfe_t* fe = m_pLocalContext->pump.load(std::memory_order_acquire)) vzfe_signal(fe);
}

void CVZTaskBase::Waiting(int timeoutMs) {
    if (timeoutMs == 0) return;
    TaskContext* c = m_pLocalContext;
    if (vzfe_t* fe = ensure_pump(c->pump, c->lastPumpTry))
        vzfe_loop2(fe, timeoutMs);
    else
        pumpless_wait(timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Thread life

bool CVZTaskBase::Start() {
    CVZAutolock guard(m_lock);
    if (m_pThread.load(std::memory_order_acquire) || m_bRunning.load() || m_nThreadId.load() ||
        m_bStopping.load()) {
        RT_LOG(WARNING, vz::logtag::task, "CVZTaskBase[%p], call_ThreadId[%d], aready started!",
               static_cast<void*>(this), static_cast<int>(vzthread_selfid()));
        return false;
    }
    // The thread's own reference, taken before the thread exists: an owner releasing right
    // after Start can never bring the count to 0 under the starting thread.
    AddRef();
    vzthread_t t = vzthread_create(&CVZTaskBase::ThreadProc, this, m_ePriority);
    if (!t) {
        m_nRefCount.fetch_sub(1, std::memory_order_acq_rel);  // the caller still holds one
        return false;
    }
    m_pThread.store(t, std::memory_order_release);
    return true;
}

bool CVZTaskBase::IsStarted() {
    return m_pThread.load(std::memory_order_acquire) != nullptr && !m_bStopping.load();
}

bool CVZTaskBase::Stop() {
    vzthread_t rec = m_pThread.load(std::memory_order_acquire);
    if (!rec) {
        RT_LOG(WARNING, vz::logtag::task, "CVZTaskBase[%p], call_ThreadId[%d] has not started yet!",
               static_cast<void*>(this), static_cast<int>(vzthread_selfid()));
        return false;
    }
    m_bStopping.store(1, std::memory_order_release);
    // A repeating no-op wakes the loop now and every 10 ms until it has seen the flag.
    PushDelayTask(this, CScopeCall(thread_ending_holder(), nullptr, &noop_call), 10,
                  etask_mode_repeat);
    const bool self = vzthread_selfid() == GetThreadId();
    rec = m_pThread.exchange(nullptr, std::memory_order_acq_rel);
    if (!self) {
        RT_LOG(NOTICE, vz::logtag::task, "CVZTaskBase::Stop from other thread");
        if (rec && vzthread_terminate(rec, VZ_INFINITE) != 0)
            RT_LOG(ERROR, vz::logtag::task, "CVZTaskBase::Stop terminate thread failed!");
    } else {
        RT_LOG(ERROR, vz::logtag::task, "CVZTaskBase::Stop self!");
        if (rec) vzthread_closehandle(rec);  // the ending thread frees its record
    }
    return true;
}

void CVZTaskBase::ThreadProc(void* arg) {
    auto* task = static_cast<CVZTaskBase*>(arg);
    task->Runloop();
    task->Release();  // may delete the task, here on its own thread
    t_currentTask = nullptr;
    vz::detail::thread_set_reserved(VZ_THREAD_KEY_TASK, nullptr);
    vz::detail::thread_set_reserved(VZ_THREAD_KEY_NAME, nullptr);
}

void CVZTaskBase::Runloop() {
    // Start() stores the record while holding the lock: wait until it has.
    for (;;) {
        {
            CVZAutolock guard(m_lock);
            if (m_pThread.load(std::memory_order_acquire) || m_bStopping.load()) break;
        }
        vz_msleep(static_cast<uint32_t>(m_nStartPollInterval > 0 ? m_nStartPollInterval : 0));
    }
    if (vz::detail::thread_set_reserved(VZ_THREAD_KEY_TASK, this) != 0 ||
        vz::detail::thread_set_reserved(VZ_THREAD_KEY_NAME, const_cast<char*>(GetName())) != 0) {
        RT_LOG(ERROR, vz::logtag::task, "CVZTaskBase[%p], thread[%d] stop exceptly!",
               static_cast<void*>(this), static_cast<int>(vzthread_selfid()));
        return;
    }
    t_currentTask = this;
    m_nThreadId.store(vzthread_selfid(), std::memory_order_release);
    RT_LOG(NOTICE, vz::logtag::task,
           "CVZTaskBase[%p], local_context[%p], Runloop[%s], ThreadId[%d]",
           static_cast<void*>(this), static_cast<void*>(m_pLocalContext), GetName(),
           static_cast<int>(GetThreadId()));
    OnStart();
    m_bRunning.store(1, std::memory_order_release);
    while (!vzthread_signaled() && !m_bStopping.load(std::memory_order_acquire)) {
        Waiting(Eachloop());
        if (RefCount() == 1 && !m_bStopping.load(std::memory_order_acquire)) {
            RT_LOG(NOTICE, vz::logtag::task, "CVZTaskBase refcount == 1, exit runloop !!!");
            break;
        }
    }
    OnStop();
    m_bRunning.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Variants

CVZTaskIO::CVZTaskIO(const char* name, int startPollInterval, ethread_priority priority)
    : CVZTaskBase(name, startPollInterval, priority), m_pSocketPump(vzfe_alloc()) {}

CVZTaskIO::~CVZTaskIO() {
    // Pending calls may hold objects whose destructors unregister from the socket pump.
    FreePendingCalls();
    vz::detail::fe_release_all(m_pSocketPump.load());
    vzfe_free(m_pSocketPump.exchange(nullptr));
}

void CVZTaskIO::Signal() {
    if (vzfe_t* fe = m_pSocketPump.load(std::memory_order_acquire)) vzfe_signal(fe);
}

void CVZTaskIO::Waiting(int timeoutMs) {
    TaskContext* c = m_pLocalContext;
    if (timeoutMs == 0) {
        // The loop is busy: poll the sockets (without waiting) every kBusyPassesPerPoll passes,
        // and sooner once the millisecond tick has changed, not once per queued call. Socket
        // events are still dispatched between calls, within a bounded time.
        const int passes = ++c->busyPasses;
        if (passes < kBusyPassesPerPoll) {
            if (passes % kBusyTickCheck != 0) return;
            if (vz_gettickcount() == c->lastPollTick) return;
        }
        c->lastPollTick = vz_gettickcount();
    }
    c->busyPasses = 0;
    if (vzfe_t* fe = ensure_pump(m_pSocketPump, m_uLastPumpTry))
        vzfe_loop2(fe, timeoutMs);
    else
        pumpless_wait(timeoutMs);
}

vzfe_t* CVZTaskIO::GetFevent() {
    auto* io = dynamic_cast<CVZTaskIO*>(GetCurrentTask());
    return io ? io->GetSocketPump() : nullptr;
}

CVZTaskWin::CVZTaskWin(const char* name, ethread_priority p)
    : CVZTaskBase(name, static_cast<int>(p), ethread_priority_normal) {}

CVZTaskWin::~CVZTaskWin() = default;

// The component runtime has no counterpart here: naming the thread is all there is to do.
void CVZTaskWin::OnStart() { CVZTaskBase::OnStart(); }

void CVZTaskWin::OnStop() {}

CVZTaskBase* VZTaskCreate(const char* name, ethread_priority p) { return new CVZTaskWin(name, p); }

// ---------------------------------------------------------------------------------------------
// Test hooks

void vz::detail::TaskTestAccess::SetNextId(CVZTaskBase* task, uint32_t id) {
    task->m_pLocalContext->queue.SwitchToLockedIds(id);
}
