/*
 * Turns a path's extension into a Content-Type value. BuildTable merges the parsed file with the
 * built-in list into one map keyed by lower-case extension, and Lookup searches that map. The two
 * public overloads differ in table lifetime: one keeps a table for the whole process, the other
 * builds one per call.
 */
#include "http/detail/mime_types.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace vz::detail {

namespace {

using Table = std::map<std::string, std::string>;

// Types that browsers check strictly or that every table should know.
const struct {
    const char* ext;
    const char* type;
} kBuiltIn[] = {
    {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"json", "application/json"},
    {"txt", "text/plain"},        {"xml", "application/xml"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},     {"ico", "image/vnd.microsoft.icon"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"gz", "application/gzip"},   {"mp4", "video/mp4"},       {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},       {"wav", "audio/wav"},
    {"md", "text/markdown"},      {"csv", "text/csv"},
};
// Of the built-in list, these override whatever the system table says.
const char* const kStrict[] = {"js", "mjs", "css", "wasm", "html", "htm", "json"};

// Folds ASCII letters only, so the result doesn't depend on the locale; other bytes pass through
// unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads "type/subtype ext ext ..." lines; '#' starts a comment.
void ReadMimeTypes(const std::string& file, Table& table) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return;
    char line[1024];
    while (std::fgets(line, sizeof(line), f)) {
        char* hash = std::strchr(line, '#');
        if (hash) *hash = 0;
        char* save = nullptr;
        char* type = strtok_r(line, " \t\r\n", &save);
        // Blank and comment-only lines yield no token and are skipped here.
        if (!type || !std::strchr(type, '/')) continue;
        while (char* ext = strtok_r(nullptr, " \t\r\n", &save))
            table.emplace(Lower(ext), Lower(type));  // the first mention of an extension wins
    }
    std::fclose(f);
}

Table BuildTable(const std::string& file) {
    Table table;
    ReadMimeTypes(file, table);
    // emplace leaves an existing key alone, so this only fills extensions the file didn't mention.
    for (const auto& e : kBuiltIn) table.emplace(e.ext, e.type);
    // operator[] overwrites, unlike emplace above, so this pass must come last.
    for (const char* ext : kStrict)
        for (const auto& e : kBuiltIn)
            if (std::strcmp(e.ext, ext) == 0) table[ext] = e.type;
    return table;
}

// compare clamps to the string's length, so a type shorter than five characters simply doesn't
// match.
bool IsText(const std::string& type) {
    return type.compare(0, 5, "text/") == 0 || type == "application/json" ||
           type == "application/xml" || type == "image/svg+xml" || type == "application/javascript";
}

std::string Lookup(const Table& table, const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "conf.d/readme" has dot 4 and slash 6,
    // so no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 >= path.size())
        return "application/octet-stream";
    // Only the last suffix counts: "a.tar.GZ" looks up "gz".
    auto it = table.find(Lower(path.substr(dot + 1)));
    if (it == table.end()) return "application/octet-stream";
    return IsText(it->second) ? it->second + "; charset=utf-8" : it->second;
}

}  // namespace

std::string ContentTypeForPath(const std::string& path) {
    // Initialised once, thread-safely, on the first call; later edits to the file go unseen until
    // the process restarts.
    static const Table table = BuildTable("/etc/mime.types");
    return Lookup(table, path);
}

// Reads and parses the file again on each call.
std::string ContentTypeForPath(const std::string& path, const std::string& mimeTypesFile) {
    return Lookup(BuildTable(mimeTypesFile), path);
}

}  // namespace vz::detail
