// The UDP receiver's names for the shared receive rules (base/detail/receive_target.h).
#include "base/detail/receive_target.h"
#include "udp/udpft_target_impl.h"

namespace vz::detail {

std::string udpft_part_path(const std::string& target) { return partial_file_path(target); }

std::string udpft_target_key(const std::string& target) { return receive_target_key(target); }

bool udpft_claim_target(const std::string& key) { return claim_receive_target(key); }

void udpft_release_target(const std::string& key) { release_receive_target(key); }

}  // namespace vz::detail
