// Resumable multipart body parser (see multipart_parser.h).
#include "http/detail/multipart_parser.h"

#include <cstring>

namespace vz::detail {

bool MultipartBodyParser::Reset(const char* boundary, size_t length) {
    m_strDelim.clear();
    m_vecFail.clear();
    m_nMatched = 0;
    m_nSuffix = 0;
    m_eState = kFirstPart;
    m_bFailed = false;
    m_bSawPart = false;
    if (boundary == nullptr || length == 0) return false;
    m_strDelim.assign("\r\n--");
    m_strDelim.append(boundary, length);
    // fail[k]: length of the longest proper prefix of delim[0..k) that is also its suffix.
    const size_t n = m_strDelim.size();
    m_vecFail.assign(n + 1, 0);
    size_t k = 0;
    for (size_t i = 1; i < n; ++i) {
        while (k > 0 && m_strDelim[i] != m_strDelim[k]) k = m_vecFail[k];
        if (m_strDelim[i] == m_strDelim[k]) ++k;
        m_vecFail[i + 1] = static_cast<uint32_t>(k);
    }
    return true;
}

void MultipartBodyParser::Emit(const unsigned char* data, size_t length, DataFn fn, void* context) {
    if (length == 0 || m_eState != kFirstPart || m_bFailed || fn == nullptr) return;
    if (!fn(context, data, length)) m_bFailed = true;
}

size_t MultipartBodyParser::Feed(const unsigned char* data, size_t length, DataFn fn,
                                 void* context) {
    if (m_strDelim.empty() || data == nullptr) return 0;
    const auto* delim = reinterpret_cast<const unsigned char*>(m_strDelim.data());
    const size_t dlen = m_strDelim.size();
    size_t i = 0;
    size_t runStart = 0;  // first byte of p not yet passed on (valid while nothing is held)
    while (i < length && m_eState != kDone && !m_bFailed) {
        if (m_nMatched == dlen) {
            // Two bytes after "\r\n--BOUNDARY" decide what it was.
            m_szSuffix[m_nSuffix++] = data[i++];
            if (m_nSuffix < 2) continue;
            m_nMatched = 0;
            m_nSuffix = 0;
            runStart = i;
            if (m_szSuffix[0] == '-' && m_szSuffix[1] == '-') {
                m_eState = kDone;
                return i;
            }
            if (m_szSuffix[0] == '\r' && m_szSuffix[1] == '\n') {
                m_bSawPart = true;
                if (m_eState == kFirstPart) m_eState = kSkipping;
                continue;
            }
            // Not a delimiter: the matched text is data, except its longest end that is also
            // the delimiter's start (a delimiter may overlap itself); that part stays matched
            // and the two bytes are looked at again (they may continue or begin a delimiter).
            const size_t keep = m_vecFail[dlen];
            Emit(delim, dlen - keep, fn, context);
            m_nMatched = keep;
            const unsigned char again[2] = {m_szSuffix[0], m_szSuffix[1]};
            Feed(again, 2, fn, context);
            if (m_nMatched == 0 && m_nSuffix == 0) runStart = i;
            continue;
        }
        if (m_nMatched == 0) {
            // Fast path: everything up to the next CR is data.
            const void* cr = std::memchr(data + i, '\r', length - i);
            if (cr == nullptr) {
                i = length;
                break;
            }
            i = static_cast<size_t>(static_cast<const unsigned char*>(cr) - data);
            Emit(data + runStart, i - runStart, fn, context);
            m_nMatched = 1;
            ++i;
            continue;
        }
        const unsigned char c = data[i];
        while (m_nMatched > 0 && delim[m_nMatched] != c) {
            const size_t keep = m_vecFail[m_nMatched];
            Emit(delim, m_nMatched - keep, fn, context);
            m_nMatched = keep;
        }
        if (delim[m_nMatched] == c) {
            ++m_nMatched;
            ++i;
        } else {
            runStart = i;  // plain data again from here
            ++i;
        }
    }
    if (m_nMatched == 0 && m_nSuffix == 0 && m_eState != kDone && runStart < i)
        Emit(data + runStart, i - runStart, fn, context);
    return i;
}

}  // namespace vz::detail
