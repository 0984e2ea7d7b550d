// Conversion throughput of vzkit against glibc iconv on the same 64 MiB mixed Chinese/ASCII
// text: UTF-16 to UTF-8, UTF-8 to UTF-16 and GBK to UTF-16. Both sides allocate their output
// buffer in every iteration. After the runs one line per conversion is printed:
//   ratio vzkit/iconv <conversion> <x>   (throughput ratio; above 1 means vzkit is faster)
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/strconv.h"

namespace {

constexpr size_t kTextBytes = 64u << 20;

struct Corpus {
    std::string utf8;
    std::u16string utf16;
    std::string gbk;
};

// Converts all of in with iconv; the output buffer is sized by the caller's bound.
size_t iconv_all(iconv_t cd, const char* in, size_t len, char* out, size_t room) {
    char* ip = const_cast<char*>(in);
    char* op = out;
    size_t il = len;
    size_t ol = room;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return 0;
    return room - ol;
}

// Roughly half the bytes ASCII words and punctuation, half common Chinese characters.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus k;
        k.utf8.reserve(kTextBytes + 64);
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        static const char* words[] = {"the ",   "message ", "file ",         "transfer ", "ok, ",
                                      "vzkit ", "2026 ",    "hello world. ", "\n"};
        while (k.utf8.size() < kTextBytes) {
            if (next() % 2) {
                k.utf8 += words[next() % 9];
            } else {
                for (int n = 1 + next() % 8; n > 0; --n) {
                    const uint32_t cp = 0x4E00 + next() % (0x9FA5 - 0x4E00);
                    k.utf8 += static_cast<char>(0xE0 | (cp >> 12));
                    k.utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    k.utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                }
            }
        }
        iconv_t to16 = iconv_open("UTF-16LE", "UTF-8");
        k.utf16.resize(k.utf8.size());
        size_t n = iconv_all(to16, k.utf8.data(), k.utf8.size(),
                             reinterpret_cast<char*>(&k.utf16[0]), k.utf16.size() * 2);
        k.utf16.resize(n / 2);
        iconv_close(to16);
        iconv_t togbk = iconv_open("CP936", "UTF-16LE");
        k.gbk.resize(k.utf16.size() * 2);
        n = iconv_all(togbk, reinterpret_cast<const char*>(k.utf16.data()), k.utf16.size() * 2,
                      &k.gbk[0], k.gbk.size());
        k.gbk.resize(n);
        iconv_close(togbk);
        return k;
    }();
    return c;
}

void finish(benchmark::State& state, size_t input_bytes, bool ok) {
    if (!ok) state.SkipWithError("conversion failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_bytes));
}

// Times one library converter over in; input_bytes is the size of in in bytes.
template <class In, class Out>
void run_vzkit(benchmark::State& state, uint32_t (*convert)(const In*, uint32_t, Out**),
               const In* in, size_t units, size_t input_bytes) {
    bool ok = true;
    for (auto _ : state) {
        Out* out = nullptr;
        ok &= convert(in, static_cast<uint32_t>(units), &out) > 0;
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    finish(state, input_bytes, ok);
}

// Times iconv from `from` to `to` over len bytes, with room output bytes per iteration.
void run_iconv(benchmark::State& state, const char* to, const char* from, const char* in,
               size_t len, size_t room) {
    iconv_t cd = iconv_open(to, from);
    bool ok = true;
    for (auto _ : state) {
        char* out = static_cast<char*>(std::malloc(room));
        ok &= iconv_all(cd, in, len, out, room) > 0;
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    iconv_close(cd);
    finish(state, len, ok);
}

void BM_Utf16ToUtf8_vzkit(benchmark::State& state) {
    const auto& in = corpus().utf16;
    run_vzkit<char16_t, char>(state, vzutf162utf8, in.data(), in.size(), in.size() * 2);
}

void BM_Utf16ToUtf8_iconv(benchmark::State& state) {
    const auto& in = corpus().utf16;
    run_iconv(state, "UTF-8", "UTF-16LE", reinterpret_cast<const char*>(in.data()), in.size() * 2,
              in.size() * 3 + 1);
}

void BM_Utf8ToUtf16_vzkit(benchmark::State& state) {
    const auto& in = corpus().utf8;
    run_vzkit<char, char16_t>(state, vzutf82utf16, in.data(), in.size(), in.size());
}

void BM_Utf8ToUtf16_iconv(benchmark::State& state) {
    const auto& in = corpus().utf8;
    run_iconv(state, "UTF-16LE", "UTF-8", in.data(), in.size(), in.size() * 2 + 2);
}

void BM_GbkToUtf16_vzkit(benchmark::State& state) {
    const auto& in = corpus().gbk;
    run_vzkit<char, char16_t>(state, vzgbk2utf16, in.data(), in.size(), in.size());
}

void BM_GbkToUtf16_iconv(benchmark::State& state) {
    const auto& in = corpus().gbk;
    run_iconv(state, "UTF-16LE", "CP936", in.data(), in.size(), in.size() * 2 + 2);
}

BENCHMARK(BM_Utf16ToUtf8_vzkit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Utf16ToUtf8_iconv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Utf8ToUtf16_vzkit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Utf8ToUtf16_iconv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GbkToUtf16_vzkit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GbkToUtf16_iconv)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the time per iteration of every run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    corpus();  // build the text before timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* conv : {"Utf16ToUtf8", "Utf8ToUtf16", "GbkToUtf16"}) {
        const std::string base = std::string("BM_") + conv;
        auto v = reporter.seconds.find(base + "_vzkit/real_time");
        auto i = reporter.seconds.find(base + "_iconv/real_time");
        if (v == reporter.seconds.end() || i == reporter.seconds.end() || v->second <= 0) continue;
        std::printf("ratio vzkit/iconv %s %.2f\n", conv, i->second / v->second);
    }
    benchmark::Shutdown();
    return 0;
}
