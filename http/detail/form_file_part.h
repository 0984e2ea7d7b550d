// Where a multipart/form-data request's file part starts. A form sends its fields in page
// order, so the part that carries a file name may follow text fields ("note=hi" first): the
// request head reader lets the head run on to the head of the first part whose
// Content-Disposition names a file, so its data is what the body sink receives.
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vz::detail {

enum class FilePartSearch {
    kFound,     // fileHeadEnd: the index after the file part's own head (its blank line)
    kNeedMore,  // the bytes end before a file part or the closing delimiter shows up
    kNone,      // the form has no file part before its closing delimiter (or is malformed)
};

// data[0, length) starts with the request head; boundary without the leading "--".
FilePartSearch FindFormFilePart(const char* data, size_t length, const std::string& boundary,
                                size_t& fileHeadEnd);

// Whether a part's own head (its header lines) has a Content-Disposition that names a file
// (filename= or filename*=).
bool PartHeadNamesFile(const char* head, size_t length);

}  // namespace vz::detail
