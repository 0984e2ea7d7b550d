// Helpers for a request handler that serves files of a folder through IHttpServer: the
// conditional-request rules for a file (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, judged against a strong entity tag of size, modification time and
// inode) and the HTML page of a folder.
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "exports/vzkit_export.h"

namespace vz {

// Evaluates the conditional headers found in a request head against the file at path (a
// missing file is judged as absent: If-None-Match: * holds, If-Match fails). safeMethod is
// true for GET and HEAD. Returns 0 when the request may go on, 304 (Not Modified, safe
// methods only) or 412 (Precondition Failed). A malformed date counts as absent.
VZ_API uint32_t EvaluateFileConditions(const std::string& head, const std::string& path,
                                       bool safeMethod);

// The HTML page for the folder dirPath: one row per entry with an escaped, percent-encoded
// link, its size and modification time, a parent link, folders first and names sorted; hidden
// entries (names starting with '.', which include partial files of transfers in progress) are
// left out. urlPath is the folder's path as the client asked for it, decoded and ending in
// '/'; uploadAction, when not empty, adds an upload form posting there. False when the folder
// cannot be read.
VZ_API bool DirectoryListingPage(const std::string& dirPath, const std::string& urlPath,
                                 const std::string& uploadAction, std::string& page);

}  // namespace vz
