// `vzkit serve`: the embedded HTTP server in a user's hands. Sends files under --root
// (GET/HEAD /files/<path>, Range honoured, folder pages, conditional answers) and receives
// uploads into --upload (PUT/POST /upload/<name>, plain or multipart, resumable with
// "Range: bytes=N-").
#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/partial_file.h"
#include "http/file_serving.h"
#include "http/http_text.h"
#include "http/httpinfo_parser.h"
#include "http/httpserver.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/tls_serve.h"

namespace {

const char kUsage[] =
    "usage: vzkit serve [--bind ADDR] [--port N | --port LOW-HIGH] [--root DIR]\n"
    "                   [--upload DIR] [--max-speed BYTES_PER_S] [--max-connections N]\n"
    "                   [--max-per-peer N] [--tls-cert FILE --tls-key FILE | --tls-self-signed]\n"
    "                   [--quiet]\n"
    "\n"
    "Serves files over HTTP (or HTTPS) until SIGINT or SIGTERM, then exits 0. Prints\n"
    "\"listening on ADDR:PORT\" (\"listening on https://ADDR:PORT\" with TLS) once ready.\n"
    "\n"
    "  --bind ADDR       IPv4 address to listen on (default 127.0.0.1; use 0.0.0.0 to\n"
    "                    serve other hosts)\n"
    "  --port N|LOW-HIGH port, or the first free port of a range (default 8080; 0 lets the\n"
    "                    system choose)\n"
    "  --root DIR        GET/HEAD /files/<path> sends DIR/<path> (Range honoured, Content-Type\n"
    "                    by extension, Last-Modified, ETag; If-None-Match/If-Modified-Since\n"
    "                    get 304); /files/<dir>/ is a page listing the folder (hidden names\n"
    "                    left out), /files/<dir> redirects there (301) and / to /files/\n"
    "                    (302); paths that leave DIR (.., absolute, NUL, symlinks out) get\n"
    "                    403, missing ones 404\n"
    "  --upload DIR      PUT/POST /upload/<name> stores the body (plain or chunked) as\n"
    "                    DIR/<name> (a plain file name): 201 for a new file, 200 for a\n"
    "                    replaced one. A multipart POST to /upload/ stores the part that\n"
    "                    names a file (fields before or after it are passed over; of several,\n"
    "                    the first) under that file name reduced to a safe base name. The\n"
    "                    body goes to DIR/.<name>.part and replaces DIR/<name> only once it\n"
    "                    is whole and on the disk. \"Range: bytes=N-\" resumes when the part\n"
    "                    file (or DIR/<name>) holds N bytes, else the answer names what it\n"
    "                    holds (206, \"Range: bytes=HELD-\"). A name being received is\n"
    "                    answered 409 to a second upload; a full disk 507\n"
    "  --max-speed N     limit each download to N bytes per second\n"
    "  --max-connections N  connections served at once (1-3840, default 200), spread over\n"
    "                    worker threads of at most 60 each; one more gets \"503 Service\n"
    "                    Unavailable\" with Retry-After and is closed\n"
    "  --max-per-peer N  connections one peer address may hold at once (default half of\n"
    "                    --max-connections; 0 = no cap); beyond it the answer is "
    "503\n" VZTLS_SERVE_USAGE
    "  --quiet           no line per finished transfer on stderr\n"
    "\n"
    "An upload whose If-Match, If-Unmodified-Since or If-None-Match: * does not hold for\n"
    "the stored file gets 412. Anything else is answered 404. A caller must answer within 8 s, a "
    "head must arrive\n"
    "within 8 s of the connection. A request head may hold up to 16 KiB (431 beyond).\n"
    "Range: one range (\"bytes=A-B\", \"A-\", \"-N\") is answered 206; several ranges, an\n"
    "invalid one (\"bytes=2-1\") or an If-Range that does not match get the whole file.\n";

// The tool's request-head limit: browsers with cookies send 4-8 KiB.
constexpr uint32_t kServeHeadLimit = 16 * 1024;
constexpr uint64_t kChannelsPerWorkerMax = 60;
constexpr uint64_t kWorkersMax = 64;

// N connections as workers x channels: at least 10 workers (the library's spread) unless N
// is smaller, at most 60 channels each; the pool holds at least N.
void SpreadConnections(uint64_t n, uint32_t& workers, uint32_t& channels) {
    uint64_t w = n < 10 ? n : 10;
    const uint64_t byLimit = (n + kChannelsPerWorkerMax - 1) / kChannelsPerWorkerMax;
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

std::string RealPath(const std::string& path, int& err) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
        err = errno;
        return std::string();
    }
    err = 0;
    return buf;
}

class ServeHandler : public CHttpRequestNotify, public CHttpNotify {
public:
    ServeHandler(std::string root, std::string upload, uint64_t maxSpeed, bool quiet)
        : m_root(std::move(root)),
          m_upload(std::move(upload)),
          m_maxSpeed(maxSpeed),
          m_quiet(quiet) {}

    void OnRequest(uint64_t id, const vz::strutf8& head, const vz::strutf8&,
                   const tagHttpSvrRequestInfo& info) override {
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

    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}

    void OnComplete(uint64_t id, const vz::strutf8&, const vz::strutf8& description,
                    const tagHttpSvrResult& result) override {
        if (m_quiet) return;
        std::fprintf(stderr, "vzkit serve: #%" PRIu64 " %s code %d, %" PRIu64 " bytes, %u KiB/s\n",
                     id, description.c_str(), result.code, result.length, result.speedKBs);
    }

private:
    void Refuse(IHttpServer* server, uint64_t id, uint32_t status, const char* text) {
        server->Refuse(id, status, text, 0);
    }

    // location: a path already percent-encoded.
    void Redirect(IHttpServer* server, uint64_t id, uint32_t status, const std::string& location) {
        server->AddHead(id, ("Location: " + location + "\r\n").c_str());
        Refuse(server, id, status, status == 301 ? "moved permanently\n" : "found\n");
    }

    // The folder page (folders end in '/': urlPath is the decoded path asked for).
    void ServeListing(IHttpServer* server, uint64_t id, const std::string& dir,
                      const std::string& urlPath) {
        std::string page;
        if (!vz::DirectoryListingPage(dir, urlPath, m_upload.empty() ? std::string() : "/upload/",
                                      page))
            return Refuse(server, id, 403, "forbidden");
        server->AddHead(id, "Content-Type: text/html; charset=utf-8\r\n");
        server->Accept_SendBuf(id, reinterpret_cast<const unsigned char*>(page.data()),
                               static_cast<uint32_t>(page.size()), this);
    }

    void ServeFile(IHttpServer* server, uint64_t id, const std::string& method,
                   const std::string& target, const vz::strutf8& head) {
        (void)head;
        if (method != "GET" && method != "HEAD")
            return Refuse(server, id, 405, "method not allowed");
        if (m_root.empty()) return Refuse(server, id, 404, "not found");
        std::string rel;
        if (!PercentDecode(PathAfter(target, 7), rel)) return Refuse(server, id, 400, "bad path");
        // "/files/" itself is the root folder.
        if (!rel.empty() && !RelativePathIsSafe(rel)) return Refuse(server, id, 403, "forbidden");
        // A running or broken upload is not a file of the folder yet.
        if (!rel.empty() && IsPartialUpload(rel)) return Refuse(server, id, 404, "not found");
        int err = 0;
        const std::string real = RealPath(rel.empty() ? m_root : m_root + "/" + rel, err);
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

    void Receive(IHttpServer* server, uint64_t id, const std::string& method,
                 const std::string& target, const vz::strutf8& head,
                 const tagHttpSvrRequestInfo& info) {
        if (method != "PUT" && method != "POST")
            return Refuse(server, id, 405, "method not allowed");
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
        server->Accept_RecvFileEx(id, path.c_str(), this, false, VZ_HTTPSVR_RECVFILE_REPLACE);
    }

    std::string m_root;
    std::string m_upload;
    uint64_t m_maxSpeed;
    bool m_quiet;
};

bool ParsePorts(const std::string& text, uint16_t& low, uint16_t& high) {
    uint64_t a = 0, b = 0;
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!vzcli::parse_u64(text, 0, 65535, a)) return false;
        low = high = static_cast<uint16_t>(a);
        return true;
    }
    if (!vzcli::parse_u64(text.substr(0, dash), 1, 65535, a) ||
        !vzcli::parse_u64(text.substr(dash + 1), 1, 65535, b) || b < a)
        return false;
    low = static_cast<uint16_t>(a);
    high = static_cast<uint16_t>(b);
    return true;
}

int RunServe(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string bind = "127.0.0.1", ports = "8080", root, upload, speed;
    vzcli::take_value(args, "--bind", bind);
    vzcli::take_value(args, "--port", ports);
    vzcli::take_value(args, "--root", root);
    vzcli::take_value(args, "--upload", upload);
    vzcli::take_value(args, "--max-speed", speed);
    std::string maxConnText, perPeerText;
    vzcli::take_value(args, "--max-connections", maxConnText);
    vzcli::take_value(args, "--max-per-peer", perPeerText);
    vztls::ServeTls tls;
    std::string tlsError;
    if (!vztls::TakeServeOptions(args, tls, tlsError)) {
        vzcli::fail("serve", tlsError);
        return 2;
    }
    if (!args.empty()) {
        vzcli::fail("serve", "unexpected argument '" + args[0] + "' (see vzkit serve --help)");
        return 2;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, bind.c_str(), &addr) != 1) {
        vzcli::fail("serve", "--bind needs an IPv4 address, got '" + bind + "'");
        return 2;
    }
    uint16_t low = 0, high = 0;
    if (!ParsePorts(ports, low, high)) {
        vzcli::fail("serve", "--port needs N or LOW-HIGH (1-65535), got '" + ports + "'");
        return 2;
    }
    uint64_t maxSpeed = 0;
    if (!speed.empty() && !vzcli::parse_u64(speed, 1, UINT64_MAX, maxSpeed)) {
        vzcli::fail("serve", "--max-speed needs a positive number, got '" + speed + "'");
        return 2;
    }
    uint64_t maxConnections = 200;
    if (!maxConnText.empty() &&
        !vzcli::parse_u64(maxConnText, 1, kWorkersMax * kChannelsPerWorkerMax, maxConnections)) {
        vzcli::fail("serve",
                    "--max-connections needs a number from 1 to 3840, got '" + maxConnText + "'");
        return 2;
    }
    uint64_t perPeer = maxConnections / 2 > 0 ? maxConnections / 2 : 1;
    if (!perPeerText.empty() && !vzcli::parse_u64(perPeerText, 0, UINT32_MAX, perPeer)) {
        vzcli::fail("serve",
                    "--max-per-peer needs a number (0 = no cap), got '" + perPeerText + "'");
        return 2;
    }
    int err = 0;
    if (!root.empty()) {
        root = RealPath(root, err);
        if (root.empty()) {
            vzcli::fail("serve", std::string("--root: ") + std::strerror(err));
            return 2;
        }
    }
    if (!upload.empty()) {
        upload = RealPath(upload, err);
        if (upload.empty()) {
            vzcli::fail("serve", std::string("--upload: ") + std::strerror(err));
            return 2;
        }
    }
    // The server's threads inherit this mask, so the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    IHttpServer* server = GetHttpServerInstance();
    uint32_t workers = 0, channels = 0;
    SpreadConnections(maxConnections, workers, channels);
    server->SetWorkerPool(workers, channels);
    server->SetMaxConnectionsPerPeer(perPeer == 0 ? UINT32_MAX : static_cast<uint32_t>(perPeer));
    server->SetMaxHeadSize(kServeHeadLimit);
    server->SetStandardReasons(true);
    server->SetFileMetadata(true);
    server->SetUploadAnswers(true);
    uint16_t port = 0;
    if (!server->Listen(low, high, port, addr.s_addr)) {
        vzcli::fail("serve", "cannot listen on " + bind + " port " + ports);
        return 1;
    }
    // TLS before the routes: no file is ever served in the clear on this port.
    if (tls.Enabled() && !vztls::ApplyServeTls(tls, server, port, bind, tlsError)) {
        vzcli::fail("serve", tlsError);
        return 2;
    }
    static ServeHandler* handler = new ServeHandler(root, upload, maxSpeed, common.quiet);
    // One route for every path: the handler tells files, uploads and redirects apart.
    server->RegisterRequest("/", port, handler);
    std::printf("listening on %s%s:%u\n", tls.Enabled() ? "https://" : "", bind.c_str(),
                static_cast<unsigned>(port));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    server->StopListen(port, 0);
    // The server lives for the process; leave without running its threads' teardown.
    std::fflush(stderr);
    _exit(0);
}

vzcli::Registration g_serve({"serve", "serve files and receive uploads over HTTP", kUsage,
                             RunServe});

}  // namespace
