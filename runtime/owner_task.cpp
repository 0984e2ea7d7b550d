// The owner-task check behind VZ_ASSERT_ON_OWNER_TASK (runtime/detail/owner_task.h).
#include "runtime/detail/owner_task.h"

#include <cstdlib>

#include "base/thread.h"
#include "runtime/runtime_log_impl.h"
#include "runtime/task.h"

namespace vz::detail {

bool on_owner_task(const CVZTaskBase* owner) noexcept {
    return CVZTaskBase::GetCurrentTask() == owner;
}

void owner_task_violation(const CVZTaskBase* owner, const char* function, const char* file,
                          int line) noexcept {
    CVZTaskBase* current = CVZTaskBase::GetCurrentTask();
    RT_LOG(IMPORTANT, vz::logtag::task,
           "%s (%s:%d) is owner task only: owner task [%s] thread [%u], called on task [%s] "
           "thread [%u]",
           function, file, line, owner ? owner->GetName() : "(none)",
           owner ? owner->GetThreadId() : 0u, current ? current->GetName() : "(none)",
           vzthread_selfid());
    std::abort();
}

}  // namespace vz::detail
