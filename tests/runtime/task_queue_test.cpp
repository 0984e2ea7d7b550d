// The task queue engine on its own, driven from the test's thread the way a task's loop drives
// it: push order across producer shards, the merge of shards by ticket, cancels wherever the
// call waits, the switch from ticket ids to locked ids, and the pending limit.
#include "runtime/detail/task_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "base/refcount.h"

namespace {

using vz::detail::TaskQueue;

// One recorded run: the call appends its value to the log; a call may also cancel an id.
struct Step {
    std::vector<int>* log = nullptr;
    int value = 0;
    TaskQueue* queue = nullptr;
    uint32_t cancel = 0;  // cancelled by this call when it runs
};

int RunStep(void* target, CRefCount*) {
    auto* s = static_cast<Step*>(target);
    s->log->push_back(s->value);
    if (s->cancel) s->queue->Cancel(s->cancel);
    return 0;
}

class TaskQueueTest : public ::testing::Test {
protected:
    // A call that logs v (steps live as long as the fixture).
    CScopeCall Call(int v, CRefCount* guard = nullptr) {
        m_steps.push_back(std::make_unique<Step>());
        Step* s = m_steps.back().get();
        s->log = &m_log;
        s->value = v;
        s->queue = &m_q;
        return CScopeCall(guard, s, &RunStep);
    }
    Step& LastStep() { return *m_steps.back(); }
    // Runs immediate calls until none is left, as loop passes would.
    void RunImmediate() {
        while (m_q.RunNextImmediate()) {
        }
    }

    std::vector<std::unique_ptr<Step>> m_steps;
    std::vector<int> m_log;
    TaskQueue m_q;
};

// Producers on different shards: the loop merges the shards by ticket, so calls run in push
// order whatever shard held them; calls pushed while a batch runs follow that batch.
TEST_F(TaskQueueTest, CallsRunInPushOrderAcrossShards) {
    const unsigned shards[] = {3, 0, 7, 3, 1, 0, 0, 5, 2, 7};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(m_q.PushImmediate(Call(i), shards[i]));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ids[i], static_cast<uint32_t>(i + 1));  // tickets
    EXPECT_EQ(m_q.PendingCount(), 10u);
    EXPECT_EQ(m_q.WaitTime(0), 0);

    ASSERT_TRUE(m_q.RunNextImmediate());  // takes the batch, runs one
    EXPECT_EQ(m_log, std::vector<int>{0});
    // Pushed while the batch runs, onto shards that are part of it: they run after it.
    m_q.PushImmediate(Call(10), 0);
    m_q.PushImmediate(Call(11), 6);
    RunImmediate();
    EXPECT_EQ(m_log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(m_q.PendingCount(), 0u);
    EXPECT_EQ(m_q.WaitTime(0), -1);  // nothing left: wait until signalled
}

// A cancel reaches a call wherever it waits: in a shard not yet taken, in the batch being run
// (also from a call of the same batch), in the overflow queue of the locked regime, and in the
// delayed list. An id that already ran, or that was never given, changes nothing.
TEST_F(TaskQueueTest, CancelReachesTheCallWhereverItWaits) {
    struct Case {
        const char* where;
        bool lockedIds;         // push the locked way (overflow queue)
        bool cancelAfterFirst;  // cancel once the batch was taken and its first call ran
        bool cancelFromCall;    // the first call cancels it
    } cases[] = {
        {"waiting in a shard", false, false, false},
        {"in the running batch", false, true, false},
        {"from a call of the same batch", false, false, true},
        {"in the overflow queue", true, false, false},
        {"in the running batch, locked ids", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        m_log.clear();
        TaskQueue& q = m_q;
        if (c.lockedIds) q.SwitchToLockedIds(100);
        std::vector<uint32_t> ids;
        for (int i = 0; i < 4; ++i) ids.push_back(q.PushImmediate(Call(i), i % 2));
        if (c.cancelFromCall) m_steps[m_steps.size() - 4]->cancel = ids[2];
        if (!c.cancelAfterFirst && !c.cancelFromCall) q.Cancel(ids[2]);
        ASSERT_TRUE(q.RunNextImmediate());
        if (c.cancelAfterFirst) q.Cancel(ids[2]);
        RunImmediate();
        EXPECT_EQ(m_log, (std::vector<int>{0, 1, 3}));
        EXPECT_EQ(q.PendingCount(), 0u);
        q.Cancel(ids[0]);     // already ran
        q.Cancel(0xABCDEFu);  // never given
        q.ApplyPendingCancels();
        EXPECT_EQ(q.PendingCount(), 0u);
    }
}

// Delayed calls run in due-time order, equal due times in push order, only once due; a
// repeating call comes back under its id; a cancel removes a pending one, and a repeating call
// that cancels itself while it runs is not queued again.
TEST_F(TaskQueueTest, DelayedCallsByDueTimeAndCancel) {
    uint64_t fresh = 0;
    const uint32_t late = m_q.PushDelayed(Call(3), 300, 0, 0);
    const uint32_t a = m_q.PushDelayed(Call(1), 100, 0, 0);
    const uint32_t b = m_q.PushDelayed(Call(2), 100, 0, 0);  // same due time, pushed after a
    const uint32_t gone = m_q.PushDelayed(Call(9), 200, 0, 0);
    EXPECT_TRUE(m_q.HasDelayed());
    EXPECT_NE(a, b);
    m_q.Cancel(gone);
    EXPECT_FALSE(m_q.RunDueDelayed(99, &fresh));  // nothing due yet
    EXPECT_TRUE(m_q.RunDueDelayed(100, &fresh));
    EXPECT_TRUE(m_q.RunDueDelayed(100, &fresh));
    EXPECT_FALSE(m_q.RunDueDelayed(250, &fresh));  // the one at 200 was cancelled
    EXPECT_TRUE(m_q.RunDueDelayed(1000, &fresh));
    EXPECT_EQ(m_log, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(m_q.HasDelayed());
    (void)late;

    // A repeating call, due at once: it runs and is queued again under the same id.
    m_log.clear();
    const uint32_t rep = m_q.PushDelayed(Call(7), 0, 3600000, 1);
    EXPECT_TRUE(m_q.RunDueDelayed(0, &fresh));
    EXPECT_NE(fresh, 0u);  // re-queued from a fresh tick
    EXPECT_EQ(m_q.PendingCount(), 1u);
    EXPECT_GT(m_q.WaitTime(fresh), 3000000);
    // Cancelling itself while it runs: not queued again.
    m_q.Cancel(rep);
    m_q.ApplyPendingCancels();
    EXPECT_EQ(m_q.PendingCount(), 0u);
    const uint32_t self = m_q.PushDelayed(Call(8), 0, 10, 1);
    LastStep().cancel = self;
    EXPECT_TRUE(m_q.RunDueDelayed(0, &fresh));
    EXPECT_EQ(m_q.PendingCount(), 0u);
    EXPECT_EQ(m_log, (std::vector<int>{7, 8}));
}

// A repeating call whose target is gone is removed instead of running again; calls whose guard
// is gone are dropped without running.
TEST_F(TaskQueueTest, CallsOfADestroyedTargetAreDropped) {
    int object = 0;
    auto* holder = new CScopeHolder<int, 0, CRefCountSafe>(&object);
    m_q.PushImmediate(Call(1, holder), 0);
    m_q.PushDelayed(Call(2, holder), 0, 10, 1);
    holder->Invalidate();
    uint64_t fresh = 0;
    RunImmediate();
    EXPECT_TRUE(m_q.RunDueDelayed(0, &fresh));
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(m_q.PendingCount(), 0u);  // the repeating call is not queued again
    EXPECT_FALSE(m_q.HasDelayed());
    holder->Release();
}

// After 2^32 tickets (or a test's switch) ids come from a counter under the lock: calls keep
// their push order across the switch, and the counter skips 0 and every id still in use.
TEST_F(TaskQueueTest, LockedIdsKeepOrderAndSkipZeroAndIdsInUse) {
    EXPECT_EQ(m_q.PushImmediate(Call(0), 4), 1u);  // ticket ids
    EXPECT_EQ(m_q.PushImmediate(Call(1), 2), 2u);
    m_q.SwitchToLockedIds(50);
    EXPECT_EQ(m_q.PushImmediate(Call(2), 4), 50u);
    EXPECT_EQ(m_q.PushImmediate(Call(3), 0), 51u);
    RunImmediate();
    EXPECT_EQ(m_log, (std::vector<int>{0, 1, 2, 3}));

    m_q.SwitchToLockedIds(0xFFFFFFFEu);
    const uint32_t held = m_q.PushDelayed(Call(-1), UINT64_MAX - 1, 0, 0);
    EXPECT_EQ(held, 0xFFFFFFFEu);
    std::vector<uint32_t> ids;
    for (int i = 4; i <= 6; ++i) ids.push_back(m_q.PushImmediate(Call(i), 0));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFFu, 1u, 2u}));  // 0 is never an id
    // Back to ids that are all in use: the next ones skip them.
    m_q.SwitchToLockedIds(0xFFFFFFFEu);
    for (int i = 7; i <= 8; ++i) ids.push_back(m_q.PushImmediate(Call(i), 0));
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    distinct.insert(held);
    EXPECT_EQ(distinct.size(), ids.size() + 1);
    EXPECT_EQ(distinct.count(0), 0u);
    RunImmediate();
    EXPECT_EQ(m_log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(m_q.PendingCount(), 1u);  // the far delayed call
}

// The pending limit: each shard holds its share, a full shard refuses (0) while others still
// take calls, and the whole queue refuses at the limit until calls have run.
TEST(TaskQueueLimit, FullQueuesRefuseUntilCallsRan) {
    std::vector<int> log;
    Step step{&log, 1, nullptr, 0};
    const CScopeCall call(nullptr, &step, &RunStep);
    TaskQueue q(18);  // 2 per shard
    EXPECT_NE(q.PushImmediate(call, 0), 0u);
    EXPECT_NE(q.PushImmediate(call, 0), 0u);
    EXPECT_EQ(q.PushImmediate(call, 0), 0u);  // shard 0 is full
    EXPECT_NE(q.PushImmediate(call, 1), 0u);
    EXPECT_EQ(q.PendingCount(), 3u);
    while (q.RunNextImmediate()) {
    }
    EXPECT_NE(q.PushImmediate(call, 0), 0u);  // room again
    while (q.RunNextImmediate()) {
    }

    EXPECT_EQ(log.size(), 4u);

    TaskQueue d(18);  // delayed calls count against the whole limit
    std::vector<uint32_t> delayed;
    for (int i = 0; i < 18; ++i) delayed.push_back(d.PushDelayed(call, UINT64_MAX - 1, 0, 0));
    for (uint32_t id : delayed) EXPECT_NE(id, 0u);
    EXPECT_EQ(d.PushDelayed(call, UINT64_MAX - 1, 0, 0), 0u);  // the limit
    d.Cancel(delayed[0]);
    d.ApplyPendingCancels();
    EXPECT_NE(d.PushDelayed(call, UINT64_MAX - 1, 0, 0), 0u);
}

}  // namespace
