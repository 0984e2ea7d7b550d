// Threads and thread-specific values.
//
// Key table: a sorted array of (client key, slot) pairs under one mutex; a key keeps its slot
// for the life of the process. Values live in one per-thread slot array (thread_local),
// indexed by slot, so the number of client keys does not depend on the system's own key
// limit (which glibc and other libraries share). The reserved keys are plain thread_local
// variables and take no lock.
//
// Thread records: a thread is never killed. Whoever releases a record (closehandle,
// terminate) frees it only after the thread's entry has returned; otherwise it marks the
// record detached and the thread frees it itself when it ends.
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base_log_impl.h"
#include "base/sync.h"
#include "base/syslog.h"
#include "platform/thread_native.h"

using vz::platform::NativeCond;
using vz::platform::NativeMutex;

struct tag_vzthread {
    pthread_t handle{};
    std::atomic<bool> stop_requested{false};
    std::atomic<uint32_t> tid{0};
    NativeMutex mutex;
    NativeCond finished_cond;
    bool finished = false;  // entry returned; guarded by mutex
    bool detached = false;  // the thread frees the record itself; guarded by mutex
    vzthread_entry_t entry = nullptr;
    void* arg = nullptr;
    int priority = VZ_THREAD_PRIORITY_NORMAL;
};

namespace {

constexpr uint32_t kMaxKeys = 1024;
constexpr uint32_t kFirstReservedKey = 0x80000000u;

struct KeyEntry {
    uint32_t key;
    uint32_t slot;
};

// Constant-initialised, so keys work from any static initialiser.
pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
KeyEntry g_keys[kMaxKeys];
uint32_t g_key_count = 0;

std::atomic<int> g_live_records{0};

thread_local const char* t_name = nullptr;
thread_local tag_vzthread* t_record = nullptr;
thread_local void* t_task = nullptr;
thread_local void** t_values = nullptr;
thread_local uint32_t t_capacity = 0;

// Frees a thread's slot array when it exits (one system key for the whole table).
pthread_key_t g_cleanup_key;
pthread_once_t g_cleanup_once = PTHREAD_ONCE_INIT;

void free_thread_values(void* p) {
    if (p == t_values) {
        t_values = nullptr;
        t_capacity = 0;
    }
    free(p);
}

void make_cleanup_key() { pthread_key_create(&g_cleanup_key, free_thread_values); }

// Index of the first entry whose key is >= key.
uint32_t lower_bound(uint32_t key) {
    uint32_t lo = 0, hi = g_key_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (g_keys[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Slot of key, registering it when new. -1 when the table is full.
int64_t slot_for(uint32_t key, bool create) {
    pthread_mutex_lock(&g_key_lock);
    const uint32_t pos = lower_bound(key);
    int64_t slot = -1;
    if (pos < g_key_count && g_keys[pos].key == key) {
        slot = g_keys[pos].slot;
    } else if (create && g_key_count < kMaxKeys) {
        memmove(&g_keys[pos + 1], &g_keys[pos], (g_key_count - pos) * sizeof(KeyEntry));
        // Keys are never removed, so the count at insertion is a fresh slot.
        g_keys[pos] = KeyEntry{key, g_key_count};
        slot = g_key_count;
        ++g_key_count;
    }
    pthread_mutex_unlock(&g_key_lock);
    return slot;
}

bool ensure_capacity(uint32_t slot) {
    if (slot < t_capacity) return true;
    uint32_t cap = t_capacity ? t_capacity * 2 : 16;
    while (cap <= slot) cap *= 2;
    if (cap > kMaxKeys) cap = kMaxKeys;
    void** grown = static_cast<void**>(realloc(t_values, cap * sizeof(void*)));
    if (!grown) return false;
    memset(grown + t_capacity, 0, (cap - t_capacity) * sizeof(void*));
    pthread_once(&g_cleanup_once, make_cleanup_key);
    pthread_setspecific(g_cleanup_key, grown);
    t_values = grown;
    t_capacity = cap;
    return true;
}

vz::platform::ThreadPriority priority_class(int priority) {
    if (priority == VZ_THREAD_PRIORITY_BELOW_NORMAL)
        return vz::platform::ThreadPriority::below_normal;
    if (priority == VZ_THREAD_PRIORITY_NORMAL) return vz::platform::ThreadPriority::normal;
    return vz::platform::ThreadPriority::time_critical;
}

void free_record(tag_vzthread* t) {
    delete t;
    g_live_records.fetch_sub(1, std::memory_order_acq_rel);
}

// Frees the record once its thread has ended, or hands it to the running thread. True when
// it was freed here.
bool release_record(tag_vzthread* t) {
    t->mutex.lock();
    const bool finished = t->finished;
    if (!finished) t->detached = true;
    t->mutex.unlock();
    if (!finished) return false;
    // The entry has returned; joining waits only for the thread's last instructions, after
    // which nothing touches the record.
    vz::platform::thread_join(t->handle);
    free_record(t);
    return true;
}

void* thread_main(void* p) {
    tag_vzthread* t = static_cast<tag_vzthread*>(p);
    t->tid.store(vz::platform::current_tid(), std::memory_order_relaxed);
    t_record = t;
    vz::platform::block_sigpipe_on_this_thread();
    if (vz::platform::thread_set_priority(priority_class(t->priority)) != 0) {
        // Priority is a hint: without the right to raise it the thread runs as it is.
        BASE_LOG(WARNING, vz::logtag::thread, "failed to config priority for new thread!");
    }
    t->entry(t->arg);

    t->mutex.lock();
    t->finished = true;
    const bool self_free = t->detached;
    t->finished_cond.notify_all();
    t->mutex.unlock();
    // Without self_free the record now belongs to whoever releases it: do not touch it.
    t_record = nullptr;
    if (self_free) {
        vz::platform::thread_detach(pthread_self());
        free_record(t);
    }
    return nullptr;
}

int fail(int code) {
    errno = code;
    return code;
}

}  // namespace

vzthread_t vzthread_create(vzthread_entry_t entry, void* arg, int priority) {
    if (!entry) {
        BASE_LOG(ERROR, vz::logtag::thread, "thread create illegal argument!");
        errno = EINVAL;
        return nullptr;
    }
    tag_vzthread* t = new (std::nothrow) tag_vzthread;
    if (!t) {
        BASE_LOG(ERROR, vz::logtag::thread, "out of memory!");
        errno = ENOMEM;
        return nullptr;
    }
    t->entry = entry;
    t->arg = arg;
    t->priority = priority;
    g_live_records.fetch_add(1, std::memory_order_acq_rel);
    const int rc = vz::platform::thread_start(&t->handle, thread_main, t);
    if (rc != 0) {
        BASE_LOG(ERROR, vz::logtag::thread, "failed to create new thread[%d]!", rc);
        free_record(t);
        errno = rc;
        return nullptr;
    }
    return t;
}

int vzthread_terminate(vzthread_t t, uint64_t timeout_ms) {
    if (!t) {
        BASE_LOG(ERROR, vz::logtag::thread, "thread terminate illegal argument!");
        return fail(EINVAL);
    }
    t->stop_requested.store(true, std::memory_order_release);
    if (t == t_record) {
        // A thread ending itself: it frees its own record when its entry returns.
        release_record(t);
        return 0;
    }
    const uint32_t wait_ms = static_cast<uint32_t>(timeout_ms);
    if (wait_ms != 0) {
        t->mutex.lock();
        if (wait_ms == VZ_INFINITE) {
            while (!t->finished) t->finished_cond.wait(t->mutex);
        } else {
            const uint64_t deadline = vz::platform::monotonic_ms() + wait_ms;
            while (!t->finished && t->finished_cond.wait_until(t->mutex, deadline)) {
            }
        }
        t->mutex.unlock();
    }
    const uint32_t tid = t->tid.load(std::memory_order_relaxed);
    if (release_record(t)) return 0;
    BASE_LOG(WARNING, vz::logtag::thread,
             "thread[%u] still running after stop request, left to end by itself", tid);
    return fail(EBADF);
}

int vzthread_signaled(void) {
    tag_vzthread* t = t_record;
    return (!t || t->stop_requested.load(std::memory_order_acquire)) ? 1 : 0;
}

int vzthread_signaled2(vzthread_t t) {
    if (!t) {
        BASE_LOG(ERROR, vz::logtag::thread, "thread signaled illegal argument!");
        return fail(EINVAL);
    }
    return t->stop_requested.load(std::memory_order_acquire) ? 1 : 0;
}

int vzthread_waitfor(vzthread_t t) {
    if (!t) {
        BASE_LOG(ERROR, vz::logtag::thread, "thread waitfor illegal argument!");
        return fail(EINVAL);
    }
    if (t == t_record) {
        BASE_LOG(ERROR, vz::logtag::thread, "something wrong with thread you are waiting for!");
        return fail(EDEADLK);
    }
    t->mutex.lock();
    while (!t->finished) t->finished_cond.wait(t->mutex);
    t->mutex.unlock();
    return 0;
}

int vzthread_closehandle(vzthread_t t) {
    if (!t) {
        BASE_LOG(ERROR, vz::logtag::thread, "thread closehandle illegal argument!");
        return fail(EINVAL);
    }
    release_record(t);
    return 0;
}

int vzthread_setname(const char* name) {
    t_name = name;
    vz::platform::thread_set_name(name ? name : "");
    return 0;
}

const char* vzthread_getname(void) { return t_name; }

int vzthread_setspecific(uint32_t key, void* value) {
    if (key >= kFirstReservedKey) {
        BASE_LOG(ERROR, vz::logtag::thread, "key[%u] exceeds max value[%u]!", key,
                 kFirstReservedKey);
        return fail(ERANGE);
    }
    const int64_t slot = slot_for(key, true);
    if (slot < 0 || !ensure_capacity(static_cast<uint32_t>(slot))) {
        BASE_LOG(ERROR, vz::logtag::thread, "out of memory!");
        return fail(ENOMEM);
    }
    t_values[slot] = value;
    return 0;
}

void* vzthread_getspecific(uint32_t key) {
    if (key >= kFirstReservedKey) {
        switch (key) {
            case VZ_THREAD_KEY_NAME:
                return const_cast<char*>(t_name);
            case VZ_THREAD_KEY_RECORD:
                return t_record;
            case VZ_THREAD_KEY_TASK:
                return t_task;
            default:
                return nullptr;
        }
    }
    const int64_t slot = slot_for(key, false);
    if (slot < 0 || static_cast<uint32_t>(slot) >= t_capacity) return nullptr;
    return t_values[slot];
}

uint32_t vzthread_selfid(void) { return vz::platform::current_tid(); }

namespace vz::detail {

const char* current_thread_name() noexcept { return t_name; }

vzthread_t current_thread_record() noexcept { return t_record; }

int thread_set_reserved(uint32_t key, void* value) noexcept {
    switch (key) {
        case VZ_THREAD_KEY_NAME:
            t_name = static_cast<const char*>(value);
            return 0;
        case VZ_THREAD_KEY_TASK:
            t_task = value;
            return 0;
        default:
            errno = ERANGE;
            return ERANGE;
    }
}

int live_thread_records() noexcept { return g_live_records.load(std::memory_order_acquire); }

}  // namespace vz::detail
