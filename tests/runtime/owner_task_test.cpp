// The owner-task check: who counts as being on an object's task, and that a call from another
// thread stops the program (in the builds where the check is on) with a line that names the
// method and both sides.
#include "runtime/detail/owner_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/syslog.h"
#include "runtime/task.h"
#include "runtime_testutil.h"

namespace {

class OwnerTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        a = new CVZTaskIO("owner_a");
        b = new CVZTaskIO("owner_b");
        ASSERT_TRUE(a->Start());
        ASSERT_TRUE(b->Start());
    }
    void TearDown() override {
        for (CVZTaskIO* t : {a, b}) {
            t->Stop();
            t->Release();
        }
    }
    // The check's answer for owner, asked on task (null: on a thread without a task).
    bool OnOwner(CVZTaskBase* task, const CVZTaskBase* owner) {
        bool on = false;
        if (!task) {
            std::thread([&] { on = vz::detail::on_owner_task(owner); }).join();
            return on;
        }
        EXPECT_TRUE(rt_test::RunOn(task, [&] { on = vz::detail::on_owner_task(owner); }));
        return on;
    }
    CVZTaskIO* a = nullptr;
    CVZTaskIO* b = nullptr;
};

TEST_F(OwnerTaskTest, OnlyTheOwnersThreadIsOnTheOwnerTask) {
    const struct {
        const char* what;
        bool call_on_a;   // else on a plain thread
        bool owner_is_a;  // else null
        bool on;
    } cases[] = {
        {"owner's own thread", true, true, true},
        {"plain thread, owner a task", false, true, false},
        {"task thread, owner created outside every task", true, false, false},
        {"plain thread, owner created outside every task", false, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnOwner(c.call_on_a ? a : nullptr, c.owner_is_a ? a : nullptr), c.on) << c.what;
    EXPECT_FALSE(OnOwner(b, a)) << "another task's thread";
}

// Stands for an "owner task only" method.
void OwnerOnlyWork(CVZTaskBase* owner) { VZ_ASSERT_ON_OWNER_TASK(owner); }

#if VZKIT_OWNER_CHECKS
// This program's log goes to stderr, where a death test can read the dying child's last line.
void log_to_stderr(int, const char*, int, const char* text, int) { fprintf(stderr, "%s\n", text); }
#endif

TEST_F(OwnerTaskTest, AWrongThreadStopsTheProgramWithALineNamingBothSides) {
#if VZKIT_OWNER_CHECKS
    syslog_hook(log_to_stderr);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OwnerOnlyWork(a),
                 "OwnerOnlyWork \\(.*owner_task_test\\.cpp:[0-9]+\\) is owner task only: owner "
                 "task \\[owner_a\\] thread \\[[0-9]+\\], called on task \\[\\(none\\)\\]");
    // The right thread passes.
    EXPECT_TRUE(rt_test::RunOn(a, [&] { OwnerOnlyWork(a); }));
#else
    OwnerOnlyWork(a);  // compiled away: nothing happens
    GTEST_SKIP() << "owner-task checks are compiled out of this build (VZKIT_OWNER_CHECKS=0)";
#endif
}

}  // namespace
