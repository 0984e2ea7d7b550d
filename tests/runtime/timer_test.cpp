// Timers: once and repeating fires, restart, kill, and owners that die with fires queued or
// while their OnTimer runs.
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "base/vztime.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime_testutil.h"

namespace {

using rt_test::Counter;
using rt_test::Latch;

// Fires per id and the threads they ran on.
struct FireLog {
    std::mutex m;
    std::map<unsigned, int> fires;
    std::map<unsigned, uint32_t> thread;
    Counter total;
    void Add(unsigned id) {
        {
            std::lock_guard<std::mutex> g(m);
            ++fires[id];
            thread[id] = vzthread_selfid();
        }
        total.Add();
    }
    int Fires(unsigned id) {
        std::lock_guard<std::mutex> g(m);
        return fires.count(id) ? fires[id] : 0;
    }
    uint32_t Thread(unsigned id) {
        std::lock_guard<std::mutex> g(m);
        return thread[id];
    }
};

class Owner : public CVZTimer {
public:
    Owner(FireLog* log, CVZTaskBase* task, unsigned char threadSafe = 0)
        : CVZTimer(threadSafe, task), m_log(log) {}
    ~Owner() override { KillTimer(VZ_TIMER_ALL); }
    void OnTimer(unsigned int id) override { m_log->Add(id); }

private:
    FireLog* m_log;
};

class MtOwner : public CVZTimer_MultiThread {
public:
    explicit MtOwner(FireLog* log) : m_log(log) {}
    ~MtOwner() override { KillTimer(VZ_TIMER_ALL); }
    void OnTimer(unsigned int id) override { m_log->Add(id); }

private:
    FireLog* m_log;
};

class TimerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    void SetUp() override {
        task = new CVZTaskBase("timers");
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(rt_test::Drain(task));
    }
    void TearDown() override {
        task->Stop();
        task->Release();
    }
    bool OnTask(const std::function<void()>& fn) { return rt_test::RunOn(task, fn); }
    // Waits until a once timer set now with delayMs has fired: everything due before it ran.
    void Settle(unsigned delayMs = 60) {
        FireLog marker;
        auto* m = new MtOwner(&marker);
        m->SetTimer(task, 999, delayMs, 1);
        ASSERT_TRUE(marker.total.WaitAtLeast(1));
        delete m;
    }
    // Holds the task in a delayed call (so no delayed call runs) until the latch is posted.
    std::shared_ptr<Latch> Block() {
        auto release = std::make_shared<Latch>();
        auto entered = std::make_shared<Latch>();
        vz::task_post_fn(
            task, nullptr,
            [release, entered] {
                entered->Post();
                release->Wait();
            },
            0);
        EXPECT_TRUE(entered->Wait());
        return release;
    }
    CVZTaskBase* task = nullptr;
};

TEST_F(TimerTest, OnceFiresOnceRepeatingFiresUntilKilled) {
    FireLog log;
    Owner* owner = nullptr;
    ASSERT_TRUE(OnTask([&] {
        owner = new Owner(&log, nullptr);  // takes the current task on first use
        owner->SetTimer(1, 5, 1);
        owner->SetTimer(2, 5, 0);
    }));
    ASSERT_TRUE(log.total.WaitAtLeast(5));
    ASSERT_TRUE(OnTask([&] { owner->KillTimer(2); }));
    int repeats = log.Fires(2);
    EXPECT_GE(repeats, 3);
    Settle();
    EXPECT_EQ(1, log.Fires(1));
    EXPECT_EQ(repeats, log.Fires(2));
    EXPECT_EQ(task->GetThreadId(), log.Thread(1));
    EXPECT_EQ(task->GetThreadId(), log.Thread(2));
    EXPECT_EQ(task, owner->GetTimerTask());
    ASSERT_TRUE(OnTask([&] { delete owner; }));
    EXPECT_EQ(0u, task->PendingCount());
}

TEST_F(TimerTest, SettingARunningIdRestartsIt) {
    FireLog log;
    auto* owner = new MtOwner(&log);
    owner->SetTimer(task, 1, 3600000, 0);
    owner->SetTimer(task, 1, 5, 1);  // restarts with the new interval, once
    ASSERT_TRUE(log.total.WaitAtLeast(1));

    // A fire that is due but not yet run when the id is set again never reaches the owner,
    // and does not take the new setting with it.
    auto release = Block();
    owner->SetTimer(task, 2, 0, 1);  // due at once, held back by the blocked task
    owner->SetTimer(task, 2, 0, 1);
    release->Post();
    Settle();
    EXPECT_EQ(1, log.Fires(1));
    EXPECT_EQ(1, log.Fires(2));
    delete owner;
    EXPECT_EQ(0u, task->PendingCount());
}

TEST_F(TimerTest, KillUnknownIdDoesNothingKillAllStopsEverything) {
    FireLog log;
    auto* owner = new Owner(&log, task, 1);
    for (unsigned id = 1; id <= 3; ++id) owner->SetTimer(id, 2, 0);
    owner->KillTimer(12345);
    ASSERT_TRUE(log.total.WaitAtLeast(9));
    for (unsigned id = 1; id <= 3; ++id) EXPECT_GE(log.Fires(id), 1);
    owner->KillTimer(VZ_TIMER_ALL);
    int total = log.total.Get();
    Settle();
    EXPECT_EQ(total, log.total.Get());
    delete owner;
    EXPECT_EQ(0u, task->PendingCount());
}

TEST_F(TimerTest, OwnerDestroyedWithFiresQueuedGetsNothing) {
    FireLog log;
    auto release = Block();
    auto* mt = new MtOwner(&log);
    mt->SetTimer(task, 1, 0, 1);
    mt->SetTimer(task, 2, 0, 0);
    auto* single = new Owner(&log, task, 1);
    single->SetTimer(3, 0, 0);  // all of them are due at once
    delete mt;
    delete single;
    release->Post();
    Settle();
    EXPECT_EQ(0, log.total.Get());
    EXPECT_EQ(0u, task->PendingCount());
}

TEST_F(TimerTest, OwnerDestroyedInItsOwnOnTimer) {
    struct SelfDeleting : CVZTimer {
        explicit SelfDeleting(Latch* d) : CVZTimer(0, nullptr), done(d) {}
        ~SelfDeleting() override { KillTimer(VZ_TIMER_ALL); }
        void OnTimer(unsigned int) override {
            Latch* d = done;
            delete this;
            d->Post();
        }
        Latch* done;
    };
    Latch done;
    ASSERT_TRUE(OnTask([&] { (new SelfDeleting(&done))->SetTimer(1, 1, 0); }));
    ASSERT_TRUE(done.Wait());
    Settle();
}

// The destructor of a multi-thread owner, on another thread, waits for a running OnTimer.
class SlowOwner : public CVZTimer_MultiThread {
public:
    Latch entered, release;
    std::atomic<bool> returned{false};
    std::atomic<bool>* sawReturned;
    explicit SlowOwner(std::atomic<bool>* saw) : sawReturned(saw) {}
    ~SlowOwner() override {
        KillTimer(VZ_TIMER_ALL);
        *sawReturned = returned.load();
    }
    void OnTimer(unsigned int) override {
        entered.Post();
        release.Wait();
        returned = true;
    }
};

TEST_F(TimerTest, DestroyingOwnerWaitsForARunningOnTimer) {
    std::atomic<bool> sawReturned{false};
    auto* owner = new SlowOwner(&sawReturned);
    owner->SetTimer(task, 1, 0, 0);
    ASSERT_TRUE(owner->entered.Wait());
    std::thread deleter([owner] { delete owner; });
    // Gives a destructor that does not wait the chance to run ahead; the outcome of a correct
    // one does not depend on it.
    vz_msleep(50);
    owner->release.Post();
    deleter.join();
    EXPECT_TRUE(sawReturned.load());
    Settle();
}

TEST_F(TimerTest, SetTimerWithoutTaskOrFromAForeignThreadFails) {
    FireLog log;
    {
        Owner noTask(&log, nullptr);
        noTask.SetTimer(1, 1, 1);
        EXPECT_TRUE(rt_test::Logged("SetTimer Fail, Task = NULL"));
        EXPECT_EQ(nullptr, noTask.GetTimerTask());
        Owner foreign(&log, task);  // single-thread mode, used from this thread
        foreign.SetTimer(1, 1, 1);
        EXPECT_TRUE(rt_test::Logged("SetTimer fail, in other thread curthread["));
    }
    Settle();
    EXPECT_EQ(0, log.total.Get());
}

TEST_F(TimerTest, ChangingTheTaskKillsTheOldTimers) {
    FireLog log;
    CVZTaskBase* other = new CVZTaskBase("timers2");
    ASSERT_TRUE(other->Start());
    auto* owner = new Owner(&log, task, 1);
    owner->SetTimer(1, 3600000, 0);
    owner->SetTimerTask(other);
    ASSERT_TRUE(rt_test::Drain(task));  // cancelled calls leave at the next pass
    EXPECT_EQ(0u, task->PendingCount());
    owner->SetTimer(2, 1, 1);
    ASSERT_TRUE(log.total.WaitAtLeast(1));
    EXPECT_EQ(other->GetThreadId(), log.Thread(2));
    delete owner;
    other->Stop();
    other->Release();
}

}  // namespace
