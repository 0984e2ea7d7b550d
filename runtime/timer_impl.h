// The shared core behind CVZTimer and CVZTimer_MultiThread.
//
// The core is counted: the owner holds one reference, every queued fire holds one (as the
// guard of its CScopeCall), and every timer record holds one, so a fire that is still queued
// when the owner dies finds a live core without an owner and delivers nothing.
// Each setting of a timer gets a new generation number, carried by its fire: a fire of a
// killed or restarted setting never matches the current record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/refcount.h"
#include "base/sync.h"
#include "runtime/timer.h"

class CVZRealTimerArg : public CRefCountSafe {
public:
    CVZRealTimerArg(uint32_t id, uint64_t generation) : m_nId(id), m_nGeneration(generation) {}
    uint32_t m_nId;
    uint64_t m_nGeneration;
};

class CVZRealTimer : public CRefCountSafe {
public:
    // threadSafe: guard the map with a lock (SetTimer/KillTimer from any thread).
    CVZRealTimer(bool threadSafe, CVZTimerBase* owner);
    ~CVZRealTimer() override;

    // Sets (or restarts) id on task.
    void Set(CVZTaskBase* task, uint32_t id, uint32_t intervalMs, bool once);
    // Kills id, or every timer for VZ_TIMER_ALL; the latter also waits until OnTimer calls
    // running on other threads have returned.
    void Kill(uint32_t id);
    // Clears the owner; no OnTimer starts afterwards.
    void DetachOwner();
    // Number of timer records (tests).
    size_t Count();

    // The delayed call of every timer.
    static int Fire(void* target, CRefCount* arg);

private:
    struct Record {
        CVZTaskBase* task;  // referenced
        uint32_t taskId;    // 0 when the push failed
        bool once;
        bool holdsRef;  // the record holds a reference on the core
        uint64_t generation;
    };
    // Releases collected under the lock and dropped after it (a release may free a task,
    // whose queued fires release this core).
    struct Releases {
        std::vector<CRefCount*> refs;
        ~Releases() {
            for (CRefCount* r : refs) r->Release();
        }
    };
    void EraseLocked(std::map<uint32_t, Record>::iterator it, Releases& out);
    void WaitForOtherCallbacks();

    CVZLock* m_pLock;  // null in single-thread mode
    std::map<uint32_t, Record> m_timers;
    std::atomic<CVZTimerBase*> m_pOwner;
    uint64_t m_nGeneration;

    // OnTimer calls in progress: one entry (the calling thread's id) per running call.
    std::mutex m_cbMutex;
    std::condition_variable m_cbDone;
    std::vector<uint32_t> m_running;
};
