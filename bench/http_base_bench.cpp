// Throughput of what both HTTP ends share: header lookups and request splitting on typical
// heads, and writing a 1 GiB body through the response writer's file cache side by side with
// `dd bs=512K` writing the same amount to the same file system in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/httpinfo_parser.h"
#include "http/response_writer.h"

extern char** environ;

namespace {

const char kResponseHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Tue, 22 Dec 2026 16:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Last-Modified: Mon, 21 Dec 2026 10:00:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6582d3a0-40000000\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Cache-Control: max-age=3600\r\n"
    "Set-Cookie: session=abcdef0123456789; Path=/; HttpOnly\r\n"
    "Content-Disposition: attachment; filename=\"archive-2026.bin\"\r\n"
    "Content-Length: 1073741824\r\n"
    "\r\n";

void BM_QueryInfoNumber(benchmark::State& state) {
    vz::strutf8 head(kResponseHead);
    for (auto _ : state) {
        uint32_t n = 0;
        benchmark::DoNotOptimize(CHttpInfoParser::QueryInfo(head, "content-length", n));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * head.size());
}
BENCHMARK(BM_QueryInfoNumber);

void BM_QueryInfoMissing(benchmark::State& state) {
    vz::strutf8 head(kResponseHead);
    for (auto _ : state) {
        vz::strutf8 value;
        benchmark::DoNotOptimize(CHttpInfoParser::QueryInfo(head, "Transfer-Encoding", value));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * head.size());
}
BENCHMARK(BM_QueryInfoMissing);

void BM_GetHttpHeadInfoMultipart(benchmark::State& state) {
    std::string req =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: client/1.0\r\n"
        "Content-Type: multipart/form-data; boundary=Ab12Cd\r\nContent-Length: 1048576\r\n\r\n"
        "--Ab12Cd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    req.append(4096, 'x');
    for (auto _ : state) {
        uint32_t offset = 0, length = 0;
        uint64_t content = 0;
        vz::strutf8 boundary;
        benchmark::DoNotOptimize(CHttpInfoParser::GetHttpHeadInfo(
            req.data(), static_cast<uint32_t>(req.size()), offset, length, content, boundary));
    }
}
BENCHMARK(BM_GetHttpHeadInfoMultipart);

std::string TempDir() {
    const char* t = getenv("TMPDIR");
    return t && t[0] ? t : "/tmp";
}

// Seconds to write total bytes in blocks of block bytes through the writer (file mode).
double WriterSeconds(const std::string& path, uint64_t total, uint32_t block) {
    std::vector<unsigned char> data(block, 0);
    unlink(path.c_str());
    auto start = std::chrono::steady_clock::now();
    {
        HttpResponseDataWriter writer;
        if (!writer.Open(1, vz::strutf8(path.c_str()))) return -1;
        for (uint64_t done = 0; done < total; done += block) {
            if (!writer.Write(data.data(), block)) return -1;
        }
        if (!writer.Flush()) return -1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unlink(path.c_str());
    return s;
}

// Seconds for `dd if=/dev/zero of=path bs=512K count=N` writing the same amount.
double DdSeconds(const std::string& path, uint64_t total) {
    unlink(path.c_str());
    std::string of = "of=" + path;
    std::string count = "count=" + std::to_string(total / (512 * 1024));
    const char* argv[] = {"dd",          "if=/dev/zero", of.c_str(), "bs=512K",
                          count.c_str(), "status=none",  nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unlink(path.c_str());
    return s;
}

// The writer receives the 10240-byte blocks the client's receive buffer yields; dd writes
// 512 KiB blocks. Reported: both rates and ratio = writer rate / dd rate (target >= 0.9).
void BM_WriterVsDd1GiB(benchmark::State& state) {
    const uint64_t total = 1ull << 30;
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    const std::string path = TempDir() + "/vzkit_bench_" + std::to_string(getpid());
    double writer_total = 0, dd_total = 0;
    bool writer_first = true;
    for (auto _ : state) {
        // Alternate which goes first, so page-cache reclaim after the previous run's unlink
        // does not always weigh on the same side.
        double w = 0, d = 0;
        if (writer_first) {
            w = WriterSeconds(path, total, block);
            d = DdSeconds(path, total);
        } else {
            d = DdSeconds(path, total);
            w = WriterSeconds(path, total, block);
        }
        writer_first = !writer_first;
        if (w <= 0 || d <= 0) {
            state.SkipWithError("write failed (disk space, or dd missing)");
            return;
        }
        writer_total += w;
        dd_total += d;
        state.SetIterationTime(w);
    }
    const double mib = static_cast<double>(total) / (1 << 20) * state.iterations();
    state.counters["writer_MiBps"] = mib / writer_total;
    state.counters["dd_MiBps"] = mib / dd_total;
    state.counters["ratio"] = dd_total / writer_total;
    state.SetBytesProcessed(static_cast<int64_t>(total * state.iterations()));
}
BENCHMARK(BM_WriterVsDd1GiB)
    ->Arg(10240)
    ->Arg(524288)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
