// Timers: numbered delayed calls with an owner.
//
// An object derives from CVZTimer (bound to one task, used on that task's thread) or
// CVZTimer_MultiThread (any task, SetTimer/KillTimer from any thread), sets numbered timers
// and receives OnTimer(id) on the thread of the task the timer was set on. A timer is a
// delayed call of that task; it adds no thread. A repeating timer fires every intervalMs
// milliseconds measured from the end of the previous run; setting an id that is already set
// restarts it with the new interval.
//
// Guarantees:
// - after KillTimer(id) returns, no OnTimer(id) of the killed setting starts; a fire of a
//   killed or restarted setting that was already queued is ignored;
// - KillTimer(0xFFFFFFFF) called on another thread than the one running OnTimer waits until a
//   running OnTimer has returned. Owners call KillTimer(0xFFFFFFFF) first thing in their own
//   destructor: when the base destructor runs, the derived part is already gone. Do not hold
//   a lock in that destructor that OnTimer takes;
// - after the owner is destroyed no OnTimer reaches it; the shared core lives on until the
//   last queued fire that refers to it is gone.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

class CVZTaskBase;
class CVZRealTimer;

// Kills every timer of an owner.
#define VZ_TIMER_ALL 0xFFFFFFFFu

class VZ_API CVZTimerBase {
public:
    // On the task thread of the task the timer was set on, outside every timer lock.
    virtual void OnTimer(unsigned int id) = 0;
    virtual ~CVZTimerBase();
};

// Bound to one task. With threadSafe 0 (the usual case) every call is made on the task's
// thread; with threadSafe != 0 SetTimer and KillTimer may be called from any thread.
class VZ_API CVZTimer : public CVZTimerBase {
public:
    explicit CVZTimer(unsigned char threadSafe = 0, CVZTaskBase* task = nullptr);
    ~CVZTimer() override;
    CVZTimer(const CVZTimer&) = delete;
    CVZTimer& operator=(const CVZTimer&) = delete;

    // Binds to task (referenced); when it changes, every timer is killed first.
    void SetTimerTask(CVZTaskBase* task);
    CVZTaskBase* GetTimerTask() const { return m_pTask; }
    // Without a bound task, binds to the calling thread's task ("SetTimer Fail, Task = NULL"
    // when there is none). once != 0: fires once.
    void SetTimer(unsigned int id, unsigned int intervalMs, unsigned char once = 0);
    // 0xFFFFFFFF kills all; an unknown id does nothing.
    void KillTimer(unsigned int id);

private:
    CVZRealTimer* m_pCore;
    CVZTaskBase* m_pTask;
};

// Thread-safe timers that may each run on a different task.
class VZ_API CVZTimer_MultiThread : public CVZTimerBase {
public:
    CVZTimer_MultiThread();
    ~CVZTimer_MultiThread() override;
    CVZTimer_MultiThread(const CVZTimer_MultiThread&) = delete;
    CVZTimer_MultiThread& operator=(const CVZTimer_MultiThread&) = delete;

    // Any thread.
    void SetTimer(CVZTaskBase* task, unsigned int id, unsigned int intervalMs,
                  unsigned char once = 0);
    // Any thread; 0xFFFFFFFF kills all.
    void KillTimer(unsigned int id);

private:
    CVZRealTimer* m_pCore;
};
