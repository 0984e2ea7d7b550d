#include "base/partial_file.h"

#include "base/detail/receive_target.h"

namespace vz {

std::string PartialFilePath(const std::string& target) { return detail::partial_file_path(target); }

bool IsPartialFileName(const std::string& baseName) {
    return detail::is_partial_file_name(baseName);
}

}  // namespace vz
