/*
 * Shares task threads through one process-wide list with a user count per entry, guarded by one
 * mutex. Acquiring picks the least used entry of the wanted name or starts another; releasing
 * counts down and, at zero, unlists the task before stopping it. The barrier works on the task
 * alone, by posting a function and waiting until it has run.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "runtime/task_call.h"
#include "udp/udpft_tasks_impl.h"

namespace vz::detail {

namespace {

struct PooledTask {
    std::string name;
    CVZTaskBase* task;
    unsigned users;
};

std::mutex& PoolLock() {
    static std::mutex m;
    return m;
}

// Never destroyed: tasks may be given back by objects that outlive static destruction.
std::vector<PooledTask>& Pool() {
    static std::vector<PooledTask>* pool = new std::vector<PooledTask>();
    return *pool;
}

}  // namespace

CVZTaskBase* udpft_task_acquire(const char* name) {
    std::lock_guard<std::mutex> g(PoolLock());
    std::vector<PooledTask>& pool = Pool();
    PooledTask* best = nullptr;
    unsigned count = 0;
    for (PooledTask& p : pool) {
        if (p.name != name) continue;
        ++count;
        if (!best || p.users < best->users) best = &p;
    }
    // A new thread while there is room and every existing one is busy.
    if (!best || (best->users > 0 && count < kUdpFtTasksPerKind)) {
        // With three tasks of one user each a fourth starts; with four, the first listed is
        // shared. If the start fails, an existing task is shared too.
        CVZTaskBase* task = new CVZTaskBase(name);
        if (task->Start()) {
            pool.push_back(PooledTask{name, task, 1});
            return task;
        }
        task->Release();
        if (!best) return nullptr;
    }
    ++best->users;
    return best->task;
}

void udpft_task_barrier(CVZTaskBase* task) {
    if (!task || task->IsCurrent()) return;
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool passed = false;
    };
    // The posted function holds its own share, so the gate outlives a waiter that returns during
    // notify_all.
    auto gate = std::make_shared<Gate>();
    const uint32_t id = task_post_fn(task, nullptr, [gate] {
        std::lock_guard<std::mutex> g(gate->m);
        gate->passed = true;
        gate->cv.notify_all();
    });
    // Nothing was posted, so waiting would never end.
    if (id == 0) return;
    std::unique_lock<std::mutex> g(gate->m);
    gate->cv.wait(g, [&] { return gate->passed; });
}

void udpft_task_release(CVZTaskBase* task) {
    if (!task) return;
    CVZTaskBase* ending = nullptr;
    {
        std::lock_guard<std::mutex> g(PoolLock());
        std::vector<PooledTask>& pool = Pool();
        for (size_t i = 0; i < pool.size(); ++i) {
            if (pool[i].task != task) continue;
            if (--pool[i].users == 0) {
                ending = task;
                pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        }
    }
    if (!ending) return;
    // Done without the pool lock, which calls still running on that thread may need.
    ending->Stop();  // waits for the thread unless called on it
    ending->Release();
}

}  // namespace vz::detail
