// Object creation from a module file: loads a module (a shared library) that lies beside the
// program or beside libvzkit, asks its DllGetClassObject for a class factory and lets the
// factory create the object. Nothing is registered with the system.
//
// Lookup, for a file name such as "libplugin.so" or "plugins/libplugin.so":
//   1. a module already loaded in the process whose file base name equals the name's base name
//      is used as it is (even when a file of that name lies beside the program);
//   2. otherwise the name is joined to the directory of the reference module (the program's
//      executable for VZCreateObjectFromFile, the module containing libvzkit for
//      VZCreateObjectFromFile2) and that path is loaded. The system's library search path is
//      never consulted.
// A module loaded here stays loaded for the life of the process (it is never unloaded).
//
// Results: E_INVALIDARG for a null ppv or file name (nothing is loaded); E_FAIL when the module
// cannot be found or loaded, has no DllGetClassObject, or gives no class factory; otherwise
// the factory's CreateInstance result. *ppv is set to null first.
//
// Thread rule: any thread.
#pragma once
#include "exports/vzkit_export.h"
#include "loader/vzcom.h"

extern "C" {

VZ_API HRESULT VZCreateObjectFromFile(const char* fileName, REFCLSID clsid, REFIID iid, void** ppv);
VZ_API HRESULT VZCreateObjectFromFile2(const char* fileName, REFCLSID clsid, REFIID iid,
                                       void** ppv);

}  // extern "C"
