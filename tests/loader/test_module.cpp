// A minimal component module for the loader tests: DllGetClassObject hands out a class factory
// for CLSID_VzLoadTest, whose objects answer IVzLoadTestValue with VZLOADTEST_VALUE. Built
// with VZLOADTEST_NO_EXPORT it exports nothing.
#include <atomic>
#include <new>

#include "tests/loader/test_module_abi.h"

#ifndef VZLOADTEST_VALUE
// A build that sets no value still compiles, and its objects answer 0.
#define VZLOADTEST_VALUE 0
#endif

namespace {

// Lives on the heap and frees itself when the last reference is released.
class ValueObject final : public IVzLoadTestValue {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IVzLoadTestValue) {
            *ppv = static_cast<IVzLoadTestValue*>(this);
            // The pointer handed out carries its own reference, which the caller must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because m_refs may not be read once the object has been
        // deleted.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    int32_t Value() override { return VZLOADTEST_VALUE; }

private:
    // Private, so outside code cannot delete an object past its count or put one on the stack.
    ~ValueObject() = default;
    std::atomic<ULONG> m_refs{1};
};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object: counting only tells a leak apart.
    ULONG AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing, since g_factory has static storage.
    ULONG Release() override { return --m_refs; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Running out of memory gives a null pointer here, not an exception crossing the module
        // boundary.
        auto* obj = new (std::nothrow) ValueObject;
        if (!obj) return E_OUTOFMEMORY;
        const HRESULT hr = obj->QueryInterface(iid, ppv);
        // Gives back the creator's reference. On success the count goes 1, 2, 1 and the caller
        // holds the last one; if the interface was refused it goes 1, 0 and the object is deleted.
        obj->Release();
        return hr;
    }
    HRESULT LockServer(int32_t) override { return S_OK; }

private:
    std::atomic<ULONG> m_refs{0};
};

Factory g_factory;

}  // namespace

#ifndef VZLOADTEST_NO_EXPORT
// C linkage keeps the name unmangled so that dlsym can find it, and default visibility exports it
// even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID iid,
                                                                            void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_VzLoadTest) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, ppv);
}
#endif
