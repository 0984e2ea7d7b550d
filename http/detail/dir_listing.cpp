#include "http/detail/dir_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "http/detail/http_date.h"

namespace vz::detail {

namespace {

std::string HumanSize(uint64_t n) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof(buf), "%llu B", static_cast<unsigned long long>(n));
    else
        std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string PercentEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool ReadListingEntries(const std::string& dirPath, std::vector<ListingEntry>& entries) {
    entries.clear();
    DIR* d = ::opendir(dirPath.c_str());
    if (!d) return false;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        if (::stat((dirPath + "/" + name).c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        ListingEntry le;
        le.name = name;
        le.isDir = S_ISDIR(st.st_mode);
        le.size = le.isDir ? 0 : static_cast<uint64_t>(st.st_size);
        le.mtimeSeconds = st.st_mtim.tv_sec;
        entries.push_back(le);
    }
    ::closedir(d);
    return true;
}

std::string RenderDirectoryListing(const std::string& urlPath, std::vector<ListingEntry> entries,
                                   const std::string& uploadAction) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const ListingEntry& e) {
                                     return e.name.empty() || e.name[0] == '.' ||
                                            e.name.find('/') != std::string::npos;
                                 }),
                  entries.end());
    std::sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return a.name < b.name;
    });
    const std::string title = HtmlEscape(urlPath);
    std::string h;
    h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
    h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>Index of " + title + "</title>\n";
    h += "<style>body{font-family:system-ui,sans-serif;margin:1em auto;max-width:56em;"
         "padding:0 1em}table{border-collapse:collapse;width:100%}td,th{padding:.35em .5em;"
         "text-align:left;border-bottom:1px solid #ddd}td.n{overflow-wrap:anywhere}"
         "td.s,td.t{white-space:nowrap;color:#555}a{text-decoration:none}"
         "form{margin:1.5em 0;padding:1em;background:#f4f4f4}"
         // On a phone the date wraps under itself instead of squeezing the names.
         "@media (max-width:40em){body{padding:0 .5em}td,th{padding:.35em .25em}"
         "td.t{white-space:normal;font-size:.85em}}</style>\n";
    h += "</head><body>\n<h1>Index of " + title + "</h1>\n";
    h += "<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
    if (urlPath.size() > 1)
        h += "<tr><td class=\"n\"><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
    for (const ListingEntry& e : entries) {
        std::string shown = e.name + (e.isDir ? "/" : "");
        h += "<tr><td class=\"n\"><a href=\"" + HtmlEscape(PercentEncodePath(shown)) + "\">" +
             HtmlEscape(shown) + "</a></td><td class=\"s\">" +
             (e.isDir ? std::string("-") : HumanSize(e.size)) + "</td><td class=\"t\">" +
             FormatHttpDate(e.mtimeSeconds) + "</td></tr>\n";
    }
    h += "</table>\n";
    if (!uploadAction.empty()) {
        h += "<form method=\"post\" action=\"" + HtmlEscape(uploadAction) +
             "\" enctype=\"multipart/form-data\">\n<label>Upload a file: <input type=\"file\" "
             "name=\"file\" required></label>\n<button type=\"submit\">Upload</button>\n</form>\n";
    }
    h += "</body></html>\n";
    return h;
}

}  // namespace vz::detail
