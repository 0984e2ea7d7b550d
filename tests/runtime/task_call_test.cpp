// Cross-thread member calls: run at once on the owner task, queued with copied arguments from
// other threads, dropped for a destroyed object, and waited for when asked.
#include "runtime/task_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strutf8.h"
#include "base/thread.h"
#include "runtime_testutil.h"

namespace {

using rt_test::Counter;

// A guarded object with a few queued operations, written the way library classes are.
class CVZEcho : public CRefCountSafe {
public:
    explicit CVZEcho(CVZTaskBase* task)
        : m_pTask(task), m_pHolder(new CScopeHolder<CVZEcho, 0, CRefCountSafe>(this)) {
        m_pTask->AddRef();
    }
    ~CVZEcho() override {
        m_pHolder->Invalidate();
        m_pHolder->Release();
        m_pTask->Release();
    }
    CRefCount* SafeInstance() override { return m_pHolder; }

    // Any thread; queued to the owner task.
    bool Say(const vz::strutf8& text, int times) {
        return VZ_TASK_CALL(m_pTask, CVZEcho, Say, text, times);
    }
    // Any thread; always queued.
    uint32_t SayLater(const vz::strutf8& text) {
        return VZ_TASK_POST(m_pTask, CVZEcho, Say, text, 1);
    }
    // Any thread; waits for the owner task.
    int Length(const vz::strutf8& text) {
        return VZ_TASK_CALL_WAIT(m_pTask, CVZEcho, Length, text);
    }
    bool Ping() { return VZ_TASK_CALL(m_pTask, CVZEcho, Ping); }

    std::vector<std::string> heard;  // owner task only
    std::vector<uint32_t> threads;
    std::atomic<int> pings{0};
    Counter calls;

private:
    void SayOnTask(const vz::strutf8& text, int times) {
        for (int i = 0; i < times; ++i) heard.emplace_back(text.c_str());
        threads.push_back(vzthread_selfid());
        calls.Add();
    }
    int LengthOnTask(const vz::strutf8& text) {
        calls.Add();
        return static_cast<int>(std::string(text.c_str()).size());
    }
    void PingOnTask() {
        ++pings;
        calls.Add();
    }

    CVZTaskBase* m_pTask;
    CScopeHolder<CVZEcho, 0, CRefCountSafe>* m_pHolder;
};

VZ_TASK_CALL_CLASS(CVZEcho);
static_assert(std::is_base_of_v<tagCallTaskArg, vz_task_call_base_CVZEcho>);

class TaskCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    void SetUp() override {
        task = new CVZTaskIO("calls");
        ASSERT_TRUE(task->Start());
    }
    void TearDown() override {
        task->Stop();
        task->Release();
    }
    CVZTaskBase* task = nullptr;
};

TEST_F(TaskCallTest, FromAnotherThreadQueuedWithCopiedArguments) {
    auto* echo = new CVZEcho(task);
    {
        vz::strutf8 text("hello");
        EXPECT_TRUE(echo->Say(text, 2));
        text = "changed";  // the call holds its own copy
        EXPECT_TRUE(echo->Ping());
        EXPECT_NE(0u, echo->SayLater(vz::strutf8("later")));
    }
    ASSERT_TRUE(echo->calls.WaitAtLeast(3));
    EXPECT_EQ((std::vector<std::string>{"hello", "hello", "later"}), echo->heard);
    for (uint32_t t : echo->threads) EXPECT_EQ(task->GetThreadId(), t);
    EXPECT_EQ(1, echo->pings.load());
    ASSERT_TRUE(rt_test::RunOn(task, [echo] { echo->Release(); }));
}

TEST_F(TaskCallTest, OnTheOwnerTaskRunsAtOnce) {
    auto* echo = new CVZEcho(task);
    size_t heardInline = 0;
    int lengthInline = 0;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        echo->Say(vz::strutf8("now"), 1);
        heardInline = echo->heard.size();  // ran inside Say
        lengthInline = echo->Length(vz::strutf8("four"));
        echo->SayLater(vz::strutf8("queued"));
        EXPECT_EQ(1u, echo->heard.size());  // VZ_TASK_POST did not run it yet
    }));
    EXPECT_EQ(1u, heardInline);
    EXPECT_EQ(4, lengthInline);
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ((std::vector<std::string>{"now", "queued"}), echo->heard);
    ASSERT_TRUE(rt_test::RunOn(task, [echo] { echo->Release(); }));
}

TEST_F(TaskCallTest, WaitedCallReturnsTheResult) {
    auto* echo = new CVZEcho(task);
    EXPECT_EQ(11, echo->Length(vz::strutf8("eleven char")));
    ASSERT_TRUE(rt_test::RunOn(task, [echo] { echo->Release(); }));
}

TEST_F(TaskCallTest, CallsToADestroyedObjectAreDropped) {
    auto* echo = new CVZEcho(task);
    std::shared_ptr<rt_test::Latch> release = std::make_shared<rt_test::Latch>();
    auto entered = std::make_shared<rt_test::Latch>();
    vz::task_post_fn(task, nullptr, [release, entered] {
        entered->Post();
        release->Wait();
    });
    ASSERT_TRUE(entered->Wait());
    for (int i = 0; i < 10; ++i) echo->Say(vz::strutf8("never"), 1);
    // The waited call is dropped too, and the waiter is told (9) instead of hanging.
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = vz::task_call_wait<&CVZEcho::Ping>(task, echo); });
    while (task->PendingCount() < 11) std::this_thread::yield();
    // Destroyed on its task before the queued calls are taken.
    vz::task_post_fn(
        task, nullptr, [echo] { echo->Release(); }, 0);
    release->Post();
    waiter.join();
    EXPECT_EQ(9, waited.load());
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(0u, task->PendingCount());
}

}  // namespace
