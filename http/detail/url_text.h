// Text work on URLs and file names that a command-line user and a download need: a URL typed
// with spaces or raw UTF-8 made sendable, percent-decoding, the file name a server proposes in
// Content-Disposition, and reducing any proposed name to a safe base name for a local file.
//
// Thread rule: stateless functions, safe from any thread.
#pragma once

#include <string>

namespace vz::detail {

// Percent-encodes, in the path, query and fragment of `url`, every byte a request line cannot
// carry as it is: bytes 0x80 and above (raw UTF-8), blanks and the characters " < > \ ^ ` { | }.
// Existing %XX escapes and every other character stay as they are, so an already encoded URL
// is unchanged. The scheme and authority are not touched (an international host name is not
// converted); control bytes are left for the URL check to refuse.
std::string EncodeUrlForRequest(const std::string& url);

// %XX sequences decoded (invalid ones kept as they are); '+' is left alone.
std::string PercentDecode(const std::string& text);

// The file name proposed by a Content-Disposition value: `filename*=UTF-8''…` (or
// ISO-8859-1, converted to UTF-8) wins over `filename=` (token or quoted string with
// backslash escapes). False when neither is there.
bool ContentDispositionFileName(const std::string& value, std::string& name);

// Reduces a proposed name (already decoded) to a base name that is safe to create in the
// current folder: the part after the last '/' or '\', without control characters (0x00-0x1F,
// 0x7F), bidirectional-override and direction marks (U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069, U+061C) and invalid UTF-8, and without leading dots and blanks and trailing
// blanks, so a name cannot hide itself or pose as another extension. False when nothing usable
// remains.
bool SafeSaveName(const std::string& proposed, std::string& name);

}  // namespace vz::detail
