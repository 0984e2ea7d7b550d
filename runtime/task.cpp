// Task threads: the queues, one loop pass, the thread's life.
//
// Queue layout (all under the context's queue lock; calls always run outside it):
// - immediate calls: an intrusive FIFO list;
// - delayed calls: a multimap keyed by due time. Insertion into a multimap goes after the
//   elements with an equal key, so equal due times keep push order; insert and removal are
//   O(log n), and a repeating call is moved back with its own map node (no allocation);
// - ids: id -> node, for cancelling and for skipping ids still in use when allocating;
// - cancels: ids to remove, applied when a pass takes its calls and again before the due
//   delayed call runs (so an immediate call can cancel a delayed call due in the same pass);
//   a call taken out to run keeps its id until it ran, so a cancel still reaches it (a
//   repeating call cancelled while it runs is not queued again).
#include "runtime/task.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <map>
#include <set>

#include "base/strutf8.h"
#include "base/syslog.h"
#include "base/vztime.h"
#include "runtime/detail/id_table.h"
#include "runtime/fevent_impl.h"

#define TASK_LOG(level, ...) vzsyslog((level), vz::logtag::task, __LINE__, __VA_ARGS__)

namespace vz::detail {

struct TaskNode;
using DelayedList = std::multimap<uint64_t, TaskNode*>;

struct TaskNode {
    explicit TaskNode(const CScopeCall& c) : call(c) {}
    CScopeCall call;
    uint32_t id = 0;
    int32_t mode = etask_mode_once;
    int64_t delayMs = 0;
    bool delayed = false;
    bool running = false;    // a delayed call taken out to run (its id stays in use)
    bool cancelled = false;  // cancelled while taken out
    TaskNode* prev = nullptr;  // immediate list links; also chains dropped nodes
    TaskNode* next = nullptr;
    DelayedList::iterator pos;  // valid while a delayed node is in the list
};

struct TaskContext {
    TaskContext() {
        // The queue lock is held for a few pointer moves only; spinning briefly before
        // sleeping keeps producers and the loop from trading futex wake-ups.
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&lock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~TaskContext() { pthread_mutex_destroy(&lock); }
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    pthread_mutex_t lock;  // guards everything below but the name and the pump
    TaskNode* head = nullptr;
    TaskNode* tail = nullptr;
    DelayedList delayed;
    IdTable<TaskNode> ids;
    std::set<uint32_t> cancels;
    std::atomic<bool> cancelsPending{false};  // cancels is not empty (read without the lock)
    size_t taken = 0;  // delayed calls taken out to run (their ids are still in `ids`)
    uint32_t nextId = 1;
    vz::strutf8 name;
    vzfe_t* pump = nullptr;

    void Append(TaskNode* n) {
        n->prev = tail;
        n->next = nullptr;
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
    }
    void Unlink(TaskNode* n) {
        if (n->prev)
            n->prev->next = n->next;
        else
            head = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail = n->prev;
        n->prev = n->next = nullptr;
    }
    // First free id from nextId on, skipping ids in use and ids waiting to be cancelled; 0 when
    // the queue is full.
    uint32_t AllocId() {
        if (ids.size() >= 0x7FFFFFFFu) return 0;
        uint32_t id = nextId;
        for (;;) {
            if (id == 0) id = 1;  // 0 is the failure result
            if (!ids.find(id) && (cancels.empty() || !cancels.count(id))) break;
            ++id;
        }
        nextId = id + 1;
        return id;
    }
    // Unlinks every cancelled node onto *dropped (freed by the caller outside the lock).
    void ApplyCancels(TaskNode** dropped) {
        if (cancels.empty()) return;
        for (uint32_t id : cancels) {
            TaskNode* n = ids.find(id);
            if (!n) continue;
            if (n->running) {
                n->cancelled = true;  // dropped by the pass that took it
                continue;
            }
            if (n->delayed)
                delayed.erase(n->pos);
            else
                Unlink(n);
            ids.erase(id);
            n->next = *dropped;
            *dropped = n;
        }
        cancels.clear();
        cancelsPending.store(false, std::memory_order_release);
    }
    // The wait Eachloop reports: 0 with immediate calls pending, the time until the next
    // delayed call, or -1.
    int WaitTime() const;
    // Moves every node out (for destruction).
    TaskNode* TakeAll() {
        TaskNode* all = nullptr;
        while (head) {
            TaskNode* n = head;
            Unlink(n);
            n->next = all;
            all = n;
        }
        for (auto& d : delayed) {
            d.second->next = all;
            all = d.second;
        }
        delayed.clear();
        ids.clear();
        taken = 0;
        cancels.clear();
        cancelsPending.store(false, std::memory_order_release);
        return all;
    }
};

// Holds a context's queue lock for a scope.
class QueueLock {
public:
    explicit QueueLock(TaskContext* c) : m_c(c) { pthread_mutex_lock(&m_c->lock); }
    ~QueueLock() { pthread_mutex_unlock(&m_c->lock); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    TaskContext* m_c;
};

void FreeChain(TaskNode* n) {
    while (n) {
        TaskNode* next = n->next;
        delete n;  // releases the call's guard and argument
        n = next;
    }
}

}  // namespace vz::detail

using vz::detail::QueueLock;
using vz::detail::TaskContext;
using vz::detail::TaskNode;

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

int clamp_wait(uint64_t ms) { return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : int(ms); }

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
    m_pLocalContext->pump = vzfe_alloc();
}

CVZTaskBase::~CVZTaskBase() {
    if (RefCount() > 0)
        TASK_LOG(VZ_LOG_ERROR, "Do not delete directly, use AddRef and Release instead.");
    if (vzthread_t rec = m_pThread.exchange(nullptr)) {
        if (vzthread_selfid() == GetThreadId())
            vzthread_closehandle(rec);  // the ending thread frees its record
        else
            vzthread_terminate(rec, VZ_INFINITE);
    }
    FreePendingCalls();
    vz::detail::fe_release_all(m_pLocalContext->pump);
    vzfe_free(m_pLocalContext->pump);
    TASK_LOG(VZ_LOG_NOTICE, "CVZTaskBase[%p], local_context[%p], delete[%s], ThreadId[%d]",
             static_cast<void*>(this), static_cast<void*>(m_pLocalContext), GetName(),
             static_cast<int>(GetThreadId()));
    FreePendingCalls();
    delete m_pLocalContext;
}

void CVZTaskBase::FreePendingCalls() {
    // Freeing a call may run destructors that push or cancel calls here: repeat until empty.
    for (;;) {
        TaskNode* all;
        {
            QueueLock guard(m_pLocalContext);
            all = m_pLocalContext->TakeAll();
        }
        if (!all) return;
        vz::detail::FreeChain(all);
    }
}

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

vzfe_t* CVZTaskBase::BasePump() const { return m_pLocalContext->pump; }

size_t CVZTaskBase::PendingCount() {
    QueueLock guard(m_pLocalContext);
    return m_pLocalContext->ids.size() - m_pLocalContext->taken;
}

CVZTaskBase* CVZTaskBase::GetCurrentTask() { return t_currentTask; }

// ---------------------------------------------------------------------------------------------
// Queues

uint32_t CVZTaskBase::PushTask(CVZTaskBase* task, const CScopeCall& call) {
    if (!task) {
        TASK_LOG(VZ_LOG_ERROR, "push task illegal argument!");
        return 0;
    }
    auto* node = new TaskNode(call);
    uint32_t id;
    {
        QueueLock guard(task->m_pLocalContext);
        TaskContext* c = task->m_pLocalContext;
        id = c->AllocId();
        if (id) {
            node->id = id;
            c->Append(node);
            c->ids.insert(id, node);
        }
    }
    if (!id) {
        TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase[%p], not enough space to place more task!",
                 static_cast<void*>(task));
        delete node;
        return 0;
    }
    task->Signal();
    return id;
}

uint32_t CVZTaskBase::PushTask(const CScopeCall& call) { return PushTask(GetCurrentTask(), call); }

uint32_t CVZTaskBase::PushDelayTask(CVZTaskBase* task, const CScopeCall& call, long long delayMs,
                                    etask_mode mode) {
    if (!task || delayMs < 0) {
        TASK_LOG(VZ_LOG_ERROR, "push delay illegal argument!");
        return 0;
    }
    auto* node = new TaskNode(call);
    node->mode = mode;
    node->delayMs = delayMs;
    node->delayed = true;
    uint64_t due = vz_gettickcount() + static_cast<uint64_t>(delayMs);
    uint32_t id;
    {
        QueueLock guard(task->m_pLocalContext);
        TaskContext* c = task->m_pLocalContext;
        id = c->AllocId();
        if (id) {
            node->id = id;
            node->pos = c->delayed.emplace(due, node);
            c->ids.insert(id, node);
        }
    }
    if (!id) {
        TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase[%p], not enough space to place more task!",
                 static_cast<void*>(task));
        delete node;
        return 0;
    }
    task->Signal();
    return id;
}

uint32_t CVZTaskBase::PushDelayTask(const CScopeCall& call, long long delayMs, etask_mode mode) {
    return PushDelayTask(GetCurrentTask(), call, delayMs, mode);
}

bool CVZTaskBase::CancelTask(CVZTaskBase* task, uint32_t id) {
    if (!task || id == 0) {
        TASK_LOG(VZ_LOG_ERROR, "cancel task illegal argument!");
        return false;
    }
    QueueLock guard(task->m_pLocalContext);
    task->m_pLocalContext->cancels.insert(id);
    task->m_pLocalContext->cancelsPending.store(true, std::memory_order_release);
    return true;
}

bool CVZTaskBase::CancelTask(uint32_t id) { return CancelTask(GetCurrentTask(), id); }

// ---------------------------------------------------------------------------------------------
// One pass

int CVZTaskBase::Eachloop() {
    TaskContext* c = m_pLocalContext;
    const uint64_t now = vz_gettickcount();
    TaskNode* dropped = nullptr;
    TaskNode* imm = nullptr;
    TaskNode* due = nullptr;
    vz::detail::DelayedList::node_type handle;
    int wait = 0;
    {
        QueueLock guard(c);
        c->ApplyCancels(&dropped);
        if ((imm = c->head) != nullptr) {
            c->Unlink(imm);
            c->ids.erase(imm->id);
        }
        if (!c->delayed.empty() && c->delayed.begin()->first <= now) {
            handle = c->delayed.extract(c->delayed.begin());
            due = handle.mapped();
            due->running = true;  // its id stays in use until it ran: a cancel still finds it
            ++c->taken;
        } else {
            wait = c->WaitTime();
        }
    }
    vz::detail::FreeChain(dropped);
    if (imm) {
        imm->call();  // returns 9 without running when the guard is gone
        delete imm;
    }
    if (!due) return wait;

    // The immediate call may have cancelled the delayed one due in this pass.
    if (c->cancelsPending.load(std::memory_order_acquire)) {
        dropped = nullptr;
        {
            QueueLock guard(c);
            c->ApplyCancels(&dropped);
        }
        vz::detail::FreeChain(dropped);
    }
    const bool run = !due->cancelled;
    const int result = run ? due->call() : 9;
    bool keep = false;
    {
        QueueLock guard(c);
        due->running = false;
        --c->taken;
        if (run && due->mode == etask_mode_repeat) {
            if (result == 9) {
                TASK_LOG(VZ_LOG_ERROR,
                         "object is not valid anymore for task[%d], just remove it! please "
                         "call CancelTask when object destroyed....",
                         static_cast<int>(due->id));
            } else if (due->cancelled || c->cancels.erase(due->id)) {
                // cancelled while it ran
            } else {
                keep = true;
                handle.key() = vz_gettickcount() + static_cast<uint64_t>(due->delayMs);
                due->pos = c->delayed.insert(std::move(handle));
            }
        }
        if (!keep) c->ids.erase(due->id);
        wait = c->WaitTime();
    }
    if (!keep) delete due;
    return wait;
}

int vz::detail::TaskContext::WaitTime() const {
    if (head) return 0;
    if (delayed.empty()) return -1;
    uint64_t next = delayed.begin()->first;
    uint64_t t = vz_gettickcount();
    return next <= t ? 0 : clamp_wait(next - t);
}

void CVZTaskBase::OnStart() { vzthread_setname(GetName()); }

void CVZTaskBase::OnStop() {}

void CVZTaskBase::Signal() { vzfe_signal(m_pLocalContext->pump); }

void CVZTaskBase::Waiting(int timeoutMs) {
    if (timeoutMs == 0) return;
    vzfe_loop2(m_pLocalContext->pump, timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Thread life

bool CVZTaskBase::Start() {
    CVZAutolock guard(m_lock);
    if (m_pThread.load(std::memory_order_acquire) || m_bRunning.load() || m_nThreadId.load() ||
        m_bStopping.load()) {
        TASK_LOG(VZ_LOG_WARNING, "CVZTaskBase[%p], call_ThreadId[%d], aready started!",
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
        TASK_LOG(VZ_LOG_WARNING, "CVZTaskBase[%p], call_ThreadId[%d] has not started yet!",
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
        TASK_LOG(VZ_LOG_NOTICE, "CVZTaskBase::Stop from other thread");
        if (rec && vzthread_terminate(rec, VZ_INFINITE) != 0)
            TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase::Stop terminate thread failed!");
    } else {
        TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase::Stop self!");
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
        vz::detail::thread_set_reserved(VZ_THREAD_KEY_NAME,
                                        const_cast<char*>(GetName())) != 0) {
        TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase[%p], thread[%d] stop exceptly!",
                 static_cast<void*>(this), static_cast<int>(vzthread_selfid()));
        return;
    }
    t_currentTask = this;
    m_nThreadId.store(vzthread_selfid(), std::memory_order_release);
    TASK_LOG(VZ_LOG_NOTICE, "CVZTaskBase[%p], local_context[%p], Runloop[%s], ThreadId[%d]",
             static_cast<void*>(this), static_cast<void*>(m_pLocalContext), GetName(),
             static_cast<int>(GetThreadId()));
    OnStart();
    m_bRunning.store(1, std::memory_order_release);
    while (!vzthread_signaled() && !m_bStopping.load(std::memory_order_acquire)) {
        Waiting(Eachloop());
        if (RefCount() == 1 && !m_bStopping.load(std::memory_order_acquire)) {
            TASK_LOG(VZ_LOG_NOTICE, "CVZTaskBase refcount == 1, exit runloop !!!");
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
    vz::detail::fe_release_all(m_pSocketPump);
    vzfe_free(m_pSocketPump);
    m_pSocketPump = nullptr;
}

void CVZTaskIO::Signal() { vzfe_signal(m_pSocketPump); }

void CVZTaskIO::Waiting(int timeoutMs) { vzfe_loop2(m_pSocketPump, timeoutMs); }

vzfe_t* CVZTaskIO::GetFevent() {
    auto* io = dynamic_cast<CVZTaskIO*>(GetCurrentTask());
    return io ? io->m_pSocketPump : nullptr;
}

CVZTaskWin::CVZTaskWin(const char* name, ethread_priority p)
    : CVZTaskBase(name, static_cast<int>(p), ethread_priority_normal) {}

CVZTaskWin::~CVZTaskWin() = default;

// The component runtime has no counterpart here: naming the thread is all there is to do.
void CVZTaskWin::OnStart() { CVZTaskBase::OnStart(); }

void CVZTaskWin::OnStop() {}

CVZTaskBase* VZTaskCreate(const char* name, ethread_priority p) { return new CVZTaskWin(name, p); }
