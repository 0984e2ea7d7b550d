// CHttpChunkDecoder: a resumable decoder of chunked HTTP bodies.
//
// Feed it received bytes in any split; it hands the chunk data to a callback and reports
// kNeedMore until the body is complete (kDone) or malformed (kError). It reads the whole
// message end: the last-chunk line, the optional trailer lines and the empty line that ends
// them, so a connection whose body was decoded to kDone holds no bytes of this message any
// more and can carry the next request. Bytes after the end are not consumed (see Feed).
//
// Rules (a peer's text is hostile: sizes are checked before arithmetic):
// - a size line is 1..16 hexadecimal digits, then optional blanks and ";extensions", then
//   CR LF (a bare LF is accepted); a 17th digit, no digit, or a byte that is not allowed
//   fails;
// - the total body may not pass 2^64 - 1 bytes;
// - after each chunk's data comes CR LF (or LF); anything else fails, so a wrong size never
//   turns into silently shifted data;
// - trailer lines are kept (up to 2048 bytes including their line ends) and available after
//   kDone; more fails.
//
// Thread rule: one owner thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vz::detail {

class CHttpChunkDecoder {
public:
    enum Result { kNeedMore = 0, kDone = 1, kError = 2 };
    enum Error {
        kErrNone = 0,
        kErrTooManyDigits,   // a 17th hex digit
        kErrNoDigits,        // a size line without digits
        kErrBadSizeLine,     // an unexpected byte in a size line
        kErrBadDataEnd,      // no CR LF after a chunk's data
        kErrTrailerTooLong,  // trailers over 2048 bytes
        kErrTotalTooLarge,   // the body would pass 2^64 - 1 bytes
        kErrWriteFailed,     // the callback refused the data
    };
    static constexpr unsigned kMaxSizeDigits = 16;
    static constexpr size_t kMaxTrailer = 2048;

    // Receives chunk data; returns false to stop decoding (kErrWriteFailed).
    using DataFn = std::function<bool(const unsigned char* data, size_t length)>;

    CHttpChunkDecoder() = default;

    // Decodes as much of data as belongs to the body. consumed is the number of bytes used
    // (equal to length unless the result is kDone and bytes follow the body's end).
    Result Feed(const unsigned char* data, size_t length, const DataFn& onData, size_t& consumed);

    void Reset();
    bool IsDone() const { return m_state == kStateDone; }
    Error GetError() const { return m_error; }
    // Trailer lines as received (each with its line end; without the final empty line).
    const std::string& GetTrailer() const { return m_trailer; }
    uint64_t GetDecodedLength() const { return m_total; }
    // Size of the chunk whose data is being read (for log lines).
    uint64_t GetChunkSize() const { return m_chunkSize; }
    unsigned GetDigitCount() const { return m_digits; }

private:
    enum State {
        kStateSize,              // hex digits
        kStateSizeTail,          // blanks after the digits, before ';' or CR LF
        kStateExt,               // extension text up to LF
        kStateSizeLF,            // CR seen, LF expected
        kStateData,              // chunk data
        kStateDataCR,            // CR (or LF) after data
        kStateDataLF,            // LF after data's CR
        kStateTrailerLineStart,  // start of a trailer line (empty line ends the body)
        kStateTrailerLine,       // inside a trailer line
        kStateTrailerEndLF,      // CR of the final empty line seen
        kStateDone,
        kStateError,
    };

    Result Fail(Error e);

    State m_state = kStateSize;
    Error m_error = kErrNone;
    uint64_t m_chunkSize = 0;
    uint64_t m_remaining = 0;
    uint64_t m_total = 0;
    unsigned m_digits = 0;
    bool m_lastChunk = false;
    std::string m_trailer;
};

}  // namespace vz::detail
