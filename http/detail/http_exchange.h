// One request of the HTTP client and its response: what the client asked for, where it goes,
// how far sending and receiving got, the redirect and retry counts, the body's reader and
// writer. The client keeps its settings and its connection; each request gets a fresh
// exchange (so nothing of the previous one carries over), and each attempt of a request
// (a retry, a redirect, a reused connection) a fresh response state.
//
// The exchange of the last request stays with the client after it ended: the result getters
// (head, status, body in memory, why it failed) read it.
//
// Thread rule: owned and used by the client on its owner task only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/data_reader.h"
#include "http/detail/chunk_decoder.h"
#include "http/httpclient.h"
#include "http/response_writer.h"

namespace vz::detail {

// The response head as far as the request needs it (filled by ParseResponseHead).
struct ResponseHeadInfo {
    uint32_t status = 0;
    bool http10 = false;
    bool keepAlive = true;  // the connection may carry another request afterwards
    bool chunked = false;
    bool trailer = false;  // a Trailer header announced trailers
    bool haveLength = false;
    uint64_t contentLength = 0;
    bool haveRange = false;  // Content-Range "bytes S-E/T"
    uint64_t rangeStart = 0, rangeEnd = 0, rangeTotal = 0;
    bool rangeTotalKnown = false;
    std::vector<std::string> setCookies;
    std::string location;
};

// Where sending the request stands.
enum HttpSendPhase { kSendIdle, kSendHead, kSendBody, kSendTail, kSendDone };

// What one attempt has received: the head, the body's progress, whether the connection may
// carry another request.
struct HttpResponseState {
    uint32_t recvLen = 0;  // head bytes in the client's receive buffer
    bool headDone = false;
    bool receivedAny = false;
    std::string head;  // the response head through its empty line (trailers join it)
    ResponseHeadInfo info;
    uint64_t contentLength = 0;  // whole body as announced (for progress)
    uint64_t bodyExpected = 0;   // bytes of this response's body (when known)
    uint64_t bodyReceived = 0;
    bool connReusable = true;
    CHttpChunkDecoder chunk;
};

// Closes and deletes the streams a request carries (an upload source, a caller's writer) that
// no reader or writer took over.
void DropRequestStreams(const vz::tagHttpRequestInfo& request);

class CHttpExchange {
public:
    // An exchange that has not started (the client's state before its first request).
    CHttpExchange() = default;
    // The exchange of request; its streams (upload source, caller's writer) are taken over.
    explicit CHttpExchange(const vz::tagHttpRequestInfo& request);
    ~CHttpExchange();
    CHttpExchange(const CHttpExchange&) = delete;
    CHttpExchange& operator=(const CHttpExchange&) = delete;

    // The upload source and the multipart tail from their start again, nothing sent.
    void RewindReader();

    // ---- the request ----
    // As the caller gave it; its stream pointers are null once the reader and writer own them.
    vz::tagHttpRequestInfo request;
    std::string url, host, path, hostHeader, method;
    uint16_t port = 80;
    bool secure = false;             // the URL is https
    std::vector<std::string> hosts;  // addresses to try instead of resolving host
    std::string ifModifiedSinceLine;
    // The extra header lines of this request (a copy: a cross-host redirect drops the
    // credential lines for the rest of the request only).
    std::string extraHeaders;
    bool multipart = false;
    bool upload = false;  // the request sends a body (POST or PUT)

    // ---- redirects and retries ----
    uint32_t retryTimes = 0;
    uint32_t redirTimes = 0;
    bool proxyUsed = false;
    bool reused = false;     // the attempt runs on a kept connection
    bool restarted = false;  // the one restart from 0 (416, wrong range) is used
    std::string redirectUrl;

    // ---- the end ----
    uint32_t completeCode = 0;
    // Why the request failed, beside its code (eHttpFailReason), and where.
    uint32_t failReason = vz::HTTP_FAIL_NONE;
    std::string failHost;
    uint16_t failPort = 0;
    std::string tlsFailure;  // why the request completed with 11 or 12

    // ---- sending ----
    std::string sendHead;
    size_t headSent = 0;
    HttpSendPhase sendPhase = kSendIdle;
    CDataReader* reader = nullptr;      // owned: the upload body
    CDataReader* tailReader = nullptr;  // owned: a form's closing text

    // ---- receiving ----
    HttpResponseState resp;
    HttpResponseDataWriter* writer = nullptr;     // owned: the body sink
    HttpResponseDataWriter* errorBody = nullptr;  // owned: the kept body of a 500
};

}  // namespace vz::detail
