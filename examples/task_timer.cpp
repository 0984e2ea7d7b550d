// A task thread with a repeating timer and calls from another thread.
//
// Shows:
//   - a CVZTaskIO task thread started and stopped by the main thread;
//   - an object that belongs to that task: a CVZTimer bound to it fires OnTimer there, and
//     its public operations may be called from any thread: VZ_TASK_CALL queues them to the
//     task (running them at once when already on it), VZ_TASK_CALL_WAIT also waits for the
//     result;
//   - the CScopeHolder guard: a call queued for an object that died is dropped, never run;
//   - a clean end: timers killed on the task, the task stopped, the object freed.
//
// Usage: example_task_timer [TICKS [INTERVAL_MS]]   (default 5 ticks every 50 ms)
// Exit status 0 when every tick and every cross-thread call arrived on the task thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/refcount.h"
#include "base/sync.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"

namespace {

constexpr unsigned kTickTimer = 1;

// A counter that lives on one task: the timer adds one per tick, other threads add amounts.
class CTicker : public CRefCountSafe, public CVZTimer {
public:
    explicit CTicker(CVZTaskBase* task)
        : CVZTimer(0, task), m_pTask(task), m_pHolder(new CScopeHolder<CTicker>(this)) {}
    ~CTicker() override {
        KillTimer(VZ_TIMER_ALL);  // first: OnTimer must not reach a half-destroyed object
        m_pHolder->Invalidate();
        m_pHolder->Release();
    }
    CRefCount* SafeInstance() override { return m_pHolder; }

    // Any thread; queued to the owner task.
    bool StartTicking(unsigned intervalMs, int ticks) {
        return VZ_TASK_CALL(m_pTask, CTicker, StartTicking, intervalMs, ticks);
    }
    // Any thread; queued to the owner task.
    bool Add(int amount) { return VZ_TASK_CALL(m_pTask, CTicker, Add, amount); }
    // Any thread; waits for the owner task to answer.
    int Total() { return VZ_TASK_CALL_WAIT(m_pTask, CTicker, Total); }
    // Any thread; waits until the timers are gone.
    void Shutdown() { VZ_TASK_CALL_WAIT(m_pTask, CTicker, Shutdown); }

    // Any thread: blocks until the timer fired `ticks` times (false after timeoutMs).
    bool WaitTicks(int timeoutMs) {
        std::unique_lock<std::mutex> g(m_m);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_nTicks >= m_nWanted; });
    }
    bool AllOnTask() const { return !m_bOffTask.load(); }

private:
    // Owner task only.
    void StartTickingOnTask(unsigned intervalMs, int ticks) {
        CheckTask();
        {
            std::lock_guard<std::mutex> g(m_m);  // WaitTicks reads it on another thread
            m_nWanted = ticks;
        }
        SetTimer(kTickTimer, intervalMs);
    }
    void AddOnTask(int amount) {
        CheckTask();
        m_nTotal += amount;
    }
    int TotalOnTask() {
        CheckTask();
        return m_nTotal;
    }
    void ShutdownOnTask() {
        CheckTask();
        KillTimer(VZ_TIMER_ALL);
    }

    // On the owner task: the timer.
    void OnTimer(unsigned id) override {
        CheckTask();
        if (id != kTickTimer) return;
        ++m_nTotal;
        std::lock_guard<std::mutex> g(m_m);
        if (++m_nTicks == m_nWanted) {
            KillTimer(kTickTimer);  // killing inside OnTimer is allowed
            m_cv.notify_all();
        }
        std::printf("tick %d on %s\n", m_nTicks, CVZTaskBase::GetCurrentTask()->GetName());
    }

    void CheckTask() {
        if (!m_pTask->IsCurrent()) m_bOffTask = true;
    }

    CVZTaskBase* m_pTask;
    CScopeHolder<CTicker>* m_pHolder;
    int m_nTotal = 0;  // touched on the task only
    std::mutex m_m;    // guards the two tick counts, read by WaitTicks
    std::condition_variable m_cv;
    int m_nTicks = 0;
    int m_nWanted = 1;
    std::atomic<bool> m_bOffTask{false};
};

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 5;
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 50;
    if (ticks < 1 || ticks > 1000 || intervalMs < 1 || intervalMs > 10000) {
        std::fprintf(stderr, "usage: example_task_timer [TICKS 1..1000 [INTERVAL_MS 1..10000]]\n");
        return 2;
    }

    CVZTaskIO* task = new CVZTaskIO("ticker");
    if (!task->Start()) {
        std::fprintf(stderr, "cannot start the task thread\n");
        task->Release();
        return 1;
    }
    CTicker* ticker = new CTicker(task);

    // Cross-thread calls from the main thread: queued to "ticker" in call order.
    ticker->StartTicking(static_cast<unsigned>(intervalMs), ticks);
    for (int i = 0; i < 10; ++i) ticker->Add(100);

    const bool ticked = ticker->WaitTicks(ticks * intervalMs + 10000);
    const int total = ticker->Total();  // 10 * 100 plus one per tick
    std::printf("total %d after %s\n", total, ticked ? "all ticks" : "a time-out");

    // A call queued from another thread for an object that has died is dropped: the holder
    // is invalid when the call is taken from the queue.
    CTicker* doomed = new CTicker(task);
    std::atomic<int> droppedRan{0};
    {
        CVZEvent gate;  // holds the task until the call for `doomed` is queued
        vz::task_post_fn(task, nullptr, [&gate] { gate.Wait(); });
        // `doomed` is destroyed on its task before the guarded call behind it is taken.
        vz::task_post_fn(task, nullptr, [doomed] { doomed->Release(); });
        vz::task_post_fn(task, doomed->SafeInstance(), [&droppedRan] { droppedRan = 1; });
        gate.Post();
        CVZEvent done;
        vz::task_post_fn(task, nullptr, [&done] { done.Post(); });
        done.Wait();
    }

    // Clean end: timers killed on the task, the task stopped (Stop waits for its thread),
    // then the object goes (no call can reach it any more).
    ticker->Shutdown();
    task->Stop();
    const bool onTask = ticker->AllOnTask();
    ticker->Release();
    task->Release();

    const bool ok = ticked && total == 1000 + ticks && onTask && droppedRan == 0;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
