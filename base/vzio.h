// Plain file functions (the vzio family). Every file name is UTF-8 and goes to the system
// call as it is, so any Unicode path works; names are case-sensitive and '\' is an ordinary
// character on Linux. Failures are logged with the module tag "vzfile".
//
// Thread rule: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "exports/vzkit_export.h"

extern "C" {

// Opens name with the fopen mode. Null with errno 22 ("fopen illegal argument!") for a null
// argument; null with the system's errno when the open fails.
VZ_API FILE* vzio_fopen(const char* name, const char* mode);

// Renames from to to. 0 on success; 22 for a null argument ("rename illegal argument!");
// otherwise the system's errno (also left in errno).
VZ_API int vzio_rename(const char* from, const char* to);

// Removes the directory (when path is one; it must be empty) or the file. 0 on success, -1
// on failure with errno set; 22 for a null argument ("remove illegal argument!").
VZ_API int vzio_remove(const char* path);

// The directory of the running executable, UTF-8 with '/' separators and a trailing '/',
// computed once and cached for the process. Null when it cannot be read. The three names are
// kept for callers that ask for the installation, application or document folder.
VZ_API const char* vzio_getinstalldir(void);
VZ_API const char* vzio_getappdir(void);
VZ_API const char* vzio_getdocdir(void);

// Free bytes (available to the caller) of the volume holding path; the volume's total bytes
// go to *total when total is not null. 0 on failure ("fsinfo illegal argument!" for null).
VZ_API unsigned long long vzio_fsinfo(const char* path, unsigned long long* total);

// Copies the file from into to (created or replaced) in chunks of 512000 bytes. True when
// every byte was copied and flushed to the disk (fsync). The bytes go to a hidden sibling of
// the target (".NAME.<pid>-<n>.part") that replaces it only then: on failure (false, errno
// set: 28 disk full, 27 file size limit, 5 I/O error, …) the target is left as it was, or
// absent, and no partial file remains. An existing target keeps its permission bits; a link
// as target is followed. Refuses (false, errno 22) when both names denote the same file, so a
// copy onto itself never truncates the source.
VZ_API bool vzio_copyfile(const char* from, const char* to);

// Size of the file in bytes (64-bit); 0 when it cannot be opened.
VZ_API uint64_t vzio_fsize(const char* path);

}  // extern "C"
