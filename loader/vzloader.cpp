// Object creation from a module file (see vzloader.h).
//
// The module is found among the loaded objects by base name (dl_iterate_phdr), otherwise it is
// loaded from beside a reference module with dlopen(RTLD_NOW | RTLD_LOCAL). A bare name is
// always turned into a path first: dlopen would search the system's library path for it.
// Modules are never dlclose'd, so objects and factories they hand out stay valid.
#include "loader/vzloader.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/syslog.h"
#include "platform/paths.h"

namespace vz::detail {
namespace {

constexpr char kLogTag[] = "loader";

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct LoadedSearch {
    std::string wanted;  // base name
    std::string found;   // full path of the first match
};

int match_loaded(struct dl_phdr_info* info, size_t, void* arg) {
    auto* search = static_cast<LoadedSearch*>(arg);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;  // the program itself, the vdso
    const char* name = info->dlpi_name;
    const char* slash = std::strrchr(name, '/');
    if (search->wanted == (slash ? slash + 1 : name)) {
        search->found = name;
        return 1;
    }
    return 0;
}

// A handle to an already-loaded module of that base name, or null.
void* find_loaded(const std::string& fileName) {
    LoadedSearch search{base_name(fileName), {}};
    if (search.wanted.empty()) return nullptr;
    dl_iterate_phdr(match_loaded, &search);
    if (search.found.empty()) return nullptr;
    // RTLD_NOLOAD only takes a reference on what is there; the path came from the loader itself.
    return dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// The file that holds this library's code: libvzkit.so, or the program when the library is
// linked into it statically. The address is of a function with internal linkage, so another
// module's definition of an exported name can never stand in for it.
std::string library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
        return platform_executable_path();
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

HRESULT create_object(const char* fileName, REFCLSID clsid, REFIID iid, void** ppv,
                      bool besideLibrary) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!fileName || !*fileName) return E_INVALIDARG;

    void* module = find_loaded(fileName);
    if (!module) {
        const std::string reference = besideLibrary ? library_path() : platform_executable_path();
        const size_t slash = reference.rfind('/');
        std::string path =
            slash == std::string::npos ? std::string("./") : reference.substr(0, slash + 1);
        path += fileName;
        if (path.size() >= PATH_MAX) {
            vzsyslog(VZ_LOG_ERROR, kLogTag, __LINE__, "module path too long [%s]", fileName);
            return E_FAIL;
        }
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* err = dlerror();
            vzsyslog(VZ_LOG_ERROR, kLogTag, __LINE__, "load module fail [%s] [%s]", path.c_str(),
                     err ? err : "");
            return E_FAIL;
        }
    }

    auto getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(dlsym(module, "DllGetClassObject"));
    if (!getClassObject) {
        vzsyslog(VZ_LOG_ERROR, kLogTag, __LINE__, "no DllGetClassObject in [%s]", fileName);
        return E_FAIL;
    }
    IClassFactory* factory = nullptr;
    const HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        vzsyslog(VZ_LOG_ERROR, kLogTag, __LINE__, "no class factory in [%s] [0x%08x]", fileName,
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
