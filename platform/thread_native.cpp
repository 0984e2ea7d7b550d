// pthread-based stand-ins for kernel critical sections, events' wait primitive and threads.
#include "platform/thread_native.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vz::platform {

NativeMutex::NativeMutex(bool recursive) noexcept {
    if (recursive) {
        native_recursive_mutex_init(&m_mutex);
    } else {
        pthread_mutex_init(&m_mutex, nullptr);
    }
}

NativeMutex::~NativeMutex() { pthread_mutex_destroy(&m_mutex); }

void NativeMutex::lock() noexcept { pthread_mutex_lock(&m_mutex); }

// False means that the lock was not taken, whatever the cause. A recursive mutex already held by
// the caller succeeds and needs one more unlock.
bool NativeMutex::try_lock() noexcept { return pthread_mutex_trylock(&m_mutex) == 0; }

void NativeMutex::unlock() noexcept { pthread_mutex_unlock(&m_mutex); }

void native_recursive_mutex_init(pthread_mutex_t* m) noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

NativeCond::NativeCond() noexcept {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // wait_until deadlines are on the same clock as monotonic_ms, so setting the wall clock
    // neither shortens nor stretches a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

NativeCond::~NativeCond() { pthread_cond_destroy(&m_cond); }

void NativeCond::wait(NativeMutex& m) noexcept { pthread_cond_wait(&m_cond, m.native()); }

// The deadline is an absolute time, not a duration: 12345 becomes 12 s and 345000000 ns. The
// caller holds m. True can also follow a spurious wakeup, so the caller must test its condition
// again.
bool NativeCond::wait_until(NativeMutex& m, uint64_t deadline_ms) noexcept {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    ts.tv_nsec = static_cast<long>((deadline_ms % 1000) * 1000000);
    return pthread_cond_timedwait(&m_cond, m.native(), &ts) != ETIMEDOUT;
}

void NativeCond::notify_one() noexcept { pthread_cond_signal(&m_cond); }

void NativeCond::notify_all() noexcept { pthread_cond_broadcast(&m_cond); }

uint64_t monotonic_ms() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t current_tid() noexcept {
    static thread_local uint32_t tid = 0;
    // No thread has id 0, so 0 marks a value not yet fetched; later calls avoid the system call.
    if (tid == 0) tid = static_cast<uint32_t>(gettid());
    return tid;
}

int thread_start(pthread_t* out, void* (*fn)(void*), void* arg) noexcept {
    return pthread_create(out, nullptr, fn, arg);
}

namespace {
thread_local bool t_sigpipe_blocked = false;
}

void block_sigpipe_on_this_thread() noexcept {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    t_sigpipe_blocked = pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0;
}

bool sigpipe_blocked_on_this_thread() noexcept { return t_sigpipe_blocked; }

int thread_join(pthread_t t) noexcept { return pthread_join(t, nullptr); }

int thread_detach(pthread_t t) noexcept { return pthread_detach(t); }

int thread_set_name(const char* name) noexcept {
    // The kernel keeps 15 bytes and a terminator; cut before a UTF-8 continuation byte so that
    // debuggers never see half a character.
    char buf[16];
    size_t n = name ? strnlen(name, 15) : 0;
    if (name && name[n] != '\0') {
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    if (n) memcpy(buf, name, n);
    buf[n] = '\0';
    return pthread_setname_np(pthread_self(), buf);
}

int thread_set_priority(ThreadPriority p) noexcept {
    const id_t tid = static_cast<id_t>(current_tid());
    if (p == ThreadPriority::time_critical) {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_RR);
        // Real-time scheduling normally needs a privilege or a resource limit that allows it;
        // without one the error number is returned here and the thread keeps its old policy.
        return pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    }
    // On Linux the nice value is per thread; the process's value (that of its main thread) is
    // "normal".
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // -1 is also a valid nice value, so it counts as a failure only when errno, cleared before the
    // call, has been set.
    if (base == -1 && errno != 0) return errno;
    int target = base;
    // A higher nice value means lower priority, and 19 is the limit: base 0 gives 5, base 17 gives
    // 19.
    if (p == ThreadPriority::below_normal) target = base + 5 > 19 ? 19 : base + 5;
    errno = 0;
    int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return errno;
    if (current == target) return 0;
    // Going back to normal lowers the nice value, which the kernel may refuse to an unprivileged
    // process; the caller then gets that errno.
    if (setpriority(PRIO_PROCESS, tid, target) != 0) return errno;
    return 0;
}

}  // namespace vz::platform
