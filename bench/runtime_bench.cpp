// Runtime benchmarks:
// - cross-thread PushTask throughput: producers push batches of calls to one task and wait
//   until the task has run them (end to end: queue, wake-up, run), with 1 and 4 producers;
// - 10,000 repeating 10 ms timers on one task for 5 s: fires delivered (against the 5,000,000
//   that ten thousand exactly punctual timers would deliver), lateness percentiles against
//   each fire's due time (the end of the previous run + 10 ms), CPU time of the process.
//   Run it alone: `runtime_bench --benchmark_filter=Timers`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/vztime.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"

namespace {

int64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs fn on task and waits for it.
void run_on(CVZTaskBase* task, std::function<void()> fn) {
    std::atomic<bool> done{false};
    vz::task_post_fn(task, nullptr, [&] {
        fn();
        done = true;
    });
    while (!done) std::this_thread::yield();
}

// ---------------------------------------------------------------------------------------------
// PushTask throughput

CVZTaskBase* g_pushTask = nullptr;

int count_call(void* target, CRefCount*) {
    static_cast<std::atomic<int64_t>*>(target)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void BM_PushTask(benchmark::State& state) {
    constexpr int kBatch = 10000;
    if (state.thread_index() == 0) {
        g_pushTask = new CVZTaskBase("benchpush");
        g_pushTask->Start();
    }
    // Every thread waits here until thread 0's setup is done (benchmark's start barrier).
    std::atomic<int64_t> done{0};
    int64_t pushed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            CVZTaskBase::PushTask(g_pushTask, CScopeCall(nullptr, &done, &count_call));
        pushed += kBatch;
        while (done.load(std::memory_order_acquire) < pushed) std::this_thread::yield();
    }
    state.SetItemsProcessed(pushed);
    if (state.thread_index() == 0) {
        // All threads have finished their loops (end barrier) before teardown.
        g_pushTask->Stop();
        g_pushTask->Release();
        g_pushTask = nullptr;
    }
}
BENCHMARK(BM_PushTask)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

// ---------------------------------------------------------------------------------------------
// Ten thousand repeating timers

class BenchTimers : public CVZTimer {
public:
    static constexpr int kTimers = 10000;
    static constexpr int kIntervalMs = 10;
    // Lateness histogram in 10 us buckets up to 1 s, then one overflow bucket.
    static constexpr int kBuckets = 100001;

    explicit BenchTimers(CVZTaskBase* task)
        : CVZTimer(0, task), m_due(kTimers), m_hist(kBuckets, 0) {}
    ~BenchTimers() override { KillTimer(VZ_TIMER_ALL); }

    void StartAll() {  // on the task thread
        int64_t now = mono_us();
        for (int i = 0; i < kTimers; ++i) {
            m_due[i] = now + kIntervalMs * 1000;
            SetTimer(static_cast<unsigned>(i), kIntervalMs, 0);
        }
    }
    void OnTimer(unsigned int id) override {
        int64_t now = mono_us();
        int64_t late = now - m_due[id];
        if (late < 0) late = 0;
        int64_t b = late / 10;
        ++m_hist[b < kBuckets - 1 ? b : kBuckets - 1];
        ++m_fires;
        m_due[id] = mono_us() + kIntervalMs * 1000;  // due again 10 ms after this run ends
    }
    double PercentileMs(double p) const {
        int64_t want = static_cast<int64_t>(p * double(m_fires));
        int64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += m_hist[b];
            if (seen > want) return b * 0.01;
        }
        return (kBuckets - 1) * 0.01;
    }
    int64_t Fires() const { return m_fires; }

private:
    std::vector<int64_t> m_due;
    std::vector<int64_t> m_hist;
    int64_t m_fires = 0;
};

void BM_Timers10k(benchmark::State& state) {
    for (auto _ : state) {
        CVZTaskBase* task = new CVZTaskBase("benchtimers");
        task->Start();
        BenchTimers* timers = nullptr;
        run_on(task, [&] { timers = new BenchTimers(task); });
        double cpu0 = cpu_seconds();
        int64_t t0 = mono_us();
        run_on(task, [&] { timers->StartAll(); });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        int64_t fires = 0;
        double p50 = 0, p99 = 0, p999 = 0;
        run_on(task, [&] {
            fires = timers->Fires();
            p50 = timers->PercentileMs(0.50);
            p99 = timers->PercentileMs(0.99);
            p999 = timers->PercentileMs(0.999);
            delete timers;
        });
        double elapsed = double(mono_us() - t0) / 1e6;
        double cpu = cpu_seconds() - cpu0;
        task->Stop();
        task->Release();
        const double punctual = elapsed * 1000.0 / BenchTimers::kIntervalMs * BenchTimers::kTimers;
        state.counters["fires"] = double(fires);
        state.counters["delivered_pct"] = 100.0 * double(fires) / punctual;
        state.counters["late_p50_ms"] = p50;
        state.counters["late_p99_ms"] = p99;
        state.counters["late_p999_ms"] = p999;
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_per_fire_us"] = fires ? cpu * 1e6 / double(fires) : 0;
    }
}
BENCHMARK(BM_Timers10k)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
