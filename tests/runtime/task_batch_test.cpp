// The loop runs immediate calls from batches it takes out of the queues in one step: cancels
// still reach calls of the running batch, sockets of an I/O task are still served while a
// long batch runs, ids stay unique after the id counter wraps, and calls pushed from several
// threads (each thread has a queue of its own) run in the order their pushes happened.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/detail/task_testing.h"
#include "runtime/fevent.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime_testutil.h"

namespace {

using rt_test::Latch;

struct RunLog {
    std::mutex m;
    std::vector<int> order;
    void Add(int v) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(v);
    }
    std::vector<int> Order() {
        std::lock_guard<std::mutex> g(m);
        return order;
    }
};

class TaskBatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    void SetUp() override {
        task = new CVZTaskIO("batchtest");
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(rt_test::Drain(task));
    }
    void TearDown() override {
        task->Stop();
        task->Release();
    }
    // Holds the loop in a delayed call until the returned latch is posted, so that immediate
    // calls pushed meanwhile pile up and are taken as one batch afterwards.
    std::shared_ptr<Latch> HoldInDelayedCall() {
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
    uint32_t Push(RunLog* log, int value) {
        return vz::task_post_fn(task, nullptr, [log, value] { log->Add(value); });
    }
    CVZTaskBase* task = nullptr;
};

TEST_F(TaskBatchTest, CancelsReachCallsOfTheRunningBatchAndOfTheQueue) {
    RunLog log;
    std::atomic<uint32_t> self{0}, later{0};
    auto release = HoldInDelayedCall();
    // The first call of the batch cancels: a later call of the same batch, a call it pushes
    // itself (still in the queue), and its own id (already taken: nothing happens).
    self = vz::task_post_fn(task, nullptr, [&] {
        log.Add(1);
        EXPECT_TRUE(CVZTaskBase::CancelTask(task, later));
        uint32_t pushed = Push(&log, 99);
        EXPECT_NE(0u, pushed);
        EXPECT_TRUE(CVZTaskBase::CancelTask(task, pushed));
        EXPECT_TRUE(CVZTaskBase::CancelTask(task, self));
        Push(&log, 5);
    });
    Push(&log, 2);
    later = Push(&log, 3);
    Push(&log, 4);
    release->Post();
    ASSERT_TRUE(rt_test::Drain(task));
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ((std::vector<int>{1, 2, 4, 5}), log.Order());
    EXPECT_EQ(0u, task->PendingCount());
}

// A read registration on the socket pump of the task.
struct ReadProbe {
    CVZTaskBase* task = nullptr;
    std::atomic<size_t> pendingAtEvent{0};
    Latch seen;
    static void OnRead(vzfe_t*, int sock, int, void* ctx) {
        auto* p = static_cast<ReadProbe*>(ctx);
        char c;
        while (read(sock, &c, 1) == 1) {
        }
        p->pendingAtEvent = p->task->PendingCount();
        p->seen.Post();
    }
};

TEST_F(TaskBatchTest, SocketEventIsDispatchedWhileALongBatchRuns) {
    int fd[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
    ReadProbe probe;
    probe.task = task;
    int added = -1;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        added = vzfe_add(CVZTaskIO::GetFevent(), fd[0], VZFE_READ, VZFE_READ, &ReadProbe::OnRead,
                         &probe, nullptr);
    }));
    ASSERT_EQ(0, added);

    constexpr int kCalls = 20000;
    std::atomic<int> ran{0};
    auto release = HoldInDelayedCall();
    for (int i = 0; i < kCalls; ++i) vz::task_post_fn(task, nullptr, [&ran] { ++ran; });
    ASSERT_EQ(1, write(fd[1], "x", 1));
    release->Post();
    ASSERT_TRUE(probe.seen.Wait());
    // The socket was served long before the batch was used up.
    EXPECT_GT(probe.pendingAtEvent.load(), size_t(kCalls / 2));
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(kCalls, ran.load());

    ASSERT_TRUE(
        rt_test::RunOn(task, [&] { vzfe_unset(CVZTaskIO::GetFevent(), fd[0], VZFE_READ); }));
    close(fd[0]);
    close(fd[1]);
}

TEST_F(TaskBatchTest, IdsStayUniqueAfterTheCounterWraps) {
    RunLog log;
    auto release = HoldInDelayedCall();
    vz::detail::TaskTestAccess::SetNextId(task, 0xFFFFFFF0u);
    const uint32_t delayed = vz::task_post_fn(
        task, nullptr, [&log] { log.Add(-1); }, 3600000, etask_mode_repeat);
    EXPECT_EQ(0xFFFFFFF0u, delayed);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(Push(&log, i));
    EXPECT_EQ(0xFFFFFFF1u, ids[0]);
    EXPECT_EQ(0xFFFFFFFFu, ids[14]);
    EXPECT_EQ(1u, ids[15]);  // 0 is never an id
    // Back to ids that are all in use: the next ones skip the pending calls.
    vz::detail::TaskTestAccess::SetNextId(task, 0xFFFFFFF0u);
    ids.push_back(Push(&log, 20));
    const uint32_t delayed2 = vz::task_post_fn(
        task, nullptr, [&log] { log.Add(-2); }, 3600000);
    vz::detail::TaskTestAccess::SetNextId(task, 3);
    ids.push_back(Push(&log, 21));
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    distinct.insert(delayed);
    distinct.insert(delayed2);
    EXPECT_EQ(ids.size() + 2, distinct.size());
    EXPECT_EQ(0u, distinct.count(0));
    // A cancel by id removes exactly that call.
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, ids[4]));
    release->Post();
    ASSERT_TRUE(rt_test::Drain(task));
    std::vector<int> expected;
    for (int i = 0; i < 22; ++i)
        if (i != 4) expected.push_back(i);
    EXPECT_EQ(expected, log.Order());
    EXPECT_EQ(2u, task->PendingCount());
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, delayed));
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, delayed2));
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(0u, task->PendingCount());
}

// Pushes that follow each other across threads run in that order, while the loop keeps
// taking batches: two threads take turns, each pushing once its partner's push returned.
TEST_F(TaskBatchTest, PushesHandedFromThreadToThreadRunInTheirOrder) {
    constexpr int kTurns = 20000;
    RunLog log;
    std::atomic<int> turn{0};
    auto player = [&](int parity) {
        for (int i = parity; i < kTurns; i += 2) {
            while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
            EXPECT_NE(0u, Push(&log, i));
            turn.store(i + 1, std::memory_order_release);
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    ASSERT_TRUE(rt_test::Drain(task));
    std::vector<int> expected(kTurns);
    for (int i = 0; i < kTurns; ++i) expected[i] = i;
    EXPECT_EQ(expected, log.Order());
}

// A call waiting in another thread's queue is counted, cancelled by id, and its neighbours
// still run in push order; ids handed out after the counter is set back skip it.
TEST_F(TaskBatchTest, CallsWaitingInOtherThreadsQueuesAreCountedCancelledAndSkipped) {
    RunLog log;
    auto release = HoldInDelayedCall();
    std::vector<uint32_t> ids;
    std::thread other([&] {
        for (int i = 0; i < 4; ++i) ids.push_back(Push(&log, i));
    });
    other.join();
    ids.push_back(Push(&log, 4));
    EXPECT_EQ(5u, task->PendingCount());
    EXPECT_TRUE(CVZTaskBase::CancelTask(task, ids[1]));
    // Ids after the counter is set back to the first of them skip every waiting call.
    vz::detail::TaskTestAccess::SetNextId(task, ids[0]);
    ids.push_back(Push(&log, 5));
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), distinct.size());
    release->Post();
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5}), log.Order());
    EXPECT_EQ(0u, task->PendingCount());
}

}  // namespace
