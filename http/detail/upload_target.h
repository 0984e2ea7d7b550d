// The files behind an upload the server receives: the hidden partial file a body is written
// into (".NAME.part" beside NAME, renamed over NAME once the whole body is on the disk), and
// the process-wide table of names being received, so that one name has one writer at a time.
//
// Thread rule: any thread; the table takes its own lock.
#pragma once

#include <string>

namespace vz::detail {

// "DIR/.NAME.part" for "DIR/NAME" (".NAME.part" for a bare name).
std::string UploadPartPath(const std::string& target);
// Whether a base name is the partial-file form ".X.part" (such names are never served or
// uploaded to by name).
bool IsUploadPartName(const std::string& baseName);

// The table's key for a target: its folder resolved (symlinks, "..") followed by the base
// name, so two spellings of one file share a key; the path itself when the folder does not
// resolve.
std::string UploadTargetKey(const std::string& target);
// Enters key; false when it is already there (another upload of that name is running).
bool ClaimUploadTarget(const std::string& key);
// Removes key (nothing when absent).
void ReleaseUploadTarget(const std::string& key);

}  // namespace vz::detail
