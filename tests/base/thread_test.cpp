// Threads, stop requests, record ownership and thread-specific keys.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "common/log_capture.h"
#include "common/waiter.h"

namespace {

class ThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vztest::InstallLogCapture(); }
    void SetUp() override { baseline = vz::detail::live_thread_records(); }
    // Records handed to their threads are freed when those threads end.
    bool records_back_to_baseline() {
        return vztest::WaitUntil([&] { return vz::detail::live_thread_records() == baseline; });
    }
    int baseline = 0;
};

struct Observed {
    const char* name = nullptr;
    int priority = 0;
    std::string got_name;
    std::string system_name;
    void* name_key = nullptr;
    void* record_key = nullptr;
    int signaled = -1;
    int self_wait = -1;
};

void observe(void* p) {
    Observed* o = static_cast<Observed*>(p);
    vzthread_setname(o->name);
    o->got_name = vzthread_getname() ? vzthread_getname() : "";
    char sys[32] = {};
    pthread_getname_np(pthread_self(), sys, sizeof sys);
    o->system_name = sys;
    o->name_key = vzthread_getspecific(VZ_THREAD_KEY_NAME);
    o->record_key = vzthread_getspecific(VZ_THREAD_KEY_RECORD);
    o->signaled = vzthread_signaled();
    o->self_wait = vzthread_waitfor(static_cast<vzthread_t>(o->record_key));
}

TEST_F(ThreadTest, CreateWithNameAndPriority) {
    struct Case {
        const char* name;
        int priority;
        const char* system_name;  // what debuggers see: at most 15 bytes
    } cases[] = {
        {"worker", VZ_THREAD_PRIORITY_BELOW_NORMAL, "worker"},
        {"HttpServerTask01", VZ_THREAD_PRIORITY_NORMAL, "HttpServerTask0"},
        {"udpftsend", VZ_THREAD_PRIORITY_TIME_CRITICAL, "udpftsend"},
        // Cut before a multi-byte character rather than through it.
        {"abcdefghijklm\xe4\xb8\xad", 7, "abcdefghijklm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o;
        o.name = c.name;
        vzthread_t t = vzthread_create(observe, &o, c.priority);
        ASSERT_NE(t, nullptr);  // a refused priority never stops the thread
        EXPECT_EQ(vzthread_waitfor(t), 0);
        EXPECT_EQ(o.got_name, c.name);
        EXPECT_EQ(o.system_name, c.system_name);
        EXPECT_EQ(o.name_key, c.name);
        EXPECT_EQ(o.record_key, t);
        EXPECT_EQ(o.signaled, 0);
        EXPECT_EQ(o.self_wait, EDEADLK);
        EXPECT_EQ(vzthread_signaled2(t), 0);
        EXPECT_EQ(vzthread_closehandle(t), 0);
    }
    EXPECT_TRUE(vztest::Logged("something wrong with thread you are waiting for!"));
    EXPECT_EQ(vz::detail::live_thread_records(), baseline);
}

TEST_F(ThreadTest, BadArguments) {
    errno = 0;
    EXPECT_EQ(vzthread_create(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(vztest::Logged("thread create illegal argument!"));
    EXPECT_EQ(vzthread_terminate(nullptr, 0), EINVAL);
    EXPECT_TRUE(vztest::Logged("thread terminate illegal argument!"));
    EXPECT_EQ(vzthread_waitfor(nullptr), EINVAL);
    EXPECT_TRUE(vztest::Logged("thread waitfor illegal argument!"));
    EXPECT_EQ(vzthread_closehandle(nullptr), EINVAL);
    EXPECT_EQ(vzthread_signaled2(nullptr), EINVAL);
    // A thread the library did not start has no record: it counts as asked to stop.
    EXPECT_EQ(vzthread_signaled(), 1);
    EXPECT_EQ(vzthread_getspecific(VZ_THREAD_KEY_RECORD), nullptr);
}

// Blocks until released, then reports whether its stop was requested.
struct Blocker {
    CVZEvent release{true, false};
    std::atomic<int> saw_stop{-1};
};

void block_until_released(void* p) {
    Blocker* b = static_cast<Blocker*>(p);
    b->release.Wait();
    b->saw_stop = vzthread_signaled();
}

TEST_F(ThreadTest, TerminateNeverKillsAndTheThreadFreesItsRecord) {
    struct Case {
        const char* what;
        uint64_t timeout_ms;
    } cases[] = {
        {"zero timeout", 0},
        {"expired timeout", 20},
        // Only the low 32 bits count: this is a 20 ms wait, not a 4-billion-second one.
        {"64-bit timeout", (1ull << 32) | 20u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Blocker b;
        vzthread_t t = vzthread_create(block_until_released, &b, VZ_THREAD_PRIORITY_NORMAL);
        ASSERT_NE(t, nullptr);
        errno = 0;
        EXPECT_EQ(vzthread_terminate(t, c.timeout_ms), EBADF);  // still running, not killed
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(b.saw_stop.load(), -1);
        b.release.Post();
        ASSERT_TRUE(records_back_to_baseline());
        EXPECT_EQ(b.saw_stop.load(), 1);  // it ran to its end and saw the stop request
    }
    EXPECT_TRUE(vztest::Logged("still running after stop request"));
}

void run_until_stopped(void* p) {
    auto* passes = static_cast<std::atomic<int>*>(p);
    CVZEvent never(false, false);
    while (!vzthread_signaled()) {
        never.Wait(1);
        ++*passes;
    }
}

TEST_F(ThreadTest, TerminateWaitsForACooperatingThread) {
    for (uint64_t timeout : {uint64_t{VZ_INFINITE}, uint64_t{60000}}) {
        std::atomic<int> passes{0};
        vzthread_t t = vzthread_create(run_until_stopped, &passes, VZ_THREAD_PRIORITY_NORMAL);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(vzthread_terminate(t, timeout), 0);
        EXPECT_EQ(vz::detail::live_thread_records(), baseline);
    }
}

TEST_F(ThreadTest, CloseHandleOfRunningThreadHandsRecordOver) {
    Blocker b;
    vzthread_t t = vzthread_create(block_until_released, &b, VZ_THREAD_PRIORITY_NORMAL);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vzthread_closehandle(t), 0);
    b.release.Post();
    ASSERT_TRUE(records_back_to_baseline());
    EXPECT_EQ(b.saw_stop.load(), 0);  // closing is not a stop request
}

void close_own_handle(void* p) {
    auto* done = static_cast<CVZEvent*>(p);
    vzthread_t self = static_cast<vzthread_t>(vzthread_getspecific(VZ_THREAD_KEY_RECORD));
    vzthread_terminate(self, VZ_INFINITE);  // a thread ending itself does not wait for itself
    done->Post();
}

TEST_F(ThreadTest, ThreadReleasingItsOwnRecord) {
    CVZEvent done(true, false);
    ASSERT_NE(vzthread_create(close_own_handle, &done, VZ_THREAD_PRIORITY_NORMAL), nullptr);
    EXPECT_TRUE(done.Wait(60000));
    EXPECT_TRUE(done.IsSignaled());
    EXPECT_TRUE(records_back_to_baseline());
}

// The key table is process-wide and only grows, so all of its cases run in this one test.
TEST_F(ThreadTest, ThreadSpecificKeys) {
    // Reserved and out-of-range keys are refused by the public setter.
    for (uint32_t key : {0x80000000u, 0x80000001u, 0x80000002u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(key);
        errno = 0;
        EXPECT_EQ(vzthread_setspecific(key, &errno), ERANGE);
        EXPECT_EQ(errno, ERANGE);
    }
    EXPECT_TRUE(vztest::Logged("key[2147483648] exceeds max value[2147483648]!"));
    EXPECT_EQ(vzthread_getspecific(0x80000003u), nullptr);

    // The library sets its reserved keys through its own path.
    int task = 0;
    EXPECT_EQ(vz::detail::thread_set_reserved(VZ_THREAD_KEY_TASK, &task), 0);
    EXPECT_EQ(vzthread_getspecific(VZ_THREAD_KEY_TASK), &task);
    EXPECT_EQ(vz::detail::thread_set_reserved(VZ_THREAD_KEY_TASK, nullptr), 0);
    EXPECT_EQ(vz::detail::thread_set_reserved(VZ_THREAD_KEY_RECORD, &task), ERANGE);
    const char* name = "reserved-name";
    EXPECT_EQ(vz::detail::thread_set_reserved(VZ_THREAD_KEY_NAME, const_cast<char*>(name)), 0);
    EXPECT_STREQ(vz::detail::current_thread_name(), name);
    EXPECT_EQ(vz::detail::thread_set_reserved(VZ_THREAD_KEY_NAME, nullptr), 0);

    // Values are per thread.
    int a = 1, b = 2;
    EXPECT_EQ(vzthread_getspecific(7), nullptr);  // never registered
    EXPECT_EQ(vzthread_setspecific(7, &a), 0);
    EXPECT_EQ(vzthread_setspecific(0, &b), 0);
    EXPECT_EQ(vzthread_getspecific(7), &a);
    EXPECT_EQ(vzthread_getspecific(0), &b);
    std::thread([&] {
        EXPECT_EQ(vzthread_getspecific(7), nullptr);  // registered, never set here
        EXPECT_EQ(vzthread_setspecific(7, &b), 0);
        EXPECT_EQ(vzthread_getspecific(7), &b);
    }).join();
    EXPECT_EQ(vzthread_getspecific(7), &a);

    // 1024 distinct keys fit (two are in use above); the 1025th fails with 12.
    uint32_t key = 1000;
    for (int i = 0; i < 1022; ++i, ++key) {
        ASSERT_EQ(vzthread_setspecific(key, &a), 0) << "key " << key;
    }
    errno = 0;
    EXPECT_EQ(vzthread_setspecific(key, &a), ENOMEM);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(vzthread_getspecific(key), nullptr);
    EXPECT_TRUE(vztest::Logged("out of memory!"));
    // Keys already in the table keep working, on any thread.
    EXPECT_EQ(vzthread_setspecific(7, &b), 0);
    EXPECT_EQ(vzthread_getspecific(7), &b);
    EXPECT_EQ(vzthread_getspecific(key - 1), &a);
    std::thread([&] {
        EXPECT_EQ(vzthread_setspecific(key - 1, &b), 0);
        EXPECT_EQ(vzthread_getspecific(key - 1), &b);
    }).join();
}

}  // namespace
