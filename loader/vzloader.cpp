// Object creation from a module file (see vzloader.h).
//
// The module is found among the loaded objects by base name, otherwise it is loaded from
// beside a reference module (platform/module.h). A bare name is always turned into a path
// first: the system's loader would search its library path for it. Modules are never closed,
// so objects and factories they hand out stay valid.
#include "loader/vzloader.h"

#include <limits.h>

#include <string>

#include "base/syslog.h"
#include "loader/loader_log_impl.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace vz::detail {
namespace {

constexpr char kLogTag[] = "loader";

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

HRESULT create_object(const char* fileName, REFCLSID clsid, REFIID iid, void** ppv,
                      bool besideLibrary) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!fileName || !*fileName) return E_INVALIDARG;

    void* module = vz::platform::module_find_loaded(base_name(fileName));
    if (!module) {
        const std::string reference =
            besideLibrary ? vz::platform::own_module_path() : vz::platform::executable_path();
        const size_t slash = reference.rfind('/');
        std::string path =
            slash == std::string::npos ? std::string("./") : reference.substr(0, slash + 1);
        path += fileName;
        if (path.size() >= PATH_MAX) {
            LOADER_LOG(ERROR, kLogTag, "module path too long [%s]", fileName);
            return E_FAIL;
        }
        std::string err;
        module = vz::platform::module_open(path, &err);
        if (!module) {
            LOADER_LOG(ERROR, kLogTag, "load module fail [%s] [%s]", path.c_str(), err.c_str());
            return E_FAIL;
        }
    }

    auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(
        vz::platform::module_symbol(module, "DllGetClassObject"));
    if (!getClassObject) {
        LOADER_LOG(ERROR, kLogTag, "no DllGetClassObject in [%s]", fileName);
        return E_FAIL;
    }
    IClassFactory* factory = nullptr;
    const HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        LOADER_LOG(ERROR, kLogTag, "no class factory in [%s] [0x%08x]", fileName,
                   static_cast<unsigned>(hr));
        return E_FAIL;
    }
    const HRESULT created = factory->CreateInstance(nullptr, iid, ppv);
    factory->Release();
    return created;
}

}  // namespace
}  // namespace vz::detail

extern "C" {

HRESULT VZCreateObjectFromFile(const char* fileName, REFCLSID clsid, REFIID iid, void** ppv) {
    return vz::detail::create_object(fileName, clsid, iid, ppv, false);
}

HRESULT VZCreateObjectFromFile2(const char* fileName, REFCLSID clsid, REFIID iid, void** ppv) {
    return vz::detail::create_object(fileName, clsid, iid, ppv, true);
}

}  // extern "C"
