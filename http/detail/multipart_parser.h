// The body of a multipart/form-data upload, read as it arrives.
//
// The request head reader has already consumed the HTTP head, the first delimiter line and
// the first part's own head, so the parser starts inside the first part's data. It passes
// that data on and stops at the closing delimiter "\r\n--BOUNDARY--". A part delimiter
// "\r\n--BOUNDARY\r\n" ends the first part early; the parts after it are skipped until the
// closing delimiter. Any other text after "\r\n--BOUNDARY" is data.
//
// Delimiters may be split across reads at any offset: the parser is a resumable state
// machine that holds back only the bytes that may still begin a delimiter (they are always a
// prefix of the delimiter itself, so nothing is copied) and releases them as data as soon as
// they can no longer match. It never reads outside the bytes it is given.
//
// Thread rule: one thread at a time (the channel's worker task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vz::detail {

class MultipartBodyParser {
public:
    enum State {
        kFirstPart = 0,  // passing on the first part's data
        kSkipping = 1,   // after a part delimiter: waiting for the closing delimiter
        kDone = 2,       // the closing delimiter was read
    };
    // Receives data of the first part; false stops the parser (Feed returns what it consumed
    // up to that block and Failed() turns true).
    using DataFn = bool (*)(void* context, const unsigned char* data, size_t length);

    // boundary without the leading "--"; an empty boundary is refused.
    bool Reset(const char* boundary, size_t length);

    // Feeds the next bytes. Returns how many were consumed: all of them, or (kDone) those up
    // to and including the closing delimiter; the rest belongs to no part.
    size_t Feed(const unsigned char* data, size_t length, DataFn fn, void* context);

    State GetState() const { return m_eState; }
    bool IsDone() const { return m_eState == kDone; }
    bool Failed() const { return m_bFailed; }
    // Whether a part delimiter was seen before the closing one.
    bool SawPartDelimiter() const { return m_bSawPart; }
    // Bytes held back as a possible delimiter start (not yet passed on).
    size_t Held() const { return m_nMatched + m_nSuffix; }

private:
    void Emit(const unsigned char* data, size_t length, DataFn fn, void* context);

    std::string m_strDelim;           // "\r\n--" + boundary
    std::vector<uint32_t> m_vecFail;  // KMP failure function of the delimiter
    size_t m_nMatched = 0;            // delimiter bytes matched so far
    unsigned char m_szSuffix[2] = {0, 0};
    size_t m_nSuffix = 0;  // bytes read after a full delimiter match
    State m_eState = kFirstPart;
    bool m_bFailed = false;
    bool m_bSawPart = false;
};

}  // namespace vz::detail
