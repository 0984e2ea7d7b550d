// A task made while the process has no descriptor left cannot make its pump (a wake-up needs
// an eventfd). It must still run its calls, wait in short sleeps instead of spinning, and make
// its pump once descriptors are back, so that sockets can be registered again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "base/vztime.h"
#include "runtime/fevent.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime_testutil.h"

namespace {

// The lowest free descriptor number: with the limit set to it, no new descriptor can be made.
int LowestFreeFd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST(TaskWithoutDescriptors, RunsCallsWithoutSpinningAndMakesItsPumpLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "descriptor exhaustion starves the sanitizer's runtime";
#endif
    rt_test::InstallLogCapture();
    rt_test::ClearLog();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    auto* task = new CVZTaskIO("nofds");
    const bool started = task->Start();
    std::atomic<int> ran{0};
    std::atomic<bool> hadPump{true};
    for (int i = 0; i < 3; ++i)
        vz::task_post_fn(task, nullptr, [&] {
            if (!CVZTaskIO::GetFevent()) hadPump = false;
            ++ran;
        });
    // Half a second without descriptors: the calls run, the loop sleeps between passes.
    const uint64_t t0 = vz_gettickcount();
    while (ran.load() < 3 && vz_gettickcount() - t0 < 5000) vz_msleep(5);
    vz_msleep(500);
    const int tries = rt_test::LoggedCount("vzfe alloc recreate signal fd failed");
    const int spins = rt_test::LoggedCount("illegal argument!");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_TRUE(started);
    EXPECT_EQ(3, ran.load());
    EXPECT_FALSE(hadPump.load());
    EXPECT_EQ(0, spins);
    // One attempt for each pump at construction, then one every 100 ms at most.
    EXPECT_LE(tries, 2 + 2 * 10);

    // With descriptors back the task makes its pump, and sockets can be registered again.
    bool pumped = false;
    for (int i = 0; i < 100 && !pumped; ++i) {
        ASSERT_TRUE(rt_test::RunOn(task, [&] { pumped = CVZTaskIO::GetFevent() != nullptr; }));
        if (!pumped) vz_msleep(20);
    }
    EXPECT_TRUE(pumped);
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    int added = -1;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        added = vzfe_add(
            CVZTaskIO::GetFevent(), fd[0], VZFE_READ, 1, [](vzfe_t*, int, int, void*) {}, nullptr,
            nullptr);
        if (added == 0) vzfe_unset(CVZTaskIO::GetFevent(), fd[0], VZFE_READ);
    }));
    EXPECT_EQ(0, added);
    ::close(fd[0]);
    ::close(fd[1]);
    task->Stop();
    task->Release();
}

}  // namespace
