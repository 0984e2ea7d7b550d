// The task threads that UDP transfers run on.
//
// Transfers do not get a thread each: senders share a small set of "udpftsend" tasks and
// receivers a set of "udpftrecv" tasks (kUdpFtTasksPerKind of each at most), dealt out to the
// least busy one. A task ends when its last transfer gives it back, so an idle process holds no
// transfer thread, and a flood of requests cannot make the process start one thread per request.
//
// Thread rule: any thread.
#pragma once

#include <cstdint>

class CVZTaskBase;

namespace vz::detail {

inline constexpr unsigned kUdpFtTasksPerKind = 4;

// A started task named name for one transfer (null when no thread could be started). Give it
// back with udpft_task_release.
CVZTaskBase* udpft_task_acquire(const char* name);
// Waits until no call is running on task (nothing when called on task itself, where the caller
// is that call); after this, calls whose guard was invalidated before never run.
void udpft_task_barrier(CVZTaskBase* task);
// Gives task back; the last user stops it.
void udpft_task_release(CVZTaskBase* task);

}  // namespace vz::detail
