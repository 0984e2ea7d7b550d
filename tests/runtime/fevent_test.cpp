// The file-event pump: registration results, one-shot and persistent interest, deadlines,
// wake-ups, dispatch while callbacks change the table, invalid and high descriptors.
#include "runtime/fevent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/refcount.h"
#include "runtime/fevent_impl.h"
#include "runtime_testutil.h"

namespace {

struct Call {
    int sock;
    int events;
};

// Records callbacks and on-removes of a pump.
struct Recorder {
    std::vector<Call> calls;
    std::vector<int> removed;
    // The context pointer given at registration is the Recorder itself, so it must stay alive as
    // long as callbacks can run.
    static void OnEvent(vzfe_t*, int sock, int events, void* ctx) {
        static_cast<Recorder*>(ctx)->calls.push_back({sock, events});
    }
    static void OnRemove(vzfe_t*, int sock, void* ctx) {
        static_cast<Recorder*>(ctx)->removed.push_back(sock);
    }
};

struct SocketPair {
    int fd[2] = {-1, -1};
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and does not
    // compile in a constructor.
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
    // An end that a test closed itself must be set to -1, or this would close the number a second
    // time, perhaps after another open reused it.
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Writing to the opposite end is what makes fd[side] readable, and it stays so until someone
    // reads the byte.
    void MakeReadable(int side = 0) { ASSERT_EQ(1, write(fd[1 - side], "x", 1)); }
};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class PumpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rt_test::InstallLogCapture(); }
    void SetUp() override {
        fe = vzfe_alloc();
        ASSERT_NE(nullptr, fe);
    }
    void TearDown() override { vzfe_free(fe); }
    vzfe_t* fe = nullptr;
    Recorder rec;
};

TEST_F(PumpTest, RegistrationResults) {
    // Fake descriptor values: the table never polls them here.
    EXPECT_EQ(22, vzfe_add(fe, 500, 0, 0, Recorder::OnEvent, &rec, nullptr));
    EXPECT_TRUE(rt_test::Logged("add illegal argument!"));
    EXPECT_EQ(22, vzfe_addonce(fe, 500, 0, Recorder::OnEvent, &rec, 10, nullptr));
    EXPECT_TRUE(rt_test::Logged("addonce illegal argument!"));

    EXPECT_EQ(0, vzfe_add(fe, 500, VZFE_READ, VZFE_READ, Recorder::OnEvent, &rec, nullptr));
    EXPECT_EQ(17, vzfe_add(fe, 500, VZFE_READ, 0, Recorder::OnEvent, &rec, nullptr));
    EXPECT_EQ(17, errno);
    EXPECT_TRUE(rt_test::Logged("file aready existed!"));

    for (int s = 501; s < 500 + VZFE_MAX_REGISTRATIONS; ++s)
        ASSERT_EQ(0, vzfe_add(fe, s, VZFE_READ, 0, Recorder::OnEvent, &rec, nullptr));
    EXPECT_EQ(63, vzfe_fdsize(fe));
    EXPECT_EQ(12, vzfe_addonce(fe, 9999, VZFE_READ, Recorder::OnEvent, &rec, 0, nullptr));
    EXPECT_EQ(12, errno);
    EXPECT_TRUE(rt_test::Logged("out of memory!"));

    EXPECT_EQ(9, vzfe_set(fe, 9999, VZFE_WRITE));
    EXPECT_TRUE(rt_test::Logged("file not found!"));
    EXPECT_EQ(9, vzfe_unset(fe, 9999, VZFE_WRITE));
    EXPECT_EQ(1, vzfe_is_added(fe, 530));
    EXPECT_EQ(0, vzfe_is_added(fe, 9999));

    // The table stays sorted whatever the insertion order: removing from the middle keeps
    // every other entry findable.
    EXPECT_EQ(0, vzfe_unset(fe, 530, VZFE_READ));
    EXPECT_EQ(0, vzfe_is_added(fe, 530));
    for (int s = 500; s < 500 + VZFE_MAX_REGISTRATIONS; ++s)
        if (s != 530) {
            EXPECT_EQ(1, vzfe_is_added(fe, s)) << s;
        }
    EXPECT_EQ(0, vzfe_add(fe, 10, VZFE_READ, 0, Recorder::OnEvent, &rec, nullptr));
    EXPECT_EQ(1, vzfe_is_added(fe, 10));

    vzfe_clearup(fe);
    EXPECT_EQ(0, vzfe_fdsize(fe));
    EXPECT_TRUE(rec.removed.empty());  // clearing runs no callbacks

    EXPECT_EQ(22, vzfe_signal(nullptr));
    EXPECT_EQ(-1, vzfe_loop2(nullptr, 0));
}

TEST_F(PumpTest, TwoSignalsPostOneWakeUpAndTheDescriptorIsDrained) {
    const int wakeFd = vz::detail::fe_wakeup_fd(fe);
    EXPECT_EQ(0, vzfe_signal(fe));
    EXPECT_EQ(0, vzfe_signal(fe));
    // The second signal finds the first still pending and posts nothing, so the count stays at 1.
    EXPECT_EQ(1u, vz::detail::fe_wakeup_posts(fe));
    EXPECT_TRUE(readable(wakeFd));
    EXPECT_EQ(0, vzfe_loop2(fe, rt_test::kWaitMs));  // returns on the wake-up
    EXPECT_FALSE(readable(wakeFd));
    EXPECT_EQ(0, vzfe_signal(fe));  // the next signal posts again
    EXPECT_EQ(2u, vz::detail::fe_wakeup_posts(fe));
    EXPECT_EQ(0, vzfe_loop2(fe, rt_test::kWaitMs));

    // Something readable without a pending signal is drained too, so it cannot keep every
    // later pass from waiting.
    uint64_t v = 3;
    // Written directly, bypassing vzfe_signal, so no signal is pending when the loop finds the
    // descriptor readable.
    ASSERT_EQ(8, write(wakeFd, &v, sizeof v));
    EXPECT_EQ(0, vzfe_loop2(fe, rt_test::kWaitMs));
    EXPECT_FALSE(readable(wakeFd));
}

TEST_F(PumpTest, SignalFromAnotherThreadEndsAnUnlimitedWait) {
    // The signal may come before or during the wait. Both must end it: a signal sent early stays
    // pending, and the wait has no deadline to fall back on.
    std::thread other([this] { vzfe_signal(fe); });
    EXPECT_EQ(0, vzfe_loop2(fe, -1));
    other.join();
}

TEST_F(PumpTest, OneShotTimeoutFiresOnceThenRemoves) {
    SocketPair sp;
    ASSERT_EQ(
        0, vzfe_addonce(fe, sp.fd[0], VZFE_READ, Recorder::OnEvent, &rec, 100, Recorder::OnRemove));
    int dispatched = 0;
    for (int i = 0; i < 100 && rec.calls.empty(); ++i) dispatched = vzfe_loop2(fe, 1000);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(1, dispatched);
    EXPECT_EQ(VZFE_TIMEOUT, rec.calls[0].events);
    EXPECT_EQ(std::vector<int>{sp.fd[0]}, rec.removed);
    EXPECT_EQ(0, vzfe_fdsize(fe));
    EXPECT_EQ(0, vzfe_loop2(fe, 0));
    EXPECT_EQ(1u, rec.calls.size());
}

TEST_F(PumpTest, PersistentAndOneShotInterest) {
    struct Case {
        int interest;
        int persist;
        int firstEvents;  // delivered by the first pass
        bool staysAfter;  // still registered after two passes
        size_t callsAfterTwo;
    };
    const Case cases[] = {
        {VZFE_READ, VZFE_READ, VZFE_READ, true, 2},  // persistent read
        {VZFE_READ, 0, VZFE_READ, false, 1},         // one read, then removed
        {VZFE_READ | VZFE_WRITE, 0, VZFE_READ | VZFE_WRITE, false, 1},
        {VZFE_READ | VZFE_WRITE, VZFE_READ, VZFE_READ | VZFE_WRITE, true, 2},  // write fires once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "interest " << c.interest << " persist " << c.persist);
        Recorder r;
        SocketPair sp;
        sp.MakeReadable();  // never read: stays readable
        ASSERT_EQ(0, vzfe_add(fe, sp.fd[0], c.interest, c.persist, Recorder::OnEvent, &r,
                              Recorder::OnRemove));
        EXPECT_EQ(1, vzfe_loop2(fe, rt_test::kWaitMs));
        ASSERT_EQ(1u, r.calls.size());
        EXPECT_EQ(c.firstEvents, r.calls[0].events);
        vzfe_loop2(fe, 0);
        EXPECT_EQ(c.callsAfterTwo, r.calls.size());
        if (r.calls.size() == 2) {
            EXPECT_EQ(VZFE_READ, r.calls[1].events);
        }
        EXPECT_EQ(c.staysAfter ? 1 : 0, vzfe_is_added(fe, sp.fd[0]));
        EXPECT_EQ(c.staysAfter ? 0u : 1u, r.removed.size());
        vzfe_unset(fe, sp.fd[0], VZFE_READ | VZFE_WRITE);
    }
}

// A callback that re-registers sockets under the same value during dispatch.
struct Reregister {
    vzfe_t* fe;
    int own;
    int later;  // a socket after `own` in the table, ready in the same pass
    Recorder oldRec, newRec;
    static void OnOwn(vzfe_t* fe, int sock, int events, void* ctx) {
        auto* self = static_cast<Reregister*>(ctx);
        Recorder::OnEvent(fe, sock, events, &self->oldRec);
        vzfe_unset(fe, self->later, VZFE_READ);
        vzfe_add(fe, self->later, VZFE_READ, VZFE_READ, Recorder::OnEvent, &self->newRec, nullptr);
        vzfe_unset(fe, self->own, VZFE_READ);
        vzfe_add(fe, self->own, VZFE_READ, VZFE_READ, Recorder::OnEvent, &self->newRec, nullptr);
    }
};

TEST_F(PumpTest, ReRegistrationDuringDispatchGetsNoStaleEvents) {
    SocketPair a, b;
    a.MakeReadable();
    b.MakeReadable();
    Reregister rr{fe, std::min(a.fd[0], b.fd[0]), std::max(a.fd[0], b.fd[0]), {}, {}};
    ASSERT_EQ(0, vzfe_add(fe, rr.own, VZFE_READ, VZFE_READ, Reregister::OnOwn, &rr, nullptr));
    ASSERT_EQ(0,
              vzfe_add(fe, rr.later, VZFE_READ, VZFE_READ, Recorder::OnEvent, &rr.oldRec, nullptr));
    EXPECT_EQ(2, vzfe_loop2(fe, rt_test::kWaitMs));
    // Only the first callback ran: the later socket's old registration is gone and its new
    // one saw nothing of this pass; the own socket's new registration was not removed.
    ASSERT_EQ(1u, rr.oldRec.calls.size());
    EXPECT_EQ(rr.own, rr.oldRec.calls[0].sock);
    EXPECT_TRUE(rr.newRec.calls.empty());
    EXPECT_EQ(2, vzfe_fdsize(fe));
    // The next pass reaches the new registrations.
    EXPECT_EQ(2, vzfe_loop2(fe, rt_test::kWaitMs));
    EXPECT_EQ(2u, rr.newRec.calls.size());
}

// A callback may remove its own registration and the next one's.
TEST_F(PumpTest, CallbackRemovesRegistrations) {
    SocketPair a, b;
    a.MakeReadable();
    b.MakeReadable();
    int lo = std::min(a.fd[0], b.fd[0]), hi = std::max(a.fd[0], b.fd[0]);
    struct Ctx {
        int lo, hi;
        Recorder rec;
    } ctx{lo, hi, {}};
    auto cb = [](vzfe_t* pump, int sock, int events, void* c) {
        auto* x = static_cast<Ctx*>(c);
        Recorder::OnEvent(pump, sock, events, &x->rec);
        vzfe_unset(pump, x->lo, VZFE_READ);
        vzfe_unset(pump, x->hi, VZFE_READ);
    };
    auto onremove = [](vzfe_t*, int sock, void* c) {
        static_cast<Ctx*>(c)->rec.removed.push_back(sock);
    };
    ASSERT_EQ(0, vzfe_add(fe, lo, VZFE_READ, VZFE_READ, cb, &ctx, onremove));
    ASSERT_EQ(0, vzfe_add(fe, hi, VZFE_READ, VZFE_READ, cb, &ctx, onremove));
    vzfe_loop2(fe, rt_test::kWaitMs);
    EXPECT_EQ(1u, ctx.rec.calls.size());
    EXPECT_EQ((std::vector<int>{lo, hi}), ctx.rec.removed);
    EXPECT_EQ(0, vzfe_fdsize(fe));
}

TEST_F(PumpTest, ClosedDescriptorGetsErrorAndIsRemoved) {
    int fd = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0,
              vzfe_add(fe, fd, VZFE_READ, VZFE_READ, Recorder::OnEvent, &rec, Recorder::OnRemove));
    close(fd);  // misuse: closed while registered
    EXPECT_EQ(1, vzfe_loop2(fe, rt_test::kWaitMs));
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(VZFE_ERROR, rec.calls[0].events);
    EXPECT_EQ(std::vector<int>{fd}, rec.removed);
}

TEST_F(PumpTest, HangUpReadsAsReadable) {
    SocketPair sp;
    ASSERT_EQ(0, vzfe_add(fe, sp.fd[0], VZFE_READ, VZFE_READ, Recorder::OnEvent, &rec, nullptr));
    close(sp.fd[1]);
    sp.fd[1] = -1;
    EXPECT_EQ(1, vzfe_loop2(fe, rt_test::kWaitMs));
    ASSERT_EQ(1u, rec.calls.size());
    // Masked, because a hang-up may bring further bits along with read.
    EXPECT_EQ(VZFE_READ, rec.calls[0].events & VZFE_READ);
    vzfe_unset(fe, sp.fd[0], VZFE_READ);
}

TEST_F(PumpTest, WorksWithDescriptorsAbove1023) {
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < 1200) {
        rlimit raised = lim;
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit to 1200";
    }
    std::vector<int> fillers;
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    {
        SocketPair sp;
        ASSERT_GE(sp.fd[0], 1024);
        sp.MakeReadable();
        ASSERT_EQ(0,
                  vzfe_add(fe, sp.fd[0], VZFE_READ, VZFE_READ, Recorder::OnEvent, &rec, nullptr));
        EXPECT_EQ(1, vzfe_loop2(fe, rt_test::kWaitMs));
        ASSERT_EQ(1u, rec.calls.size());
        EXPECT_EQ(VZFE_READ, rec.calls[0].events);
        vzfe_unset(fe, sp.fd[0], VZFE_READ);
    }
    // A pump made while the process holds that many descriptors works too.
    vzfe_t* high = vzfe_alloc();
    ASSERT_NE(nullptr, high);
    EXPECT_GE(vz::detail::fe_wakeup_fd(high), 1024);
    vzfe_signal(high);
    EXPECT_EQ(0, vzfe_loop2(high, rt_test::kWaitMs));
    vzfe_free(high);
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

// ---------------------------------------------------------------------------------------------

class Counted : public CRefCountSafe {
public:
    explicit Counted(int* deleted) : m_deleted(deleted) {}
    // Counts through a pointer, because the object itself is gone when the test looks.
    ~Counted() override { ++*m_deleted; }
    std::vector<Call> calls;

private:
    int* m_deleted;
};

void counted_cb(CRefCount* obj, CFEventPump*, int sock, int events) {
    // The cast holds because the pump hands back the object passed at registration.
    static_cast<Counted*>(obj)->calls.push_back({sock, events});
}

// The count starts at 1 for the test's own reference and rises to 3 with two registrations. The
// read on a uses up its one-shot entry and leaves 2, the pump's destructor leaves 1, and the last
// Release deletes the object.
TEST(CFEventPumpTest, RegistrationKeepsItsObjectAlive) {
    int deleted = 0;
    auto* obj = new Counted(&deleted);
    SocketPair a, b;
    a.MakeReadable();
    {
        CFEventPump pump;
        ASSERT_TRUE(pump.Add(a.fd[0], VZFE_READ, 0, counted_cb, obj));
        ASSERT_TRUE(pump.AddOnce(b.fd[0], VZFE_READ, counted_cb, obj, 0));
        EXPECT_EQ(3, obj->RefCount());
        EXPECT_FALSE(pump.Add(a.fd[0], VZFE_READ, 0, counted_cb, obj));  // 17: ref dropped
        EXPECT_EQ(3, obj->RefCount());
        EXPECT_EQ(1, pump.Loop(rt_test::kWaitMs));
        ASSERT_EQ(1u, obj->calls.size());
        EXPECT_EQ(VZFE_READ, obj->calls[0].events);
        EXPECT_EQ(2, obj->RefCount());  // the one-shot read registration is gone
        EXPECT_TRUE(pump.Set(b.fd[0], VZFE_WRITE));
        EXPECT_TRUE(pump.IsAdded(b.fd[0]));
    }  // the pump drops the registration left
    EXPECT_EQ(1, obj->RefCount());
    obj->Release();
    EXPECT_EQ(1, deleted);
}

}  // namespace
