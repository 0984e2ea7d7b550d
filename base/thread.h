// Threads and thread-specific values.
//
// A thread from vzthread_create is asked to stop, never killed: the entry function polls
// vzthread_signaled() and returns. vzthread_terminate and vzthread_closehandle on a thread
// that still runs hand its record to the thread itself, which frees it when the entry
// returns; the caller must not use the handle after either call.
//
// Thread-specific keys: client keys lie below 0x80000000; a process-wide table holds at most
// 1024 of them (the 1025th distinct key fails with 12). The library reserves
//   0x80000000  the thread's name (shown in log lines),
//   0x80000001  the thread's record (vzthread_t),
//   0x80000002  the thread's task.
// They are readable through vzthread_getspecific and set only by the library itself.
//
// Results: 0 or an errno-style code that is also stored in errno (9 still running, 12 no
// slot, 22 invalid argument, 34 key out of range, 35 a thread waiting for itself); failures
// log at level 1 (module "thread").
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

// A thread record.
typedef struct tag_vzthread* vzthread_t;

// Entry function of a thread.
typedef void (*vzthread_entry_t)(void* arg);

// Reserved thread-specific keys.
#define VZ_THREAD_KEY_NAME 0x80000000u
#define VZ_THREAD_KEY_RECORD 0x80000001u
#define VZ_THREAD_KEY_TASK 0x80000002u

// Priorities of vzthread_create; any other value also means time-critical.
#define VZ_THREAD_PRIORITY_BELOW_NORMAL 0
#define VZ_THREAD_PRIORITY_NORMAL 1
#define VZ_THREAD_PRIORITY_TIME_CRITICAL 2

extern "C" {

// Starts entry(arg) on a new thread with the default stack. priority 0 is below normal, 1
// normal, anything else time-critical; the priority is best effort (a refused change logs a
// warning and the thread runs at its inherited priority). Returns the record, or null with
// errno set (22 for a null entry).
VZ_API vzthread_t vzthread_create(vzthread_entry_t entry, void* arg, int priority);

// Requests the stop (once) and waits for the thread to end for the low 32 bits of
// timeout_ms (0: no wait, 0xFFFFFFFF: no limit). When it ended the record is freed and 0 is
// returned. When it still runs it is not killed: the record is handed to the thread, which
// frees it when the entry returns, and 9 is returned. Either way the handle is consumed.
// Null: 22.
VZ_API int vzthread_terminate(vzthread_t t, uint64_t timeout_ms);

// True when the calling thread has no record or its stop was requested.
VZ_API int vzthread_signaled(void);

// 1 when the stop of t was requested, 0 when not; 22 for null.
VZ_API int vzthread_signaled2(vzthread_t t);

// Waits until the entry of t has returned; 0. 35 when called by t itself (it would never
// return). Null: 22.
VZ_API int vzthread_waitfor(vzthread_t t);

// Releases the record: at once when the thread has ended, otherwise the running thread frees
// it when its entry returns. The handle is consumed. Null: 22.
VZ_API int vzthread_closehandle(vzthread_t t);

// Names the calling thread: the pointer is stored under key 0x80000000 (the caller keeps the
// text alive while the thread uses the name; null clears it) and the first 15 bytes go to the
// system for debuggers. Returns 0.
VZ_API int vzthread_setname(const char* name);
// The name stored for the calling thread, or null.
VZ_API const char* vzthread_getname(void);

// Stores value under a client key for the calling thread. Keys >= 0x80000000 give 34; a new
// key when 1024 keys exist gives 12.
VZ_API int vzthread_setspecific(uint32_t key, void* value);
// The calling thread's value of key; null for a key never registered or never set on this
// thread. Reserved keys return the library's values.
VZ_API void* vzthread_getspecific(uint32_t key);

// Kernel thread id of the calling thread.
VZ_API uint32_t vzthread_selfid(void);

}  // extern "C"

namespace vz::detail {

// Name of the calling thread (key 0x80000000) or null; never takes a lock.
const char* current_thread_name() noexcept;

// Record of the calling thread (key 0x80000001) or null for threads not made by
// vzthread_create.
vzthread_t current_thread_record() noexcept;

// Sets the name key (0x80000000, a const char* the caller keeps alive) or the task key
// (0x80000002) for the calling thread. Returns 0, or 34 for any other key (the record key is
// set by the thread start alone).
int thread_set_reserved(uint32_t key, void* value) noexcept;

// Number of thread records not yet freed (tests check that handed-over records are freed).
int live_thread_records() noexcept;

}  // namespace vz::detail
