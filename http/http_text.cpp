#include "http/http_text.h"

#include "http/detail/dir_listing.h"
#include "http/detail/url.h"
#include "http/detail/url_text.h"
#include "http/httpclient.h"
#include "http/httpclient_impl.h"

namespace vz {

static_assert(static_cast<int>(HttpUrlError::kBadHost) ==
                  static_cast<int>(detail::UrlError::kBadHost),
              "the public URL errors keep the numbers of the client's own");

HttpUrlError CheckHttpUrl(const std::string& url, HttpUrlParts* parts) {
    detail::HttpUrlParts p;
    const detail::UrlError e = detail::CrackHttpUrl(url, p);
    if (e == detail::UrlError::kOk && parts) {
        parts->host = p.host;
        parts->port = p.port;
        parts->path = p.path;
        parts->hostHeader = p.hostHeader;
        parts->ipv6Literal = p.ipv6Literal;
        parts->secure = p.secure;
    }
    return static_cast<HttpUrlError>(e);
}

const char* HttpUrlErrorText(HttpUrlError error) {
    if (static_cast<uint32_t>(error) > static_cast<uint32_t>(HttpUrlError::kBadHost))
        return "unknown URL error";
    return detail::UrlErrorText(static_cast<detail::UrlError>(error));
}

bool IsHttpsUrl(const std::string& url) { return detail::IsHttpsUrl(url); }

std::string EncodeHttpUrl(const std::string& url) { return detail::EncodeUrlForRequest(url); }

std::string PercentEncodeUrlPath(const std::string& path) {
    return detail::PercentEncodePath(path);
}

bool HttpResponseFileName(const std::string& head, const std::string& url, std::string& name) {
    return detail::ResponseFileName(head, url, name);
}

bool ContentDispositionSaveName(const std::string& value, std::string& name) {
    name.clear();
    std::string proposed;
    return detail::ContentDispositionFileName(value, proposed) &&
           detail::SafeSaveName(proposed, name);
}

bool SafeFileName(const std::string& proposed, std::string& name) {
    return detail::SafeSaveName(proposed, name);
}

const char* HttpCompleteCodeText(uint32_t code) {
    switch (code) {
        case HTTP_COMPLETE_OK:
            return "ok";
        case HTTP_COMPLETE_NOT_MODIFIED:
            return "not modified";
        case HTTP_COMPLETE_FAILED:
            return "failed (bad status, malformed response, redirect limit or upload source)";
        case HTTP_COMPLETE_REFUSED:
            return "refused, or the connection closed before an answer";
        case HTTP_COMPLETE_FILE_ERROR:
            return "local file error";
        case HTTP_COMPLETE_CONNECT_FAILED:
            return "no connection could be made";
        case HTTP_COMPLETE_NOT_FOUND:
            return "not found, or a redirect that cannot be followed";
        case HTTP_COMPLETE_UNAVAILABLE:
            return "service unavailable";
        case HTTP_COMPLETE_BAD_REQUEST:
            return "bad request (URL or upload source unusable)";
        case HTTP_COMPLETE_TLS_FAILED:
            return "TLS refused (the server's certificate or name, or no TLS session)";
        case HTTP_COMPLETE_INSECURE_REDIRECT:
            return "redirect from https:// to http:// refused";
        default:
            return nullptr;
    }
}

}  // namespace vz
