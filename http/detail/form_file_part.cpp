#include "http/detail/form_file_part.h"

#include <strings.h>

#include <cstring>

#include "http/detail/url_text.h"

namespace vz::detail {

namespace {

size_t FindText(const char* data, size_t length, const std::string& what, size_t from) {
    if (what.empty() || length < what.size()) return std::string::npos;
    for (size_t i = from; i + what.size() <= length; ++i)
        if (std::memcmp(data + i, what.data(), what.size()) == 0) return i;
    return std::string::npos;
}

}  // namespace

bool PartHeadNamesFile(const char* head, size_t length) {
    static const char kName[] = "content-disposition:";
    const size_t nlen = sizeof(kName) - 1;
    for (size_t i = 0; i + nlen <= length; ++i) {
        if ((i != 0 && head[i - 1] != '\n') || strncasecmp(head + i, kName, nlen) != 0) continue;
        size_t end = i + nlen;
        while (end < length && head[end] != '\r' && head[end] != '\n') ++end;
        std::string name;
        return ContentDispositionFileName(std::string(head + i + nlen, end - i - nlen), name);
    }
    return false;
}

FilePartSearch FindFormFilePart(const char* data, size_t length, const std::string& boundary,
                                size_t& fileHeadEnd) {
    fileHeadEnd = 0;
    const size_t headEnd = FindText(data, length, "\r\n\r\n", 0);
    if (headEnd == std::string::npos || boundary.empty()) return FilePartSearch::kNeedMore;
    // The first delimiter line may directly follow the head; later ones follow a CR LF.
    const std::string first = "--" + boundary + "\r\n";
    size_t at = FindText(data, length, first, headEnd + 4);
    if (at == std::string::npos) return FilePartSearch::kNeedMore;
    size_t partHead = at + first.size();
    const std::string delim = "\r\n--" + boundary;
    for (;;) {
        const size_t blank = FindText(data, length, "\r\n\r\n", partHead - 2);
        if (blank == std::string::npos) return FilePartSearch::kNeedMore;
        if (PartHeadNamesFile(data + partHead, blank + 2 - partHead)) {
            fileHeadEnd = blank + 4;
            return FilePartSearch::kFound;
        }
        // Skip this field's value up to the next delimiter that starts a part or ends the form.
        size_t from = blank + 4;
        for (;;) {
            at = FindText(data, length, delim, from);
            if (at == std::string::npos) return FilePartSearch::kNeedMore;
            const size_t after = at + delim.size();
            if (after + 2 > length) return FilePartSearch::kNeedMore;
            if (data[after] == '-' && data[after + 1] == '-') return FilePartSearch::kNone;
            if (data[after] == '\r' && data[after + 1] == '\n') {
                partHead = after + 2;
                break;
            }
            from = at + 1;  // "\r\n--boundary" followed by anything else is data
        }
    }
}

}  // namespace vz::detail
