// Task threads: the queues, one loop pass, the thread's life.
//
// Queue layout (calls always run outside every lock):
// - immediate calls: each producer thread appends to one of kShards small queues of the task
//   (threads are spread over them, so producers on different threads rarely meet on one
//   lock), under that queue's own lock. Every call takes a ticket from one 64-bit counter
//   that never wraps: tickets give the order in which calls run. When the loop has run its
//   batch, it takes every shard (and the overflow queue below) in one round and merges them
//   by ticket into its own `batch`, one call run per pass; the emptied vectors go back to
//   the shards, so a push allocates nothing once they have grown. A call whose ticket is
//   newer than the counter read at the start of the round waits for the next round: calls
//   pushed before it (on threads that had not yet stored them) then run first;
// - ids: while fewer than 2^32 tickets were handed out, a call's id is its ticket, so ids are
//   unique without a lock. After that (or when a test sets the counter) the queues switch
//   for good to the locked way: ids come from a 32-bit counter under the context lock that
//   skips ids still in use, and immediate calls go to the overflow queue `queue` under that
//   lock (sorted by id there, so a cancel finds them by binary search);
// - delayed calls: a multimap keyed by due time. Insertion into a multimap goes after the
//   elements with an equal key, so equal due times keep push order; insert and removal are
//   O(log n), and a repeating call is moved back with its own map node (no allocation). The
//   earliest due time is mirrored in an atomic, so a pass with nothing due takes no lock;
// - ids of delayed calls: id -> node, for cancelling and for skipping ids still in use;
// - cancels: ids to remove, applied under the context lock before every call the loop runs
//   (so a call can cancel another call of the same pass); a delayed call taken out to run
//   keeps its id until it ran, so a cancel still reaches it (a repeating call cancelled
//   while it runs is not queued again).
//
// Wake-ups: a push signals the pump, which posts a wake-up only when none is pending. While
// the loop has work it does not wait in its pump, so the pending wake-up stays unconsumed and
// producers pay no system call. The flags that tell the loop "there is work" and the pump's
// pending flag are sequentially consistent: a producer stores the flag, then reads "pending";
// the loop clears "pending", then reads the flag, so at least one side sees the other.
#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/strutf8.h"
#include "base/syslog.h"
#include "base/vztime.h"
#include "runtime/detail/id_table.h"
#include "runtime/detail/queue_mutex.h"
#include "runtime/detail/task_testing.h"
#include "runtime/fevent_impl.h"

#define TASK_LOG(level, ...) vzsyslog((level), vz::logtag::task, __LINE__, __VA_ARGS__)

namespace vz::detail {

struct TaskNode;
using DelayedList = std::multimap<uint64_t, TaskNode*>;

// A delayed call.
struct TaskNode {
    explicit TaskNode(const CScopeCall& c) : call(c) {}
    CScopeCall call;
    uint32_t id = 0;
    int32_t mode = etask_mode_once;
    int64_t delayMs = 0;
    bool running = false;    // taken out to run (its id stays in use)
    bool cancelled = false;  // cancelled while taken out
    TaskNode* next = nullptr;  // chains dropped nodes
    DelayedList::iterator pos;  // valid while the node is in the list
};

// An immediate call, stored by value. A cancelled entry keeps its place (and id) with an empty
// call until its vector is recycled.
struct ImmCall {
    explicit ImmCall(const CScopeCall& c) : call(c) {}
    CScopeCall call;
    uint64_t ticket = 0;  // run order
    uint32_t id = 0;
    bool cancelled = false;
};
using ImmQueue = std::vector<ImmCall>;

// One producer-side queue of immediate calls (see the layout above).
struct alignas(64) ImmShard {
    QueueMutex lock;
    std::atomic<bool> filled{false};  // queue is not empty (read by the loop without the lock)
    ImmQueue queue;
};
constexpr unsigned kShards = 8;
// Tickets up to this value double as ids.
constexpr uint64_t kLastTicketId = 0xFFFFFFFFu;

constexpr uint64_t kNoneDue = UINT64_MAX;
constexpr uint32_t kMaxPending = 0x7FFFFFFFu;
constexpr size_t kMaxPendingPerShard = kMaxPending / (kShards + 1);
// A drained vector bigger than this is given back to the heap instead of being kept.
constexpr size_t kKeepCapacity = 1u << 16;

// Position of id in q[from..], or q.size(). The ids of q are increasing in allocation order
// (which may wrap past 0xFFFFFFFF): they are compared as offsets from the first one.
inline size_t find_imm(const ImmQueue& q, size_t from, uint32_t id) {
    if (from >= q.size()) return q.size();
    const uint32_t base = q[from].id;
    const uint32_t want = id - base;
    if (want > q.back().id - base) return q.size();
    auto it = std::lower_bound(q.begin() + static_cast<std::ptrdiff_t>(from), q.end(), want,
                               [base](const ImmCall& e, uint32_t w) { return e.id - base < w; });
    return (it != q.end() && it->id == id) ? static_cast<size_t>(it - q.begin()) : q.size();
}

struct TaskContext {
    TaskContext() = default;
    ~TaskContext() = default;
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    // Set at construction.
    vz::strutf8 name;
    // The pump the loop waits in; null while it could not be made (no descriptor left), then
    // made again from the task thread (see ensure_pump).
    std::atomic<vzfe_t*> pump{nullptr};
    uint64_t lastPumpTry = 0;  // task thread: tick of the last attempt

    // Producer side of the immediate calls, without the context lock.
    ImmShard shards[kShards];
    alignas(64) std::atomic<uint64_t> tickets{1};  // the next ticket
    std::atomic<bool> lockedIds{false};  // ids come from nextId under the lock (see the layout)

    // Written under the context lock (kept apart from what the loop reads every pass).
    alignas(64) QueueMutex lock;  // guards everything up to the loop-only part
    ImmQueue queue;        // immediate calls pushed the locked way since the last round
    size_t queueCancelled = 0;  // entries of queue cancelled in place
    ImmQueue carry;        // calls of the last round newer than its counter read
    DelayedList delayed;
    IdTable<TaskNode> ids;  // delayed calls only
    std::set<uint32_t> cancels;
    size_t taken = 0;  // delayed calls taken out to run (their ids are still in `ids`)
    uint32_t nextId = 1;   // the locked way's id counter
    bool wrapped = false;   // locked way: a new id may still be in use
    uint32_t lastImmId = 0;  // newest immediate id in use at most (see SwitchToLockedIds)
    // What the lock holder knows of the loop's batch: its size and first id when it was taken.
    // Calls of it may have run since, so these over-state the ids in use (never under-state).
    size_t batchTaken = 0;
    uint32_t batchLowId = 0;

    // Read by the loop every pass without the lock; written rarely.
    alignas(64) std::atomic<bool> queued{false};  // a shard or the overflow queue may hold calls
    std::atomic<bool> cancelsPending{false};        // cancels is not empty
    std::atomic<uint64_t> nextDue{kNoneDue};        // delayed.begin()'s due time

    // The loop's batch: taken under the lock, consumed by the task thread alone (cancels,
    // applied on the task thread under the lock, also mark its entries).
    alignas(64) ImmQueue batch;
    size_t batchPos = 0;                 // next entry to run
    std::atomic<size_t> batchLeft{0};    // entries not yet run nor cancelled (PendingCount)
    bool batchIdsAreTickets = true;      // every id of batch is its ticket (sorted by id)
    std::vector<CScopeCall> droppedCalls;  // cancelled calls, released after the lock
    ImmQueue spares[kShards];            // emptied vectors handed back to the shards
    // Where each merged run begins in batch: the carry, the overflow queue, the shards, end.
    size_t runStarts[kShards + 3] = {};
    size_t runCount = 0;

    // Loop-only: when the socket pump of an I/O task last polled while the loop was busy
    // (tick, and passes since).
    uint64_t lastPollTick = 0;
    int busyPasses = 0;
    int swapMisses = 0;  // passes in a row that found the lock taken when swapping

    void PublishNextDue() {
        nextDue.store(delayed.empty() ? kNoneDue : delayed.begin()->first,
                      std::memory_order_seq_cst);
    }
    // After storing a call: tells the loop there is work. Sequentially consistent with the
    // loop's clearing of the flag before it looks at the shards (one side sees the other).
    void AddPendingFlag() {
        if (!queued.load(std::memory_order_seq_cst)) queued.store(true, std::memory_order_seq_cst);
    }
    // From now on ids come from nextId under the lock. Every id handed out as a ticket is at
    // most lastTicketId; next is where the locked counter starts. Under the lock.
    // (A producer that read the flag just before the switch may still hand out one ticket id
    // above the ticket count read here; only the test hook switches while ids remain, and its
    // tests push from one thread.)
    void SwitchToLockedIds(uint32_t next) {
        const uint64_t t = tickets.load(std::memory_order_acquire) - 1;
        lastImmId = t > kLastTicketId ? static_cast<uint32_t>(kLastTicketId) : uint32_t(t);
        nextId = next;
        wrapped = true;
        lockedIds.store(true, std::memory_order_release);
    }
    // Locked way: immediate ids possibly in use. The batch and the overflow queue hold ids in
    // the cyclic range [low, lastImmId]; the carry and the shards are looked through.
    bool ImmediateIdInUse(uint32_t id) {
        uint32_t low = 0;
        bool ranged = true;
        if (batchLeft.load(std::memory_order_relaxed) != 0)
            low = batchLowId;
        else if (!queue.empty())
            low = queue.front().id;
        else
            ranged = false;
        if (ranged && id - low <= lastImmId - low) return true;
        for (const ImmCall& e : carry)
            if (e.id == id) return true;
        for (ImmShard& sh : shards) {
            if (!sh.filled.load(std::memory_order_acquire)) continue;
            std::lock_guard<QueueMutex> g(sh.lock);
            for (const ImmCall& e : sh.queue)
                if (e.id == id) return true;
        }
        return false;
    }
    size_t ImmediateCount() {
        size_t n = queue.size() - queueCancelled + carry.size() +
                   batchLeft.load(std::memory_order_relaxed);
        for (ImmShard& sh : shards) {
            std::lock_guard<QueueMutex> g(sh.lock);
            n += sh.queue.size();
        }
        return n;
    }
    // An id (and the ticket giving its order) for a call pushed the locked way, or for a
    // delayed call; 0 when the queue is full. Under the lock.
    uint32_t AllocId(bool immediate, uint64_t* ticket) {
        if (ids.size() + queue.size() + carry.size() + batchTaken >= kMaxPending) return 0;
        *ticket = tickets.fetch_add(1, std::memory_order_acq_rel);
        if (!lockedIds.load(std::memory_order_relaxed)) {
            if (*ticket <= kLastTicketId) return static_cast<uint32_t>(*ticket);
            SwitchToLockedIds(1);  // 2^32 tickets handed out: the 32-bit ids wrap
        }
        uint32_t id = nextId;
        int rangeSkips = 0;
        for (;;) {
            if (id == 0) {  // 0 is the failure result
                id = 1;
                wrapped = true;
            }
            if (!cancels.empty() && cancels.count(id)) {
                ++id;
                continue;
            }
            if (wrapped) {
                if (ids.find(id)) {
                    ++id;
                    continue;
                }
                if (ImmediateIdInUse(id)) {
                    // Only after 2^32 ids while an immediate call waits: skip the whole range.
                    // Every immediate id in use is at most lastImmId (cyclically).
                    if (++rangeSkips > 2) return 0;
                    id = lastImmId + 1;
                    continue;
                }
            }
            break;
        }
        nextId = id + 1;
        if (immediate) lastImmId = id;
        return id;
    }
    // Removes an immediate call from where it waits (not the batch). Under the lock.
    bool CancelWaitingImmediate(uint32_t id) {
        size_t at = find_imm(queue, 0, id);
        if (at < queue.size()) {
            if (!queue[at].cancelled) {
                queue[at].cancelled = true;
                droppedCalls.push_back(std::move(queue[at].call));
                ++queueCancelled;
            }
            return true;
        }
        if (erase_id(carry, id)) return true;
        for (ImmShard& sh : shards) {
            if (!sh.filled.load(std::memory_order_acquire)) continue;
            std::lock_guard<QueueMutex> g(sh.lock);
            if (erase_id(sh.queue, id)) return true;
        }
        return false;
    }
    bool erase_id(ImmQueue& q, uint32_t id) {
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->id != id) continue;
            droppedCalls.push_back(std::move(it->call));
            q.erase(it);
            return true;
        }
        return false;
    }
    // Position of id in the batch from batchPos on, or batch.size().
    size_t FindInBatch(uint32_t id) const {
        if (batchIdsAreTickets) {
            auto it = std::lower_bound(
                batch.begin() + static_cast<std::ptrdiff_t>(batchPos), batch.end(), uint64_t(id),
                [](const ImmCall& e, uint64_t t) { return e.ticket < t; });
            return (it != batch.end() && it->id == id) ? static_cast<size_t>(it - batch.begin())
                                                       : batch.size();
        }
        for (size_t i = batchPos; i < batch.size(); ++i)
            if (batch[i].id == id) return i;
        return batch.size();
    }
    // Removes every cancelled call: delayed nodes go onto *dropped, immediate calls into
    // droppedCalls (both freed by the caller outside the lock). Task thread, under the lock.
    void ApplyCancels(TaskNode** dropped) {
        if (cancels.empty()) {
            cancelsPending.store(false, std::memory_order_release);
            return;
        }
        for (uint32_t id : cancels) {
            if (TaskNode* n = ids.find(id)) {
                if (n->running) {
                    n->cancelled = true;  // dropped by the pass that took it
                    continue;
                }
                delayed.erase(n->pos);
                ids.erase(id);
                n->next = *dropped;
                *dropped = n;
                continue;
            }
            size_t at = FindInBatch(id);
            if (at < batch.size()) {
                if (!batch[at].cancelled) {
                    batch[at].cancelled = true;
                    droppedCalls.push_back(std::move(batch[at].call));
                    batchLeft.store(batchLeft.load(std::memory_order_relaxed) - 1,
                                    std::memory_order_relaxed);
                }
                continue;
            }
            CancelWaitingImmediate(id);
        }
        cancels.clear();
        cancelsPending.store(false, std::memory_order_release);
        PublishNextDue();
    }
    // Empties the used-up batch (outside the lock: this destroys every entry). The grown
    // vector is kept for the producers unless it has become much too big.
    void ClearBatch() {
        batch.clear();
        batchPos = 0;
        if (batch.capacity() > kKeepCapacity && batchTaken < batch.capacity() / 8)
            ImmQueue().swap(batch);
    }
    // Appends a run of calls to the batch (the first one is swapped in whole).
    void AddRun(ImmQueue& run) {
        if (run.empty()) return;
        runStarts[runCount++] = batch.size();
        if (batch.empty()) {
            batch.swap(run);
            return;
        }
        batch.insert(batch.end(), std::make_move_iterator(run.begin()),
                     std::make_move_iterator(run.end()));
        run.clear();
    }
    // Takes the waiting calls as the new batch, in ticket order (the old batch was cleared).
    // Under the lock, on the task thread.
    void TakeQueue() {
        // Cleared before the shards are looked at: a call stored after its shard was looked
        // at raises the flag again (see AddPendingFlag).
        queued.store(false, std::memory_order_seq_cst);
        const uint64_t upTo = tickets.load(std::memory_order_seq_cst);
        runCount = 0;
        batchIdsAreTickets = !lockedIds.load(std::memory_order_relaxed);
        AddRun(carry);
        if (queueCancelled) {
            queue.erase(std::remove_if(queue.begin(), queue.end(),
                                       [](const ImmCall& e) { return e.cancelled; }),
                        queue.end());
            queueCancelled = 0;
        }
        AddRun(queue);
        for (unsigned i = 0; i < kShards; ++i) {
            ImmShard& sh = shards[i];
            if (!sh.filled.load(std::memory_order_seq_cst)) continue;
            {
                std::lock_guard<QueueMutex> g(sh.lock);
                sh.queue.swap(spares[i]);
                sh.filled.store(false, std::memory_order_relaxed);
            }
            AddRun(spares[i]);
        }
        SortByTicket();
        // Calls newer than the counter read wait for the next round (see the layout).
        auto newer = std::lower_bound(batch.begin(), batch.end(), upTo,
                                      [](const ImmCall& e, uint64_t t) { return e.ticket < t; });
        if (newer != batch.end()) {
            carry.insert(carry.end(), std::make_move_iterator(newer),
                         std::make_move_iterator(batch.end()));
            batch.erase(newer, batch.end());
            queued.store(true, std::memory_order_seq_cst);
        }
        batchPos = 0;
        batchTaken = batch.size();
        batchLowId = batch.empty() ? 0 : batch.front().id;
        batchLeft.store(batch.size(), std::memory_order_relaxed);
    }
    // Each run is in ticket order when one thread pushed it; runs are merged pairwise.
    void SortByTicket() {
        auto by_ticket = [](const ImmCall& a, const ImmCall& b) { return a.ticket < b.ticket; };
        const size_t runs = runCount;
        if (runs == 0) return;
        runStarts[runs] = batch.size();
        for (size_t r = 0; r < runs; ++r) {
            auto b = batch.begin() + static_cast<std::ptrdiff_t>(runStarts[r]);
            auto e = batch.begin() + static_cast<std::ptrdiff_t>(runStarts[r + 1]);
            if (!std::is_sorted(b, e, by_ticket)) std::sort(b, e, by_ticket);
        }
        for (size_t width = 1; width < runs; width *= 2) {
            for (size_t r = 0; r + width < runs; r += 2 * width) {
                const size_t end = std::min(r + 2 * width, runs);
                auto b = batch.begin() + static_cast<std::ptrdiff_t>(runStarts[r]);
                auto m = batch.begin() + static_cast<std::ptrdiff_t>(runStarts[r + width]);
                auto e = batch.begin() + static_cast<std::ptrdiff_t>(runStarts[end]);
                if (by_ticket(*m, *(m - 1))) std::inplace_merge(b, m, e, by_ticket);
            }
        }
    }
    // The wait Eachloop reports: 0 with immediate calls pending, the time until the next
    // delayed call, or -1. freshTick: the tick if it was read after the last call ran, or 0.
    // Task thread, without the lock.
    int WaitTime(uint64_t freshTick) const;
    // Moves every pending call out (for destruction); freed by the caller outside the lock.
    TaskNode* TakeAll(ImmQueue* imm) {
        TaskNode* all = nullptr;
        for (auto& d : delayed) {
            d.second->next = all;
            all = d.second;
        }
        delayed.clear();
        ids.clear();
        taken = 0;
        cancels.clear();
        cancelsPending.store(false, std::memory_order_release);
        PublishNextDue();
        for (size_t i = batchPos; i < batch.size(); ++i) imm->push_back(std::move(batch[i]));
        for (ImmCall& e : queue) imm->push_back(std::move(e));
        for (ImmCall& e : carry) imm->push_back(std::move(e));
        for (ImmShard& sh : shards) {
            std::lock_guard<QueueMutex> g(sh.lock);
            for (ImmCall& e : sh.queue) imm->push_back(std::move(e));
            sh.queue.clear();
            sh.filled.store(false, std::memory_order_relaxed);
        }
        batch.clear();
        batchPos = 0;
        batchTaken = 0;
        batchLeft.store(0, std::memory_order_relaxed);
        queue.clear();
        carry.clear();
        queueCancelled = 0;
        queued.store(false, std::memory_order_relaxed);
        return all;
    }
};

// Holds a context's queue lock for a scope.
class QueueLock {
public:
    explicit QueueLock(TaskContext* c) : m_c(c) { m_c->lock.lock(); }
    ~QueueLock() { m_c->lock.unlock(); }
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

using vz::detail::ImmCall;
using vz::detail::ImmQueue;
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

// While the loop is busy an I/O task polls its sockets at least every kBusyPassesPerPoll
// passes, and sooner when the millisecond tick has changed (looked at every kBusyTickCheck
// passes: a clock read costs about as much as a short call).
constexpr int kBusyPassesPerPoll = 256;
constexpr int kBusyTickCheck = 16;
// Passes in a row the loop leaves the swap of the queue when the lock is taken.
constexpr int kSwapRetries = 64;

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
    m_pLocalContext->pump.store(vzfe_alloc(), std::memory_order_release);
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
    vz::detail::fe_release_all(m_pLocalContext->pump.load());
    vzfe_free(m_pLocalContext->pump.exchange(nullptr));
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
        ImmQueue imm;
        std::vector<CScopeCall> cancelled;
        {
            QueueLock guard(m_pLocalContext);
            all = m_pLocalContext->TakeAll(&imm);
            cancelled.swap(m_pLocalContext->droppedCalls);
        }
        if (!all && imm.empty() && cancelled.empty()) return;
        vz::detail::FreeChain(all);
        // imm and cancelled release their calls' guards and arguments here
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

vzfe_t* CVZTaskBase::BasePump() const {
    return m_pLocalContext->pump.load(std::memory_order_acquire);
}

size_t CVZTaskBase::PendingCount() {
    TaskContext* c = m_pLocalContext;
    QueueLock guard(c);
    return c->ids.size() - c->taken + c->ImmediateCount();
}

CVZTaskBase* CVZTaskBase::GetCurrentTask() { return t_currentTask; }

// ---------------------------------------------------------------------------------------------
// Queues

uint32_t CVZTaskBase::PushTask(CVZTaskBase* task, const CScopeCall& call) {
    if (!task) {
        TASK_LOG(VZ_LOG_ERROR, "push task illegal argument!");
        return 0;
    }
    TaskContext* c = task->m_pLocalContext;
    // The copy takes references to the guard and the argument: done before any lock.
    ImmCall entry(call);
    uint32_t id = 0;
    bool full = false;
    if (!c->lockedIds.load(std::memory_order_acquire)) {
        entry.ticket = c->tickets.fetch_add(1, std::memory_order_acq_rel);
        if (entry.ticket <= vz::detail::kLastTicketId) {
            id = entry.id = static_cast<uint32_t>(entry.ticket);
            vz::detail::ImmShard& sh = c->shards[this_thread_shard()];
            bool stored = false;
            {
                std::lock_guard<vz::detail::QueueMutex> g(sh.lock);
                if (sh.queue.size() < vz::detail::kMaxPendingPerShard) {
                    sh.queue.push_back(std::move(entry));
                    if (!sh.filled.load(std::memory_order_relaxed))
                        sh.filled.store(true, std::memory_order_seq_cst);
                    stored = true;
                }
            }
            if (stored) {
                c->AddPendingFlag();
            } else {
                id = 0;
                full = true;
            }
        }
        // else: 2^32 tickets handed out; the locked way below switches the ids over
    }
    if (!id && !full) {
        QueueLock guard(c);
        uint64_t ticket = 0;
        id = c->AllocId(true, &ticket);
        if (id) {
            entry.ticket = ticket;
            entry.id = id;
            c->queue.push_back(std::move(entry));
            c->AddPendingFlag();
        }
    }
    if (!id) {
        TASK_LOG(VZ_LOG_ERROR, "CVZTaskBase[%p], not enough space to place more task!",
                 static_cast<void*>(task));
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
    uint64_t due = vz_gettickcount() + static_cast<uint64_t>(delayMs);
    uint32_t id;
    {
        QueueLock guard(task->m_pLocalContext);
        TaskContext* c = task->m_pLocalContext;
        uint64_t ticket = 0;
        id = c->AllocId(false, &ticket);
        if (id) {
            node->id = id;
            node->pos = c->delayed.emplace(due, node);
            c->ids.insert(id, node);
            if (node->pos == c->delayed.begin()) c->PublishNextDue();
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

namespace {

// Applies pending cancels (task thread); frees what they removed after the lock.
void apply_cancels(TaskContext* c) {
    TaskNode* dropped = nullptr;
    {
        QueueLock guard(c);
        c->ApplyCancels(&dropped);
    }
    vz::detail::FreeChain(dropped);
    c->droppedCalls.clear();  // releases the cancelled immediate calls' guards and arguments
}

// Runs the next immediate call of the batch, swapping in the pushed calls when the batch is
// used up. Cancels are applied right before the call runs. True when a call was run.
bool run_next_immediate(TaskContext* c) {
    for (;;) {
        if (c->batchPos == c->batch.size()) {
            if (!c->queued.load(std::memory_order_seq_cst)) return false;
            // While producers hold the lock the loop does not queue up behind them (making
            // every later unlock a futex wake-up): it leaves the swap to one of the next
            // passes, and waits for the lock only after kSwapRetries passes in a row.
            c->ClearBatch();
            if (!c->lock.try_lock()) {
                if (++c->swapMisses < kSwapRetries) return false;
                c->lock.lock();
            }
            c->swapMisses = 0;
            TaskNode* dropped = nullptr;
            c->ApplyCancels(&dropped);
            c->TakeQueue();
            c->lock.unlock();
            vz::detail::FreeChain(dropped);
            c->droppedCalls.clear();
            continue;
        }
        if (c->cancelsPending.load(std::memory_order_acquire)) apply_cancels(c);
        ImmCall& e = c->batch[c->batchPos++];
        if (e.cancelled) continue;
        CScopeCall call(std::move(e.call));
        c->batchLeft.store(c->batchLeft.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);  // the task thread is the only writer
        call();  // returns 9 without running when the guard is gone
        return true;  // the call's guard and argument are released here
    }
}

}  // namespace

int CVZTaskBase::Eachloop() {
    TaskContext* c = m_pLocalContext;
    // The clock is read only when delayed calls exist (a clock read costs as much as a call).
    const bool anyDelayed = c->nextDue.load(std::memory_order_seq_cst) != vz::detail::kNoneDue;
    const uint64_t now = anyDelayed ? vz_gettickcount() : 0;
    uint64_t freshTick = now;  // a tick read after the last call that ran, or 0
    if (c->cancelsPending.load(std::memory_order_acquire)) apply_cancels(c);

    if (run_next_immediate(c)) freshTick = 0;

    // The first delayed call, if due. The earliest due time is read without the lock: a call
    // pushed meanwhile is seen by the next pass (its push signals the pump).
    TaskNode* due = nullptr;
    vz::detail::DelayedList::node_type handle;
    if (anyDelayed && c->nextDue.load(std::memory_order_seq_cst) <= now) {
        TaskNode* dropped = nullptr;
        {
            QueueLock guard(c);
            c->ApplyCancels(&dropped);  // also those made by the immediate call just run
            if (!c->delayed.empty() && c->delayed.begin()->first <= now) {
                handle = c->delayed.extract(c->delayed.begin());
                due = handle.mapped();
                due->running = true;  // its id stays in use until it ran: a cancel finds it
                ++c->taken;
                c->PublishNextDue();
            }
        }
        vz::detail::FreeChain(dropped);
        c->droppedCalls.clear();
        // Freeing may have run destructors that cancel the call just taken.
        if (due && c->cancelsPending.load(std::memory_order_acquire)) apply_cancels(c);
    }
    if (due) {
        freshTick = 0;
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
                    if (c->cancels.empty())
                        c->cancelsPending.store(false, std::memory_order_release);
                } else {
                    keep = true;
                    freshTick = vz_gettickcount();
                    handle.key() = freshTick + static_cast<uint64_t>(due->delayMs);
                    due->pos = c->delayed.insert(std::move(handle));
                    if (due->pos == c->delayed.begin()) c->PublishNextDue();
                }
            }
            if (!keep) c->ids.erase(due->id);
        }
        if (!keep) delete due;
    }
    return c->WaitTime(freshTick);
}

int vz::detail::TaskContext::WaitTime(uint64_t freshTick) const {
    if (batchLeft.load(std::memory_order_relaxed) != 0 || queued.load(std::memory_order_seq_cst))
        return 0;
    const uint64_t next = nextDue.load(std::memory_order_seq_cst);
    if (next == kNoneDue) return -1;
    const uint64_t t = freshTick ? freshTick : vz_gettickcount();
    return next <= t ? 0 : clamp_wait(next - t);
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
    QueueLock guard(task->m_pLocalContext);
    task->m_pLocalContext->SwitchToLockedIds(id);
}
