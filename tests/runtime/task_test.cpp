// Task threads: queue order, delayed calls, cancelling, guards, the thread's life and Stop.
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/vztime.h"
#include "runtime/task_call.h"
#include "runtime_testutil.h"

namespace {

using rt_test::Counter;
using rt_test::Latch;

// Order of runs, as recorded on the task thread.
struct RunLog {
    std::mutex m;
    // Add appends one entry to both vectors under m, so order[i] and threads[i] describe the same
    // run.
    std::vector<int> order;
    std::vector<uint32_t> threads;
    void Add(int v) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(v);
        threads.push_back(vzthread_selfid());
    }
    // Returns a copy taken under the lock, so a test can compare it while the task may still be
    // adding.
    std::vector<int> Order() {
        std::lock_guard<std::mutex> g(m);
        return order;
    }
};

// A delay of -1 makes an immediate call, while 0 makes a delayed call that is due at once; the two
// are queued differently. The call keeps the bare log pointer, so the log must outlive it.
uint32_t push_record(CVZTaskBase* task, RunLog* log, int value, long long delay = -1,
                     etask_mode mode = etask_mode_once) {
    return vz::task_post_fn(
        task, nullptr, [log, value] { log->Add(value); }, delay, mode);
}

class TaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    void SetUp() override {
        task = new CVZTaskIO("tasktest");
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(rt_test::Drain(task));
    }
    // The task is stopped only after the test body has returned, so a test has to see its calls
    // finished, or cancelled, before the locals they point to go out of scope.
    void TearDown() override {
        if (task) {
            task->Stop();
            task->Release();
        }
    }
    // Blocks the task in a call until the returned latch is posted.
    std::shared_ptr<Latch> Block(bool delayed = false) {
        // Both latches are shared with the queued lambda, so neither side depends on the other's
        // scope. The caller posts the returned latch before waiting for anything else to run on
        // this task.
        auto release = std::make_shared<Latch>();
        auto entered = std::make_shared<Latch>();
        vz::task_post_fn(
            task, nullptr,
            [release, entered] {
                entered->Post();
                release->Wait();
            },
            delayed ? 0 : -1);
        // Returning before the call has started would let later pushes run ahead of the block, and
        // tests that need them queued together would depend on timing.
        EXPECT_TRUE(entered->Wait());
        return release;
    }
    CVZTaskBase* task = nullptr;
};

TEST_F(TaskTest, ImmediateCallsRunInPushOrderOnTheTaskThread) {
    RunLog log;
    for (int i = 0; i < 100; ++i) ASSERT_NE(0u, push_record(task, &log, i));
    // After the drain no call is left to write to the log, which is why log.threads can be read
    // below without its mutex.
    ASSERT_TRUE(rt_test::Drain(task));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(expected, log.Order());
    for (uint32_t t : log.threads) EXPECT_EQ(task->GetThreadId(), t);
    EXPECT_EQ(0u, task->PendingCount());
}

// Expected result: 100 to 119 with delay 0 keep their push order, then 2 (30 ms) runs before 3 (60
// ms) although 3 was pushed first.
TEST_F(TaskTest, DelayedCallsRunByDueTimeAndEqualDueTimesInPushOrder) {
    RunLog log;
    auto release = Block();  // all pushes below are queued before any can run
    for (int i = 0; i < 20; ++i) push_record(task, &log, 100 + i, 0);  // equal due times
    push_record(task, &log, 3, 60);
    push_record(task, &log, 2, 30);
    release->Post();
    Counter done;
    // The end marker is itself a delayed call, pushed last and due at 120 ms, so it runs after the
    // 30 ms and 60 ms calls.
    vz::task_post_fn(
        task, nullptr, [&] { done.Add(); }, 120);
    ASSERT_TRUE(done.WaitAtLeast(1));
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(100 + i);
    expected.push_back(2);
    expected.push_back(3);
    EXPECT_EQ(expected, log.Order());
}

TEST_F(TaskTest, CancelledCallsNeverRun) {
    RunLog log;
    // A pending delayed call, and an id that already ran.
    uint32_t ran = push_record(task, &log, 1);
    ASSERT_TRUE(rt_test::Drain(task));
    uint32_t pending = push_record(task, &log, 2, 50);
    ASSERT_NE(0u, pending);
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, pending));
    // Cancelling an id whose call has already run also returns true, so the result does not tell
    // whether a call was removed.
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, ran));

    // An immediate call cancelling a delayed call that is due in the same pass.
    auto release = Block(true);  // a delayed call holds the pass
    // Due at once but held up by the block, so its time has already come when the immediate call
    // pushed next cancels it. It must still not run.
    uint32_t due = push_record(task, &log, 3, 0);
    vz::task_post_fn(task, nullptr, [this, due] { CVZTaskBase::CancelTask(task, due); });
    release->Post();

    // An immediate call cancelled before it ran.
    auto release2 = Block();
    // The second block was pushed behind the cancelling call and immediate calls run in push
    // order, so the cancelling of 3 is over by now.
    uint32_t imm = push_record(task, &log, 4);
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, imm));
    release2->Post();

    Counter done;
    // 100 ms is later than the 50 ms of the cancelled call 2, so a failed cancel would have put 2
    // in the log before this marker runs.
    vz::task_post_fn(
        task, nullptr, [&] { done.Add(); }, 100);
    ASSERT_TRUE(done.WaitAtLeast(1));
    EXPECT_EQ(std::vector<int>{1}, log.Order());
    EXPECT_EQ(0u, task->PendingCount());

    EXPECT_FALSE(CVZTaskBase::CancelTask(task, 0));
    EXPECT_FALSE(CVZTaskBase::CancelTask(nullptr, 5));
    EXPECT_TRUE(rt_test::Logged("cancel task illegal argument!"));
}

TEST_F(TaskTest, RepeatingCallCancelledFromItsOwnRunStops) {
    Counter runs;
    // The lambda needs the id that the push returns only after the lambda was made, so both share
    // this variable. The block below keeps the first run from reading it while it is still 0.
    auto id = std::make_shared<std::atomic<uint32_t>>(0);
    auto release = Block();
    *id = vz::task_post_fn(
        task, nullptr,
        [&runs, id, this] {
            runs.Add();
            // The test is for exactly 3, so the cancel is made once, from inside the run it is
            // meant to end.
            if (runs.Get() == 3) CVZTaskBase::CancelTask(task, *id);
        },
        1, etask_mode_repeat);
    release->Post();
    ASSERT_TRUE(runs.WaitAtLeast(3));
    Counter done;
    // 50 ms leaves room for many more repeats at 1 ms, so a repeat that survived the cancel would
    // push the count past 3.
    vz::task_post_fn(
        task, nullptr, [&] { done.Add(); }, 50);
    ASSERT_TRUE(done.WaitAtLeast(1));
    EXPECT_EQ(3, runs.Get());
    EXPECT_EQ(0u, task->PendingCount());
}

// A guarded target that is destroyed on the task thread.
class Target : public CRefCountSafe {
public:
    Target() : m_pHolder(new CScopeHolder<Target, 0, CRefCountSafe>(this)) {}
    // The holder is counted separately and can outlive the target while others hold references to
    // it. It is invalidated first, so that whoever still has it finds no target, and then this
    // object's own reference is dropped.
    ~Target() override {
        m_pHolder->Invalidate();
        m_pHolder->Release();
    }
    CRefCount* SafeInstance() override { return m_pHolder; }
    void TickOnTask(Counter* c) { c->Add(); }

private:
    CScopeHolder<Target, 0, CRefCountSafe>* m_pHolder;
};

TEST_F(TaskTest, RepeatingCallOnDestroyedTargetIsRemovedWithTheMessage) {
    auto* target = new Target;
    Counter ticks;
    uint32_t id =
        vz::task_post_delayed<&Target::TickOnTask>(task, 1, etask_mode_repeat, target, &ticks);
    ASSERT_NE(0u, id);
    ASSERT_TRUE(ticks.WaitAtLeast(2));
    // The release runs on the task thread, where the ticks run too, so the target cannot be
    // destroyed in the middle of a tick.
    ASSERT_TRUE(rt_test::RunOn(task, [target] { target->Release(); }));
    char expected[128];
    // The message carries the id, so only the removal of this very call satisfies the wait.
    snprintf(expected, sizeof expected, "object is not valid anymore for task[%u]", id);
    ASSERT_TRUE(rt_test::WaitLogged(expected));
    // Once the message is logged the count must stand still; the drain gives the loop another
    // chance to tick before the counts are compared.
    int after = ticks.Get();
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(after, ticks.Get());
    EXPECT_EQ(0u, task->PendingCount());
}

TEST_F(TaskTest, PushResults) {
    EXPECT_EQ(0u, CVZTaskBase::PushTask(nullptr, CScopeCall()));
    EXPECT_TRUE(rt_test::Logged("push task illegal argument!"));
    EXPECT_EQ(0u, CVZTaskBase::PushDelayTask(nullptr, CScopeCall(), 1, etask_mode_once));
    EXPECT_TRUE(rt_test::Logged("push delay illegal argument!"));
    // Ids are distinct and never 0; the one-argument forms use the calling thread's task.
    EXPECT_EQ(nullptr, CVZTaskBase::GetCurrentTask());
    EXPECT_EQ(0u, CVZTaskBase::PushTask(CScopeCall()));
    std::atomic<uint32_t> a{0}, b{0};
    CVZTaskBase* seen = nullptr;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        seen = CVZTaskBase::GetCurrentTask();
        // Even an empty call is accepted and gets an id. RunOn returns after the lambda has run,
        // so seen, a and b are final when they are checked.
        a = CVZTaskBase::PushTask(CScopeCall());
        b = CVZTaskBase::PushDelayTask(CScopeCall(), 1, etask_mode_once);
    }));
    EXPECT_EQ(task, seen);
    EXPECT_NE(0u, a.load());
    EXPECT_NE(0u, b.load());
    EXPECT_NE(a.load(), b.load());
}

TEST_F(TaskTest, StartTwiceAndStopNeverStarted) {
    EXPECT_FALSE(task->Start());
    // The text is compared with the log as written, so it has to keep the spelling of the logged
    // message.
    EXPECT_TRUE(rt_test::Logged("aready started!"));
    CVZTaskBase* idle = new CVZTaskBase("idle");
    EXPECT_FALSE(idle->Stop());
    EXPECT_TRUE(rt_test::Logged("has not started yet!"));
    EXPECT_FALSE(idle->IsStarted());
    // The thread never ran, so this release is the last one and destroys the task here.
    idle->Release();
}

TEST_F(TaskTest, IoTaskGivesItsSocketPumpOthersNone) {
    vzfe_t* pump = nullptr;
    ASSERT_TRUE(rt_test::RunOn(task, [&] { pump = CVZTaskIO::GetFevent(); }));
    EXPECT_NE(nullptr, pump);
    EXPECT_EQ(static_cast<CVZTaskIO*>(task)->GetSocketPump(), pump);
    EXPECT_EQ(nullptr, CVZTaskIO::GetFevent());  // this thread has no task

    CVZTaskBase* plain = VZTaskCreate("plain", ethread_priority_normal);
    ASSERT_TRUE(plain->Start());
    // Starts from a non-null value, so the null found afterwards proves that the lambda stored it.
    pump = reinterpret_cast<vzfe_t*>(1);
    ASSERT_TRUE(rt_test::RunOn(plain, [&] { pump = CVZTaskIO::GetFevent(); }));
    EXPECT_EQ(nullptr, pump);
    EXPECT_STREQ("plain", plain->GetName());
    plain->Stop();
    plain->Release();
}

// ---------------------------------------------------------------------------------------------
// Life of the thread

// Records where it started and where it was destroyed.
class ProbeTask : public CVZTaskBase {
public:
    // Lives outside the task, because its values are read after the task has been deleted. It must
    // outlive the task.
    struct Probe {
        std::atomic<uint32_t> startThread{0}, stopThread{0}, deleteThread{0};
        Latch stopped, deleted;
    };
    explicit ProbeTask(Probe* p) : CVZTaskBase("probe"), m_probe(p) {}
    ~ProbeTask() override {
        FreePendingCalls();  // before telling: the test checks the calls are gone
        // The thread id is stored before the latch is posted, so whoever wakes from deleted reads
        // the final value.
        m_probe->deleteThread = vzthread_selfid();
        m_probe->deleted.Post();
    }
    void OnStart() override {
        CVZTaskBase::OnStart();
        m_probe->startThread = vzthread_selfid();
    }
    void OnStop() override {
        m_probe->stopThread = vzthread_selfid();
        m_probe->stopped.Post();
    }

private:
    Probe* m_probe;
};

class TaskLifeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    // Other tasks may have records of their own, so each test compares with the number it found at
    // its start instead of with 0.
    void SetUp() override { records = vz::detail::live_thread_records(); }
    // Thread records handed to ending threads are all freed.
    void TearDown() override {
        // Gives ending threads up to 2000 * 5 ms = 10 s, and stops waiting as soon as the number
        // is back.
        for (int i = 0; i < 2000 && vz::detail::live_thread_records() != records; ++i)
            vz_msleep(5);  // records are freed by threads that are on their way out
        EXPECT_EQ(records, vz::detail::live_thread_records());
    }
    int records = 0;
};

TEST_F(TaskLifeTest, LastOutsideReleaseEndsTheLoopAndDeletesOnTheTaskThread) {
    ProbeTask::Probe probe;
    auto* t = new ProbeTask(&probe);
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(rt_test::Drain(t));  // the loop now waits in its pump without limit
    // Drops the only reference held outside; the loop then finds just its own left and ends by
    // itself, without a Stop.
    t->Release();
    ASSERT_TRUE(probe.deleted.Wait());
    // Without this check the comparisons below would also hold if none of the ids had been stored
    // and all were 0.
    EXPECT_NE(0u, probe.startThread.load());
    EXPECT_EQ(probe.startThread.load(), probe.stopThread.load());
    EXPECT_EQ(probe.startThread.load(), probe.deleteThread.load());
    EXPECT_TRUE(rt_test::Logged("CVZTaskBase refcount == 1, exit runloop !!!"));
}

TEST_F(TaskLifeTest, ReleaseRightAfterStart) {
    for (int i = 0; i < 20; ++i) {
        ProbeTask::Probe probe;
        auto* t = new ProbeTask(&probe);
        ASSERT_TRUE(t->Start());
        // No drain comes first, so the release may reach the thread at any stage of its start;
        // twenty rounds vary the timing.
        t->Release();
        ASSERT_TRUE(probe.deleted.Wait());
        EXPECT_EQ(probe.startThread.load(), probe.deleteThread.load());
    }
}

TEST_F(TaskLifeTest, StopFromOutsideWaitsForTheThread) {
    ProbeTask::Probe probe;
    auto* t = new ProbeTask(&probe);
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(rt_test::Drain(t));
    EXPECT_TRUE(t->Stop());
    EXPECT_TRUE(probe.stopped.IsPosted());  // the loop has ended when Stop returns
    EXPECT_FALSE(t->IsRunning());
    EXPECT_FALSE(t->IsStarted());
    EXPECT_TRUE(rt_test::Logged("CVZTaskBase::Stop from other thread"));
    // Stop ends the thread but leaves the creator's reference, so the object lives until the
    // Release below. That one deletes it on this thread, and deleted is posted by the time it
    // returns.
    EXPECT_FALSE(probe.deleted.IsPosted());
    t->Release();
    EXPECT_TRUE(probe.deleted.IsPosted());
    EXPECT_NE(probe.startThread.load(), probe.deleteThread.load());
}

TEST_F(TaskLifeTest, StopFromItsOwnThreadReturnsAtOnce) {
    ProbeTask::Probe probe;
    auto* t = new ProbeTask(&probe);
    ASSERT_TRUE(t->Start());
    std::atomic<bool> result{false};
    ASSERT_TRUE(rt_test::RunOn(t, [&] { result = t->Stop(); }));
    EXPECT_TRUE(result.load());
    // A thread cannot wait for its own end, so Stop returned while the loop was still running this
    // call. OnStop comes later and has to be waited for.
    ASSERT_TRUE(probe.stopped.Wait());
    EXPECT_TRUE(rt_test::Logged("CVZTaskBase::Stop self!"));
    EXPECT_FALSE(t->IsStarted());
    EXPECT_FALSE(t->Stop());  // nothing left to stop
    t->Release();
    EXPECT_TRUE(probe.deleted.Wait());
}

// Counts how many argument records are alive.
class ArgProbe : public CCallArg {
public:
    explicit ArgProbe(std::atomic<int>* live) : m_live(live) { ++*m_live; }
    ~ArgProbe() override { --*m_live; }
    // The target is the counter itself, so a call that runs leaves a mark there, while one that is
    // only freed changes just the live count.
    static int Run(void* ran, CRefCount*) {
        static_cast<std::atomic<int>*>(ran)->fetch_add(1);
        return 0;
    }

private:
    std::atomic<int>* m_live;
};

TEST_F(TaskLifeTest, DestroyingTaskFreesQueuedCallsWithoutRunningThem) {
    std::atomic<int> live{0}, ran{0};
    auto queue_calls = [&](CVZTaskBase* t) {
        for (int i = 0; i < 50; ++i) {
            auto* arg = new ArgProbe(&live);
            CScopeCall call(nullptr, &ran, &ArgProbe::Run, arg);
            // The call holds its own reference to the argument. With the creator's dropped here,
            // the record lives exactly as long as the calls that carry it.
            arg->Release();
            // Of the 50 calls, the 25 odd ones are immediate. The even ones are delayed by an
            // hour, so they never come due: 13 repeat (0, 4, up to 48) and 12 run once.
            if (i % 2)
                CVZTaskBase::PushTask(t, call);
            else
                CVZTaskBase::PushDelayTask(t, call, 3600000,
                                           i % 4 ? etask_mode_once : etask_mode_repeat);
        }
    };
    // Never started: freed on this thread.
    CVZTaskBase* idle = new CVZTaskIO("idle");
    queue_calls(idle);
    EXPECT_EQ(50, live.load());
    idle->Release();
    EXPECT_EQ(0, live.load());
    EXPECT_EQ(0, ran.load());

    // Started, blocked, then released by its owner: freed on its own thread.
    ProbeTask::Probe probe;
    auto* t = new ProbeTask(&probe);
    ASSERT_TRUE(t->Start());
    auto release = std::make_shared<Latch>();
    auto entered = std::make_shared<Latch>();
    vz::task_post_fn(t, nullptr, [release, entered] {
        entered->Post();
        release->Wait();
    });
    ASSERT_TRUE(entered->Wait());
    ran = 0;
    for (int i = 0; i < 50; ++i) {
        auto* arg = new ArgProbe(&live);
        CScopeCall call(nullptr, &ran, &ArgProbe::Run, arg);
        arg->Release();
        CVZTaskBase::PushDelayTask(t, call, 3600000, etask_mode_repeat);
    }
    // The reference is given up while the task is still blocked, so when the loop goes on it has
    // no outside owner left and ends with all 50 calls still queued.
    t->Release();
    release->Post();
    ASSERT_TRUE(probe.deleted.Wait());
    EXPECT_EQ(0, live.load());
    EXPECT_EQ(0, ran.load());
}

}  // namespace
