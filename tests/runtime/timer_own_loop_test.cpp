// Timers and delayed calls set from the task's own thread: such a push does not wake the loop,
// so each test drives a chain of short timers set from every place on the loop's thread
// where a call runs (a timer's OnTimer, an immediate call, a socket event of the pump) and
// from every way of setting one (a new id, a restart to an earlier time, a kill and set
// again, a delayed call due before the one the loop waits for). A timer the loop does not see
// leaves it waiting for the long timer (or for ever): the chain then stops, and the wait for
// its end fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "runtime/fevent.h"
#include "runtime/task.h"
#include "runtime/task_call.h"
#include "runtime/timer.h"
#include "runtime_testutil.h"

namespace {

using rt_test::Latch;

// Links in every chain: enough for the loop to run through many passes and both shapes of
// its wait (with and without a long timer queued).
constexpr int kLinks = 200;
// The long timer: far beyond the hang guard, so a missed short timer shows.
constexpr unsigned kLongMs = 600000;
// A chain must end well within this (it takes about kLinks ms).
constexpr int kGuardMs = 10000;

enum class Rearm {
    NewId,          // every link sets the next id
    SameId,         // every link sets its own id again (a once timer set from its OnTimer)
    EarlierReset,   // the id is first set to kLongMs, then at once to 1 ms
    KillAndSet,     // the id is killed, then set again
    RepeatRestart,  // a repeating timer restarts itself from its OnTimer
};

// Fires kLinks times, each fire arming the next link as `how` says; a long timer of another
// id stays queued throughout, so the loop always has a wait to compute.
class Chain : public CVZTimer {
public:
    Chain(Rearm how, Latch* done) : CVZTimer(0, nullptr), m_how(how), m_done(done) {}
    ~Chain() override { KillTimer(VZ_TIMER_ALL); }

    void Begin() {
        SetTimer(kLongId, kLongMs, 1);
        Arm(1);
    }
    void Arm(unsigned id) {
        switch (m_how) {
            case Rearm::NewId:
            case Rearm::SameId:
                SetTimer(id, 1, 1);
                break;
            case Rearm::EarlierReset:
                SetTimer(id, kLongMs, 1);
                SetTimer(id, 1, 1);
                break;
            case Rearm::KillAndSet:
                SetTimer(id, 1, 1);
                KillTimer(id);
                SetTimer(id, 1, 1);
                break;
            case Rearm::RepeatRestart:
                SetTimer(id, 1, 0);
                break;
        }
    }
    void OnTimer(unsigned int id) override {
        if (id == kLongId) return;
        if (++m_fires == kLinks) {
            KillTimer(id);
            m_done->Post();
            return;
        }
        Arm(m_how == Rearm::NewId ? id % 1000 + 1 : id);
    }

private:
    static constexpr unsigned kLongId = 5000;
    Rearm m_how;
    Latch* m_done;
    int m_fires = 0;
};

struct Case {
    const char* name;
    Rearm how;
};

const Case kCases[] = {
    {"new id from OnTimer", Rearm::NewId},
    {"same id from OnTimer", Rearm::SameId},
    {"reset to an earlier time", Rearm::EarlierReset},
    {"killed and set again", Rearm::KillAndSet},
    {"repeating timer restarted in OnTimer", Rearm::RepeatRestart},
};

template <class Task>
void RunChains() {
    rt_test::InstallLogCapture();
    auto* task = new Task("own-loop");
    ASSERT_TRUE(task->Start());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Latch done;
        Chain* chain = nullptr;
        ASSERT_TRUE(rt_test::RunOn(task, [&] {
            chain = new Chain(c.how, &done);
            chain->Begin();
        }));
        EXPECT_TRUE(done.Wait(kGuardMs));
        ASSERT_TRUE(rt_test::RunOn(task, [&] { delete chain; }));
    }
    task->Stop();
    task->Release();
}

TEST(TimerOwnLoop, ChainsOnAPlainTask) { RunChains<CVZTaskBase>(); }
TEST(TimerOwnLoop, ChainsOnAnIoTask) { RunChains<CVZTaskIO>(); }

// A delayed call pushed from an immediate call (itself pushed from the loop's thread) that is
// due before the long call the loop last waited for.
TEST(TimerOwnLoop, DelayedCallDueBeforeTheQueuedOneFromAnImmediateCall) {
    auto* task = new CVZTaskBase("own-loop");
    ASSERT_TRUE(task->Start());
    Latch done;
    std::atomic<int> left{kLinks};
    std::function<void()> link = [&] {
        vz::task_post_fn(task, nullptr, [&] {
            vz::task_post_fn(
                task, nullptr,
                [&] {
                    if (--left == 0)
                        done.Post();
                    else
                        link();
                },
                1);
        });
    };
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        vz::task_post_fn(
            task, nullptr, [] {}, kLongMs);
        link();
    }));
    EXPECT_TRUE(done.Wait(kGuardMs));
    task->Stop();
    task->Release();
}

// Timers set from socket events dispatched by an I/O task's pump: each readable event sets a
// 1 ms timer whose OnTimer makes the socket readable again (from the loop's thread).
class SocketChain : public CVZTimer {
public:
    SocketChain(int readFd, int writeFd, Latch* done)
        : CVZTimer(0, nullptr), m_read(readFd), m_write(writeFd), m_done(done) {}
    ~SocketChain() override { KillTimer(VZ_TIMER_ALL); }
    static void OnEvent(vzfe_t*, int, int, void* ctx) {
        auto* self = static_cast<SocketChain*>(ctx);
        char buf[16];
        while (read(self->m_read, buf, sizeof buf) > 0) {
        }
        self->SetTimer(1, 1, 1);
    }
    void OnTimer(unsigned int) override {
        if (++m_fires == kLinks) {
            m_done->Post();
            return;
        }
        ASSERT_EQ(1, write(m_write, "x", 1));
    }

private:
    int m_read;
    int m_write;
    Latch* m_done;
    int m_fires = 0;
};

TEST(TimerOwnLoop, TimersSetFromSocketEvents) {
    int fd[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
    auto* task = new CVZTaskIO("own-loop-io");
    ASSERT_TRUE(task->Start());
    Latch done;
    SocketChain* chain = nullptr;
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        chain = new SocketChain(fd[0], fd[1], &done);
        chain->SetTimer(2, kLongMs, 1);
        ASSERT_EQ(0, vzfe_add(CVZTaskIO::GetFevent(), fd[0], VZFE_READ, VZFE_READ,
                              &SocketChain::OnEvent, chain, nullptr));
        ASSERT_EQ(1, write(fd[1], "x", 1));
    }));
    EXPECT_TRUE(done.Wait(kGuardMs));
    ASSERT_TRUE(rt_test::RunOn(task, [&] {
        vzfe_unset(CVZTaskIO::GetFevent(), fd[0], VZFE_READ);
        delete chain;
    }));
    task->Stop();
    task->Release();
    close(fd[0]);
    close(fd[1]);
}

}  // namespace
