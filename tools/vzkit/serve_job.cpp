// The HTTP file server of `vzkit serve` (tools/vzkit/serve_job.h).
#include "tools/vzkit/serve_job.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/partial_file.h"
#include "http/file_serving.h"
#include "http/http_text.h"
#include "http/httpinfo_parser.h"
#include "tools/vzkit/cli.h"

namespace vzjob {

namespace {

// The tool's request-head limit: browsers with cookies send 4-8 KiB.
constexpr uint32_t kServeHeadLimit = 16 * 1024;

// N connections as workers x channels: at least 10 workers (the library's spread) unless N
// is smaller, at most 60 channels each; the pool holds at least N.
void SpreadConnections(uint64_t n, uint32_t& workers, uint32_t& channels) {
    uint64_t w = n < 10 ? n : 10;
    const uint64_t byLimit = (n + kServeChannelsPerWorkerMax - 1) / kServeChannelsPerWorkerMax;
    if (byLimit > w) w = byLimit;
    workers = static_cast<uint32_t>(w);
    channels = static_cast<uint32_t>((n + w - 1) / w);
}

// Decodes %XX escapes; false for a malformed escape.
bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        out.push_back(static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return true;
}

// The request target after prefix, without query or fragment.
std::string PathAfter(const std::string& target, size_t prefix) {
    std::string rest = target.size() > prefix ? target.substr(prefix) : std::string();
    const size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    return rest;
}

// Whether text starts with prefix, ASCII case ignored (as the server routes its types).
bool HasPrefix(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// A relative path that stays inside its folder by its text: no NUL, not absolute, no "..".
bool RelativePathIsSafe(const std::string& rel) {
    if (rel.empty() || rel.find('\0') != std::string::npos || rel[0] == '/') return false;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Whether the last component of a path is an upload's partial file (".NAME.part").
bool IsPartialUpload(const std::string& rel) {
    const size_t slash = rel.find_last_of('/');
    return vz::IsPartialFileName(slash == std::string::npos ? rel : rel.substr(slash + 1));
}

// The file name of a form's file part: the part head after the head's last delimiter line,
// its Content-Disposition file name (filename*= wins) reduced to a safe base name.
bool FormFileName(const vz::strutf8& head, const vz::strutf8& boundary, std::string& name) {
    const std::string text(head.c_str(), head.size());
    const std::string delim = "--" + std::string(boundary.c_str(), boundary.size()) + "\r\n";
    const size_t at = text.rfind(delim);
    if (at == std::string::npos) return false;
    const std::string partHead = "\n" + text.substr(at + delim.size());
    vz::strutf8 value;
    if (!CHttpInfoParser::QueryInfo(vz::strutf8(partHead.c_str()), "Content-Disposition", value))
        return false;
    return vz::ContentDispositionSaveName(std::string(value.c_str(), value.size()), name);
}

// A plain file name: no separators, no control characters, not "." or "..".
bool IsSafeBaseName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

}  // namespace

void ConfigureServeServer(IHttpServer* server, uint64_t maxConnections, uint64_t perPeer) {
    uint32_t workers = 0, channels = 0;
    SpreadConnections(maxConnections, workers, channels);
    server->SetWorkerPool(workers, channels);
    server->SetMaxConnectionsPerPeer(perPeer == 0 ? UINT32_MAX : static_cast<uint32_t>(perPeer));
    server->SetMaxHeadSize(kServeHeadLimit);
    server->SetStandardReasons(true);
    server->SetFileMetadata(true);
    server->SetUploadAnswers(true);
}

ServeHandler::ServeHandler(std::string root, std::string upload, uint64_t maxSpeed, bool quiet)
    : m_root(std::move(root)), m_upload(std::move(upload)), m_maxSpeed(maxSpeed), m_quiet(quiet) {}

void ServeHandler::OnRequest(uint64_t id, const vz::strutf8& head, const vz::strutf8&,
                             const tagHttpSvrRequestInfo& info) {
    IHttpServer* server = GetHttpServerInstance();
    const std::string method = info.method.c_str();
    const std::string target = info.path.c_str();
    const std::string path = PathAfter(target, 0);
    const bool read = method == "GET" || method == "HEAD";
    if (HasPrefix(path, "/files/")) {
        ServeFile(server, id, method, target, head);
    } else if (HasPrefix(path, "/upload/")) {
        Receive(server, id, method, target, head, info);
    } else if (path == "/" && read) {
        Redirect(server, id, 302, "/files/");
    } else if (strcasecmp(path.c_str(), "/files") == 0 && read) {
        Redirect(server, id, 301, "/files/");
    } else {
        Refuse(server, id, 404, "not found");
    }
}

void ServeHandler::OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) {}

void ServeHandler::OnComplete(uint64_t id, const vz::strutf8&, const vz::strutf8& description,
                              const tagHttpSvrResult& result) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_receiving.erase(id)) {
            ++m_uploadsEnded;
            m_cv.notify_all();
        }
    }
    if (m_quiet) return;
    std::fprintf(stderr, "vzkit serve: #%" PRIu64 " %s code %d, %" PRIu64 " bytes, %u KiB/s\n", id,
                 description.c_str(), result.code, result.length, result.speedKBs);
}

void ServeHandler::Refuse(IHttpServer* server, uint64_t id, uint32_t status, const char* text) {
    server->Refuse(id, status, text, 0);
}

// location: a path already percent-encoded.
void ServeHandler::Redirect(IHttpServer* server, uint64_t id, uint32_t status,
                            const std::string& location) {
    server->AddHead(id, ("Location: " + location + "\r\n").c_str());
    Refuse(server, id, status, status == 301 ? "moved permanently\n" : "found\n");
}

// The folder page (folders end in '/': urlPath is the decoded path asked for).
void ServeHandler::ServeListing(IHttpServer* server, uint64_t id, const std::string& dir,
                                const std::string& urlPath) {
    std::string page;
    if (!vz::DirectoryListingPage(dir, urlPath, m_upload.empty() ? std::string() : "/upload/",
                                  page))
        return Refuse(server, id, 403, "forbidden");
    server->AddHead(id, "Content-Type: text/html; charset=utf-8\r\n");
    server->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>(page.data()),
                           static_cast<uint32_t>(page.size()), this);
}

void ServeHandler::ServeFile(IHttpServer* server, uint64_t id, const std::string& method,
                             const std::string& target, const vz::strutf8& head) {
    (void)head;
    if (method != "GET" && method != "HEAD") return Refuse(server, id, 405, "method not allowed");
    if (m_root.empty()) return Refuse(server, id, 404, "not found");
    std::string rel;
    if (!PercentDecode(PathAfter(target, 7), rel)) return Refuse(server, id, 400, "bad path");
    // "/files/" itself is the root folder.
    if (!rel.empty() && !RelativePathIsSafe(rel)) return Refuse(server, id, 403, "forbidden");
    // A running or broken upload is not a file of the folder yet.
    if (!rel.empty() && IsPartialUpload(rel)) return Refuse(server, id, 404, "not found");
    int err = 0;
    const std::string real = vzcli::real_path(rel.empty() ? m_root : m_root + "/" + rel, err);
    if (real.empty())
        return err == ENOENT || err == ENOTDIR ? Refuse(server, id, 404, "not found")
                                               : Refuse(server, id, 403, "forbidden");
    if (real != m_root && real.compare(0, m_root.size() + 1, m_root + "/") != 0)
        return Refuse(server, id, 403, "forbidden");  // a symlink leads out of the root
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) return Refuse(server, id, 404, "not found");
    if (S_ISDIR(st.st_mode)) {
        // Relative links on the folder's page need the trailing '/'.
        if (!rel.empty() && rel.back() != '/')
            return Redirect(server, id, 301, vz::PercentEncodeUrlPath("/files/" + rel + "/"));
        return ServeListing(server, id, real, "/files/" + rel);
    }
    if (!S_ISREG(st.st_mode)) return Refuse(server, id, 404, "not found");
    if (m_maxSpeed) server->SetMaxSendSpeed(id, m_maxSpeed);
    server->Accept_SendFile(id, real.c_str(), this, false,
                            method == "HEAD" ? uint32_t{VZ_HTTPSVR_SENDFILE_HEADONLY} : 0u);
}

void ServeHandler::Receive(IHttpServer* server, uint64_t id, const std::string& method,
                           const std::string& target, const vz::strutf8& head,
                           const tagHttpSvrRequestInfo& info) {
    if (method != "PUT" && method != "POST") return Refuse(server, id, 405, "method not allowed");
    if (m_upload.empty()) return Refuse(server, id, 403, "uploads are off");
    std::string name;
    if (!info.boundary.empty()) {
        // The head runs on to the file part's own head (fields before it are passed
        // over); the name is that part's file name, reduced to a plain base name.
        if (!FormFileName(head, info.boundary, name))
            return Refuse(server, id, 400, "multipart form without a file part");
    } else if (!PercentDecode(PathAfter(target, 8), name)) {
        return Refuse(server, id, 400, "bad name");
    }
    // A partial-file name would write into another upload's staging file.
    if (!IsSafeBaseName(name) || vz::IsPartialFileName(name))
        return Refuse(server, id, 403, "forbidden name");
    const std::string path = m_upload + "/" + name;
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return Refuse(server, id, 403, "forbidden name");
    // If-Match / If-Unmodified-Since (and If-None-Match: *) guard a replacement: an
    // upload made against another version of the file is refused before it is read.
    if (vz::EvaluateFileConditions(std::string(head.c_str(), head.size()), path, false) != 0)
        return Refuse(server, id, 412, "precondition failed");
    // A new upload without resume replaces the file once its body is whole; until then
    // the folder keeps what it holds.
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_receiving.insert(id);
    }
    server->Accept_RecvFileEx(id, path.c_str(), this, false, VZ_HTTPSVR_RECVFILE_REPLACE);
}

bool ServeHandler::WaitUploadsEnded(uint64_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_until(g, deadline, [&] { return m_uploadsEnded >= n; });
}

}  // namespace vzjob
