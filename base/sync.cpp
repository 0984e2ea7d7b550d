// Events, critical sections and the library's read-write lock on top of the pthread
// stand-ins in platform/thread_native.
#include "base/sync.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <new>

#include "base/base_log_impl.h"
#include "base/syslog.h"
#include "platform/thread_native.h"

using vz::platform::NativeCond;
using vz::platform::NativeMutex;

namespace {

int fail(int code) {
    errno = code;
    return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

struct tag_vzevent {
    NativeMutex mutex;
    NativeCond cond;
    bool manual = false;
    bool signaled = false;
    // CVZEvent copies share one event; the last close frees it.
    std::atomic<int32_t> refs{1};
};

namespace vz::detail {

EventWait event_wait(vzevent_t h, uint32_t ms) noexcept {
    if (!h) return EventWait::failed;
    h->mutex.lock();
    if (!h->signaled && ms != 0) {
        if (ms == VZ_INFINITE) {
            while (!h->signaled) h->cond.wait(h->mutex);
        } else {
            const uint64_t deadline = vz::platform::monotonic_ms() + ms;
            while (!h->signaled) {
                if (!h->cond.wait_until(h->mutex, deadline)) break;
            }
        }
    }
    const bool got = h->signaled;
    // An auto-reset event lets exactly one waiter through per signal, including a zero-time
    // test.
    if (got && !h->manual) h->signaled = false;
    h->mutex.unlock();
    return got ? EventWait::signaled : EventWait::timed_out;
}

vzevent_t event_retain(vzevent_t h) noexcept {
    if (h) h->refs.fetch_add(1, std::memory_order_relaxed);
    return h;
}

}  // namespace vz::detail

vzevent_t vzevent_create(int manual, int initial) {
    vzevent_t h = new (std::nothrow) tag_vzevent;
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::event, "out of memory!");
        errno = ENOMEM;
        return nullptr;
    }
    h->manual = manual != 0;
    h->signaled = initial != 0;
    return h;
}

int vzevent_destory(vzevent_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::event, "destroy illegal argument!");
        return fail(EBADF);
    }
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete h;
    return 0;
}

int vzevent_signal(vzevent_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::event, "signal illegal argument!");
        return fail(EBADF);
    }
    h->mutex.lock();
    h->signaled = true;
    if (h->manual) {
        h->cond.notify_all();
    } else {
        h->cond.notify_one();
    }
    h->mutex.unlock();
    return 0;
}

int vzevent_reset(vzevent_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::event, "reset illegal argument!");
        return fail(EBADF);
    }
    h->mutex.lock();
    h->signaled = false;
    h->mutex.unlock();
    return 0;
}

int vzevent_issignaled(vzevent_t h) {
    if (!h) {
        errno = EBADF;
        return 0;
    }
    return vz::detail::event_wait(h, 0) == vz::detail::EventWait::signaled ? 1 : 0;
}

int vzevent_timedwait(vzevent_t h, uint32_t ms) {
    if (vz::detail::event_wait(h, ms) == vz::detail::EventWait::failed) {
        BASE_LOG(ERROR, vz::logtag::event, "wait illegal argument!");
        return fail(EBADF);
    }
    return 0;
}

int vzevent_wait(vzevent_t h) { return vzevent_timedwait(h, VZ_INFINITE); }

CVZEvent::CVZEvent() : m_hEvent(vzevent_create(0, 0)) {}

CVZEvent::CVZEvent(bool bManual, bool bInitial)
    : m_hEvent(vzevent_create(bManual ? 1 : 0, bInitial ? 1 : 0)) {}

CVZEvent::CVZEvent(const CVZEvent& other) : m_hEvent(vz::detail::event_retain(other.m_hEvent)) {}

CVZEvent& CVZEvent::operator=(const CVZEvent& other) {
    if (m_hEvent != other.m_hEvent) {
        vzevent_t old = m_hEvent;
        m_hEvent = vz::detail::event_retain(other.m_hEvent);
        if (old) vzevent_destory(old);
    }
    return *this;
}

CVZEvent::~CVZEvent() { vzevent_destory(m_hEvent); }

void CVZEvent::Post() { vzevent_signal(m_hEvent); }

void CVZEvent::Reset() { vzevent_reset(m_hEvent); }

bool CVZEvent::IsSignaled() { return vzevent_issignaled(m_hEvent) != 0; }

bool CVZEvent::Wait(uint32_t ms) { return vzevent_timedwait(m_hEvent, ms) == 0; }

// ---------------------------------------------------------------------------------------------
// Critical sections

static_assert(sizeof(pthread_mutex_t) <= sizeof(vzlock_t::m_opaque), "vzlock_t too small");
static_assert(alignof(pthread_mutex_t) <= alignof(vzlock_t), "vzlock_t misaligned");

namespace {

pthread_mutex_t* native_of(vzlock_t* cs) {
    return reinterpret_cast<pthread_mutex_t*>(cs->m_opaque);
}

}  // namespace

int vzlock_init(vzlock_t* cs) {
    if (!cs) {
        BASE_LOG(ERROR, vz::logtag::lock, "init illegal argument!");
        return fail(EBADF);
    }
    vz::platform::native_recursive_mutex_init(native_of(cs));
    return 0;
}

int vzlock_destroy(vzlock_t* cs) {
    if (!cs) {
        BASE_LOG(ERROR, vz::logtag::lock, "destroy illegal argument!");
        return fail(EBADF);
    }
    pthread_mutex_destroy(native_of(cs));
    return 0;
}

int vzlock_lock(vzlock_t* cs) {
    if (!cs) {
        BASE_LOG(ERROR, vz::logtag::lock, "lock illegal argument!");
        return fail(EBADF);
    }
    pthread_mutex_lock(native_of(cs));
    return 0;
}

int vzlock_trylock(vzlock_t* cs) {
    if (!cs) {
        BASE_LOG(ERROR, vz::logtag::lock, "trylock illegal argument!");
        return fail(EBADF);
    }
    return pthread_mutex_trylock(native_of(cs)) == 0 ? 0 : 1;
}

int vzlock_unlock(vzlock_t* cs) {
    if (!cs) {
        BASE_LOG(ERROR, vz::logtag::lock, "unlock illegal argument!");
        return fail(EBADF);
    }
    // A thread that does not own the section gets EPERM back instead of a silent success.
    const int rc = pthread_mutex_unlock(native_of(cs));
    return rc == 0 ? 0 : fail(rc);
}

CVZLock::CVZLock() { vzlock_init(&m_cs); }

CVZLock::CVZLock(const CVZLock&) { vzlock_init(&m_cs); }

CVZLock::~CVZLock() { vzlock_destroy(&m_cs); }

void CVZLock::Lock() { vzlock_lock(&m_cs); }

void CVZLock::Unlock() { vzlock_unlock(&m_cs); }

bool CVZLock::Try() { return vzlock_trylock(&m_cs) == 0; }

// ---------------------------------------------------------------------------------------------
// Read-write lock
//
// One monitor (state mutex + condition) holds the whole state; nobody blocks while holding
// the mutex except in the condition wait. A writer first claims the lock (writer = its id;
// new readers and other writers wait from then on) and then waits for the readers already
// inside to leave. writers counts the threads that wait for or hold the write lock; while it
// is non-zero no new reader gets in (writer preference), but a thread that already reads may
// read again, so a re-entrant reader never waits behind a writer that waits for it.

struct tag_vzrwlock {
    NativeMutex state;
    NativeCond changed;
    uint32_t writer = 0;                   // thread that claimed or holds the write lock
    uint32_t write_depth = 0;              // its write holds
    uint32_t writers = 0;                  // threads waiting for or holding the write lock
    std::map<uint32_t, uint32_t> readers;  // thread id -> read depth
    uint32_t reads = 0;                    // total read depth
};

namespace {

int rw_read(vzrwlock_t h, bool try_only) {
    const uint32_t self = vz::platform::current_tid();
    h->state.lock();
    auto it = h->readers.find(self);
    if (it != h->readers.end() || h->writer == self) {
        // Re-entrant reader, or the writer reading under its own write lock.
        if (it != h->readers.end()) {
            ++it->second;
        } else {
            h->readers.emplace(self, 1u);
        }
        ++h->reads;
        h->state.unlock();
        return 0;
    }
    if (try_only && h->writers > 0) {
        h->state.unlock();
        return fail(EBUSY);
    }
    while (h->writers > 0) h->changed.wait(h->state);
    h->readers.emplace(self, 1u);
    ++h->reads;
    h->state.unlock();
    return 0;
}

int rw_write(vzrwlock_t h, bool try_only) {
    const uint32_t self = vz::platform::current_tid();
    h->state.lock();
    if (h->writer == self) {
        ++h->write_depth;
        h->state.unlock();
        return 0;
    }
    if (h->readers.count(self)) {
        // The caller would wait for its own read to drain.
        h->state.unlock();
        if (try_only) return fail(EBUSY);
        BASE_LOG(ERROR, vz::logtag::lock, "wrlock refused: thread[%u] holds a read lock!", self);
        return fail(EDEADLK);
    }
    if (try_only && h->writer != 0) {
        h->state.unlock();
        return fail(EBUSY);
    }
    ++h->writers;
    while (h->writer != 0) h->changed.wait(h->state);
    h->writer = self;
    h->write_depth = 1;
    while (h->reads > 0) h->changed.wait(h->state);
    h->state.unlock();
    return 0;
}

}  // namespace

vzrwlock_t vzrwlock_alloc(void) {
    vzrwlock_t h = new (std::nothrow) tag_vzrwlock;
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "out of memory!");
        errno = ENOMEM;
    }
    return h;
}

int vzrwlock_destroy(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "destroy illegal argument!");
        return fail(EBADF);
    }
    delete h;
    return 0;
}

int vzrwlock_rdlock(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "rdlock illegal argument!");
        return fail(EBADF);
    }
    return rw_read(h, false);
}

int vzrwlock_tryrdlock(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "tryrdlock illegal argument!");
        return fail(EBADF);
    }
    return rw_read(h, true);
}

int vzrwlock_wrlock(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "wrlock illegal argument!");
        return fail(EBADF);
    }
    return rw_write(h, false);
}

int vzrwlock_tryrwlock(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "tryrwlock illegal argument!");
        return fail(EBADF);
    }
    return rw_write(h, true);
}

int vzrwlock_unlock(vzrwlock_t h) {
    if (!h) {
        BASE_LOG(ERROR, vz::logtag::lock, "unlock illegal argument!");
        return fail(EBADF);
    }
    const uint32_t self = vz::platform::current_tid();
    h->state.lock();
    // Reads first: a writer's reads were all taken inside its write (a reader cannot become
    // the writer), so releasing them before the write part keeps exclusion until the
    // outermost unlock.
    auto it = h->readers.find(self);
    if (it != h->readers.end()) {
        if (--it->second == 0) h->readers.erase(it);
        --h->reads;
        if (h->reads == 0 && h->writers > 0) h->changed.notify_all();
        h->state.unlock();
        return 0;
    }
    if (h->writer == self && h->write_depth > 0) {
        if (--h->write_depth == 0) {
            h->writer = 0;
            --h->writers;
            h->changed.notify_all();
        }
        h->state.unlock();
        return 0;
    }
    h->state.unlock();
    BASE_LOG(ERROR, vz::logtag::lock, "unlock: thread[%u] holds no lock!", self);
    return fail(EPERM);
}

// ---------------------------------------------------------------------------------------------
// CVZLockRW: per-thread depth in front of the raw lock.

struct CVZLockRW::Holders {
    struct Hold {
        uint32_t depth;
        bool write;
    };
    std::map<uint32_t, Hold> by_thread;
};

CVZLockRW::CVZLockRW() : m_hRWLock(vzrwlock_alloc()), m_pHolders(new Holders) {}

CVZLockRW::~CVZLockRW() {
    if (m_hRWLock) vzrwlock_destroy(m_hRWLock);
    delete m_pHolders;
}

void CVZLockRW::LockRD() {
    const uint32_t self = vz::platform::current_tid();
    {
        CVZAutolock guard(m_lock);
        auto it = m_pHolders->by_thread.find(self);
        if (it != m_pHolders->by_thread.end()) {
            ++it->second.depth;
            return;
        }
        m_pHolders->by_thread.emplace(self, Holders::Hold{1, false});
    }
    // Only this thread touches its own entry, so the raw lock is taken outside the class lock
    // (other threads' Unlock needs the class lock to let us in).
    vzrwlock_rdlock(m_hRWLock);
}

void CVZLockRW::LockRW() {
    const uint32_t self = vz::platform::current_tid();
    {
        CVZAutolock guard(m_lock);
        auto it = m_pHolders->by_thread.find(self);
        if (it != m_pHolders->by_thread.end()) {
            if (!it->second.write) {
                BASE_LOG(ERROR, vz::logtag::lock,
                         "LockRW: thread[%u] holds a read lock, write access not granted!", self);
            }
            ++it->second.depth;
            return;
        }
        m_pHolders->by_thread.emplace(self, Holders::Hold{1, true});
    }
    vzrwlock_wrlock(m_hRWLock);
}

bool CVZLockRW::TryLockRD() {
    const uint32_t self = vz::platform::current_tid();
    {
        CVZAutolock guard(m_lock);
        auto it = m_pHolders->by_thread.find(self);
        if (it != m_pHolders->by_thread.end()) {
            ++it->second.depth;
            return true;
        }
        if (vzrwlock_tryrdlock(m_hRWLock) != 0) return false;
        m_pHolders->by_thread.emplace(self, Holders::Hold{1, false});
    }
    return true;
}

bool CVZLockRW::TryLockWR() {
    const uint32_t self = vz::platform::current_tid();
    {
        CVZAutolock guard(m_lock);
        auto it = m_pHolders->by_thread.find(self);
        if (it != m_pHolders->by_thread.end()) {
            if (!it->second.write) return false;  // no upgrade from shared access
            ++it->second.depth;
            return true;
        }
        m_pHolders->by_thread.emplace(self, Holders::Hold{1, true});
    }
    // A claimed try-write still waits for the readers inside, which need the class lock to
    // leave: the raw call runs outside it.
    if (vzrwlock_tryrwlock(m_hRWLock) == 0) return true;
    CVZAutolock guard(m_lock);
    m_pHolders->by_thread.erase(self);
    return false;
}

void CVZLockRW::Unlock() {
    const uint32_t self = vz::platform::current_tid();
    {
        CVZAutolock guard(m_lock);
        auto it = m_pHolders->by_thread.find(self);
        if (it == m_pHolders->by_thread.end()) return;  // nothing held: nothing to release
        if (--it->second.depth != 0) return;
        m_pHolders->by_thread.erase(it);
    }
    vzrwlock_unlock(m_hRWLock);
}
