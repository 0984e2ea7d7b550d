// Linux stand-ins for module loading, symbol lookup and module-path queries (the loader's
// needs): dlopen/dlsym/dladdr/dl_iterate_phdr behind a few small functions. Modules opened
// here are never closed, so what they hand out stays valid for the life of the process.
// Internal only; the public face is loader/vzloader.h.
//
// Thread rule: every function is safe from any thread.
#pragma once

#include <string>

namespace vz::platform {

// A handle to a module already loaded in the process whose file's base name is `base_name`
// (the first match in load order), or null. Takes no new load, only a reference.
void* module_find_loaded(const std::string& base_name);

// Loads the module at `path` (resolving all its symbols now, keeping them local to it). Null on
// failure, with the loader's reason in *error when error is not null.
void* module_open(const std::string& path, std::string* error);

// The address of the exported symbol `name` of module, or null.
void* module_symbol(void* module, const char* name);

// The full path (symbolic links resolved) of the file that holds this library's code:
// libvzkit.so, or the program when the library is linked into it statically. Empty when it
// cannot be found.
std::string own_module_path();

}  // namespace vz::platform
