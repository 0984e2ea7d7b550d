// Cross-thread member calls: the one way to run an object's operation on its owner task.
//
// Every networking object belongs to one task. A public operation that may be called from
// any thread forwards to a private twin named <Operation>OnTask that does the work on the
// owner task. VZ_TASK_CALL runs the twin at once when the caller already is on the owner
// task; otherwise it copies the arguments into a counted record (vz_task_call_<Class><Method>)
// and pushes a CScopeCall guarded by the object's SafeInstance() to the task, and the caller
// returns at once. A queued call whose object died before it ran is dropped.
//
//   class CVZPinger : public CRefCountSafe {
//   public:
//       // Any thread; queued to the owner task.
//       bool Ping(const vz::strutf8& host, uint16_t port) {
//           return VZ_TASK_CALL(m_pTask, CVZPinger, Ping, host, port);
//       }
//       CRefCount* SafeInstance() override { return m_pHolder; }  // cleared in ~CVZPinger
//   private:
//       void PingOnTask(const vz::strutf8& host, uint16_t port);  // owner task only
//       CVZTaskBase* m_pTask;
//       CScopeHolder<CVZPinger, 0, CRefCountSafe>* m_pHolder;
//   };
//
// Rules for the twin:
// - it takes its parameters by value or by const reference (they are stored decayed: a
//   `const vz::strutf8&` is copied into the record, a pointer is copied as a pointer, so pass
//   pointers only to objects that outlive the call or that the record owns);
// - it must not be overloaded (the macro names it by address);
// - it returns void or something convertible to int; a twin used as a repeating delayed call
//   must not return 9 (that result means "target gone" and removes the call);
// - "OnTask" methods carry the thread rule "owner task only" in their header comment, the
//   public operation "any thread; queued to the owner task".
//
// Variants:
//   VZ_TASK_CALL(task, Class, Method, args...)       run now on the owner, else queue: bool
//   VZ_TASK_POST(task, Class, Method, args...)       always queue (also on the owner, e.g. to
//                                                    leave a sink before acting): the call id
//   VZ_TASK_CALL_WAIT(task, Class, Method, args...)  run now on the owner, else queue and wait
//                                                    without limit for the call to finish or be
//                                                    dropped: the twin's result, 9 if dropped.
//                                                    Never wait on a task that waits for you.
//   vz::task_post_delayed<&Class::MOnTask>(task, delayMs, mode, this, args...)
//   vz::task_post_fn(task, guard, [..]{ ... })       a lambda guarded by `guard` (may be null)
// The macros use `this` as the target; the templates take the target explicitly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/refcount.h"
#include "exports/vzkit_export.h"
#include "runtime/task.h"

// The base of every argument record of a queued call: counted, destroyed when the last call
// that refers to it is gone (after running, after being dropped, or with its task).
class VZ_API CCallArg : public CRefCountSafe {
public:
    CCallArg() = default;
    ~CCallArg() override;
};

// An argument record that also knows how to run itself against the call's target.
struct VZ_API tagCallTaskArg : public CCallArg {
    // Runs the call; the result goes to the CScopeCall's result.
    virtual int Invoke(void* pTarget) = 0;
    // The CScopeCall function of every record: casts pArg back and runs it.
    static int Run(void* pTarget, CRefCount* pArg);
};

// Per class: the records of Class's queued calls run against a Class*.
template <class T>
struct vz_task_call_base : public tagCallTaskArg {
    int Invoke(void* pTarget) final { return InvokeOn(static_cast<T*>(pTarget)); }
    virtual int InvokeOn(T* pTarget) = 0;
};

namespace vz::detail {

template <class M>
struct member_traits;
template <class T, class R, class... P>
struct member_traits<R (T::*)(P...)> {
    using class_type = T;
    using stored = std::tuple<std::decay_t<P>...>;
};
template <class T, class R, class... P>
struct member_traits<R (T::*)(P...) const> : member_traits<R (T::*)(P...)> {};
template <class T, class R, class... P>
struct member_traits<R (T::*)(P...) noexcept> : member_traits<R (T::*)(P...)> {};
template <class T, class R, class... P>
struct member_traits<R (T::*)(P...) const noexcept> : member_traits<R (T::*)(P...)> {};

// A twin's result as the int a CScopeCall reports.
template <class F>
int invoke_as_result(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        f();
        return 0;
    } else {
        return static_cast<int>(f());
    }
}

// Completion of a waited call: the record reports here when it is destroyed (after running,
// or when dropped), so the waiter never waits for a call that can no longer run.
struct CallWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = 9;
    void Finish() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
    int Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return done; });
        return result;
    }
};

}  // namespace vz::detail

// Per method: the record that carries the copied parameters of one queued call of Method.
template <auto Method>
class vz_task_call_record
    : public vz_task_call_base<typename vz::detail::member_traits<decltype(Method)>::class_type> {
public:
    using class_type = typename vz::detail::member_traits<decltype(Method)>::class_type;
    using stored_args = typename vz::detail::member_traits<decltype(Method)>::stored;

    template <class... A>
    explicit vz_task_call_record(A&&... args) : m_args(std::forward<A>(args)...) {}
    ~vz_task_call_record() override {
        if (m_pWaiter) m_pWaiter->Finish();
    }

    int InvokeOn(class_type* pTarget) override {
        // Stored values are passed as lvalues: a repeating call runs them again.
        int r = std::apply(
            [pTarget](auto&... a) {
                return vz::detail::invoke_as_result([&] { return (pTarget->*Method)(a...); });
            },
            m_args);
        if (m_pWaiter) m_pWaiter->result = r;
        return r;
    }

    void SetWaiter(vz::detail::CallWaiter* w) { m_pWaiter = w; }

private:
    stored_args m_args;
    vz::detail::CallWaiter* m_pWaiter = nullptr;
};

// Optional names of the records, for code that refers to them:
//   VZ_TASK_CALL_CLASS(CVZPinger);        -> vz_task_call_base_CVZPinger
//   VZ_TASK_CALL_RECORD(CVZPinger, Ping); -> vz_task_call_CVZPingerPing
#define VZ_TASK_CALL_CLASS(Class) using vz_task_call_base_##Class = vz_task_call_base<Class>
#define VZ_TASK_CALL_RECORD(Class, Method) \
    using vz_task_call_##Class##Method = vz_task_call_record<&Class::Method##OnTask>

namespace vz {

// Builds the guarded call of Method on target with copies of args (not yet queued).
template <auto Method, class T, class... A>
CScopeCall make_task_call(T* target, A&&... args) {
    auto* rec = new vz_task_call_record<Method>(std::forward<A>(args)...);
    CScopeCall call(target->SafeInstance(),
                    static_cast<typename vz_task_call_record<Method>::class_type*>(target),
                    &tagCallTaskArg::Run, rec);
    rec->Release();  // the call holds the record now
    return call;
}

// Any thread. Runs Method now when the calling thread runs owner's loop, else queues it.
// True when it ran or was queued; false for a null owner or target, or a full queue.
template <auto Method, class T, class... A>
bool task_call(CVZTaskBase* owner, T* target, A&&... args) {
    if (!owner || !target) return false;
    if (CVZTaskBase::GetCurrentTask() == owner) {
        (target->*Method)(std::forward<A>(args)...);
        return true;
    }
    return CVZTaskBase::PushTask(owner, make_task_call<Method>(target, std::forward<A>(args)...)) !=
           0;
}

// Any thread. Always queues Method; returns the call id (0 on failure).
template <auto Method, class T, class... A>
uint32_t task_post(CVZTaskBase* owner, T* target, A&&... args) {
    if (!owner || !target) return 0;
    return CVZTaskBase::PushTask(owner, make_task_call<Method>(target, std::forward<A>(args)...));
}

// Any thread. Queues Method to run after delayMs (mode 1: repeating); returns the call id.
template <auto Method, class T, class... A>
uint32_t task_post_delayed(CVZTaskBase* owner, long long delayMs, etask_mode mode, T* target,
                           A&&... args) {
    if (!owner || !target) return 0;
    return CVZTaskBase::PushDelayTask(
        owner, make_task_call<Method>(target, std::forward<A>(args)...), delayMs, mode);
}

// Any thread. Runs Method now on the owner task, else queues it and waits without limit until
// it ran (its result) or was dropped (9). A null owner, target or a full queue gives 9.
template <auto Method, class T, class... A>
int task_call_wait(CVZTaskBase* owner, T* target, A&&... args) {
    if (!owner || !target) return 9;
    if (CVZTaskBase::GetCurrentTask() == owner) {
        return vz::detail::invoke_as_result(
            [&] { return (target->*Method)(std::forward<A>(args)...); });
    }
    vz::detail::CallWaiter waiter;
    {
        auto* rec = new vz_task_call_record<Method>(std::forward<A>(args)...);
        rec->SetWaiter(&waiter);
        CScopeCall call(target->SafeInstance(),
                        static_cast<typename vz_task_call_record<Method>::class_type*>(target),
                        &tagCallTaskArg::Run, rec);
        rec->Release();
        CVZTaskBase::PushTask(owner, call);  // on failure the record dies with `call`
    }
    return waiter.Wait();
}

namespace detail {
// Record of task_post_fn: holds the function object.
class FnCallArg : public CCallArg {
public:
    explicit FnCallArg(std::function<int()> fn) : m_fn(std::move(fn)) {}
    static int Run(void*, CRefCount* arg) { return static_cast<FnCallArg*>(arg)->m_fn(); }

private:
    std::function<int()> m_fn;
};
}  // namespace detail

// Any thread. Queues fn (returning void or int) guarded by guard (null: unguarded); returns
// the call id (0 on failure). With delayMs >= 0 the call is delayed (mode as PushDelayTask).
template <class F>
uint32_t task_post_fn(CVZTaskBase* owner, CRefCount* guard, F&& fn, long long delayMs = -1,
                      etask_mode mode = etask_mode_once) {
    if (!owner) return 0;
    auto* rec = new detail::FnCallArg(
        [f = std::forward<F>(fn)]() mutable { return detail::invoke_as_result(f); });
    CScopeCall call(guard, nullptr, &detail::FnCallArg::Run, rec);
    rec->Release();
    if (delayMs < 0) return CVZTaskBase::PushTask(owner, call);
    return CVZTaskBase::PushDelayTask(owner, call, delayMs, mode);
}

}  // namespace vz

#define VZ_TASK_CALL(task, Class, Method, ...) \
    ::vz::task_call<&Class::Method##OnTask>((task), this, ##__VA_ARGS__)
#define VZ_TASK_POST(task, Class, Method, ...) \
    ::vz::task_post<&Class::Method##OnTask>((task), this, ##__VA_ARGS__)
#define VZ_TASK_CALL_WAIT(task, Class, Method, ...) \
    ::vz::task_call_wait<&Class::Method##OnTask>((task), this, ##__VA_ARGS__)
