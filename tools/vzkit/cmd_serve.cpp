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

#include "http/httpserver.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/serve_job.h"
#include "tools/vzkit/tls_serve.h"

namespace {

// Runs a file server over HTTP or HTTPS until a stop signal arrives. RunServe checks the options,
// resolves the folders and blocks the stop signals, then brings the server up in a fixed order:
// limits, listening, TLS, route, and last the line that announces the port. From then on the
// server hands requests to one ServeHandler while the calling thread only waits for SIGINT or
// SIGTERM. The process ends through _exit, so RunServe returns only for --help or a failed start.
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

// Reads one port or a range. "8080" sets low and high to 8080, and "8000-8010" sets the two ends.
// Port 0, which leaves the choice to the system, is accepted only on its own, because both ends of
// a range start at 1. A range that runs backwards, such as 9000-8000, is refused. low and high are
// written only on success.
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
    // The results are ignored on purpose: an absent option leaves the default in its variable, and
    // for the others an empty string marks it as not given.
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
    // The TLS options must leave args before the check for leftovers below, which would otherwise
    // refuse them as unexpected.
    if (!vztls::TakeServeOptions(args, tls, tlsError)) {
        vzcli::fail("serve", tlsError);
        return 2;
    }
    if (!args.empty()) {
        vzcli::fail("serve", "unexpected argument '" + args[0] + "' (see vzkit serve --help)");
        return 2;
    }
    in_addr addr{};
    // inet_pton takes dotted IPv4 text only, so host names and IPv6 addresses end here. It stores
    // the address in network byte order, and s_addr goes to Listen in that form.
    if (::inet_pton(AF_INET, bind.c_str(), &addr) != 1) {
        vzcli::fail("serve", "--bind needs an IPv4 address, got '" + bind + "'");
        return 2;
    }
    uint16_t low = 0, high = 0;
    if (!ParsePorts(ports, low, high)) {
        vzcli::fail("serve", "--port needs N or LOW-HIGH (1-65535), got '" + ports + "'");
        return 2;
    }
    // Zero stands for an absent --max-speed; a typed 0 is refused by the lower bound of 1.
    uint64_t maxSpeed = 0;
    if (!speed.empty() && !vzcli::parse_u64(speed, 1, UINT64_MAX, maxSpeed)) {
        vzcli::fail("serve", "--max-speed needs a positive number, got '" + speed + "'");
        return 2;
    }
    uint64_t maxConnections = 200;
    // The bound comes from kServeConnectionsMax, but the message and the usage text spell out
    // 3840. Change all three together.
    if (!maxConnText.empty() &&
        !vzcli::parse_u64(maxConnText, 1, vzjob::kServeConnectionsMax, maxConnections)) {
        vzcli::fail("serve",
                    "--max-connections needs a number from 1 to 3840, got '" + maxConnText + "'");
        return 2;
    }
    // The default is half of the total, so 200 gives 100. A total of 1 would give 0 by integer
    // division, and 0 means no cap, hence the floor of 1. A typed 0 is still accepted below as the
    // way to lift the cap.
    uint64_t perPeer = maxConnections / 2 > 0 ? maxConnections / 2 : 1;
    if (!perPeerText.empty() && !vzcli::parse_u64(perPeerText, 0, UINT32_MAX, perPeer)) {
        vzcli::fail("serve",
                    "--max-per-peer needs a number (0 = no cap), got '" + perPeerText + "'");
        return 2;
    }
    int err = 0;
    if (!root.empty()) {
        // An empty result is the failure sign, with the reason in err. Without --root the step is
        // skipped and the handler receives an empty string; --upload below works the same way.
        root = vzcli::real_path(root, err);
        if (root.empty()) {
            vzcli::fail("serve", std::string("--root: ") + std::strerror(err));
            return 2;
        }
    }
    if (!upload.empty()) {
        upload = vzcli::real_path(upload, err);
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
    // Must run before the server creates its threads. A thread that had the signals unblocked
    // could take a SIGINT with its default action, which ends the process without StopListen.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    IHttpServer* server = GetHttpServerInstance();
    // The limits are set before the port opens, so no connection can arrive ahead of them.
    vzjob::ConfigureServeServer(server, maxConnections, perPeer);
    uint16_t port = 0;
    // Listen tries the range and gives back the port it got. That value, not low, names the
    // listener in the TLS, route and stop calls below, and it is the real number when 0 was asked
    // for.
    if (!server->Listen(low, high, port, addr.s_addr)) {
        vzcli::fail("serve", "cannot listen on " + bind + " port " + ports);
        return 1;
    }
    // TLS before the routes: no file is ever served in the clear on this port.
    if (tls.Enabled() && !vztls::ApplyServeTls(tls, server, port, bind, tlsError)) {
        vzcli::fail("serve", tlsError);
        return 2;
    }
    // Allocated once and not deleted, because server threads may still be inside the handler until
    // the process ends. As a function static it keeps the folders and limits of the first call.
    static vzjob::ServeHandler* handler =
        new vzjob::ServeHandler(root, upload, maxSpeed, common.quiet);
    // One route for every path: the handler tells files, uploads and redirects apart.
    server->RegisterRequest("/", port, handler);
    // Printed only after TLS and the route are in place, so a script that waits for this line can
    // send requests straight away.
    std::printf("listening on %s%s:%u\n", tls.Enabled() ? "https://" : "", bind.c_str(),
                static_cast<unsigned>(port));
    // Into a pipe or file stdout is fully buffered; without the flush the reader would not see the
    // line while the server runs.
    std::fflush(stdout);

    int sig = 0;
    // A signal that arrived after the mask was set is still pending and is picked up here at once.
    // Which of the two came makes no difference.
    sigwait(&stopSignals, &sig);
    server->StopListen(port, 0);
    // The server lives for the process; leave without running its threads' teardown.
    std::fflush(stderr);
    // _exit runs no destructors and flushes no stdio buffers, which is why stderr is flushed just
    // before and stdout was flushed after its only line.
    _exit(0);
}

// The constructor enters the command at program start. RunServe is local to this file, so the
// function of the same name behind udp-serve does not clash with it.
vzcli::Registration g_serve({"serve", "serve files and receive uploads over HTTP", kUsage,
                             RunServe});

}  // namespace
