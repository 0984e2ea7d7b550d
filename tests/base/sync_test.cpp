// Events, critical sections and the read-write locks.
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/waiter.h"

namespace {

class SyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vztest::InstallLogCapture(); }
};

// Bounded wait for a condition that another thread makes true.
template <class F>
bool eventually(F f) {
    return vztest::WaitUntil(f);
}

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(SyncTest, EventResetModes) {
    struct Case {
        int manual, initial;
        bool first, second;  // IsSignaled twice in a row
    } cases[] = {
        {0, 0, false, false},
        {0, 1, true, false},  // the zero-time test consumes an auto-reset signal
        {1, 0, false, false},
        {1, 1, true, true},  // a manual event stays signalled until reset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        vzevent_t h = vzevent_create(c.manual, c.initial);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vzevent_issignaled(h), c.first ? 1 : 0);
        EXPECT_EQ(vzevent_issignaled(h), c.second ? 1 : 0);
        EXPECT_EQ(vzevent_signal(h), 0);
        EXPECT_EQ(vzevent_reset(h), 0);
        EXPECT_EQ(vzevent_issignaled(h), 0);
        EXPECT_EQ(vzevent_destory(h), 0);
    }
}

TEST_F(SyncTest, TimedWaitReportsSuccessOnTimeout) {
    CVZEvent ev(false, false);
    EXPECT_TRUE(ev.Wait(20));
    EXPECT_EQ(vzevent_timedwait(ev.Handle(), 20), 0);
    // Inside the library a time-out can still be told apart from a signal.
    EXPECT_EQ(vz::detail::event_wait(ev.Handle(), 20), vz::detail::EventWait::timed_out);
    ev.Post();
    EXPECT_EQ(vz::detail::event_wait(ev.Handle(), 20), vz::detail::EventWait::signaled);
    EXPECT_EQ(vz::detail::event_wait(ev.Handle(), 0), vz::detail::EventWait::timed_out);
}

TEST_F(SyncTest, AutoResetLetsOneWaiterThroughPerSignal) {
    CVZEvent ev(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (vz::detail::event_wait(ev.Handle(), 300) == vz::detail::EventWait::signaled)
                ++woken;
        });
    }
    ev.Post();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST_F(SyncTest, ManualEventReleasesEveryWaiter) {
    CVZEvent ev(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (ev.Wait()) ++woken;
        });
    }
    ev.Post();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(ev.IsSignaled());
}

TEST_F(SyncTest, EventCopiesShareOneEvent) {
    CVZEvent original(true, false);
    {
        CVZEvent copy(original);
        CVZEvent assigned;
        assigned = copy;
        EXPECT_EQ(copy.Handle(), original.Handle());
        assigned.Post();
    }
    // The copies are gone; the shared event is still open and signalled.
    EXPECT_TRUE(original.IsSignaled());
}

TEST_F(SyncTest, NullHandlesAreRefused) {
    struct Case {
        const char* name;
        int (*fn)();
        const char* message;
    } cases[] = {
        {"destroy", [] { return vzevent_destory(nullptr); }, "destroy illegal argument!"},
        {"signal", [] { return vzevent_signal(nullptr); }, "signal illegal argument!"},
        {"reset", [] { return vzevent_reset(nullptr); }, "reset illegal argument!"},
        {"wait", [] { return vzevent_wait(nullptr); }, nullptr},
        {"lock", [] { return vzlock_lock(nullptr); }, "lock illegal argument!"},
        {"trylock", [] { return vzlock_trylock(nullptr); }, "trylock illegal argument!"},
        {"unlock", [] { return vzlock_unlock(nullptr); }, "unlock illegal argument!"},
        {"lockdestroy", [] { return vzlock_destroy(nullptr); }, "destroy illegal argument!"},
        {"rdlock", [] { return vzrwlock_rdlock(nullptr); }, "rdlock illegal argument!"},
        {"tryrdlock", [] { return vzrwlock_tryrdlock(nullptr); }, "tryrdlock illegal argument!"},
        {"wrlock", [] { return vzrwlock_wrlock(nullptr); }, "wrlock illegal argument!"},
        {"tryrwlock", [] { return vzrwlock_tryrwlock(nullptr); }, "tryrwlock illegal argument!"},
        {"rwunlock", [] { return vzrwlock_unlock(nullptr); }, nullptr},
        {"rwdestroy", [] { return vzrwlock_destroy(nullptr); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.fn(), 9);
        EXPECT_EQ(errno, 9);
        if (c.message) {
            EXPECT_TRUE(vztest::Logged(c.message));
        }
    }
    errno = 0;
    EXPECT_EQ(vzevent_issignaled(nullptr), 0);
    EXPECT_EQ(errno, 9);
}

// ---------------------------------------------------------------------------------------------
// Critical sections

TEST_F(SyncTest, LockIsRecursiveForOwnerAndBusyForOthers) {
    vzlock_t cs;
    ASSERT_EQ(vzlock_init(&cs), 0);
    ASSERT_EQ(vzlock_lock(&cs), 0);
    EXPECT_EQ(vzlock_trylock(&cs), 0);  // the owner gets it again
    int other = -1;
    std::thread([&] { other = vzlock_trylock(&cs); }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(vzlock_unlock(&cs), 0);
    EXPECT_EQ(vzlock_unlock(&cs), 0);
    std::thread([&] {
        other = vzlock_trylock(&cs);
        if (other == 0) vzlock_unlock(&cs);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(vzlock_destroy(&cs), 0);
}

TEST_F(SyncTest, LockGuards) {
    CVZLock lock;
    {
        CVZAutolock guard(lock);
        bool busy = false;
        std::thread([&] {
            CVZAutoTrylock attempt(lock);
            busy = !attempt.IsLocked();
        }).join();
        EXPECT_TRUE(busy);
    }
    bool got = false;
    std::thread([&] {
        CVZAutoTrylock attempt(lock);
        got = attempt.IsLocked();
    }).join();
    EXPECT_TRUE(got);
    { CVZAutolockex nothing(nullptr); }
    {
        CVZAutolockex guard(&lock);
        EXPECT_TRUE(lock.Try());  // recursive
        lock.Unlock();
    }
    // Copies of a lock are independent, unlocked locks.
    lock.Lock();
    CVZLock copy(lock);
    bool copy_free = false;
    std::thread([&] {
        copy_free = copy.Try();
        if (copy_free) copy.Unlock();
    }).join();
    lock.Unlock();
    EXPECT_TRUE(copy_free);
}

// ---------------------------------------------------------------------------------------------
// Raw read-write lock

class RawRWLockTest : public SyncTest {
protected:
    void SetUp() override { h = vzrwlock_alloc(); }
    void TearDown() override { vzrwlock_destroy(h); }

    // Runs f on another thread and returns its result.
    int on_other_thread(int (*f)(vzrwlock_t)) {
        int rc = -1;
        std::thread([&] { rc = f(h); }).join();
        return rc;
    }
    static int try_read_and_leave(vzrwlock_t l) {
        int rc = vzrwlock_tryrdlock(l);
        if (rc == 0) vzrwlock_unlock(l);
        return rc;
    }
    static int try_write_and_leave(vzrwlock_t l) {
        int rc = vzrwlock_tryrwlock(l);
        if (rc == 0) vzrwlock_unlock(l);
        return rc;
    }

    vzrwlock_t h = nullptr;
};

TEST_F(RawRWLockTest, ReentrantReaderPassesWaitingWriterWhichWaitsForLastUnlock) {
    ASSERT_EQ(vzrwlock_rdlock(h), 0);
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        EXPECT_EQ(vzrwlock_wrlock(h), 0);
        writing = true;
        vzrwlock_unlock(h);
    });
    // Writer preference: once the writer waits, a new reader is turned away.
    ASSERT_TRUE(eventually([&] { return on_other_thread(try_read_and_leave) == EBUSY; }));
    // The thread that already reads gets in again without waiting (this would hang otherwise).
    EXPECT_EQ(vzrwlock_rdlock(h), 0);
    EXPECT_EQ(vzrwlock_tryrdlock(h), 0);
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    EXPECT_FALSE(writing.load());  // one read is still held
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    writer.join();
    EXPECT_TRUE(writing.load());
    EXPECT_EQ(on_other_thread(try_read_and_leave), 0);
}

TEST_F(RawRWLockTest, WriterReadsInsideAndKeepsExclusionUntilItsOwnUnlock) {
    ASSERT_EQ(vzrwlock_wrlock(h), 0);
    EXPECT_EQ(vzrwlock_rdlock(h), 0);  // the writer may read
    EXPECT_EQ(vzrwlock_wrlock(h), 0);  // and write again
    EXPECT_EQ(on_other_thread(try_read_and_leave), EBUSY);
    EXPECT_EQ(vzrwlock_unlock(h), 0);  // most recent hold first
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    // Only the outer write is left, and it still excludes everyone else.
    EXPECT_EQ(on_other_thread(try_read_and_leave), EBUSY);
    EXPECT_EQ(on_other_thread(try_write_and_leave), EBUSY);
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    EXPECT_EQ(on_other_thread(try_read_and_leave), 0);
    EXPECT_EQ(on_other_thread(try_write_and_leave), 0);
}

TEST_F(RawRWLockTest, ReaderAskingForWriteIsRefusedInsteadOfHanging) {
    ASSERT_EQ(vzrwlock_rdlock(h), 0);
    errno = 0;
    EXPECT_EQ(vzrwlock_tryrwlock(h), EBUSY);
    EXPECT_EQ(vzrwlock_wrlock(h), EDEADLK);
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(vzrwlock_unlock(h), 0);
    errno = 0;
    EXPECT_EQ(vzrwlock_unlock(h), EPERM);  // nothing left to release
    EXPECT_EQ(errno, EPERM);
}

TEST_F(RawRWLockTest, ManyThreadsKeepWriterExclusive) {
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 4 == 0) {
                    vzrwlock_wrlock(h);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
                    writers.fetch_sub(1);
                    vzrwlock_unlock(h);
                } else {
                    vzrwlock_rdlock(h);
                    readers.fetch_add(1);
                    if (writers.load() != 0) broken = true;
                    if (i % 3 == 0) {  // nested read
                        vzrwlock_rdlock(h);
                        vzrwlock_unlock(h);
                    }
                    readers.fetch_sub(1);
                    vzrwlock_unlock(h);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(on_other_thread(try_write_and_leave), 0);
}

// ---------------------------------------------------------------------------------------------
// CVZLockRW

TEST_F(SyncTest, NestedWriteKeepsExclusionUntilOuterUnlock) {
    CVZLockRW rw;
    auto other_can_read = [&] {
        bool got = false;
        std::thread([&] {
            got = rw.TryLockRD();
            if (got) rw.Unlock();
        }).join();
        return got;
    };
    rw.LockRW();
    rw.LockRW();
    rw.Unlock();
    EXPECT_FALSE(other_can_read());  // the outer write section is still exclusive
    rw.Unlock();
    EXPECT_TRUE(other_can_read());
    {
        CVZAutolockReadWrite outer(rw);
        { CVZAutolockReadWrite inner(rw); }
        EXPECT_FALSE(other_can_read());
        { CVZAutolockReadonly read_inside(rw); }  // a writer may read
        EXPECT_FALSE(other_can_read());
    }
    EXPECT_TRUE(other_can_read());
}

TEST_F(SyncTest, NestedReadReleasesAtSecondUnlock) {
    CVZLockRW rw;
    rw.LockRD();
    rw.LockRD();
    rw.Unlock();
    CVZEvent written(true, false);
    std::thread writer([&] {
        rw.LockRW();
        written.Post();
        rw.Unlock();
    });
    // One read is still held: the writer must not get in.
    EXPECT_EQ(vz::detail::event_wait(written.Handle(), 100), vz::detail::EventWait::timed_out);
    rw.Unlock();
    EXPECT_TRUE(written.Wait(10000));
    EXPECT_TRUE(written.IsSignaled());
    writer.join();
    rw.Unlock();  // no entry for this thread: releases nothing
    EXPECT_TRUE(rw.TryLockWR());
    rw.Unlock();
}

TEST_F(SyncTest, ReaderAskingForWriteKeepsSharedAccessAndIsLogged) {
    CVZLockRW rw;
    rw.LockRD();
    EXPECT_FALSE(rw.TryLockWR());
    rw.LockRW();  // no upgrade, no hang; counted so the scopes still balance
    EXPECT_TRUE(vztest::Logged("holds a read lock, write access not granted!"));
    bool other_read = false;
    std::thread([&] {
        other_read = rw.TryLockRD();
        if (other_read) rw.Unlock();
    }).join();
    EXPECT_TRUE(other_read);  // still shared
    rw.Unlock();
    rw.Unlock();
    bool other_write = false;
    std::thread([&] {
        other_write = rw.TryLockWR();
        if (other_write) rw.Unlock();
    }).join();
    EXPECT_TRUE(other_write);
}

}  // namespace
