// The newest-three worker thread and the asynchronous call proxy.
#include "runtime/thread_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "runtime_testutil.h"
#if defined(VZKIT_HAS_pack)
#include "pack/bi_buf.h"
#endif

namespace {

using rt_test::Counter;
using rt_test::Latch;

// Keeps what the worker handled; the first buffer can hold the worker until released.
class Recorder : public CVZThreadModelBase {
public:
    Recorder() : CVZThreadModelBase("tmtest") {}
    // The worker calls OnThreadData on this class and uses its members, so it must have ended
    // before they are destroyed. Leaving the stop to the base class would be too late.
    ~Recorder() override { Stop(); }
    void OnThreadData(void* data, unsigned int len, unsigned int reserved,
                      unsigned long long tag) override {
        {
            std::lock_guard<std::mutex> g(m);
            // Takes exactly len bytes, so the data needs no terminating zero.
            got.emplace_back(static_cast<char*>(data), len);
            tags.push_back(tag);
            reserveds.push_back(reserved);
            thread = vzthread_selfid();
        }
        // The exchange clears the flag, so one buffer is held for each time it is set. The wait is
        // outside the lock, so Got() still works while the worker is held.
        if (holdFirst.exchange(false)) {
            inFirst.Post();
            releaseFirst.Wait();
        }
        // Counted last: a test that has waited for n buffers finds all n in the vectors.
        handled.Add();
    }
    std::vector<std::string> Got() {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    std::mutex m;
    std::vector<std::string> got;
    std::vector<unsigned long long> tags;
    std::vector<unsigned int> reserveds;
    uint32_t thread = 0;
    std::atomic<bool> holdFirst{false};
    Latch inFirst, releaseFirst;
    Counter handled;
};

// Sends the characters without the terminating zero, so an empty text becomes a write of length 0.
int write_text(Recorder& r, const char* text, unsigned long long tag) {
    return r.Write(const_cast<char*>(text), static_cast<unsigned int>(strlen(text)), tag);
}

TEST(ThreadModelTest, FourWritesWhileBusyKeepTheNewestThreeInOrder) {
    rt_test::InstallLogCapture();
    Recorder r;
    ASSERT_EQ(1, r.Start(7, 8));
    EXPECT_EQ(1, r.Start(7, 8));  // already running
    EXPECT_EQ(7u, r.StartArg());
    r.holdFirst = true;
    ASSERT_EQ(1, write_text(r, "zero", 0));
    // Until the worker has taken "zero" it would still occupy a slot, and the writes below could
    // push it out.
    ASSERT_TRUE(r.inFirst.Wait());  // the worker is busy with "zero"
    // Writes 1, 2 and 3 fill the three slots and 4 displaces the oldest, 1. With "zero" already in
    // the worker's hands, four buffers are handled in all.
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(1, write_text(r, std::to_string(i).c_str(), static_cast<unsigned long long>(i)));
    r.releaseFirst.Post();
    ASSERT_TRUE(r.handled.WaitAtLeast(4));
    EXPECT_EQ((std::vector<std::string>{"zero", "2", "3", "4"}), r.Got());
    // The vectors are read without the lock here: all four buffers have been handled and nothing
    // more has been written, so the worker leaves them alone.
    EXPECT_EQ((std::vector<unsigned long long>{0, 2, 3, 4}), r.tags);
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0, 0}), r.reserveds);
    EXPECT_NE(vzthread_selfid(), r.thread);

    // Bad writes are refused; a forced time-out wakes the worker with nothing to handle.
    EXPECT_EQ(0, r.Write(nullptr, 3, 1));
    EXPECT_EQ(0, write_text(r, "", 1));
    EXPECT_EQ(1, r.ForceTimeOut());
    ASSERT_EQ(1, write_text(r, "five", 5));
    ASSERT_TRUE(r.handled.WaitAtLeast(5));
    // Four buffers from before plus "five". A forced time-out passed on as data would have made it
    // six.
    EXPECT_EQ(5u, r.Got().size());
    EXPECT_EQ("five", r.Got().back());
    EXPECT_EQ(1, r.Stop());
    EXPECT_EQ(1, r.Stop());  // not running: at once
    EXPECT_TRUE(rt_test::Logged("Thread["));
}

TEST(ThreadModelTest, StartAgainAfterStop) {
    Recorder r;
    ASSERT_EQ(1, r.Start(1, 2));
    ASSERT_EQ(1, r.Stop());
    ASSERT_EQ(1, r.Start(3, 4));
    ASSERT_EQ(1, write_text(r, "again", 9));
    ASSERT_TRUE(r.handled.WaitAtLeast(1));
    // Only the write made after the second Start arrives.
    EXPECT_EQ(std::vector<std::string>{"again"}, r.Got());
}

#if defined(VZKIT_HAS_pack)
TEST(ThreadModelTest, HeadAndBodyGoInOneSlot) {
    Recorder r;
    ASSERT_EQ(1, r.Start(0, 0));
    CBIBuffer body, head, empty;
    body.CopyFrom(reinterpret_cast<const unsigned char*>("BODY"), 4);
    head.CopyFrom(reinterpret_cast<const unsigned char*>("HD"), 2);
    // A head alone is not enough: with an empty body the write is refused and the worker gets
    // nothing.
    EXPECT_EQ(0, r.Write(empty, head, 1));
    ASSERT_EQ(1, r.Write(body, head, 2));
    ASSERT_TRUE(r.handled.WaitAtLeast(1));
    // The slot starts with the head's length as four bytes in the machine's own order, then come
    // head and body: 4 + 2 + 4 = 10 bytes here.
    uint32_t headLen = 2;
    std::string expected(reinterpret_cast<char*>(&headLen), 4);
    expected += "HDBODY";
    EXPECT_EQ(std::vector<std::string>{expected}, r.Got());
}
#endif

// ---------------------------------------------------------------------------------------------

class Arg : public CAsynCallArg {
public:
    Arg(std::atomic<int>* runs, std::atomic<int>* live) : m_runs(runs), m_live(live) { ++*m_live; }
    ~Arg() override { --*m_live; }
    void Run(void* host) override {
        EXPECT_NE(nullptr, host);
        ++*m_runs;
    }

private:
    std::atomic<int>* m_runs;
    std::atomic<int>* m_live;
};

TEST(AsynCallTest, RunsWhileTheHostLivesAndAlwaysReleasesTheArgument) {
    std::atomic<int> runs{0}, live{0};
    auto* host = new CAsynCall;
    CAsynCallProxy* proxy = host->GetProxy();
    // The test keeps a reference of its own, so the proxy can still be called after the host is
    // deleted.
    proxy->AddRef();
    EXPECT_EQ(host, proxy->GetHost());
    // AsynCall takes over the creator's reference, so the caller does not release the record. It
    // returns 0 whether the record was run or dropped, and only the counters tell which.
    EXPECT_EQ(0, proxy->AsynCall(new Arg(&runs, &live)));
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(0, live.load());
    delete host;
    EXPECT_EQ(nullptr, proxy->GetHost());
    EXPECT_EQ(0, proxy->AsynCall(new Arg(&runs, &live)));
    EXPECT_EQ(1, runs.load());  // not run
    EXPECT_EQ(0, live.load());  // but released
    // A record still referenced elsewhere survives the call.
    auto* kept = new Arg(&runs, &live);
    // The call gives up one of the two references, so the record is still alive afterwards and
    // goes with the Release below.
    kept->AddRef();
    proxy->AsynCall(kept);
    EXPECT_EQ(1, live.load());
    kept->Release();
    EXPECT_EQ(0, live.load());
    proxy->Release();
}

// A host destroyed on one thread while calls run through its proxy on another: once the
// destruction has returned no call reaches the host any more, and every record, run or
// dropped, is released.
TEST(AsynCallTest, HostDestroyedWhileCallsRunElsewhere) {
    struct Host : CAsynCall {
        std::atomic<int> value{0};
        // The host is detached here, while value still exists. By the time the base destructor
        // runs, the members of Host are gone, and a call still coming through would touch them.
        ~Host() override { GetProxy()->SetHost(nullptr); }
    };
    struct Bump : CAsynCallArg {
        Bump(std::atomic<int>* runs, std::atomic<int>* live) : runs_(runs), live_(live) {
            ++*live_;
        }
        ~Bump() override { --*live_; }
        void Run(void* host) override {
            // value is raised before runs, so at value 100 runs may still be 99. The deletion has
            // to wait for that call to finish, which is why at least 100 is expected afterwards.
            ++static_cast<Host*>(host)->value;
            ++*runs_;
        }
        std::atomic<int>* runs_;
        std::atomic<int>* live_;
    };
    std::atomic<int> runs{0}, live{0}, calls{0};
    auto* host = new Host;
    CAsynCallProxy* proxy = host->GetProxy();
    proxy->AddRef();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        while (!stop) {
            proxy->AsynCall(new Bump(&runs, &live));
            ++calls;
        }
    });
    while (host->value.load() < 100) std::this_thread::yield();
    delete host;
    // Read only after the delete has returned: from here on the number must not change, however
    // many calls the other thread still makes.
    const int runs_at_delete = runs.load();
    EXPECT_EQ(nullptr, proxy->GetHost());
    // Let the caller make a good number of calls against the destroyed host.
    const int calls_at_delete = calls.load();
    while (calls.load() < calls_at_delete + 100) std::this_thread::yield();
    stop = true;
    // The last record is released on the calling thread, so the live count is final only after the
    // join. The proxy is also kept until then, because that thread uses it.
    caller.join();
    EXPECT_GE(runs_at_delete, 100);
    EXPECT_EQ(runs_at_delete, runs.load()) << "a call reached the destroyed host";
    EXPECT_EQ(0, live.load()) << "records not released";
    proxy->Release();
}

}  // namespace
