/*
 * Queues a function on a task and blocks until it has run.
 */
#include "runtime_testutil.h"

#include <chrono>
#include <memory>
#include <vector>

#include "base/syslog.h"
#include "common/log_capture.h"
#include "runtime/task.h"
#include "runtime/task_call.h"

namespace rt_test {

bool RunOn(CVZTaskBase* task, const std::function<void()>& fn, int ms) {
    // Shared ownership, since the call may still run and post after a timed-out Wait has returned.
    auto done = std::make_shared<Latch>();
    uint32_t id = vz::task_post_fn(task, nullptr, [fn, done] {
        fn();
        done->Post();
    });
    // Id 0 means nothing was queued, so the wait is skipped.
    return id != 0 && done->Wait(ms);
}

bool Drain(CVZTaskBase* task) {
    return RunOn(task, [] {});
}

}  // namespace rt_test
