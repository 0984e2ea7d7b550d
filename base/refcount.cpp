// Counted objects and guarded queued calls.
#include "base/refcount.h"

#include <utility>

// Keeps objects alive by counting references and runs deferred calls on them through a guard. A
// CScopeCall holds references to its guard and argument from construction to destruction, and asks
// the guard's IsValid before it calls the function. The target is a plain pointer without a
// reference, so the guard is what tells whether it may be used.
CRefCount::~CRefCount() = default;

int32_t CRefCount::AddRef() {
    // Single-threaded count: a plain read and write, as cheap as an int.
    const int32_t n = m_nRefCount.load(std::memory_order_relaxed) + 1;
    m_nRefCount.store(n, std::memory_order_relaxed);
    return n;
}

bool CRefCount::Release() {
    const int32_t n = m_nRefCount.load(std::memory_order_relaxed) - 1;
    m_nRefCount.store(n, std::memory_order_relaxed);
    if (n != 0) return false;
    // The object is gone after this line, so nothing may touch its members; the result tells the
    // caller.
    delete this;
    return true;
}

CRefCount* CRefCount::SafeInstance() { return this; }

bool CRefCount::IsValid() { return true; }

CRefCountSafe::~CRefCountSafe() = default;

// Relaxed order is enough because the caller already holds a reference, so the object cannot be
// deleted meanwhile.
int32_t CRefCountSafe::AddRef() { return m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CRefCountSafe::Release() {
    // acq_rel: the deleting thread sees every write other owners made before their Release.
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete this;
    return true;
}

namespace {

void add_ref(CRefCount* p) {
    if (p) p->AddRef();
}

void release(CRefCount* p) {
    if (p) p->Release();
}

}  // namespace

CScopeCall::CScopeCall() noexcept
    : m_pGuard(nullptr),
      m_pTarget(nullptr),
      m_pfnCall(nullptr),
      m_pArg(nullptr),
      m_pResult(nullptr) {}

CScopeCall::CScopeCall(CRefCount* pGuard, void* pTarget, PFN_CALL pfn, CRefCount* pArg,
                       int* pResult) noexcept
    : m_pGuard(pGuard), m_pTarget(pTarget), m_pfnCall(pfn), m_pArg(pArg), m_pResult(pResult) {
    add_ref(m_pGuard);
    add_ref(m_pArg);
}

CScopeCall::CScopeCall(const CScopeCall& other) noexcept
    : m_pGuard(other.m_pGuard),
      m_pTarget(other.m_pTarget),
      m_pfnCall(other.m_pfnCall),
      m_pArg(other.m_pArg),
      m_pResult(other.m_pResult) {
    // Both calls now own their references separately; the target and result pointers are merely
    // shared.
    add_ref(m_pGuard);
    add_ref(m_pArg);
}

CScopeCall::CScopeCall(CScopeCall&& other) noexcept
    : m_pGuard(other.m_pGuard),
      m_pTarget(other.m_pTarget),
      m_pfnCall(other.m_pfnCall),
      m_pArg(other.m_pArg),
      m_pResult(other.m_pResult) {
    // The references change hands without touching the counts. Clearing the source keeps its
    // destructor from releasing them a second time and leaves it an empty call that returns 9.
    other.m_pGuard = nullptr;
    other.m_pTarget = nullptr;
    other.m_pfnCall = nullptr;
    other.m_pArg = nullptr;
    other.m_pResult = nullptr;
}

CScopeCall& CScopeCall::operator=(const CScopeCall& other) noexcept {
    // The copy references the source first, so self-assignment and shared members stay alive;
    // the move then drops the old references and takes the copy's.
    CScopeCall copy(other);
    return *this = std::move(copy);
}

CScopeCall& CScopeCall::operator=(CScopeCall&& other) noexcept {
    // Without this test, a self-move would release the references and then clear the members.
    if (this != &other) {
        release(m_pGuard);
        release(m_pArg);
        m_pGuard = other.m_pGuard;
        m_pTarget = other.m_pTarget;
        m_pfnCall = other.m_pfnCall;
        m_pArg = other.m_pArg;
        m_pResult = other.m_pResult;
        other.m_pGuard = nullptr;
        other.m_pTarget = nullptr;
        other.m_pfnCall = nullptr;
        other.m_pArg = nullptr;
        other.m_pResult = nullptr;
    }
    return *this;
}

CScopeCall::~CScopeCall() {
    release(m_pGuard);
    release(m_pArg);
}

int CScopeCall::operator()() {
    // The guard is asked before the target is used, since the target may already be destroyed. In
    // this case the result pointer is not written.
    if (!m_pfnCall || (m_pGuard && !m_pGuard->IsValid())) return 9;
    const int result = m_pfnCall(m_pTarget, m_pArg);
    if (m_pResult) *m_pResult = result;
    return result;
}

void CScopeCall::setArg(CRefCount* pArg) noexcept {
    // The new argument is referenced first: if it is the one already held, with a count of 1,
    // releasing first would delete it.
    add_ref(pArg);
    release(m_pArg);
    m_pArg = pArg;
}
