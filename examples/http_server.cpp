// The embedded HTTP server: serve the files of a folder and receive uploads into another.
//
// Shows:
//   - GetHttpServerInstance + Listen on 127.0.0.1 (the first free port of a range, or one the
//     system picks);
//   - RegisterRequest: requests routed by path prefix to a CHttpRequestNotify, called on the
//     server task "HttpSvr" — it must answer within 8 s;
//   - the answers: Accept_SendFile (Range requests get 206), Accept_RecvFileEx (the body is
//     stored; a completed upload is confirmed with 206 and "Range: bytes=LEN-"), Refuse;
//   - CHttpNotify::OnComplete once per exchange with its result code;
//   - names from the request are checked before they touch the disk: a plain file name, no
//     "..", no separators, no symbolic links.
//
// Usage:
//   example_http_server ROOT_DIR UPLOAD_DIR [PORT]
//     serves GET /files/<name> from ROOT_DIR and stores PUT /upload/<name> into UPLOAD_DIR on
//     127.0.0.1 until SIGINT or SIGTERM.
//   example_http_server
//     self-test: serves a temporary folder, fetches one file and uploads one with a plain
//     socket, checks both, exits 0 on success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "http/httpserver.h"
#include "net/vznet.h"

namespace {

// A plain file name: no separators, no control characters, not "." or "..".
bool IsSafeBaseName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

class FolderServer : public CHttpRequestNotify, public CHttpNotify {
public:
    FolderServer(std::string root, std::string upload)
        : m_root(std::move(root)), m_upload(std::move(upload)) {}

    // On "HttpSvr". type is the registered prefix that matched.
    void OnRequest(uint64_t id, const vz::strutf8&, const vz::strutf8& type,
                   const tagHttpSvrRequestInfo& info) override {
        IHttpServer* server = GetHttpServerInstance();
        const std::string method = info.method.c_str();
        std::string name = std::string(info.path.c_str()).substr(type.size());
        const size_t query = name.find_first_of("?#");
        if (query != std::string::npos) name.resize(query);
        std::printf("server: %s %s from %s:%u\n", method.c_str(), info.path.c_str(),
                    info.peerIp.c_str(), info.peerPort);
        if (!IsSafeBaseName(name)) return server->Refuse(id, 403, "forbidden", 0);
        struct stat st;
        if (type == "/files/") {
            if (method != "GET" && method != "HEAD")
                return server->Refuse(id, 405, "method not allowed", 0);
            const std::string path = m_root + "/" + name;
            // Hidden names are not served: they include ".NAME.part", an upload still running.
            if (name[0] == '.' || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return server->Refuse(id, 404, "not found", 0);
            server->Accept_SendFile(id, path.c_str(), this, false,
                                    method == "HEAD" ? uint32_t{VZ_HTTPSVR_SENDFILE_HEADONLY} : 0u);
        } else {
            if (method != "PUT" && method != "POST")
                return server->Refuse(id, 405, "method not allowed", 0);
            const std::string path = m_upload + "/" + name;
            if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                return server->Refuse(id, 403, "forbidden", 0);
            // Without "Range: bytes=N-" the upload replaces the file once its body is whole
            // (it is received into ".NAME.part" until then).
            server->Accept_RecvFileEx(id, path.c_str(), this, false, VZ_HTTPSVR_RECVFILE_REPLACE);
        }
    }
    void OnProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
    // On "HttpSvr", once per exchange.
    void OnComplete(uint64_t, const vz::strutf8&, const vz::strutf8& description,
                    const tagHttpSvrResult& result) override {
        std::printf("server: %s code %d, %llu bytes\n", description.c_str(), result.code,
                    static_cast<unsigned long long>(result.length));
        std::lock_guard<std::mutex> g(m_m);
        if (std::strncmp(description.c_str(), "recv", 4) == 0) m_lastRecvCode = result.code;
        ++m_completed;
        m_cv.notify_all();
    }

    // Any thread: waits for `count` completed exchanges; the code of the last receive.
    int WaitCompleted(int count, int ms) {
        std::unique_lock<std::mutex> g(m_m);
        if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_completed >= count; }))
            return -2;
        return m_lastRecvCode;
    }

private:
    std::string m_root;
    std::string m_upload;
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_completed = 0;
    int m_lastRecvCode = -1;
};

// Self-test client: one request on a plain socket; the whole response (head and body), read
// until the announced Content-Length arrived or the server closed.
std::string Exchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        if (fd >= 0) ::close(fd);
        return response;
    }
    for (;;) {
        const size_t headEnd = response.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const size_t cl = response.find("Content-Length: ");
            if (cl != std::string::npos && cl < headEnd &&
                response.size() >=
                    headEnd + 4 + std::strtoull(response.c_str() + cl + 16, nullptr, 10))
                break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        response.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return response;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartServing(FolderServer* handler, uint16_t low, uint16_t high, uint16_t& port) {
    IHttpServer* server = GetHttpServerInstance();
    if (!server->Listen(low, high, port, htonl(INADDR_LOOPBACK))) return false;
    server->RegisterRequest("/files/", port, handler);
    server->RegisterRequest("/upload/", port, handler);
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    return true;
}

int SelfTest() {
    char dir[] = "/tmp/vzkit_example_srv_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = std::string(dir) + "/root", upload = std::string(dir) + "/upload";
    ::mkdir(root.c_str(), 0700);
    ::mkdir(upload.c_str(), 0700);
    const std::string content = "hello from the embedded server\n";
    std::ofstream(root + "/hello.txt", std::ios::binary) << content;

    // The server calls the handler until the process ends: give it process lifetime.
    static FolderServer* handler = new FolderServer(root, upload);
    uint16_t port = 0;
    if (!StartServing(handler, 0, 0, port)) return 1;

    // 1. Fetch a file.
    const std::string got =
        Exchange(port, "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const bool fetched = got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= content.size() &&
                         got.compare(got.size() - content.size(), content.size(), content) == 0;
    std::printf("fetch: %s\n", fetched ? "200 with the file" : got.c_str());

    // 2. A name that leaves the folder is refused before anything touches the disk.
    const std::string bad = Exchange(port, "GET /files/../upload HTTP/1.1\r\nHost: x\r\n\r\n");
    const bool refused = bad.rfind("HTTP/1.1 403", 0) == 0;
    std::printf("escape attempt: %s\n", refused ? "refused" : bad.c_str());

    // 3. Upload one.
    const std::string body = "uploaded bytes";
    const std::string put = Exchange(port,
                                     "PUT /upload/note.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    const bool confirmed =
        put.rfind("HTTP/1.1 206", 0) == 0 &&
        put.find("Range: bytes=" + std::to_string(body.size()) + "-") != std::string::npos;
    // Refused requests have no CHttpNotify: two exchanges report OnComplete.
    const int recvCode = handler->WaitCompleted(2, 10000);
    const bool stored = recvCode == 0 && ReadFile(upload + "/note.txt") == body;
    std::printf("upload: %s\n", confirmed && stored ? "stored and confirmed" : put.c_str());

    GetHttpServerInstance()->StopListen(port, 0);
    std::remove((root + "/hello.txt").c_str());
    std::remove((upload + "/note.txt").c_str());
    ::rmdir(root.c_str());
    ::rmdir(upload.c_str());
    ::rmdir(dir);
    const bool ok = fetched && refused && confirmed && stored;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    vznet_init();
    if (argc == 1) return SelfTest();
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: example_http_server [ROOT_DIR UPLOAD_DIR [PORT]]\n");
        return 2;
    }
    char root[PATH_MAX], upload[PATH_MAX];
    if (!::realpath(argv[1], root) || !::realpath(argv[2], upload)) {
        std::fprintf(stderr, "both folders must exist\n");
        return 2;
    }
    const long port = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 8080;
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "PORT must be 0..65535\n");
        return 2;
    }
    // The server's threads inherit this mask, so the signals reach sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    static FolderServer* handler = new FolderServer(root, upload);
    uint16_t actual = 0;
    if (!StartServing(handler, static_cast<uint16_t>(port), static_cast<uint16_t>(port), actual)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    GetHttpServerInstance()->StopListen(actual, 0);
    return 0;
}
