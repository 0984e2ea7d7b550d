// Chunked body decoding as a resumable state machine.
#include "http/detail/chunk_decoder.h"

namespace vz::detail {

namespace {
// Returns the digit's value, 0 to 15, or -1 for any other byte, which Feed takes as the end of the
// size digits.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Assigns a fresh decoder, so the finished or failed state, the totals and the collected trailer
// all go. Needed before reuse, since Feed does nothing more once it is done or has failed.
void CHttpChunkDecoder::Reset() { *this = CHttpChunkDecoder(); }

// Makes the error permanent: later Feed calls return kError with nothing consumed. Callers set
// consumed first, as it isn't touched here.
CHttpChunkDecoder::Result CHttpChunkDecoder::Fail(Error e) {
    m_state = kStateError;
    m_error = e;
    return kError;
}

// Runs the input through the states. All progress is kept in members, so a body may be split
// between calls at any byte. A state that leaves i alone hands the same byte to the next state. On
// kDone, consumed stops just after the body, and any bytes beyond it are left to the caller.
CHttpChunkDecoder::Result CHttpChunkDecoder::Feed(const unsigned char* data, size_t length,
                                                  const DataFn& onData, size_t& consumed) {
    consumed = 0;
    if (m_state == kStateDone) return kDone;
    if (m_state == kStateError) return kError;
    size_t i = 0;
    while (i < length) {
        unsigned char c = data[i];
        switch (m_state) {
            case kStateSize: {
                int v = HexValue(c);
                if (v >= 0) {
                    // Leading zeros count towards the limit too, as every digit read raises
                    // m_digits.
                    if (m_digits >= kMaxSizeDigits) {
                        consumed = i;
                        return Fail(kErrTooManyDigits);
                    }
                    // Each digit shifts the earlier ones up by four bits: "1a" gives 1, then 16 +
                    // 10 = 26.
                    m_chunkSize = (m_chunkSize << 4) | static_cast<uint64_t>(v);
                    ++m_digits;
                    ++i;
                    break;
                }
                if (m_digits == 0) {
                    consumed = i;
                    return Fail(kErrNoDigits);
                }
                m_state = kStateSizeTail;
                break;  // re-examine c in the tail state
            }
            case kStateSizeTail:
                // Blanks may follow the size, but a digit after them is an error, as in "1 2".
                if (c == ' ' || c == '\t') {
                    ++i;
                } else if (c == ';') {
                    m_state = kStateExt;
                    ++i;
                } else if (c == '\r') {
                    m_state = kStateSizeLF;
                    ++i;
                } else if (c == '\n') {
                    m_state = kStateSizeLF;  // bare LF: handled below without consuming
                } else {
                    consumed = i;
                    return Fail(kErrBadSizeLine);
                }
                break;
            case kStateExt:
                if (c == '\n') {
                    // The LF isn't consumed here, so that kStateSizeLF alone decides what follows
                    // the size line.
                    m_state = kStateSizeLF;
                } else {
                    if (c < 0x20 && c != '\t' && c != '\r') {
                        consumed = i;
                        return Fail(kErrBadSizeLine);
                    }
                    ++i;
                }
                break;
            case kStateSizeLF:
                if (c != '\n') {
                    consumed = i;
                    return Fail(kErrBadSizeLine);
                }
                ++i;
                // A zero size, also written "000", has no data and leads straight to the trailers.
                if (m_chunkSize == 0) {
                    m_lastChunk = true;
                    m_state = kStateTrailerLineStart;
                } else {
                    // Tested before any data of the chunk is passed on, so adding to m_total below
                    // can't overflow.
                    if (m_total > UINT64_MAX - m_chunkSize) {
                        consumed = i;
                        return Fail(kErrTotalTooLarge);
                    }
                    m_remaining = m_chunkSize;
                    m_state = kStateData;
                }
                break;
            case kStateData: {
                size_t avail = length - i;
                // The smaller value is picked before the cast, so a chunk size beyond size_t isn't
                // cut short.
                size_t take = m_remaining < avail ? static_cast<size_t>(m_remaining) : avail;
                // Passes on whatever part of the chunk is at hand, straight from the caller's
                // buffer: a 10-byte chunk arriving as 4 and 6 bytes makes two calls. If onData
                // returns false, the piece is counted neither in consumed nor in m_total.
                if (!onData(data + i, take)) {
                    consumed = i;
                    return Fail(kErrWriteFailed);
                }
                i += take;
                m_remaining -= take;
                m_total += take;
                if (m_remaining == 0) m_state = kStateDataCR;
                break;
            }
            case kStateDataCR:
                if (c == '\r') {
                    m_state = kStateDataLF;
                    ++i;
                } else if (c == '\n') {
                    // A bare LF is accepted as the end of the data; it is consumed in
                    // kStateDataLF.
                    m_state = kStateDataLF;
                } else {
                    consumed = i;
                    return Fail(kErrBadDataEnd);
                }
                break;
            case kStateDataLF:
                if (c != '\n') {
                    consumed = i;
                    return Fail(kErrBadDataEnd);
                }
                ++i;
                m_state = kStateSize;
                // Without clearing both, the next chunk's digits would be appended to the old
                // size.
                m_chunkSize = 0;
                m_digits = 0;
                break;
            case kStateTrailerLineStart:
                if (c == '\r') {
                    m_state = kStateTrailerEndLF;
                    ++i;
                } else if (c == '\n') {
                    ++i;
                    m_state = kStateDone;
                    consumed = i;
                    // Returns at once, even with input left, since the following bytes don't
                    // belong to this body.
                    return kDone;
                } else {
                    m_state = kStateTrailerLine;
                }
                break;
            case kStateTrailerLine:
                // The limit covers all trailer lines together, their line ends included.
                if (m_trailer.size() >= kMaxTrailer) {
                    consumed = i;
                    return Fail(kErrTrailerTooLong);
                }
                m_trailer += static_cast<char>(c);
                ++i;
                if (c == '\n') m_state = kStateTrailerLineStart;
                break;
            case kStateTrailerEndLF:
                if (c != '\n') {
                    // A CR that does not end the trailers starts a (strange) trailer line.
                    if (m_trailer.size() >= kMaxTrailer) {
                        consumed = i;
                        return Fail(kErrTrailerTooLong);
                    }
                    // The CR was consumed at the line start without being stored, so it is put
                    // back here before kStateTrailerLine takes the current byte.
                    m_trailer += '\r';
                    m_state = kStateTrailerLine;
                    break;
                }
                ++i;
                m_state = kStateDone;
                consumed = i;
                return kDone;
            case kStateDone:
            case kStateError:
                consumed = i;
                return m_state == kStateDone ? kDone : kError;
        }
    }
    // All input is used up and the body is still open; the next call goes on from m_state.
    consumed = i;
    return kNeedMore;
}

}  // namespace vz::detail
