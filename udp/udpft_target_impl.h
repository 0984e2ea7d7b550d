// Where a received file lives while it arrives, and who may write it.
//
// A transfer never touches the file it will replace before the whole new file is on disk: the
// bytes go into a hidden sibling ".NAME.part" in the same folder (so the final rename stays on
// one volume), which is renamed over NAME once every block is flushed and synced. A transfer
// that stops keeps the part file, and the next one resumes from it.
//
// One writer per target at a time: a receiver claims the target's name (its folder resolved,
// so two spellings of one folder meet) for the whole transfer; a second receiver of the same
// name is refused while the first runs.
//
// Thread rule: any thread.
#pragma once

#include <string>

namespace vz::detail {

// "dir/.NAME.part" for "dir/NAME" (".NAME.part" for a bare NAME).
std::string udpft_part_path(const std::string& target);
// The key under which target is claimed: its folder resolved to an absolute path, then the name.
std::string udpft_target_key(const std::string& target);
// True when key was free and is now held; false when another transfer holds it.
bool udpft_claim_target(const std::string& key);
// Gives the key back (nothing when it is not held).
void udpft_release_target(const std::string& key);

}  // namespace vz::detail
