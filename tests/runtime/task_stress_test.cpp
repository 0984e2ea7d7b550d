// Many threads pushing to one task: every call runs exactly once, in push order per thread;
// calls for targets destroyed meanwhile are dropped by their guards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime_testutil.h"

namespace {

constexpr int kProducers = 8;
constexpr uint32_t kCallsEach = 100000;

// Checks, on the task thread, that each producer's calls arrive in order and exactly once.
struct OrderCheck {
    uint32_t next[kProducers] = {};
    uint64_t total = 0;
    uint64_t wrong = 0;
    rt_test::Latch done;
    static OrderCheck* self;
    // The target pointer carries producer and sequence: no allocation besides the node.
    static int Run(void* target, CRefCount*) {
        auto v = reinterpret_cast<uintptr_t>(target);
        uint32_t producer = static_cast<uint32_t>(v >> 32);
        uint32_t seq = static_cast<uint32_t>(v);
        if (producer >= kProducers || self->next[producer] != seq)
            ++self->wrong;
        else
            ++self->next[producer];
        if (++self->total == uint64_t(kProducers) * kCallsEach) self->done.Post();
        return 0;
    }
};
OrderCheck* OrderCheck::self = nullptr;

TEST(TaskStressTest, EightProducersEachPushingHundredThousandCalls) {
    rt_test::InstallLogCapture();
    CVZTaskBase* task = new CVZTaskBase("stress");
    ASSERT_TRUE(task->Start());
    OrderCheck check;
    OrderCheck::self = &check;
    std::atomic<int> failedPushes{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kCallsEach; ++i) {
                uintptr_t v = (uintptr_t(p) << 32) | i;
                if (!CVZTaskBase::PushTask(
                        task, CScopeCall(nullptr, reinterpret_cast<void*>(v), &OrderCheck::Run)))
                    ++failedPushes;
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(check.done.Wait(300000));
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(0, failedPushes.load());
    EXPECT_EQ(0u, check.wrong);
    EXPECT_EQ(uint64_t(kProducers) * kCallsEach, check.total);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(kCallsEach, check.next[p]);
    task->Stop();
    task->Release();
}

// Targets that die on the task thread while calls for them are still queued.
constexpr int kTargets = 64;
bool g_alive[kTargets];  // touched on the task thread only
std::atomic<int> g_ranOnDead{0};

class Victim : public CRefCountSafe {
public:
    explicit Victim(int index)
        : m_index(index), m_pHolder(new CScopeHolder<Victim, 0, CRefCountSafe>(this)) {
        g_alive[index] = true;
    }
    ~Victim() override {
        g_alive[m_index] = false;
        m_pHolder->Invalidate();
        m_pHolder->Release();
    }
    CRefCount* SafeInstance() override { return m_pHolder; }
    void HitOnTask(uint32_t) {
        if (!g_alive[m_index]) ++g_ranOnDead;
        ++m_nHits;
    }

private:
    int m_index;
    int m_nHits = 0;
    CScopeHolder<Victim, 0, CRefCountSafe>* m_pHolder;
};

TEST(TaskStressTest, TargetsDestroyedWhileTheirCallsAreQueued) {
    rt_test::InstallLogCapture();
    CVZTaskBase* task = new CVZTaskBase("victims");
    ASSERT_TRUE(task->Start());
    std::vector<Victim*> victims;
    for (int i = 0; i < kTargets; ++i) victims.push_back(new Victim(i));
    // Hold the task so that everything below is queued while every target still lives.
    auto release = std::make_shared<rt_test::Latch>();
    auto entered = std::make_shared<rt_test::Latch>();
    vz::task_post_fn(task, nullptr, [release, entered] {
        entered->Post();
        release->Wait();
    });
    ASSERT_TRUE(entered->Wait());
    std::atomic<int> pushed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (uint32_t i = 0; i < 20000; ++i) {
                if (vz::task_post<&Victim::HitOnTask>(task, victims[rng() % kTargets], i)) ++pushed;
            }
        });
    }
    // Meanwhile the even targets get their destruction queued, in the middle of those calls.
    for (int i = 0; i < kTargets; i += 2) {
        Victim* v = victims[i];
        vz::task_post_fn(task, nullptr, [v] { v->Release(); });
        std::this_thread::yield();
    }
    for (auto& t : producers) t.join();
    release->Post();
    ASSERT_TRUE(rt_test::Drain(task));
    EXPECT_EQ(80000, pushed.load());
    EXPECT_EQ(0, g_ranOnDead.load());
    for (int i = 0; i < kTargets; ++i) EXPECT_EQ(i % 2 == 1, g_alive[i]) << i;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        for (int i = 1; i < kTargets; i += 2) victims[i]->Release();
    }));
    EXPECT_EQ(0u, task->PendingCount());
    task->Stop();
    task->Release();
}

}  // namespace
