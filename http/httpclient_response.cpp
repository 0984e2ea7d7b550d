// The HTTP client's response side: reading, the response head, the body and chunked bodies.
#include <cinttypes>
#include <cstring>

#include "base/strconv.h"
#include "base/vztime.h"
#include "http/detail/head_redact.h"
#include "http/detail/url.h"
#include "http/http_log_impl.h"
#include "http/httpclient_impl.h"
#include "net/detail/proxy_settings.h"

namespace vz {

HttpResponseDataWriter* CVZHttpClient::BodyWriter() {
    if (m_pEx->resp.info.status == 500) {
        // A server error's body is kept for the caller, never written to the target.
        if (!m_pEx->errorBody) {
            m_pEx->errorBody = new HttpResponseDataWriter(m_nId);
            m_pEx->errorBody->Open(0, vz::strutf8(""), nullptr);
        }
        return m_pEx->errorBody;
    }
    if (!m_pEx->writer) {
        m_pEx->writer = new HttpResponseDataWriter(m_nId);
        m_pEx->writer->Open(0, vz::strutf8(""), nullptr);
    }
    return m_pEx->writer;
}

void CVZHttpClient::OnRecv(CVZITCPSocket* socket) {
    if (socket != m_pSocket) return;
    if (!m_bRunning) {
        // Bytes on an idle connection (a late line end, a server's 408): the connection is
        // in an unknown state; reading them keeps the pump from spinning, closing ends it.
        unsigned char scratch[512];
        int n = socket->Recv(scratch, sizeof(scratch));
        HTTP_LOG(NOTICE, vz::logtag::http,
                 "Id[%" PRIu64 "] OnRecv but not bRunning, [%d] bytes, connection closed", m_nId,
                 n);
        CloseSocket();
        return;
    }
    FlushGraveyard();
    if (!m_pRecvBuf) {
        m_nRecvBufSize = kRecvBufSize;
        m_pRecvBuf = new unsigned char[m_nRecvBufSize + 1];
    }
    if (m_pEx->resp.headDone && !m_pBodyBuf) m_pBodyBuf = new unsigned char[kBodyBufSize];
    uint32_t step = m_nStep;
    bool rearmed = false;
    // A bounded number of reads per event keeps other sockets of the task served.
    for (int round = 0; round < 32 && step == m_nStep && m_bRunning; ++round) {
        if (m_pEx->resp.headDone && !m_pBodyBuf) m_pBodyBuf = new unsigned char[kBodyBufSize];
        if (!m_pEx->resp.headDone && m_pEx->resp.recvLen == m_nRecvBufSize &&
            m_nRecvBufSize < m_nMaxRespHead) {
            // A head longer than usual: the buffer grows (by doubling) up to the limit only
            // for the response that needs it.
            uint32_t size =
                m_nRecvBufSize * 2 < m_nMaxRespHead ? m_nRecvBufSize * 2 : m_nMaxRespHead;
            unsigned char* grown = new unsigned char[size + 1];
            std::memcpy(grown, m_pRecvBuf, m_pEx->resp.recvLen);
            delete[] m_pRecvBuf;
            m_pRecvBuf = grown;
            m_nRecvBufSize = size;
        }
        uint32_t space = m_pEx->resp.headDone ? kBodyBufSize : m_nRecvBufSize - m_pEx->resp.recvLen;
        unsigned char* dst = m_pEx->resp.headDone ? m_pBodyBuf : m_pRecvBuf + m_pEx->resp.recvLen;
        // A plain body bound for a file is received straight into the file writer's cache.
        unsigned char* cacheRoom = m_pEx->resp.headDone ? BodyCacheRoom(space) : nullptr;
        if (cacheRoom) dst = cacheRoom;
        if (space == 0) break;
        int n = socket->Recv(dst, space);
        if (n <= 0) break;
        if (!rearmed) {
            SetTimer(kTimerData, m_nDataTimeout, 1);
            rearmed = true;
        }
        m_pEx->resp.receivedAny = true;
        if (m_pEx->resp.headDone) {
            WriteContentData(dst, static_cast<uint32_t>(n), cacheRoom != nullptr);
        } else {
            m_pEx->resp.recvLen += static_cast<uint32_t>(n);
            AnalyseResp();
        }
        if (static_cast<uint32_t>(n) < space) break;  // drained for now
    }
}

void CVZHttpClient::AnalyseResp() {
    for (;;) {
        if (m_pEx->resp.recvLen < 4) return;
        const char* buf = reinterpret_cast<const char*>(m_pRecvBuf);
        const char* end = nullptr;
        for (uint32_t i = 0; i + 4 <= m_pEx->resp.recvLen; ++i)
            if (std::memcmp(buf + i, "\r\n\r\n", 4) == 0) {
                end = buf + i;
                break;
            }
        if (!end) {
            if (m_pEx->resp.recvLen >= m_nMaxRespHead) {
                HTTP_LOG(ERROR, vz::logtag::http,
                         "Id[%" PRIu64 "] before [%u] not recv Head Complete,let it Error", m_nId,
                         m_nMaxRespHead);
                SetFailReason(HTTP_FAIL_HEAD_TOO_LARGE);
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_FAILED);
            }
            return;
        }
        uint32_t headLen = static_cast<uint32_t>(end - buf) + 4;
        std::string head(buf, headLen);
        if (m_bSendHeadGBK) {
            vz::strutf16 u16;
            vz::strutf8 u8;
            if (vzgbk2utf16(head.data(), static_cast<uint32_t>(head.size()), u16) &&
                vzutf162utf8(u16.c_str(), u16.length(), u8))
                head.assign(u8.c_str(), u8.length());
        }
        std::string shown = detail::RedactHttpHead(head.data(), head.size());
        HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] AnalyseResp strRqHead[%s]", m_nId,
                 shown.c_str());

        detail::ResponseHeadInfo info;
        detail::HeadParse pr = detail::ParseResponseHead(head, info);
        if (pr == detail::HeadParse::kNoHttp) {
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] Error Analyse Code Head [%s] not find HTTP", m_nId,
                     shown.c_str());
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        if (pr == detail::HeadParse::kNoCode) {
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] Error Analyse Code Head [%s] not two space", m_nId,
                     shown.c_str());
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] dwResponseStatusCode[%u]", m_nId,
                 info.status);
        detail::StatusAction action = detail::ClassifyStatus(info.status);
        if (action == detail::StatusAction::kInterim) {
            // "100 Continue" and kin: the real response follows.
            std::memmove(m_pRecvBuf, m_pRecvBuf + headLen, m_pEx->resp.recvLen - headLen);
            m_pEx->resp.recvLen -= headLen;
            continue;
        }
        m_pEx->resp.head = head;
        m_pEx->resp.info = info;
        m_pEx->resp.headDone = true;
        // A forwarding proxy answers for itself with 407: it wants credentials, or did not take
        // the ones it got.
        if (info.status == 407 && !m_strForwardProxy.empty())
            SetFailReason(detail::GetGlobalProxySettings().user.empty()
                              ? HTTP_FAIL_PROXY_AUTH_MISSING
                              : HTTP_FAIL_PROXY_AUTH_REFUSED,
                          true);
        m_pEx->resp.connReusable = info.keepAlive;
        uint32_t bodyStart = headLen;
        uint32_t bodyBytes = m_pEx->resp.recvLen - headLen;
        m_pEx->resp.recvLen = 0;

        switch (action) {
            case detail::StatusAction::kRedirect: {
                m_pEx->resp.connReusable = false;  // the redirect's body is not read
                std::string loc = info.location;
                std::string next;
                if (loc.empty() || !detail::ResolveRedirectUrl(m_pEx->url, loc, next)) {
                    HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Get Location Fail [%s]",
                             m_nId, detail::RedactUrlUserInfo(loc).c_str());
                    NotifyComplete(HTTP_COMPLETE_NOT_FOUND);
                    return;
                }
                HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Redirection URL[%s]-->URL[%s]",
                         m_nId, detail::RedactUrlUserInfo(m_pEx->url).c_str(),
                         detail::RedactUrlUserInfo(next).c_str());
                if (next == m_pEx->url) {
                    NotifyComplete(HTTP_COMPLETE_NOT_FOUND);
                    return;
                }
                ++m_pEx->redirTimes;
                m_pEx->retryTimes = 0;
                HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] notify OnRedirected...", m_nId);
                // The sink may change the URL; it may also end this request (Cancel) and
                // start another, whose exchange is not this one.
                const uint32_t step = m_nStep;
                NotifyRedirected(next);
                if (step != m_nStep || !m_bRunning) return;
                m_pEx->redirectUrl = next;
                ReConnect();
                return;
            }
            case detail::StatusAction::kNotModified:
                NotifyComplete(HTTP_COMPLETE_NOT_MODIFIED);
                return;
            case detail::StatusAction::kRefused:
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_REFUSED);
                return;
            case detail::StatusAction::kNotFound:
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_NOT_FOUND);
                return;
            case detail::StatusAction::kUnavailable:
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_UNAVAILABLE);
                return;
            case detail::StatusAction::kRangeNotSatisfiable: {
                m_pEx->resp.connReusable = false;
                // "Content-Range: bytes */SIZE" equal to what is held: the file is already
                // complete, nothing is missing (dropping it to fetch it again would only cost
                // the transfer).
                const uint64_t held = m_pEx->writer ? m_pEx->writer->GetLength() : 0;
                uint64_t size = 0;
                if (!m_pEx->upload && held > 0 && detail::UnsatisfiedRangeSize(head, size) &&
                    size == held) {
                    HTTP_LOG(NOTICE, vz::logtag::http,
                             "Id[%" PRIu64 "] 416 for [%" PRIu64 "] held bytes of [%" PRIu64
                             "]: already complete",
                             m_nId, held, size);
                    m_pEx->resp.contentLength = size;
                    NotifyComplete(HTTP_COMPLETE_OK);
                    return;
                }
                if (m_pEx->restarted) {
                    NotifyComplete(HTTP_COMPLETE_FAILED);
                    return;
                }
                HTTP_LOG(NOTICE, vz::logtag::http, "Id[%" PRIu64 "] Set Recv File 0 Length", m_nId);
                RestartFromZero("416");
                return;
            }
            case detail::StatusAction::kFail:
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_FAILED);
                return;
            case detail::StatusAction::kInterim:
            case detail::StatusAction::kBody:
                break;
        }

        // The body of a 200, 206 or 500.
        if (pr == detail::HeadParse::kConflictingLength) {
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] Content-Length given twice with different values: refused",
                     m_nId);
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        if (pr == detail::HeadParse::kBadLength) {
            HTTP_LOG(ERROR, vz::logtag::http,
                     "Id[%" PRIu64 "] QueryInfo Content-Length FAIL (not a 64-bit number)", m_nId);
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        if (pr == detail::HeadParse::kBadRange && !m_pEx->upload) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Content-Range unusable", m_nId);
            m_pEx->resp.connReusable = false;
            NotifyComplete(HTTP_COMPLETE_FAILED);
            return;
        }
        if (info.chunked)
            HTTP_LOG(DEBUG, vz::logtag::http,
                     "Id[%" PRIu64 "] the Content type is chunked bWithChunkTrailer[%d]", m_nId,
                     info.trailer ? 1 : 0);
        m_pEx->resp.bodyExpected = info.contentLength;
        m_pEx->resp.contentLength = info.contentLength;
        if (!m_pEx->upload && info.status != 500) {
            uint64_t held = m_pEx->writer ? m_pEx->writer->GetLength() : 0;
            if (info.haveRange) {
                if (info.rangeStart != held) {
                    // The server sends from another offset than asked: appending would
                    // corrupt the file. Start again from 0, once.
                    HTTP_LOG(WARNING, vz::logtag::http,
                             "Id[%" PRIu64 "] Content-Range start [%" PRIu64 "] != held [%" PRIu64
                             "]",
                             m_nId, info.rangeStart, held);
                    m_pEx->resp.connReusable = false;
                    if (m_pEx->restarted) {
                        NotifyComplete(HTTP_COMPLETE_FAILED);
                        return;
                    }
                    RestartFromZero("range start");
                    return;
                }
                uint64_t span = info.rangeEnd - info.rangeStart + 1;
                if (info.haveLength && info.contentLength != span) {
                    HTTP_LOG(ERROR, vz::logtag::http,
                             "Id[%" PRIu64 "] Content-Length [%" PRIu64
                             "] != Content-Range span [%" PRIu64 "]",
                             m_nId, info.contentLength, span);
                    m_pEx->resp.connReusable = false;
                    NotifyComplete(HTTP_COMPLETE_FAILED);
                    return;
                }
                if (!info.haveLength && !info.chunked) {
                    m_pEx->resp.info.haveLength = info.haveLength = true;
                    m_pEx->resp.bodyExpected = span;
                }
                if (info.rangeTotalKnown && info.rangeTotal > m_pEx->resp.contentLength) {
                    HTTP_LOG(DEBUG, vz::logtag::http,
                             "Id[%" PRIu64 "] Content-Length Change by Content-Range [%" PRIu64
                             "]-->[%" PRIu64 "]",
                             m_nId, m_pEx->resp.contentLength, info.rangeTotal);
                    m_pEx->resp.contentLength = info.rangeTotal;
                }
            } else if (held > 0) {
                // The server ignored the range: the whole body comes again.
                HTTP_LOG(NOTICE, vz::logtag::http,
                         "Id[%" PRIu64 "] no Content-Range, the held [%" PRIu64
                         "] bytes are dropped",
                         m_nId, held);
                if (!m_pEx->writer->SetLength0()) {
                    NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
                    return;
                }
            }
        }
        if (m_bUseCookie && !m_pEx->url.empty()) {
            for (const std::string& sc : info.setCookies) {
                std::string name;
                bool ok = m_oCookies.SetRawCookie(m_pEx->host, m_pEx->path, sc, vz_time(), &name);
                HTTP_LOG(DEBUG, vz::logtag::http, "Id[%" PRIu64 "] SetRawCookie [%s=%s] bRet[%d]",
                         m_nId, name.c_str(), detail::RedactedValue(sc.size()).c_str(), ok ? 1 : 0);
            }
        }
        if (!m_pEx->upload && info.status != 500)
            NotifyDownloadStart(m_pEx->writer ? m_pEx->writer->GetLength() : 0,
                                m_pEx->resp.contentLength);
        if (!info.chunked && info.haveLength && m_pEx->resp.bodyExpected == 0) {
            HTTP_LOG(DEBUG, vz::logtag::http,
                     "Id[%" PRIu64 "] strResponseHead !bChunked Content-Length=0,Complete", m_nId);
            if (bodyBytes) m_pEx->resp.connReusable = false;
            OnBodyComplete();
            return;
        }
        if (bodyBytes) WriteContentData(m_pRecvBuf + bodyStart, bodyBytes);
        return;
    }
}

unsigned char* CVZHttpClient::BodyCacheRoom(uint32_t& space) {
    if (m_pEx->resp.info.chunked || m_pEx->resp.info.status == 500 || !m_pEx->writer ||
        m_pEx->writer->GetMode() != HttpResponseDataWriter::kModeFile)
        return nullptr;
    uint32_t room = 0;
    unsigned char* p = m_pEx->writer->CacheRoom(kBodyBufSize, room);
    if (p) space = room;
    return p;
}

bool CVZHttpClient::WriteContentData(const unsigned char* data, uint32_t len, bool inWriterCache) {
    if (!data || len == 0) {
        HTTP_LOG(WARNING, vz::logtag::http, "WriteContentData Param Error dwLen[%u]", len);
        return true;
    }
    HttpResponseDataWriter* w = BodyWriter();
    bool writeFailed = false;
    // Of an error answer only the first bytes are kept, for the message: its body may be
    // any size and is never the download.
    const bool errorBody = m_pEx->resp.info.status == 500;
    auto write = [&](const unsigned char* p, size_t n) {
        if (errorBody && m_pEx->resp.bodyReceived + n > kErrorBodyKeep)
            n = m_pEx->resp.bodyReceived < kErrorBodyKeep
                    ? kErrorBodyKeep - m_pEx->resp.bodyReceived
                    : 0;
        if (n == 0) return true;
        const bool ok = inWriterCache ? w->CommitCacheRoom(static_cast<uint32_t>(n)) != 0
                                      : w->Write(p, static_cast<uint32_t>(n)) != 0;
        if (!ok) {
            HTTP_LOG(ERROR, vz::logtag::http, "Id[%" PRIu64 "] Write Content Len[%u] FAIL", m_nId,
                     static_cast<uint32_t>(n));
            writeFailed = true;
            return false;
        }
        m_pEx->resp.bodyReceived += n;
        return true;
    };
    if (m_pEx->resp.info.chunked) {
        size_t consumed = 0;
        auto r = m_pEx->resp.chunk.Feed(data, len, write, consumed);
        if (r == detail::CHttpChunkDecoder::kError) {
            if (writeFailed) {
                HTTP_LOG(ERROR, vz::logtag::http,
                         "Id[%" PRIu64 "] Error Chunker Write Fail,dwLen=[%u]", m_nId, len);
                NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
            } else {
                switch (m_pEx->resp.chunk.GetError()) {
                    case detail::CHttpChunkDecoder::kErrTooManyDigits:
                        HTTP_LOG(ERROR, vz::logtag::http,
                                 "Id[%" PRIu64 "] Chunker HexDigit > MAXNUM_SIZE[%d]", m_nId,
                                 static_cast<int>(detail::CHttpChunkDecoder::kMaxSizeDigits));
                        break;
                    case detail::CHttpChunkDecoder::kErrNoDigits:
                        HTTP_LOG(ERROR, vz::logtag::http,
                                 "Id[%" PRIu64 "] Chunker HexDigitLen = 0 [%d]", m_nId, 0);
                        break;
                    case detail::CHttpChunkDecoder::kErrTrailerTooLong:
                        HTTP_LOG(ERROR, vz::logtag::http,
                                 "Id[%" PRIu64
                                 "] Error Chunker dwToReadData[%u] > "
                                 "m_dwTrailerBufTotalLen[%u],Let bComplete",
                                 m_nId, len,
                                 static_cast<unsigned>(detail::CHttpChunkDecoder::kMaxTrailer));
                        break;
                    default:
                        HTTP_LOG(ERROR, vz::logtag::http,
                                 "Id[%" PRIu64 "] Error Chunker malformed chunked body [%d]", m_nId,
                                 static_cast<int>(m_pEx->resp.chunk.GetError()));
                        break;
                }
                m_pEx->resp.connReusable = false;
                NotifyComplete(HTTP_COMPLETE_FAILED);
            }
            return false;
        }
        if (!m_pEx->upload && m_pEx->resp.info.status != 500)
            NotifyProgress(w->GetLength(), m_pEx->resp.contentLength);
        if (r != detail::CHttpChunkDecoder::kDone && errorBody &&
            m_pEx->resp.bodyReceived >= kErrorBodyKeep) {
            m_pEx->resp.connReusable = false;  // the rest of the error body is not read
            OnBodyComplete();
            return false;
        }
        if (r == detail::CHttpChunkDecoder::kDone) {
            HTTP_LOG(DEBUG, vz::logtag::http, "Find \\r\\n\\r\\n,Trailer End,bComplete[%d]", 1);
            if (consumed < len) m_pEx->resp.connReusable = false;  // bytes after the message
            OnBodyComplete();
            return false;
        }
        return true;
    }
    uint32_t take = len;
    if (m_pEx->resp.info.haveLength) {
        uint64_t rest = m_pEx->resp.bodyExpected - m_pEx->resp.bodyReceived;
        if (take > rest) {
            take = static_cast<uint32_t>(rest);
            m_pEx->resp.connReusable = false;  // more than announced: never written, never reused
        }
    }
    if (!write(data, take)) {
        NotifyComplete(HTTP_COMPLETE_FILE_ERROR);
        return false;
    }
    if (!m_pEx->upload && m_pEx->resp.info.status != 500)
        NotifyProgress(w->GetLength(), m_pEx->resp.contentLength);
    if (m_pEx->resp.info.haveLength && m_pEx->resp.bodyReceived >= m_pEx->resp.bodyExpected) {
        OnBodyComplete();
        return false;
    }
    if (errorBody && m_pEx->resp.bodyReceived >= kErrorBodyKeep) {
        m_pEx->resp.connReusable = false;  // the rest of the error body is not read
        OnBodyComplete();
        return false;
    }
    return true;
}

void CVZHttpClient::OnBodyComplete() {
    if (m_pEx->resp.info.status == 500) {
        HTTP_LOG(WARNING, vz::logtag::http,
                 "Id[%" PRIu64 "] status 500: body kept in memory, request failed", m_nId);
        NotifyComplete(HTTP_COMPLETE_FAILED);
        return;
    }
    NotifyComplete(HTTP_COMPLETE_OK);
}

}  // namespace vz
