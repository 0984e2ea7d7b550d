// The queue engine of a task (see task_queue.h).
#include "runtime/detail/task_queue.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/syslog.h"
#include "base/vztime.h"
#include "runtime/runtime_log_impl.h"

namespace vz::detail {

namespace {

// Passes in a row the loop leaves the swap of the queue when the lock is taken.
constexpr int kSwapRetries = 64;
constexpr int32_t kModeRepeat = 1;  // etask_mode_repeat

using QueueLock = std::lock_guard<QueueMutex>;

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

void FreeChain(TaskNode* n) {
    while (n) {
        TaskNode* next = n->next;
        delete n;  // releases the call's guard and argument
        n = next;
    }
}

int clamp_wait(uint64_t ms) { return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : int(ms); }

}  // namespace

TaskQueue::TaskQueue(uint32_t maxPendingCalls)
    : maxPending(maxPendingCalls), maxPendingPerShard(maxPendingCalls / (kShards + 1)) {}

TaskQueue::~TaskQueue() { FreeAll(); }

void TaskQueue::PublishNextDue() {
    nextDue.store(delayed.empty() ? kNoneDue : delayed.begin()->first, std::memory_order_seq_cst);
}

// After storing a call: tells the loop there is work. Sequentially consistent with the
// loop's clearing of the flag before it looks at the shards (one side sees the other).
void TaskQueue::AddPendingFlag() {
    if (!queued.load(std::memory_order_seq_cst)) queued.store(true, std::memory_order_seq_cst);
}

// From now on ids come from nextId under the lock. Every id handed out as a ticket is at
// most lastTicketId; next is where the locked counter starts. Under the lock.
// (A producer that read the flag just before the switch may still hand out one ticket id
// above the ticket count read here; only the test hook switches while ids remain, and its
// tests push from one thread.)
void TaskQueue::SwitchToLockedIdsLocked(uint32_t next) {
    const uint64_t t = tickets.load(std::memory_order_acquire) - 1;
    lastImmId = t > kLastTicketId ? static_cast<uint32_t>(kLastTicketId) : uint32_t(t);
    nextId = next;
    wrapped = true;
    lockedIds.store(true, std::memory_order_release);
}

// Locked way: immediate ids possibly in use. The batch and the overflow queue hold ids in
// the cyclic range [low, lastImmId]; the carry and the shards are looked through.
bool TaskQueue::ImmediateIdInUse(uint32_t id) {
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

size_t TaskQueue::ImmediateCount() {
    size_t n =
        queue.size() - queueCancelled + carry.size() + batchLeft.load(std::memory_order_relaxed);
    for (ImmShard& sh : shards) {
        std::lock_guard<QueueMutex> g(sh.lock);
        n += sh.queue.size();
    }
    return n;
}

// An id (and the ticket giving its order) for a call pushed the locked way, or for a
// delayed call; 0 when the queue is full. Under the lock.
uint32_t TaskQueue::AllocId(bool immediate, uint64_t* ticket) {
    if (ids.size() + queue.size() + carry.size() + batchTaken >= maxPending) return 0;
    *ticket = tickets.fetch_add(1, std::memory_order_acq_rel);
    if (!lockedIds.load(std::memory_order_relaxed)) {
        if (*ticket <= kLastTicketId) return static_cast<uint32_t>(*ticket);
        SwitchToLockedIdsLocked(1);  // 2^32 tickets handed out: the 32-bit ids wrap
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
bool TaskQueue::CancelWaitingImmediate(uint32_t id) {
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

bool TaskQueue::erase_id(ImmQueue& q, uint32_t id) {
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->id != id) continue;
        droppedCalls.push_back(std::move(it->call));
        q.erase(it);
        return true;
    }
    return false;
}

// Position of id in the batch from batchPos on, or batch.size().
size_t TaskQueue::FindInBatch(uint32_t id) const {
    if (batchIdsAreTickets) {
        auto it = std::lower_bound(batch.begin() + static_cast<std::ptrdiff_t>(batchPos),
                                   batch.end(), uint64_t(id),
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
void TaskQueue::ApplyCancels(TaskNode** dropped) {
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
void TaskQueue::ClearBatch() {
    batch.clear();
    batchPos = 0;
    if (batch.capacity() > kKeepCapacity && batchTaken < batch.capacity() / 8)
        ImmQueue().swap(batch);
}

// Appends a run of calls to the batch (the first one is swapped in whole).
void TaskQueue::AddRun(ImmQueue& run) {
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
void TaskQueue::TakeQueue() {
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
void TaskQueue::SortByTicket() {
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

// Moves every pending call out (for destruction); freed by the caller outside the lock.
TaskNode* TaskQueue::TakeAll(ImmQueue* imm) {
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

// ---------------------------------------------------------------------------------------------
// Producer side (any thread)

uint32_t TaskQueue::PushImmediate(const CScopeCall& call, unsigned shard) {
    // The copy takes references to the guard and the argument: done before any lock.
    ImmCall entry(call);
    uint32_t id = 0;
    bool full = false;
    if (!lockedIds.load(std::memory_order_acquire)) {
        entry.ticket = tickets.fetch_add(1, std::memory_order_acq_rel);
        if (entry.ticket <= kLastTicketId) {
            id = entry.id = static_cast<uint32_t>(entry.ticket);
            ImmShard& sh = shards[shard % kShards];
            bool stored = false;
            {
                std::lock_guard<QueueMutex> g(sh.lock);
                if (sh.queue.size() < maxPendingPerShard) {
                    sh.queue.push_back(std::move(entry));
                    if (!sh.filled.load(std::memory_order_relaxed))
                        sh.filled.store(true, std::memory_order_seq_cst);
                    stored = true;
                }
            }
            if (stored) {
                AddPendingFlag();
            } else {
                id = 0;
                full = true;
            }
        }
        // else: 2^32 tickets handed out; the locked way below switches the ids over
    }
    if (!id && !full) {
        QueueLock guard(lock);
        uint64_t ticket = 0;
        id = AllocId(true, &ticket);
        if (id) {
            // Reached only when the lock-free way above did not store entry: it stores it only
            // with a ticket (never 0, tickets start at 1) as its id.
            entry.ticket = ticket;  // NOLINT(bugprone-use-after-move)
            entry.id = id;
            queue.push_back(std::move(entry));
            AddPendingFlag();
        }
    }
    return id;
}

uint32_t TaskQueue::PushDelayed(const CScopeCall& call, uint64_t due, int64_t delayMs,
                                int32_t mode) {
    auto* node = new TaskNode(call);
    node->mode = mode;
    node->delayMs = delayMs;
    uint32_t id;
    {
        QueueLock guard(lock);
        uint64_t ticket = 0;
        id = AllocId(false, &ticket);
        if (id) {
            node->id = id;
            node->pos = delayed.emplace(due, node);
            ids.insert(id, node);
            if (node->pos == delayed.begin()) PublishNextDue();
        }
    }
    if (!id) delete node;
    return id;
}

void TaskQueue::Cancel(uint32_t id) {
    QueueLock guard(lock);
    cancels.insert(id);
    cancelsPending.store(true, std::memory_order_release);
}

size_t TaskQueue::PendingCount() {
    QueueLock guard(lock);
    return ids.size() - taken + ImmediateCount();
}

void TaskQueue::SwitchToLockedIds(uint32_t next) {
    QueueLock guard(lock);
    SwitchToLockedIdsLocked(next);
}

// ---------------------------------------------------------------------------------------------
// Loop side

void TaskQueue::ApplyPendingCancels() {
    if (!cancelsPending.load(std::memory_order_acquire)) return;
    TaskNode* dropped = nullptr;
    {
        QueueLock guard(lock);
        ApplyCancels(&dropped);
    }
    FreeChain(dropped);
    droppedCalls.clear();  // releases the cancelled immediate calls' guards and arguments
}

bool TaskQueue::RunNextImmediate() {
    for (;;) {
        if (batchPos == batch.size()) {
            if (!queued.load(std::memory_order_seq_cst)) return false;
            // While producers hold the lock the loop does not queue up behind them (making
            // every later unlock a futex wake-up): it leaves the swap to one of the next
            // passes, and waits for the lock only after kSwapRetries passes in a row.
            ClearBatch();
            if (!lock.try_lock()) {
                if (++swapMisses < kSwapRetries) return false;
                lock.lock();
            }
            swapMisses = 0;
            TaskNode* dropped = nullptr;
            ApplyCancels(&dropped);
            TakeQueue();
            lock.unlock();
            FreeChain(dropped);
            droppedCalls.clear();
            continue;
        }
        ApplyPendingCancels();
        ImmCall& e = batch[batchPos++];
        if (e.cancelled) continue;
        CScopeCall call(std::move(e.call));
        batchLeft.store(batchLeft.load(std::memory_order_relaxed) - 1,
                        std::memory_order_relaxed);  // the loop is the only writer
        call();       // returns 9 without running when the guard is gone
        return true;  // the call's guard and argument are released here
    }
}

bool TaskQueue::RunDueDelayed(uint64_t now, uint64_t* freshTick) {
    // The earliest due time is read without the lock: a call pushed meanwhile is seen by the
    // next pass (its push signals the pump).
    if (nextDue.load(std::memory_order_seq_cst) > now) return false;
    TaskNode* due = nullptr;
    DelayedList::node_type handle;
    {
        TaskNode* dropped = nullptr;
        {
            QueueLock guard(lock);
            ApplyCancels(&dropped);  // also those made by the immediate call just run
            if (!delayed.empty() && delayed.begin()->first <= now) {
                handle = delayed.extract(delayed.begin());
                due = handle.mapped();
                due->running = true;  // its id stays in use until it ran: a cancel finds it
                ++taken;
                PublishNextDue();
            }
        }
        FreeChain(dropped);
        droppedCalls.clear();
        // Freeing may have run destructors that cancel the call just taken.
        if (due) ApplyPendingCancels();
    }
    if (!due) return false;
    *freshTick = 0;
    const bool run = !due->cancelled;
    const int result = run ? due->call() : 9;
    bool keep = false;
    {
        QueueLock guard(lock);
        due->running = false;
        --taken;
        if (run && due->mode == kModeRepeat) {
            if (result == 9) {
                RT_LOG(ERROR, vz::logtag::task,
                       "object is not valid anymore for task[%d], just remove it! please "
                       "call CancelTask when object destroyed....",
                       static_cast<int>(due->id));
            } else if (due->cancelled || cancels.erase(due->id)) {
                // cancelled while it ran
                if (cancels.empty()) cancelsPending.store(false, std::memory_order_release);
            } else {
                keep = true;
                *freshTick = vz_gettickcount();
                handle.key() = *freshTick + static_cast<uint64_t>(due->delayMs);
                due->pos = delayed.insert(std::move(handle));
                if (due->pos == delayed.begin()) PublishNextDue();
            }
        }
        if (!keep) ids.erase(due->id);
    }
    if (!keep) delete due;
    return true;
}

int TaskQueue::WaitTime(uint64_t freshTick) const {
    if (batchLeft.load(std::memory_order_relaxed) != 0 || queued.load(std::memory_order_seq_cst))
        return 0;
    const uint64_t next = nextDue.load(std::memory_order_seq_cst);
    if (next == kNoneDue) return -1;
    const uint64_t t = freshTick ? freshTick : vz_gettickcount();
    return next <= t ? 0 : clamp_wait(next - t);
}

void TaskQueue::FreeAll() {
    for (;;) {
        TaskNode* all;
        ImmQueue imm;
        std::vector<CScopeCall> cancelled;
        {
            QueueLock guard(lock);
            all = TakeAll(&imm);
            cancelled.swap(droppedCalls);
        }
        if (!all && imm.empty() && cancelled.empty()) return;
        FreeChain(all);
        // imm and cancelled release their calls' guards and arguments here
    }
}

}  // namespace vz::detail
