// The HTML page the file server shows for a folder: one row per entry with an escaped,
// percent-encoded link, its size and modification time, a parent link, folders first and
// names sorted; hidden entries (names starting with '.', which include the partial files of
// uploads in progress) are left out. Optionally an upload form that posts to the upload route.
// Plain HTML with a little CSS, readable on a phone, no script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vz::detail {

struct ListingEntry {
    std::string name;  // raw bytes of the file name (UTF-8 on a sane system)
    bool isDir = false;
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
};

// Reads the entries of a folder (not following into sub-folders; symbolic links are shown as
// what they point to, and left out when they point nowhere). False when it cannot be read.
bool ReadListingEntries(const std::string& dirPath, std::vector<ListingEntry>& entries);

// `urlPath` is the folder's path as the client asked for it, ending in '/', already decoded
// ("/files/docs/"); `uploadAction`, when not empty, is the form's target ("/upload/").
std::string RenderDirectoryListing(const std::string& urlPath, std::vector<ListingEntry> entries,
                                   const std::string& uploadAction);

// Text escaped for HTML content and attribute values.
std::string HtmlEscape(const std::string& text);
// A path escaped for a URL: every byte outside unreserved characters and '/' as %XX.
std::string PercentEncodePath(const std::string& path);

}  // namespace vz::detail
