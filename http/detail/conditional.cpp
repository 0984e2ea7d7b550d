#include "http/detail/conditional.h"

#include <sys/stat.h>

#include <cstdio>

#include "http/detail/http_date.h"
#include "http/httpinfo_parser.h"

namespace vz::detail {

namespace {

std::string Header(const std::string& head, const char* name) {
    vz::strutf8 h(head.c_str(), static_cast<uint32_t>(head.size()));
    vz::strutf8 value;
    if (head.empty() || !CHttpInfoParser::QueryInfo(h, name, value)) return std::string();
    return std::string(value.c_str(), value.length());
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Walks a comma-separated entity-tag list. `strong` selects the strong comparison (both tags
// strong and equal) instead of the weak one (equal after dropping W/).
bool ListMatches(const std::string& list, const std::string& etag, bool strong) {
    if (Trim(list) == "*") return true;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string item =
            Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        pos = comma == std::string::npos ? list.size() : comma + 1;
        bool weak = item.compare(0, 2, "W/") == 0;
        if (weak) item = item.substr(2);
        if (strong && weak) continue;
        if (item == etag) return true;
    }
    return false;
}

bool ValidatorFromStat(int statResult, const struct stat& st, FileValidator& v) {
    v = FileValidator();
    if (statResult != 0 || !S_ISREG(st.st_mode)) return false;
    v.size = static_cast<uint64_t>(st.st_size);
    v.mtimeSeconds = st.st_mtim.tv_sec;
    v.mtimeNanos = st.st_mtim.tv_nsec;
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.exists = true;
    return true;
}

}  // namespace

bool ReadFileValidator(const std::string& path, FileValidator& v) {
    struct stat st;
    const int r = ::stat(path.c_str(), &st);
    return ValidatorFromStat(r, st, v);
}

bool ReadFileValidator(int fd, FileValidator& v) {
    struct stat st;
    const int r = ::fstat(fd, &st);
    return ValidatorFromStat(r, st, v);
}

std::string LastModified(const FileValidator& v) { return FormatHttpDate(v.mtimeSeconds); }

std::string StrongETag(const FileValidator& v) {
    char buf[80];
    unsigned long long ns = static_cast<unsigned long long>(v.mtimeSeconds) * 1000000000ull +
                            static_cast<unsigned long long>(v.mtimeNanos);
    std::snprintf(buf, sizeof(buf), "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(v.size),
                  ns, static_cast<unsigned long long>(v.inode));
    return buf;
}

RequestConditions ReadRequestConditions(const std::string& head) {
    RequestConditions c;
    c.ifMatch = Header(head, "If-Match");
    c.ifNoneMatch = Header(head, "If-None-Match");
    c.ifModifiedSince = Header(head, "If-Modified-Since");
    c.ifUnmodifiedSince = Header(head, "If-Unmodified-Since");
    c.ifRange = Header(head, "If-Range");
    return c;
}

ConditionOutcome EvaluateConditions(const RequestConditions& c, bool safeMethod,
                                    const FileValidator& v) {
    const std::string etag = v.exists ? StrongETag(v) : std::string();
    int64_t when = 0;
    if (!c.ifMatch.empty()) {
        if (!v.exists || !ListMatches(c.ifMatch, etag, true))
            return ConditionOutcome::kPreconditionFailed;
    } else if (!c.ifUnmodifiedSince.empty() && ParseHttpDate(Trim(c.ifUnmodifiedSince), when)) {
        if (v.exists && v.mtimeSeconds > when) return ConditionOutcome::kPreconditionFailed;
    }
    if (!c.ifNoneMatch.empty()) {
        // "*" matches any current representation; an absent target matches nothing.
        if (v.exists && ListMatches(c.ifNoneMatch, etag, false))
            return safeMethod ? ConditionOutcome::kNotModified
                              : ConditionOutcome::kPreconditionFailed;
    } else if (safeMethod && v.exists && !c.ifModifiedSince.empty() &&
               ParseHttpDate(Trim(c.ifModifiedSince), when)) {
        if (v.mtimeSeconds <= when) return ConditionOutcome::kNotModified;
    }
    return ConditionOutcome::kProceed;
}

bool IfRangeAllowsRange(const std::string& ifRange, const FileValidator& v) {
    std::string value = Trim(ifRange);
    if (value.empty()) return true;
    if (!v.exists) return false;
    if (value[0] == '"') return value == StrongETag(v);
    if (value.compare(0, 2, "W/") == 0) return false;
    int64_t when = 0;
    return ParseHttpDate(value, when) && when == v.mtimeSeconds;
}

}  // namespace vz::detail
