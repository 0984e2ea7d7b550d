// Module loading on Linux (see module.h).
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace vz::platform {

namespace {

struct LoadedSearch {
    const std::string* wanted;  // base name
    std::string found;          // full path of the first match
};

int match_loaded(struct dl_phdr_info* info, size_t, void* arg) {
    auto* search = static_cast<LoadedSearch*>(arg);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;  // the program itself, the vdso
    const char* name = info->dlpi_name;
    const char* slash = std::strrchr(name, '/');
    if (*search->wanted == (slash ? slash + 1 : name)) {
        search->found = name;
        return 1;
    }
    return 0;
}

// Its address is the one looked up: a function with internal linkage, so another module's
// definition of an exported name can never stand in for it.
void own_module_marker() {}

}  // namespace

void* module_find_loaded(const std::string& base_name) {
    if (base_name.empty()) return nullptr;
    LoadedSearch search{&base_name, {}};
    dl_iterate_phdr(match_loaded, &search);
    if (search.found.empty()) return nullptr;
    // RTLD_NOLOAD only takes a reference on what is there; the path came from the loader itself.
    return dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void* module_open(const std::string& path, std::string* error) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module && error) {
        const char* reason = dlerror();
        *error = reason ? reason : "";
    }
    return module;
}

void* module_symbol(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return dlsym(module, name);
}

std::string own_module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_module_marker), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
        return executable_path();
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

}  // namespace vz::platform
