// Cost of a log call: with no hook installed (the common case in production builds of the
// client) and with a hook that discards the line (full line assembly).
#include <benchmark/benchmark.h>

#include "base/syslog.h"

namespace {

void discard_hook(int, const char*, int, const char* text, int) { benchmark::DoNotOptimize(text); }

// Must run first: once a hook is installed it cannot be removed.
void BM_LogNoHook(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        vzsyslog(VZ_LOG_DEBUG, "bench", __LINE__, "value[%d] name[%s]", i++, "abc");
    }
}
BENCHMARK(BM_LogNoHook);

void BM_LogNoOpHook(benchmark::State& state) {
    syslog_hook(discard_hook);
    syslog_setlevel(VZ_LOG_DEBUG);
    int i = 0;
    for (auto _ : state) {
        vzsyslog(VZ_LOG_DEBUG, "bench", __LINE__, "value[%d] name[%s]", i++, "abc");
    }
}
BENCHMARK(BM_LogNoOpHook);

// A hook is installed but the line's level is filtered out.
void BM_LogFilteredLevel(benchmark::State& state) {
    syslog_hook(discard_hook);
    syslog_setlevel(VZ_LOG_ERROR);
    int i = 0;
    for (auto _ : state) {
        vzsyslog(VZ_LOG_DEBUG, "bench", __LINE__, "value[%d] name[%s]", i++, "abc");
    }
    syslog_setlevel(VZ_LOG_DEBUG);
}
BENCHMARK(BM_LogFilteredLevel);

void BM_LogNoOpHookMultiThread(benchmark::State& state) {
    syslog_hook(discard_hook);
    int i = 0;
    for (auto _ : state) {
        vzsyslog(VZ_LOG_DEBUG, "bench", __LINE__, "value[%d] name[%s]", i++, "abc");
    }
}
BENCHMARK(BM_LogNoOpHookMultiThread)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
