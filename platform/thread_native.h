// Linux stand-ins for the kernel objects that the foundation's events, locks and threads are
// built on: a mutex (optionally recursive), a condition variable that measures time-outs on
// CLOCK_MONOTONIC (a wall-clock change never stretches or cuts a wait), thread start with the
// default stack, the kernel thread id, thread naming for debuggers and best-effort priority.
// Internal only; nothing here is part of the library's interface.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace vz::platform {

// pthread mutex; recursive when asked (the owner may lock and try-lock it again).
class NativeMutex {
public:
    explicit NativeMutex(bool recursive = false) noexcept;
    ~NativeMutex();
    NativeMutex(const NativeMutex&) = delete;
    NativeMutex& operator=(const NativeMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;
    pthread_mutex_t* native() noexcept { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Initialises caller-provided storage as a recursive mutex; the lock family keeps its
// critical sections in storage that the caller owns.
void native_recursive_mutex_init(pthread_mutex_t* m) noexcept;

// Condition variable on CLOCK_MONOTONIC.
class NativeCond {
public:
    NativeCond() noexcept;
    ~NativeCond();
    NativeCond(const NativeCond&) = delete;
    NativeCond& operator=(const NativeCond&) = delete;

    void wait(NativeMutex& m) noexcept;
    // Waits until notified or until the absolute monotonic deadline (ms of monotonic_ms());
    // false when the deadline passed.
    bool wait_until(NativeMutex& m, uint64_t deadline_ms) noexcept;
    void notify_one() noexcept;
    void notify_all() noexcept;

private:
    pthread_cond_t m_cond;
};

// Milliseconds of CLOCK_MONOTONIC.
uint64_t monotonic_ms() noexcept;

// Kernel thread id of the calling thread (cached per thread).
uint32_t current_tid() noexcept;

// Starts a joinable thread with the default stack running fn(arg). Returns 0 or the error
// number from pthread_create.
int thread_start(pthread_t* out, void* (*fn)(void*), void* arg) noexcept;

// A write to a connection the peer has reset raises SIGPIPE, whose default action ends the
// process; sends pass MSG_NOSIGNAL, but sendfile has no such flag. Each thread the library
// starts blocks SIGPIPE for its whole life (first thing in its entry), so a call on such a
// thread needs no masking of its own; a pipe error still comes back as EPIPE.
void block_sigpipe_on_this_thread() noexcept;
// True on a thread that called block_sigpipe_on_this_thread (no system call).
bool sigpipe_blocked_on_this_thread() noexcept;
int thread_join(pthread_t t) noexcept;
int thread_detach(pthread_t t) noexcept;

// Gives the calling thread a name for debuggers and /proc. The kernel keeps at most 15 bytes;
// a longer name is cut at a UTF-8 character boundary. Returns 0 or an error number.
int thread_set_name(const char* name) noexcept;

// Priority classes of vzthread_create.
enum class ThreadPriority { below_normal, normal, time_critical };

// Applies a priority class to the calling thread: below-normal is the process's nice value
// plus 5, normal the process's nice value, time-critical SCHED_RR. Returns 0 or the error
// number when the system refused (raising needs CAP_SYS_NICE or a resource limit).
int thread_set_priority(ThreadPriority p) noexcept;

}  // namespace vz::platform
