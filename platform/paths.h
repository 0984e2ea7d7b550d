// Linux stand-ins for the folder and volume queries the file functions need: the running
// executable's path, the per-user application-data folder and the free space of a volume.
// Internal to the library; the public face is base/vzio.h and vz::io::CDirectory::ExpandDir.
//
// Thread rule: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vz::platform {

// Full path of the running executable (readlink of /proc/self/exe), read once per process.
// Empty when it cannot be read.
const std::string& executable_path();

// The per-user application-data folder, without a trailing '/': $XDG_CONFIG_HOME when it is
// set to an absolute path, otherwise $HOME/.config (the home folder from the password
// database when $HOME is unset). The folder and its missing parents are created (mode 0700).
// False, with out untouched, when no home folder is known or the folder cannot be created.
bool appdata_dir(std::string& out);

// Free bytes available to the caller and total bytes of the volume holding path (statvfs,
// 64-bit products of the fragment size). False when the volume cannot be queried.
bool volume_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);

// Creates path and every missing parent with the given mode. True when path is a directory
// afterwards; errno tells the cause otherwise.
bool make_dirs(const std::string& path, unsigned mode);

}  // namespace vz::platform
