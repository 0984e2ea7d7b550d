/*
 * Gives a file-serving handler two answers built on the detail helpers: the status a conditional
 * request ends with, and the HTML page of a folder. Both read the file system at the time of the
 * call and keep nothing between calls.
 */
#include "http/file_serving.h"

#include <utility>
#include <vector>

#include "http/detail/conditional.h"
#include "http/detail/dir_listing.h"

namespace vz {

uint32_t EvaluateFileConditions(const std::string& head, const std::string& path, bool safeMethod) {
    detail::FileValidator validator;
    detail::ReadFileValidator(path, validator);
    switch (
        detail::EvaluateConditions(detail::ReadRequestConditions(head), safeMethod, validator)) {
        case detail::ConditionOutcome::kProceed:
            return 0;
        case detail::ConditionOutcome::kNotModified:
            return 304;
        case detail::ConditionOutcome::kPreconditionFailed:
            break;
    }
    // Only the failed-precondition case breaks out of the switch to get here.
    return 412;
}

bool DirectoryListingPage(const std::string& dirPath, const std::string& urlPath,
                          const std::string& uploadAction, std::string& page) {
    // Cleared before the folder is read, so a caller that reuses its string gets an empty page on
    // failure.
    page.clear();
    std::vector<detail::ListingEntry> entries;
    if (!detail::ReadListingEntries(dirPath, entries)) return false;
    page = detail::RenderDirectoryListing(urlPath, std::move(entries), uploadAction);
    return true;
}

}  // namespace vz
