// Where a received file lives while it arrives. An HTTP upload or download and a UDP transfer
// never touch the file they will replace before the whole new file is on disk: the bytes go
// into the hidden sibling ".NAME.part" in the same folder, which is renamed over NAME once
// every byte is flushed and synced; a transfer that stops keeps it, and the next one resumes
// from it. A file server should neither serve nor accept such names.
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <string>

#include "exports/vzkit_export.h"

namespace vz {

// "dir/.NAME.part" for "dir/NAME" (".NAME.part" for a bare NAME).
VZ_API std::string PartialFilePath(const std::string& target);
// Whether a base name has the partial-file form ".X.part".
VZ_API bool IsPartialFileName(const std::string& baseName);

}  // namespace vz
