// VZ_ASSERT_ON_OWNER_TASK(task): the machine check of the thread rule "owner task only".
//
// An object that belongs to one task (its sockets in that task's pump, its timers and sinks on
// that task's thread) names that task, and each of its "owner task only" methods starts with
//
//   VZ_ASSERT_ON_OWNER_TASK(m_pTask);
//
// When the calling thread does not run that task's loop, the check writes one "important" line
// naming the method, the owner task and the calling thread, and aborts, so the wrong caller
// is caught where it calls instead of as a race later. An owner of null means "created
// outside every task" and is met by any thread that runs no task.
//
// The check is on in Debug and in the sanitizer builds (VZKIT_SANITIZE) and compiled away in
// RelWithDebInfo and Release: CMake defines VZKIT_OWNER_CHECKS (1 or 0; -DVZKIT_OWNER_CHECKS
// =ON forces it on in any build). Without that definition it follows NDEBUG. Methods whose
// header promises a clean refusal from another thread (a false result and a log line) keep
// that refusal and take no assertion.
#pragma once

#ifndef VZKIT_OWNER_CHECKS
#ifdef NDEBUG
#define VZKIT_OWNER_CHECKS 0
#else
#define VZKIT_OWNER_CHECKS 1
#endif
#endif

class CVZTaskBase;

namespace vz::detail {
// True when the calling thread runs owner's loop (or, for a null owner, runs no task).
bool on_owner_task(const CVZTaskBase* owner) noexcept;
// Logs the violation and aborts.
[[noreturn]] void owner_task_violation(const CVZTaskBase* owner, const char* function,
                                       const char* file, int line) noexcept;
}  // namespace vz::detail

#if VZKIT_OWNER_CHECKS
#define VZ_ASSERT_ON_OWNER_TASK(task)                                                 \
    do {                                                                              \
        if (!::vz::detail::on_owner_task(task))                                       \
            ::vz::detail::owner_task_violation((task), __func__, __FILE__, __LINE__); \
    } while (0)
#else
// Compiled away, the argument still names something real and counts as used.
#define VZ_ASSERT_ON_OWNER_TASK(task) \
    do {                              \
        (void)sizeof(task);           \
    } while (0)
#endif
