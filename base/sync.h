// Events, locks and read-write locks, each offered twice: as exported plain functions (the
// vzevent, vzlock and vzrwlock families) and as small classes with scope guards.
//
// Results of the plain functions: 0 for success, otherwise an errno-style code that is also
// stored in errno: 9 bad handle, 12 no memory, 16 busy (a try that failed), 35 a request that
// would deadlock the calling thread. Failures log one line at level 1 (modules "event",
// "lock").
//
// Thread rule: every function and method may be called from any thread.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

// Wait without a time limit.
#define VZ_INFINITE 0xFFFFFFFFu

// ---------------------------------------------------------------------------------------------
// Events: manual- or auto-reset, with an initial state.

typedef struct tag_vzevent* vzevent_t;

// Storage of a critical section: a recursive mutex kept in caller-owned memory.
typedef struct tag_vzlock {
    alignas(16) unsigned char m_opaque[64];
} vzlock_t;

// Raw read-write lock (writer preference, re-entrant readers).
typedef struct tag_vzrwlock* vzrwlock_t;

extern "C" {

// Creates an event; manual != 0 makes it manual-reset, initial != 0 signalled. Null on failure.
VZ_API vzevent_t vzevent_create(int manual, int initial);
// Closes the handle (spelled so). Waiters still blocked on it must be gone.
VZ_API int vzevent_destory(vzevent_t h);
VZ_API int vzevent_signal(vzevent_t h);
VZ_API int vzevent_reset(vzevent_t h);
// Zero-time wait: 1 when signalled, 0 otherwise (also for a null handle, with errno 9).
// On an auto-reset event a successful test consumes the signal, as any wait does.
VZ_API int vzevent_issignaled(vzevent_t h);
// Waits until signalled (vzevent_wait) or for at most ms milliseconds (VZ_INFINITE: no limit).
// Returns 0 both when the event was signalled and when the time ran out; only a failed wait
// (bad handle) returns 9. A caller that must know which happened tests the event afterwards
// (which, on an auto-reset event, consumes a signal that arrived in between).
VZ_API int vzevent_wait(vzevent_t h);
VZ_API int vzevent_timedwait(vzevent_t h, uint32_t ms);

// Critical sections in caller storage; recursive for the owning thread.
VZ_API int vzlock_init(vzlock_t* cs);
VZ_API int vzlock_destroy(vzlock_t* cs);
VZ_API int vzlock_lock(vzlock_t* cs);
// 0 when acquired (also by the owner again), 1 when another thread holds it.
VZ_API int vzlock_trylock(vzlock_t* cs);
VZ_API int vzlock_unlock(vzlock_t* cs);

// Raw read-write lock. Rules:
// - writer preference: while a writer waits or holds the lock, new readers wait;
// - a thread that already reads may read again without waiting, even behind a waiting writer;
// - the writer may take read locks and write locks again (counted; Unlock releases the
//   thread's read holds before its write holds, so exclusion lasts until its last Unlock);
// - a reader asking for the write lock would wait for its own read to drain: vzrwlock_wrlock
//   refuses that with 35 and vzrwlock_tryrwlock with 16.
// vzrwlock_alloc returns null on failure.
VZ_API vzrwlock_t vzrwlock_alloc(void);
VZ_API int vzrwlock_destroy(vzrwlock_t h);
VZ_API int vzrwlock_rdlock(vzrwlock_t h);
// Succeeds exactly when vzrwlock_rdlock would not wait; otherwise 16.
VZ_API int vzrwlock_tryrdlock(vzrwlock_t h);
VZ_API int vzrwlock_wrlock(vzrwlock_t h);
// Fails with 16 when another writer holds or claimed the lock; once it has claimed the lock it
// still waits for the readers inside to leave.
VZ_API int vzrwlock_tryrwlock(vzrwlock_t h);
// Releases one hold of the calling thread (reads first); 1 (EPERM) when it holds nothing.
VZ_API int vzrwlock_unlock(vzrwlock_t h);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Classes.

// An event handle. Copies share the event; it is closed when the last copy is destroyed.
class VZ_API CVZEvent {
public:
    // Auto-reset, unsignalled.
    CVZEvent();
    CVZEvent(bool bManual, bool bInitial);
    CVZEvent(const CVZEvent& other);
    CVZEvent& operator=(const CVZEvent& other);
    virtual ~CVZEvent();

    void Post();
    void Reset();
    // Zero-time wait; consumes the signal of an auto-reset event.
    bool IsSignaled();
    // Waits up to ms (VZ_INFINITE: no limit). True when signalled and when the time ran out;
    // false only when the wait failed.
    bool Wait(uint32_t ms = VZ_INFINITE);

    vzevent_t Handle() const { return m_hEvent; }

private:
    vzevent_t m_hEvent;
};

// A critical section, recursive for the owning thread. A copy is a new, unlocked lock (the
// state of a lock is never copied), so objects holding a CVZLock stay copyable.
class VZ_API CVZLock {
public:
    CVZLock();
    CVZLock(const CVZLock&);
    CVZLock& operator=(const CVZLock&) { return *this; }
    virtual ~CVZLock();

    void Lock();
    void Unlock();
    // True when acquired.
    bool Try();

private:
    vzlock_t m_cs;
};

// Read-write lock, re-entrant per thread: every LockRD, LockRW or successful try adds one to
// the calling thread's depth and only the first one takes the raw lock; Unlock releases the raw
// lock when the depth returns to 0. A thread that holds the lock in one mode and asks for the
// other gets no second raw lock: a writer may read, but a reader asking for write access keeps
// shared access only (logged; an upgrade would deadlock) and TryLockWR returns false for it.
class VZ_API CVZLockRW {
public:
    CVZLockRW();
    virtual ~CVZLockRW();
    CVZLockRW(const CVZLockRW&) = delete;
    CVZLockRW& operator=(const CVZLockRW&) = delete;

    void LockRD();
    void LockRW();
    bool TryLockRD();
    bool TryLockWR();
    void Unlock();

private:
    struct Holders;
    vzrwlock_t m_hRWLock;
    CVZLock m_lock;
    Holders* m_pHolders;  // thread id -> depth and mode, guarded by m_lock
};

// Scope guards.
class CVZAutolock {
public:
    explicit CVZAutolock(CVZLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CVZAutolock() { m_lock.Unlock(); }
    CVZAutolock(const CVZAutolock&) = delete;
    CVZAutolock& operator=(const CVZAutolock&) = delete;

private:
    CVZLock& m_lock;
};

// As CVZAutolock; a null lock makes it do nothing.
class CVZAutolockex {
public:
    explicit CVZAutolockex(CVZLock* lock) : m_pLock(lock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CVZAutolockex() {
        if (m_pLock) m_pLock->Unlock();
    }
    CVZAutolockex(const CVZAutolockex&) = delete;
    CVZAutolockex& operator=(const CVZAutolockex&) = delete;

private:
    CVZLock* m_pLock;
};

// Tries the lock once; unlocks at the end of the scope only when it got it.
class CVZAutoTrylock {
public:
    explicit CVZAutoTrylock(CVZLock& lock) : m_lock(lock), m_bLocked(lock.Try()) {}
    ~CVZAutoTrylock() {
        if (m_bLocked) m_lock.Unlock();
    }
    bool IsLocked() const { return m_bLocked; }
    CVZAutoTrylock(const CVZAutoTrylock&) = delete;
    CVZAutoTrylock& operator=(const CVZAutoTrylock&) = delete;

private:
    CVZLock& m_lock;
    bool m_bLocked;
};

class CVZAutolockReadonly {
public:
    explicit CVZAutolockReadonly(CVZLockRW& lock) : m_lock(lock) { m_lock.LockRD(); }
    ~CVZAutolockReadonly() { m_lock.Unlock(); }
    CVZAutolockReadonly(const CVZAutolockReadonly&) = delete;
    CVZAutolockReadonly& operator=(const CVZAutolockReadonly&) = delete;

private:
    CVZLockRW& m_lock;
};

class CVZAutolockReadWrite {
public:
    explicit CVZAutolockReadWrite(CVZLockRW& lock) : m_lock(lock) { m_lock.LockRW(); }
    ~CVZAutolockReadWrite() { m_lock.Unlock(); }
    CVZAutolockReadWrite(const CVZAutolockReadWrite&) = delete;
    CVZAutolockReadWrite& operator=(const CVZAutolockReadWrite&) = delete;

private:
    CVZLockRW& m_lock;
};

namespace vz::detail {

// Result of an event wait for callers inside the library that need to tell a signal from a
// time-out (the public wait reports both as success).
enum class EventWait { signaled, timed_out, failed };
EventWait event_wait(vzevent_t h, uint32_t ms) noexcept;

// Shares an event handle: one more vzevent_destory is then needed to close it.
vzevent_t event_retain(vzevent_t h) noexcept;

}  // namespace vz::detail
