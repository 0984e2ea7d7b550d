// Content types of served files by their extension. The table comes from the system's
// /etc/mime.types (Debian's media-types package) when it can be read, and from a small
// built-in list of the common web types otherwise; the built-in list also wins for the few
// types a browser checks strictly (JavaScript modules, style sheets, wasm), so an odd system
// table cannot break a page.
#pragma once

#include <string>

namespace vz::detail {

// The Content-Type value for a file path: "type/subtype", with "; charset=utf-8" for text
// types; "application/octet-stream" for an unknown or missing extension. Any thread.
std::string ContentTypeForPath(const std::string& path);

// The same lookup against a table read from the given mime.types file instead of the
// system's (for tests and for callers with their own table). An unreadable file leaves only
// the built-in list.
std::string ContentTypeForPath(const std::string& path, const std::string& mimeTypesFile);

}  // namespace vz::detail
