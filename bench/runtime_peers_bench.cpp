// The runtime side by side with libuv and standalone asio, in one process and one run:
//
//   push    cross-thread call throughput into one consumer thread, with 1 and 4 producers:
//           vzkit PushTask (into a general task made by VZTaskCreate and into a socket task,
//           CVZTaskIO), libuv (uv_async_send + a mutex-protected queue drained by the async
//           callback, the usual pattern) and asio::post to an io_context run by one thread.
//           Every producer pushes its share of --calls as fast as it can, but at most
//           --window calls are in flight (producers yield while the consumer is that far
//           behind; 0: no limit, the queue may then hold them all). The rate is all calls over
//           the time from the common start to the last call run. Best of --repeat runs.
//   timers  ten thousand repeating 10 ms timers on one loop for --seconds: fires delivered
//           (against what ten thousand punctual timers would fire), lateness percentiles and
//           process CPU time (getrusage), vzkit CVZTimer against libuv uv_timer_t.
//           A fire's due time is the end of the previous run of that timer + 10 ms for both
//           (vzkit repeats from the end of the run; libuv from the loop time of the pass,
//           which is earlier, so this slightly understates libuv's lateness).
//
// Output: readable lines, then one machine-readable line per comparison in the form that
// scripts/bench.sh collects:
//   BENCH <work>|<vzkit figure>|<peer figure>|<ratio vzkit/peer>
// Throughput ratios above 1 mean vzkit is faster; for works marked "(lower is better)" a
// ratio below 1 means vzkit is cheaper.
//
// Usage: runtime_peers_bench [--only push|timers] [--calls N] [--repeat R] [--window W]
//                            [--seconds S]
#include <sys/resource.h>
#include <time.h>
#include <uv.h>

#include <asio.hpp>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t mono_us() { return mono_ns() / 1000; }

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void bench_line(const std::string& work, const std::string& vz, const std::string& peer,
                double ratio) {
    std::printf("BENCH %s|%s|%s|%.2f\n", work.c_str(), vz.c_str(), peer.c_str(), ratio);
    std::fflush(stdout);
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// =============================================================================================
// Cross-thread call throughput
// =============================================================================================

constexpr int kMinCalls = 4000;  // below this a run is mostly thread start-up
constexpr int kBatch = 1000;     // calls pushed between two window checks
int64_t g_window = 100000;       // calls in flight at most (0: no limit)

// What the consumer thread counts. One writer (the consumer), any readers.
struct Counter {
    std::atomic<int64_t> done{0};
    int64_t total = 0;
    int64_t endNs = 0;  // written by the consumer when the last call ran

    void Ran() {
        int64_t n = done.load(std::memory_order_relaxed) + 1;
        if (n == total) endNs = mono_ns();  // before the store that publishes it
        done.store(n, std::memory_order_release);
    }
    std::atomic<int64_t> pushed{0};
    // Producer side: wait until the consumer is less than the window behind.
    void Throttle() {
        int64_t p = pushed.fetch_add(kBatch, std::memory_order_relaxed) + kBatch;
        while (p - done.load(std::memory_order_acquire) > g_window) std::this_thread::yield();
    }
    void WaitAll() {
        while (done.load(std::memory_order_acquire) < total)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

// Runs `producers` threads each calling push(counter) `perProducer` times, and
// returns calls per second from the common start to the last call run.
template <class Push>
double run_producers(Counter& c, int producers, int64_t perProducer, Push push) {
    c.total = perProducer * producers;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int64_t i = 0; i < perProducer; i += kBatch) {
                if (g_window > 0) c.Throttle();
                int64_t n = std::min<int64_t>(kBatch, perProducer - i);
                for (int64_t k = 0; k < n; ++k) push(c);
            }
        });
    }
    while (ready.load() < producers) std::this_thread::yield();
    int64_t t0 = mono_ns();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    c.WaitAll();
    if (c.done.load() != c.total) {
        std::fprintf(stderr, "lost calls: ran %" PRId64 " of %" PRId64 "\n", c.done.load(),
                     c.total);
        std::exit(1);
    }
    return double(c.total) / (double(c.endNs - t0) / 1e9);
}

// ---- vzkit ----------------------------------------------------------------------------------

int vz_count_call(void* target, CRefCount*) {
    static_cast<Counter*>(target)->Ran();
    return 0;
}

double push_vzkit(bool ioTask, int producers, int64_t perProducer) {
    CVZTaskBase* task =
        ioTask ? new CVZTaskIO("benchpushio") : VZTaskCreate("benchpush", ethread_priority_normal);
    task->Start();
    Counter c;
    double rate = run_producers(c, producers, perProducer, [task](Counter& ctr) {
        CVZTaskBase::PushTask(task, CScopeCall(nullptr, &ctr, &vz_count_call));
    });
    task->Stop();
    task->Release();
    return rate;
}

// ---- libuv: uv_async_send + mutex queue ------------------------------------------------------

struct UvQueue {
    struct Item {
        void (*fn)(void*);
        void* arg;
    };
    uv_loop_t loop{};
    uv_async_t async{};
    std::mutex m;
    std::vector<Item> items;
    std::vector<Item> running;  // the consumer's batch

    static void OnAsync(uv_async_t* a) {
        auto* q = static_cast<UvQueue*>(a->data);
        {
            std::lock_guard<std::mutex> g(q->m);
            q->running.swap(q->items);
        }
        for (const Item& it : q->running) it.fn(it.arg);
        q->running.clear();
    }
    void Post(void (*fn)(void*), void* arg) {
        {
            std::lock_guard<std::mutex> g(m);
            items.push_back(Item{fn, arg});
        }
        uv_async_send(&async);
    }
};

double push_libuv(int producers, int64_t perProducer) {
    UvQueue q;
    uv_loop_init(&q.loop);
    uv_async_init(&q.loop, &q.async, &UvQueue::OnAsync);
    q.async.data = &q;
    std::thread loopThread([&] { uv_run(&q.loop, UV_RUN_DEFAULT); });
    Counter c;
    double rate = run_producers(c, producers, perProducer, [&q](Counter& ctr) {
        q.Post([](void* p) { static_cast<Counter*>(p)->Ran(); }, &ctr);
    });
    // The last handle closes on the loop thread; uv_run then returns.
    q.Post([](void* p) { uv_close(reinterpret_cast<uv_handle_t*>(p), nullptr); }, &q.async);
    loopThread.join();
    uv_loop_close(&q.loop);
    return rate;
}

// ---- asio::post to an io_context run by one thread -------------------------------------------

double push_asio(int producers, int64_t perProducer) {
    asio::io_context ctx(1);
    auto work = asio::make_work_guard(ctx);
    std::thread loopThread([&] { ctx.run(); });
    Counter c;
    double rate = run_producers(c, producers, perProducer, [&ctx](Counter& ctr) {
        asio::post(ctx, [p = &ctr] { p->Ran(); });
    });
    work.reset();
    loopThread.join();
    return rate;
}

template <class F>
double best_of(int repeat, F f) {
    double best = 0;
    for (int i = 0; i < repeat; ++i) best = std::max(best, f());
    return best;
}

void bench_push(int64_t calls, int repeat) {
    for (int producers : {1, 4}) {
        const int64_t per = calls / producers;
        double vzGeneral = best_of(repeat, [&] { return push_vzkit(false, producers, per); });
        double vzIo = best_of(repeat, [&] { return push_vzkit(true, producers, per); });
        double uv = best_of(repeat, [&] { return push_libuv(producers, per); });
        double as = best_of(repeat, [&] { return push_asio(producers, per); });
        std::printf("push, %d producer(s), %" PRId64
                    " calls, best of %d: vzkit task %.2f M/s, "
                    "vzkit I/O task %.2f M/s, libuv %.2f M/s, asio %.2f M/s\n",
                    producers, per * producers, repeat, vzGeneral / 1e6, vzIo / 1e6, uv / 1e6,
                    as / 1e6);
        std::printf("ratio vzkit/libuv push %dp %.2f\nratio vzkit/asio push %dp %.2f\n", producers,
                    vzGeneral / uv, producers, vzGeneral / as);
        const std::string p =
            std::to_string(producers) + (producers == 1 ? " producer" : " producers");
        auto mps = [](double v) { return fmt("%.2f M calls/s", v / 1e6); };
        bench_line("PushTask " + p + " vs libuv async+mutex queue", mps(vzGeneral), mps(uv),
                   vzGeneral / uv);
        bench_line("PushTask " + p + " vs asio post", mps(vzGeneral), mps(as), vzGeneral / as);
        bench_line("PushTask " + p + " (I/O task) vs libuv async+mutex queue", mps(vzIo), mps(uv),
                   vzIo / uv);
        bench_line("PushTask " + p + " (I/O task) vs asio post", mps(vzIo), mps(as), vzIo / as);
    }
}

// =============================================================================================
// Ten thousand repeating timers
// =============================================================================================

constexpr int kTimers = 10000;
constexpr int kIntervalMs = 10;

// Lateness histogram: 10 us buckets up to 1 s, then one overflow bucket.
class Lateness {
public:
    Lateness() : m_due(kTimers), m_hist(kBuckets, 0) {}
    void Arm(int id, int64_t nowUs) { m_due[id] = nowUs + kIntervalMs * 1000; }
    void Fired(int id) {
        int64_t late = mono_us() - m_due[id];
        if (late < 0) late = 0;
        int64_t b = late / 10;
        ++m_hist[b < kBuckets - 1 ? b : kBuckets - 1];
        ++m_fires;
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
    static constexpr int kBuckets = 100001;
    std::vector<int64_t> m_due;
    std::vector<int64_t> m_hist;
    int64_t m_fires = 0;
};

struct TimerResult {
    int64_t fires = 0;
    double deliveredPct = 0, p50 = 0, p99 = 0, p999 = 0, cpu = 0;
};

TimerResult finish(const Lateness& l, double elapsedS, double cpuS) {
    TimerResult r;
    r.fires = l.Fires();
    r.deliveredPct = 100.0 * double(r.fires) / (elapsedS * 1000.0 / kIntervalMs * kTimers);
    r.p50 = l.PercentileMs(0.50);
    r.p99 = l.PercentileMs(0.99);
    r.p999 = l.PercentileMs(0.999);
    r.cpu = cpuS;
    return r;
}

// ---- vzkit ----------------------------------------------------------------------------------

class VzTimers : public CVZTimer {
public:
    explicit VzTimers(CVZTaskBase* task) : CVZTimer(0, task) {}
    ~VzTimers() override { KillTimer(VZ_TIMER_ALL); }
    void StartAll() {  // on the task thread
        int64_t now = mono_us();
        for (int i = 0; i < kTimers; ++i) {
            lateness.Arm(i, now);
            SetTimer(static_cast<unsigned>(i), kIntervalMs, 0);
        }
    }
    void OnTimer(unsigned int id) override {
        lateness.Fired(static_cast<int>(id));
        lateness.Arm(static_cast<int>(id), mono_us());  // due 10 ms after this run ends
    }
    Lateness lateness;
};

// Runs fn on task and waits for it.
void run_on(CVZTaskBase* task, std::function<void()> fn) {
    std::atomic<bool> done{false};
    vz::task_post_fn(task, nullptr, [&] {
        fn();
        done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TimerResult timers_vzkit(bool ioTask, int seconds) {
    CVZTaskBase* task = ioTask ? new CVZTaskIO("benchtimersio")
                               : VZTaskCreate("benchtimers", ethread_priority_normal);
    task->Start();
    VzTimers* timers = nullptr;
    run_on(task, [&] { timers = new VzTimers(task); });
    double cpu0 = cpu_seconds();
    int64_t t0 = mono_us();
    run_on(task, [&] { timers->StartAll(); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    TimerResult r;
    run_on(task, [&] {
        r = finish(timers->lateness, double(mono_us() - t0) / 1e6, cpu_seconds() - cpu0);
        delete timers;
    });
    task->Stop();
    task->Release();
    return r;
}

// ---- libuv ----------------------------------------------------------------------------------

struct UvTimers {
    uv_loop_t loop{};
    std::vector<uv_timer_t> timers{size_t(kTimers)};
    uv_timer_t stop{};
    Lateness lateness;
};

TimerResult timers_libuv(int seconds) {
    UvTimers u;
    uv_loop_init(&u.loop);
    double cpu0 = cpu_seconds();
    int64_t t0 = mono_us();
    for (int i = 0; i < kTimers; ++i) {
        uv_timer_t* t = &u.timers[size_t(i)];
        uv_timer_init(&u.loop, t);
        t->data = &u;
        u.lateness.Arm(i, mono_us());
        uv_timer_start(
            t,
            [](uv_timer_t* h) {
                auto* self = static_cast<UvTimers*>(h->data);
                int id = int(h - self->timers.data());
                self->lateness.Fired(id);
                self->lateness.Arm(id, mono_us());
            },
            kIntervalMs, kIntervalMs);
    }
    uv_timer_init(&u.loop, &u.stop);
    uv_timer_start(
        &u.stop, [](uv_timer_t* h) { uv_stop(h->loop); }, uint64_t(seconds) * 1000, 0);
    uv_run(&u.loop, UV_RUN_DEFAULT);
    TimerResult r = finish(u.lateness, double(mono_us() - t0) / 1e6, cpu_seconds() - cpu0);
    for (auto& t : u.timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&u.stop), nullptr);
    uv_run(&u.loop, UV_RUN_DEFAULT);
    uv_loop_close(&u.loop);
    return r;
}

void print_timers(const char* who, const TimerResult& r) {
    std::printf("timers %-16s fires %" PRId64
                " (%.1f %% of punctual), lateness p50 %.2f ms "
                "p99 %.2f ms p99.9 %.2f ms, cpu %.2f s\n",
                who, r.fires, r.deliveredPct, r.p50, r.p99, r.p999, r.cpu);
}

void bench_timers(int seconds) {
    TimerResult vz = timers_vzkit(false, seconds);
    print_timers("vzkit task", vz);
    TimerResult vzIo = timers_vzkit(true, seconds);
    print_timers("vzkit I/O task", vzIo);
    TimerResult uv = timers_libuv(seconds);
    print_timers("libuv", uv);
    std::printf("ratio vzkit/libuv timer fires %.2f\nratio vzkit/libuv timer cpu %.2f\n",
                double(vz.fires) / double(uv.fires), vz.cpu / uv.cpu);
    const std::string w = "10k 10ms timers " + std::to_string(seconds) + "s";
    for (const auto& [name, r] : {std::pair<std::string, TimerResult>{"", vz},
                                  std::pair<std::string, TimerResult>{" (I/O task)", vzIo}}) {
        bench_line(w + name + ": fires delivered vs libuv", fmt("%.1f %%", r.deliveredPct),
                   fmt("%.1f %%", uv.deliveredPct), double(r.fires) / double(uv.fires));
        bench_line(w + name + ": p99 lateness vs libuv (lower is better)", fmt("%.2f ms", r.p99),
                   fmt("%.2f ms", uv.p99), uv.p99 > 0 ? r.p99 / uv.p99 : 0);
        bench_line(w + name + ": CPU time vs libuv (lower is better)", fmt("%.2f s", r.cpu),
                   fmt("%.2f s", uv.cpu), uv.cpu > 0 ? r.cpu / uv.cpu : 0);
        const double perFire = r.fires ? r.cpu * 1e6 / double(r.fires) : 0;
        const double uvPerFire = uv.fires ? uv.cpu * 1e6 / double(uv.fires) : 0;
        bench_line(w + name + ": CPU per fire vs libuv (lower is better)", fmt("%.2f us", perFire),
                   fmt("%.2f us", uvPerFire), uvPerFire > 0 ? perFire / uvPerFire : 0);
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: runtime_peers_bench [--only push|timers] [--calls N] [--repeat R] "
                 "[--window W] [--seconds S]\n"
                 "  --calls N    calls per push run, split over the producers (default 2000000)\n"
                 "  --repeat R   push runs per figure, the best counts (default 3)\n"
                 "  --window W   push calls in flight at most, 0 for no limit (default 100000)\n"
                 "  --seconds S  length of each timer run (default 5)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    int64_t calls = 2000000;
    int repeat = 3, seconds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--only" && hasValue) {
            only = argv[++i];
        } else if (a == "--calls" && hasValue) {
            calls = std::atoll(argv[++i]);
        } else if (a == "--repeat" && hasValue) {
            repeat = std::atoi(argv[++i]);
        } else if (a == "--window" && hasValue) {
            g_window = std::atoll(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            seconds = std::atoi(argv[++i]);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (calls < kMinCalls || repeat < 1 || g_window < 0 || seconds < 1 ||
        (!only.empty() && only != "push" && only != "timers")) {
        usage();
        return 2;
    }
    if (only.empty() || only == "push") bench_push(calls, repeat);
    if (only.empty() || only == "timers") bench_timers(seconds);
    return 0;
}
