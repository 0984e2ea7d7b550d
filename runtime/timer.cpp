// Timers over delayed task calls.
#include "runtime/timer.h"

#include <algorithm>

#include "base/syslog.h"
#include "base/thread.h"
#include "runtime/runtime_log_impl.h"
#include "runtime/task.h"
#include "runtime/timer_impl.h"

// Turns delayed task calls into OnTimer calls on an owner object. The owner classes forward
// SetTimer and KillTimer to a shared counted core, whose map holds one record per timer id. Set
// pushes Fire as a delayed call and stores the record; Fire looks the record up again, checks its
// generation and calls the owner outside the core lock. Owner destructors must kill all timers,
// detach and then release the core, because calls still queued may outlive the owner.
CVZTimerBase::~CVZTimerBase() = default;

// ---------------------------------------------------------------------------------------------
// Core

CVZRealTimer::CVZRealTimer(bool threadSafe, CVZTimerBase* owner)
    : m_pLock(threadSafe ? new CVZLock : nullptr), m_pOwner(owner), m_nGeneration(0) {}

CVZRealTimer::~CVZRealTimer() { delete m_pLock; }

// Expects the core lock to be held, and leaves it invalid. The references go to out instead of
// being dropped here, so the caller's Releases must outlive its lock guard.
void CVZRealTimer::EraseLocked(std::map<uint32_t, Record>::iterator it, Releases& out) {
    Record& r = it->second;
    if (r.taskId) CVZTaskBase::CancelTask(r.task, r.taskId);
    out.refs.push_back(r.task);
    if (r.holdsRef) out.refs.push_back(this);
    m_timers.erase(it);
}

void CVZRealTimer::Set(CVZTaskBase* task, uint32_t id, uint32_t intervalMs, bool once) {
    // Without a lock the map is only protected by staying on the task's thread, so a call from
    // another thread is refused before it touches anything.
    if (!m_pLock && vzthread_selfid() != task->GetThreadId()) {
        RT_LOG(ERROR, vz::logtag::timer, "SetTimer fail, in other thread curthread[%u] != [%u]",
               vzthread_selfid(), task->GetThreadId());
        return;
    }
    // Declared before the guard, so it is destroyed after it and the references drop with the lock
    // already free.
    Releases releases;
    CVZAutolockex guard(m_pLock);
    bool holdsRef = false;
    auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        // Restart: the old setting's call is cancelled; the record's core reference moves on.
        Record& old = it->second;
        if (old.taskId) CVZTaskBase::CancelTask(old.task, old.taskId);
        // The old reference is dropped only at return, after the AddRef below, so restarting on
        // the same task never lets this record's hold lapse.
        releases.refs.push_back(old.task);
        holdsRef = old.holdsRef;
        m_timers.erase(it);
    }
    // One counter serves all ids. If id 5 is set as generation 1 and restarted as 2, a queued fire
    // carrying 1 finds 2 in the record and is ignored.
    const uint64_t generation = ++m_nGeneration;
    auto* arg = new CVZRealTimerArg(id, generation);
    CScopeCall call(SafeInstance(), this, &CVZRealTimer::Fire, arg);
    arg->Release();
    uint32_t taskId = CVZTaskBase::PushDelayTask(task, call, intervalMs,
                                                 once ? etask_mode_once : etask_mode_repeat);
    task->AddRef();
    if (!holdsRef) {
        AddRef();
        holdsRef = true;
    }
    // Stored even when the push gave 0. With a lock, a fire that comes due at once blocks in Fire
    // until this record exists.
    m_timers.emplace(id, Record{task, taskId, once, holdsRef, generation});
}

void CVZRealTimer::Kill(uint32_t id) {
    {
        Releases releases;
        CVZAutolockex guard(m_pLock);
        if (id == VZ_TIMER_ALL) {
            while (!m_timers.empty()) EraseLocked(m_timers.begin(), releases);
        } else {
            auto it = m_timers.find(id);
            if (it != m_timers.end()) EraseLocked(it, releases);
        }
    }
    // Must run after the block above has freed the core lock: a running OnTimer may itself call
    // SetTimer or KillTimer and would otherwise deadlock with this wait. Killing a single id does
    // not wait.
    if (id == VZ_TIMER_ALL) WaitForOtherCallbacks();
}

void CVZRealTimer::DetachOwner() {
    {
        CVZAutolockex guard(m_pLock);
        // Fire reads the owner and registers its call under this same lock, so it either sees null
        // here or is already in m_running when the wait below starts.
        m_pOwner.store(nullptr, std::memory_order_release);
    }
    WaitForOtherCallbacks();
}

size_t CVZRealTimer::Count() {
    CVZAutolockex guard(m_pLock);
    return m_timers.size();
}

void CVZRealTimer::WaitForOtherCallbacks() {
    if (!m_pLock) return;  // single-thread mode: every call is on the task thread
    const uint32_t self = vzthread_selfid();
    std::unique_lock<std::mutex> lock(m_cbMutex);
    // Entries of the calling thread are ignored, so OnTimer can kill all timers without waiting
    // for itself. With m_running {7, 9}, thread 7 waits only until 9 is gone.
    m_cbDone.wait(lock, [&] {
        return std::all_of(m_running.begin(), m_running.end(),
                           [self](uint32_t t) { return t == self; });
    });
}

int CVZRealTimer::Fire(void* target, CRefCount* arg) {
    auto* core = static_cast<CVZRealTimer*>(target);
    auto* timerArg = static_cast<CVZRealTimerArg*>(arg);
    const uint32_t id = timerArg->m_nId;
    const uint32_t self = vzthread_selfid();
    CVZTimerBase* owner = nullptr;
    {
        Releases releases;  // dropped after the lock; the running call keeps the core alive
        CVZAutolockex guard(core->m_pLock);
        auto it = core->m_timers.find(id);
        if (it == core->m_timers.end() || it->second.generation != timerArg->m_nGeneration) {
            RT_LOG(NOTICE, vz::logtag::timer, "Timer not Exist [%u]", id);
            return 1;
        }
        // A one-shot record goes before OnTimer runs, so OnTimer can set the same id again as a
        // new timer.
        if (it->second.once) {
            releases.refs.push_back(it->second.task);
            if (it->second.holdsRef) releases.refs.push_back(core);
            core->m_timers.erase(it);
        }
        owner = core->m_pOwner.load(std::memory_order_acquire);
        if (owner && core->m_pLock) {
            // Registered under the core lock, so a destructor that cleared the owner or killed
            // every timer after this point waits for this call.
            std::lock_guard<std::mutex> g(core->m_cbMutex);
            core->m_running.push_back(self);
        }
    }
    if (!owner) return 0;
    // No timer lock is held here. Afterwards only the core is used, since OnTimer may have
    // destroyed its owner.
    owner->OnTimer(id);
    if (!core->m_pLock) return 0;
    std::lock_guard<std::mutex> g(core->m_cbMutex);
    // Removes one entry, not all of this thread's, so an outer call nested on the same thread
    // stays registered.
    core->m_running.erase(std::find(core->m_running.begin(), core->m_running.end(), self));
    core->m_cbDone.notify_all();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Owners

CVZTimer::CVZTimer(unsigned char threadSafe, CVZTaskBase* task)
    : m_pCore(new CVZRealTimer(threadSafe != 0, this)), m_pTask(task) {
    if (m_pTask) m_pTask->AddRef();
}

CVZTimer::~CVZTimer() {
    m_pCore->Kill(VZ_TIMER_ALL);
    m_pCore->DetachOwner();
    m_pCore->Release();
    if (m_pTask) m_pTask->Release();
}

void CVZTimer::SetTimerTask(CVZTaskBase* task) {
    if (task == m_pTask) return;
    // Without a bound task there can be no records, as SetTimer binds one before it reaches the
    // core.
    if (m_pTask) {
        m_pCore->Kill(VZ_TIMER_ALL);
        m_pTask->Release();
    }
    m_pTask = task;
    if (m_pTask) m_pTask->AddRef();
}

void CVZTimer::SetTimer(unsigned int id, unsigned int intervalMs, unsigned char once) {
    if (!m_pTask) {
        CVZTaskBase* current = CVZTaskBase::GetCurrentTask();
        if (!current) {
            RT_LOG(ERROR, vz::logtag::timer, "SetTimer Fail, Task = NULL");
            return;
        }
        current->AddRef();
        m_pTask = current;
    }
    m_pCore->Set(m_pTask, id, intervalMs, once != 0);
}

void CVZTimer::KillTimer(unsigned int id) {
    if (m_pTask) m_pCore->Kill(id);
}

CVZTimer_MultiThread::CVZTimer_MultiThread() : m_pCore(new CVZRealTimer(true, this)) {}

CVZTimer_MultiThread::~CVZTimer_MultiThread() {
    m_pCore->Kill(VZ_TIMER_ALL);
    m_pCore->DetachOwner();
    m_pCore->Release();
}

// Ids are shared across tasks: setting an id already in use on another task cancels it there and
// moves it to this one.
void CVZTimer_MultiThread::SetTimer(CVZTaskBase* task, unsigned int id, unsigned int intervalMs,
                                    unsigned char once) {
    if (!task) {
        RT_LOG(ERROR, vz::logtag::timer, "SetTimer Fail, Task = NULL");
        return;
    }
    m_pCore->Set(task, id, intervalMs, once != 0);
}

void CVZTimer_MultiThread::KillTimer(unsigned int id) { m_pCore->Kill(id); }
