// Validators of a served file and the conditional-request rules that use them: a strong
// entity tag made of size, modification time and inode, Last-Modified in whole seconds, and
// the evaluation order of If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// (a failed If-Match wins over everything after it, and If-Modified-Since is only read when
// there is no If-None-Match). If-Range decides whether a range request gets its range or the
// whole file.
#pragma once

#include <cstdint>
#include <string>

namespace vz::detail {

struct FileValidator {
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanos = 0;
    uint64_t inode = 0;
    bool exists = false;  // false for an upload target that is not there yet
};

// Fills the validator from the file's status; false (and exists = false) when it has none.
bool ReadFileValidator(const std::string& path, FileValidator& v);
// The same from an open file's descriptor (the file being sent, whatever its name now holds).
bool ReadFileValidator(int fd, FileValidator& v);
// The file's modification time as an HTTP date, for Last-Modified.
std::string LastModified(const FileValidator& v);

// "\"<size hex>-<mtime ns hex>-<inode hex>\"": changes whenever the content may have changed.
std::string StrongETag(const FileValidator& v);

// The request's conditional headers, as found in its head (absent ones empty).
struct RequestConditions {
    std::string ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, ifRange;
};
RequestConditions ReadRequestConditions(const std::string& head);

enum class ConditionOutcome {
    kProceed,             // no condition, or every condition holds
    kNotModified,         // 304 (GET/HEAD only)
    kPreconditionFailed,  // 412
};

// Evaluates the conditions for a request with the given method against the target's state.
// `safeMethod` is true for GET and HEAD. A malformed date is ignored, as if absent.
ConditionOutcome EvaluateConditions(const RequestConditions& c, bool safeMethod,
                                    const FileValidator& v);

// Whether a Range request may be served as a range: true without If-Range, or when If-Range
// names the current strong entity tag, or a date equal to the file's Last-Modified (a weak
// tag never matches).
bool IfRangeAllowsRange(const std::string& ifRange, const FileValidator& v);

}  // namespace vz::detail
