// Where a received file lives while it arrives, and who may write it (the HTTP server's
// uploads and the UDP transfer's receiver share these rules and one table).
//
// A transfer never touches the file it will replace before the whole new file is on disk:
// the bytes go into a hidden sibling ".NAME.part" in the same folder (so the final rename
// stays on one volume), which is renamed over NAME once every byte is flushed and synced. A
// transfer that stops keeps the part file, and the next one resumes from it.
//
// One writer per target at a time, in the whole process: a receiver claims the target's name
// (its folder resolved, so two spellings of one folder meet) for as long as it writes; a
// second receiver of the same name, by either protocol, is refused while the first runs.
//
// Thread rule: any thread; the table takes its own lock.
#pragma once

#include <string>

namespace vz::detail {

// "dir/.NAME.part" for "dir/NAME" (".NAME.part" for a bare NAME).
std::string partial_file_path(const std::string& target);
// Whether a base name has the partial-file form ".X.part" (such names are never served or
// written to by name).
bool is_partial_file_name(const std::string& baseName);
// The key under which target is claimed: its folder resolved to an absolute path, then the
// name; the path itself when the folder does not resolve.
std::string receive_target_key(const std::string& target);
// True when key was free and is now held; false when another writer holds it.
bool claim_receive_target(const std::string& key);
// Gives the key back (nothing when it is not held).
void release_receive_target(const std::string& key);

}  // namespace vz::detail
