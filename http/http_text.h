// Text work around HTTP requests that a caller of the client or the server needs: checking a
// URL the way the client will take it, making a typed URL sendable, the file name a download
// saves under, the reason text of a completion code, and the safe file name of an upload.
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "exports/vzkit_export.h"

namespace vz {

// Why CheckHttpUrl refused a URL.
enum class HttpUrlError : uint32_t {
    kOk = 0,
    kNoSlashes,          // no "//"
    kUnsupportedScheme,  // ftp, ... (and https in a build without TLS)
    kEmptyHost,
    kBadPort,     // not digits, 0 or above 65535
    kUnsafeChar,  // control byte, blank or DEL in the authority or path
    kUserInfo,    // user:pass@host (it would end up in the host)
    kBadHost,     // brackets or a colon in a name, or bracketed text that is not IPv6
};

// A URL as the client splits it.
struct HttpUrlParts {
    std::string host;        // without brackets for an IPv6 literal
    uint16_t port = 80;      // 443 by default for https
    std::string path;        // path with query, "/" when the URL has none; no fragment
    std::string hostHeader;  // the Host line's value: host, and ":port" unless the default
    bool ipv6Literal = false;
    bool secure = false;  // https: the connection is TLS
};

// Checks url as the client's requests do (scheme http, https with TLS, or none; a host; a port
// within 1..65535; no control bytes or blanks). On kOk, parts (when not null) holds the pieces.
VZ_API HttpUrlError CheckHttpUrl(const std::string& url, HttpUrlParts* parts);
// A short English reason for an HttpUrlError ("ok" for kOk).
VZ_API const char* HttpUrlErrorText(HttpUrlError error);
// True for a URL whose scheme is "https" (any case), whether or not the build has TLS.
VZ_API bool IsHttpsUrl(const std::string& url);

// Percent-encodes, in the path, query and fragment of url, every byte a request line cannot
// carry as it is: bytes 0x80 and above (raw UTF-8), blanks and " < > \ ^ ` { | }. Existing %XX
// escapes and every other character stay, so an already encoded URL is unchanged; the scheme
// and authority are not touched, and control bytes are left for CheckHttpUrl to refuse.
VZ_API std::string EncodeHttpUrl(const std::string& url);

// A path escaped for a URL: every byte outside the unreserved characters and '/' as %XX.
VZ_API std::string PercentEncodeUrlPath(const std::string& path);

// The local file name for a response: the Content-Disposition file name of head (filename*=
// wins over filename=) when there is one, else the last path segment of url, percent-decoded;
// either reduced as SafeFileName does. head may be empty (the name from the URL alone).
// False, with name empty, when nothing usable remains (a URL ending in '/').
VZ_API bool HttpResponseFileName(const std::string& head, const std::string& url,
                                 std::string& name);

// The file name a Content-Disposition value (of a response or of a form's file part)
// proposes, reduced as SafeFileName does. False when it proposes none or nothing usable remains.
VZ_API bool ContentDispositionSaveName(const std::string& value, std::string& name);

// Reduces a proposed (decoded) name to a base name safe to create in the current folder: the
// part after the last '/' or '\', without control characters, bidirectional and direction
// marks and invalid UTF-8, and without leading dots and blanks and trailing blanks, so that a
// name cannot climb out of its folder, hide itself or pose as another extension. False when
// nothing usable remains.
VZ_API bool SafeFileName(const std::string& proposed, std::string& name);

// The reason text of an HTTP client completion code (eHttpCompleteCode, OnDownloadComplete):
// "ok", "not modified", "local file error", ...; null for a code the client does not report.
VZ_API const char* HttpCompleteCodeText(uint32_t code);

}  // namespace vz
