// Reference counting and guarded calls.
//
// CRefCount is the base of every counted object: the count is 1 after construction, AddRef
// adds one, Release removes one and deletes the object at 0. CRefCountSafe does the same with
// atomic operations, so references may be taken and dropped from any thread; the object is
// deleted on the thread whose Release brings the count to 0.
//
// Work queued to another thread must not run on an object that died in the meantime. A
// guarded object owns a CScopeHolder (a small counted object pointing back at it) and
// returns it from SafeInstance(); its destructor clears the holder's pointer and releases its
// own reference. A queued CScopeCall references the holder and runs only while the holder is
// valid, so the holder outlives the object for as long as calls refer to it:
//
//   class CVZThing : public CRefCountSafe {
//   public:
//       CVZThing() : m_pHolder(new CScopeHolder<CVZThing, 0, CRefCountSafe>(this)) {}
//       ~CVZThing() override { m_pHolder->Invalidate(); m_pHolder->Release(); }
//       CRefCount* SafeInstance() override { return m_pHolder; }
//   private:
//       CScopeHolder<CVZThing, 0, CRefCountSafe>* m_pHolder;
//   };
//
// Thread rule: CRefCount counts belong to one thread at a time; CRefCountSafe counts may change
// on any thread. A guarded object is destroyed on its owning task thread and its queued calls
// run on that thread, so the validity test and the call cannot race with the destruction.
#pragma once

#include <atomic>
#include <cstdint>

#include "exports/vzkit_export.h"

class VZ_API CRefCount {
public:
    CRefCount() noexcept : m_nRefCount(1) {}
    // A copy is a new object with its own count of 1; assignment keeps the target's count.
    CRefCount(const CRefCount&) noexcept : m_nRefCount(1) {}
    CRefCount& operator=(const CRefCount&) noexcept { return *this; }

    virtual ~CRefCount();
    // Adds a reference; returns the new count.
    virtual int32_t AddRef();
    // Drops a reference; at 0 deletes the object and returns true, else returns false.
    virtual bool Release();
    // The object that stands for this one in queued calls: the object itself by default.
    virtual CRefCount* SafeInstance();
    // Whether the object may still be called: true by default.
    virtual bool IsValid();

    int32_t RefCount() const noexcept { return m_nRefCount.load(std::memory_order_acquire); }

protected:
    // Atomic storage for both variants; CRefCount itself changes it with plain load and
    // store (one thread at a time), CRefCountSafe with read-modify-write operations.
    std::atomic<int32_t> m_nRefCount;
};

class VZ_API CRefCountSafe : public CRefCount {
public:
    CRefCountSafe() noexcept = default;
    CRefCountSafe(const CRefCountSafe& other) noexcept = default;
    CRefCountSafe& operator=(const CRefCountSafe&) noexcept { return *this; }
    ~CRefCountSafe() override;

    int32_t AddRef() override;
    bool Release() override;
};

// Holder that guards a T for queued calls. IsValid() is true while the owner lives; the owner
// clears the pointer in its destructor (on its task thread) with Invalidate().
template <class T, int N = 0, class TBase = CRefCountSafe>
class CScopeHolder : public TBase {
public:
    explicit CScopeHolder(T* pInstance) noexcept : m_pInstance(pInstance) {}

    bool IsValid() override { return m_pInstance.load(std::memory_order_acquire) != nullptr; }
    // A holder stands for nobody else.
    CRefCount* SafeInstance() override { return nullptr; }

    T* Instance() const noexcept { return m_pInstance.load(std::memory_order_acquire); }
    void Invalidate() noexcept { m_pInstance.store(nullptr, std::memory_order_release); }

private:
    std::atomic<T*> m_pInstance;
};

// A queued member call: runs function(target, argument) if the guard is still valid.
//   guard     CRefCount* from the target's SafeInstance(), referenced while the call exists;
//             null means the call is not guarded (a free function, or a target that lives
//             for the whole process)
//   target    the object on which the call runs
//   function  receives the target and the argument, returns an int
//   argument  counted record with the call's parameters, referenced while the call exists;
//             may be null
//   result    receives the function's result; may be null
class VZ_API CScopeCall {
public:
    typedef int (*PFN_CALL)(void* pTarget, CRefCount* pArg);

    // An empty call: every member null; running it returns 9.
    CScopeCall() noexcept;
    // Takes its own references to guard and argument (the caller keeps its references).
    CScopeCall(CRefCount* pGuard, void* pTarget, PFN_CALL pfn, CRefCount* pArg = nullptr,
               int* pResult = nullptr) noexcept;
    CScopeCall(const CScopeCall& other) noexcept;
    CScopeCall(CScopeCall&& other) noexcept;
    CScopeCall& operator=(const CScopeCall& other) noexcept;
    CScopeCall& operator=(CScopeCall&& other) noexcept;
    ~CScopeCall();

    // Guarded by the object's own SafeInstance() (a holder, or the object itself).
    template <class T>
    static CScopeCall Make(T* pTarget, PFN_CALL pfn, CRefCount* pArg = nullptr,
                           int* pResult = nullptr) {
        return CScopeCall(pTarget ? pTarget->SafeInstance() : nullptr, pTarget, pfn, pArg, pResult);
    }

    // Returns 9 without running anything when there is no function or the guard is no longer
    // valid; otherwise runs the function, stores the result through the result pointer when
    // one is given, and returns it.
    int operator()();

    // Takes a reference to the new argument and releases the old one.
    void setArg(CRefCount* pArg) noexcept;
    CRefCount* getArg() const noexcept { return m_pArg; }
    CRefCount* getGuard() const noexcept { return m_pGuard; }
    void* getTarget() const noexcept { return m_pTarget; }

private:
    CRefCount* m_pGuard;
    void* m_pTarget;
    PFN_CALL m_pfnCall;
    CRefCount* m_pArg;
    int* m_pResult;
};
