// The queue engine of a task (internal): immediate and delayed calls, their ids, cancels and
// the pending limit. CVZTaskBase owns one and drives it from its loop; the engine itself owns
// no thread and no pump, so it can be exercised from one thread alone.
//
// Layout (calls always run outside every lock):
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
//   for good to the locked way: ids come from a 32-bit counter under the queue lock that
//   skips ids still in use, and immediate calls go to the overflow queue `queue` under that
//   lock (sorted by id there, so a cancel finds them by binary search);
// - delayed calls: a multimap keyed by due time. Insertion into a multimap goes after the
//   elements with an equal key, so equal due times keep push order; insert and removal are
//   O(log n), and a repeating call is moved back with its own map node (no allocation). The
//   earliest due time is mirrored in an atomic, so a pass with nothing due takes no lock;
// - ids of delayed calls: id -> node, for cancelling and for skipping ids still in use;
// - cancels: ids to remove, applied under the queue lock before every call the loop runs
//   (so a call can cancel another call of the same pass); a delayed call taken out to run
//   keeps its id until it ran, so a cancel still reaches it (a repeating call cancelled
//   while it runs is not queued again).
//
// The flags that tell the loop "there is work" are sequentially consistent with the pump's
// pending wake-up flag: a producer stores the flag, then signals (reads "pending"); the loop
// clears "pending", then reads the flag, so at least one side sees the other.
//
// Thread rules: the Push*, Cancel, PendingCount and SwitchToLockedIds functions are safe from
// any thread; the others belong to the loop's thread ("loop only").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/refcount.h"
#include "runtime/detail/id_table.h"
#include "runtime/detail/queue_mutex.h"

namespace vz::detail {

struct TaskNode;
using DelayedList = std::multimap<uint64_t, TaskNode*>;

// A delayed call.
struct TaskNode {
    explicit TaskNode(const CScopeCall& c) : call(c) {}
    CScopeCall call;
    uint32_t id = 0;
    int32_t mode = 0;  // 1 repeats (etask_mode_repeat)
    int64_t delayMs = 0;
    bool running = false;       // taken out to run (its id stays in use)
    bool cancelled = false;     // cancelled while taken out
    TaskNode* next = nullptr;   // chains dropped nodes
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
// Calls that may wait at once (immediate and delayed together).
constexpr uint32_t kMaxPending = 0x7FFFFFFFu;
// A drained vector bigger than this is given back to the heap instead of being kept.
constexpr size_t kKeepCapacity = 1u << 16;

class TaskQueue {
public:
    // maxPending: calls that may wait at once; each shard holds at most
    // maxPending / (kShards + 1) of them.
    explicit TaskQueue(uint32_t maxPending = kMaxPending);
    // Frees every waiting call without running it.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Any thread. Queues an immediate call on shard (0 .. kShards-1, the producer thread's own)
    // and returns its id; 0 when the queue is full. The caller then wakes the loop.
    uint32_t PushImmediate(const CScopeCall& call, unsigned shard);
    // Any thread. Queues a delayed call due at tick `due`; mode 1 repeats every delayMs after
    // the end of its run. Returns its id; 0 when the queue is full.
    uint32_t PushDelayed(const CScopeCall& call, uint64_t due, int64_t delayMs, int32_t mode);
    // Any thread. Marks id for removal before the next call the loop runs.
    void Cancel(uint32_t id);
    // Any thread: immediate plus delayed calls not yet taken.
    size_t PendingCount();
    // Any thread. From now on ids come from a counter starting at next, under the lock (what
    // happens for good once 2^32 tickets were handed out; tests call it to get there).
    void SwitchToLockedIds(uint32_t next);

    // Loop only. True when a delayed call waits (read without the lock).
    bool HasDelayed() const { return nextDue.load(std::memory_order_seq_cst) != kNoneDue; }
    // Loop only. Applies the cancels made since the last call ran.
    void ApplyPendingCancels();
    // Loop only. Runs the next immediate call (taking the pushed calls as a new batch when the
    // last one is used up); true when one ran.
    bool RunNextImmediate();
    // Loop only. Runs the first delayed call if it is due at `now` and re-queues it when it
    // repeats; true when one was taken. *freshTick becomes a tick read after the run, or 0.
    bool RunDueDelayed(uint64_t now, uint64_t* freshTick);
    // Loop only. The wait the loop reports: 0 with immediate calls pending, the time until the
    // next delayed call, or -1. freshTick: the tick if it was read after the last call ran, or 0.
    int WaitTime(uint64_t freshTick) const;
    // Frees every waiting call without running it; freeing may push or cancel calls here, so
    // it repeats until the queue stays empty.
    void FreeAll();

private:
    void PublishNextDue();
    void AddPendingFlag();
    void SwitchToLockedIdsLocked(uint32_t next);
    bool ImmediateIdInUse(uint32_t id);
    size_t ImmediateCount();
    uint32_t AllocId(bool immediate, uint64_t* ticket);
    bool CancelWaitingImmediate(uint32_t id);
    bool erase_id(ImmQueue& q, uint32_t id);
    size_t FindInBatch(uint32_t id) const;
    void ApplyCancels(TaskNode** dropped);
    void ClearBatch();
    void AddRun(ImmQueue& run);
    void TakeQueue();
    void SortByTicket();
    TaskNode* TakeAll(ImmQueue* imm);

    const uint32_t maxPending;
    const size_t maxPendingPerShard;

    // Producer side of the immediate calls, without the queue lock.
    ImmShard shards[kShards];
    alignas(64) std::atomic<uint64_t> tickets{1};  // the next ticket
    std::atomic<bool> lockedIds{false};  // ids come from nextId under the lock (see the layout)

    // Written under the queue lock (kept apart from what the loop reads every pass).
    alignas(64) QueueMutex lock;  // guards everything up to the loop-only part
    ImmQueue queue;               // immediate calls pushed the locked way since the last round
    size_t queueCancelled = 0;    // entries of queue cancelled in place
    ImmQueue carry;               // calls of the last round newer than its counter read
    DelayedList delayed;
    IdTable<TaskNode> ids;  // delayed calls only
    std::set<uint32_t> cancels;
    size_t taken = 0;        // delayed calls taken out to run (their ids are still in `ids`)
    uint32_t nextId = 1;     // the locked way's id counter
    bool wrapped = false;    // locked way: a new id may still be in use
    uint32_t lastImmId = 0;  // newest immediate id in use at most (see SwitchToLockedIds)
    // What the lock holder knows of the loop's batch: its size and first id when it was taken.
    // Calls of it may have run since, so these over-state the ids in use (never under-state).
    size_t batchTaken = 0;
    uint32_t batchLowId = 0;

    // Read by the loop every pass without the lock; written rarely.
    alignas(64) std::atomic<bool> queued{false};  // a shard or the overflow queue may hold calls
    std::atomic<bool> cancelsPending{false};      // cancels is not empty
    std::atomic<uint64_t> nextDue{kNoneDue};      // delayed.begin()'s due time

    // The loop's batch: taken under the lock, consumed by the loop alone (cancels, applied on
    // the loop's thread under the lock, also mark its entries).
    alignas(64) ImmQueue batch;
    size_t batchPos = 0;                   // next entry to run
    std::atomic<size_t> batchLeft{0};      // entries not yet run nor cancelled (PendingCount)
    bool batchIdsAreTickets = true;        // every id of batch is its ticket (sorted by id)
    std::vector<CScopeCall> droppedCalls;  // cancelled calls, released after the lock
    ImmQueue spares[kShards];              // emptied vectors handed back to the shards
    // Where each merged run begins in batch: the carry, the overflow queue, the shards, end.
    size_t runStarts[kShards + 3] = {};
    size_t runCount = 0;
    int swapMisses = 0;  // passes in a row that found the lock taken when swapping
};

}  // namespace vz::detail
