// `vzkit udp-serve`, `vzkit udp-send`, `vzkit udp-get`: the UDP file transfer in a user's
// hands. udp-serve answers gets from --serve-dir and takes posts into --dir; udp-send offers a
// file (post); udp-get asks for a file by name (get), resuming from the local file's length.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "tools/vzkit/udp_job.h"
#include "udp/udp_channel.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace {

// Puts a UDP file transfer behind three commands: a service that runs until a signal, and two
// clients that send or fetch one file. Both clients parse the peer, open a channel, run one
// transfer while a progress bar waits on it, and pass the result to Finish, which makes output and
// exit status from it. In both, the transfer object has to be gone before the channel it uses is
// deleted. The service gives its channel and a handler to the shared transfer service, then polls
// for finished transfers and reports each one.
const char kServeUsage[] =
    "usage: vzkit udp-serve [--bind ADDR] [--port N] [--dir DIR] [--serve-dir DIR]\n"
    "                       [--max-sessions N] [--max-sessions-per-addr N] [--json]\n"
    "\n"
    "Runs the UDP file-transfer service until SIGINT or SIGTERM, then exits 0. Prints\n"
    "\"listening on ADDR:PORT\" once ready.\n"
    "\n"
    "  --bind ADDR       address to bind (default 127.0.0.1; 0.0.0.0 or :: for other hosts)\n"
    "  --port N          UDP port (default 0: the system chooses)\n"
    "  --dir DIR         offers (udp-send) are received into DIR under the offered name: the\n"
    "                    bytes arrive in DIR/.NAME.part, which replaces NAME once complete; a\n"
    "                    part file (or a shorter NAME) resumes. A name being received is\n"
    "                    refused (code 8) until that transfer ends. Without --dir offers are\n"
    "                    refused\n"
    "  --serve-dir DIR   requests (udp-get) for NAME are answered with DIR/NAME (never with a\n"
    "                    .NAME.part still arriving). Without it requests are refused\n"
    "  --max-sessions N  transfers served at once (default 64); more are refused (code 8)\n"
    "  --max-sessions-per-addr N\n"
    "                    transfers served at once for one peer address (default 8)\n"
    "  --json            one JSON line per finished transfer on stdout; \"bytes\" counts the\n"
    "                    bytes moved in that transfer\n"
    "\n"
    "Names must be plain file names: empty names, \".\", \"..\", separators, control\n"
    "characters and names that resolve outside the folder are refused (code 8).\n";

// The default of 100 ms repeats the starting value of intervalMs in RunSend; keep the two the
// same.
const char kSendUsage[] =
    "usage: vzkit udp-send HOST:PORT FILE [--json] [--quiet] [--window-log LOG]\n"
    "                      [--window-log-interval MS]\n"
    "\n"
    "Offers FILE to a udp-serve peer under its base name. The peer resumes a partial copy.\n"
    "Exits 0 on success, else the transfer's result code (3 peer refused or silent, 4 file\n"
    "did not open, 5 read failed, 7 cancelled, 8 refused). IPv6 peers: [ADDR]:PORT.\n"
    "\n"
    "  --window-log LOG  write the sending window's state to LOG (created or truncated):\n"
    "                    time, state, rate estimate, round trips, blocks in flight and\n"
    "                    their cap, loss, resends; one line per interval\n"
    "  --window-log-interval MS\n"
    "                    milliseconds between lines (default 100; 0: one per round trip)\n";

const char kGetUsage[] =
    "usage: vzkit udp-get HOST:PORT NAME [-o FILE] [--json] [--quiet]\n"
    "\n"
    "Asks a udp-serve peer for NAME and stores it as FILE (default: NAME in the current\n"
    "folder), resuming from FILE's length. Exits 0 on success, else the transfer's result\n"
    "code (3 peer silent, 4 file did not open, 6 write failed, 8 refused).\n";

// A path that does not exist gives false just like one that is no folder. stat follows links, so a
// link to a folder counts as a folder.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "HOST:PORT" or "[V6]:PORT" into an address text the channel can send to.
bool ParsePeer(const std::string& text, std::string& addr, uint16_t& port) {
    // The host may be an IPv4 or IPv6 literal or a name. Literals are handed on as typed; a name
    // is looked up and replaced by its IPv4 text.
    std::string host, portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The length test guards the read of text[close + 1] when nothing follows the bracket. For
        // "[::1]:9000" close is 4, text[5] is the colon, the host is "::1" and the port text
        // "9000".
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // More than one colon means a bare IPv6 address, where the port cannot be told from the
        // last group: "::1:9000" could be read either way. Such peers need the brackets.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    uint64_t p = 0;
    // Port 0 is refused, since nothing can be sent to it. port is written before the name lookup,
    // so it may have changed even when the result is false; the callers use it only on true.
    if (host.empty() || !vzcli::parse_u64(portText, 1, 65535, p)) return false;
    port = static_cast<uint16_t>(p);
    // The 16 bytes are room for an IPv6 address. Only the verdict of the two parsers matters here,
    // as the channel takes the address as text.
    unsigned char buf[16];
    if (vznet_inet_pton4(host.c_str(), buf) == VZNET_TEXT_OK ||
        vznet_inet_pton6(host.c_str(), buf) == VZNET_TEXT_OK) {
        addr = host;
        return true;
    }
    const uint32_t ip = vznet_gethostbyname(host.c_str(), nullptr);
    // Both 0 and 0xFFFFFFFF are taken as a failed lookup. The result is a 32-bit address, so a
    // name leads to an IPv4 peer; IPv6 needs a literal.
    if (ip == 0 || ip == 0xFFFFFFFFu) return false;
    char out[32];
    if (vznet_inet_ntop4(&ip, out, sizeof out) < 0) return false;
    addr = out;
    return true;
}

// Common end of udp-send and udp-get. The transfer's code becomes the exit status unchanged, so a
// refusal with code 8 exits with 8. JSON is printed for success and failure alike. Without --json,
// --quiet silences only the success line; a failure is still reported.
int Finish(const char* cmd, const vzcli::CommonOptions& common, uint32_t code,
           const std::string& desc, uint64_t bytes, uint64_t resumed, double secs,
           const std::string& file) {
    if (common.json) {
        vzcli::JobResult r;
        r.code = static_cast<int>(code);
        r.bytes = bytes;
        r.resumed_from = resumed;
        r.seconds = secs;
        r.extra_json = ",\"file\":\"" + vzcli::json_escape(file) + "\",\"desc\":\"" +
                       vzcli::json_escape(desc) + "\"";
        vzcli::print_json(r);
    } else if (code == 0) {
        if (!common.quiet)
            std::fprintf(stderr, "%s: %" PRIu64 " bytes in %.2f s (%s)\n", file.c_str(), bytes,
                         secs, desc.c_str());
    } else {
        vzcli::fail(cmd, "transfer failed: code " + std::to_string(code) + " " + desc);
    }
    return static_cast<int>(code);
}

// Returns a channel that the caller owns and must delete after its transfer, or nullptr once the
// error has been reported and the channel freed.
IVZUdpChannel* OpenClientChannel(const char* cmd, const std::string& peer) {
    vznet_init();
    IVZUdpChannel* chn = CreateNewUdpChannel();
    // An IPv6 peer needs a socket that can reach it; any address otherwise.
    const bool v6 = peer.find(':') != std::string::npos;
    // Local port 0 lets the system choose. Looking for a colon is enough to spot IPv6, because
    // ParsePeer has already split off the port.
    if (!chn->Create(0, v6 ? "::" : "0.0.0.0")) {
        vzcli::fail(cmd, "cannot open a UDP socket");
        delete chn;
        return nullptr;
    }
    return chn;
}

int RunSend(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::printf("%s", kSendUsage);
        return 0;
    }
    std::string windowLog, intervalText;
    // Presence is kept apart from the value, so that an empty log name can be told from an absent
    // option and an interval without a log can be refused below.
    const bool hasWindowLog = vzcli::take_value(args, "--window-log", windowLog);
    const bool hasInterval = vzcli::take_value(args, "--window-log-interval", intervalText);
    uint64_t intervalMs = 100;
    // Zero is a valid interval, meaning one line per round trip. The upper bound of 3600000 keeps
    // the later cast to uint32_t exact.
    if (hasInterval && !vzcli::parse_u64(intervalText, 0, 3600000, intervalMs)) {
        vzcli::fail("udp-send", "bad --window-log-interval '" + intervalText +
                                    "' (milliseconds, 0 to 3600000)");
        return 2;
    }
    if ((hasWindowLog && windowLog.empty()) || (hasInterval && !hasWindowLog)) {
        vzcli::fail("udp-send", hasInterval && !hasWindowLog
                                    ? "--window-log-interval needs --window-log"
                                    : "--window-log needs a file name");
        return 2;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "%s", kSendUsage);
        return 2;
    }
    std::string addr;
    uint16_t port = 0;
    if (!ParsePeer(args[0], addr, port)) {
        vzcli::fail("udp-send", "bad peer '" + args[0] + "' (HOST:PORT or [ADDR]:PORT)");
        return 2;
    }
    const std::string file = args[1];
    struct stat st;
    // Checked before a socket is opened. Status 4 is the code a transfer uses for a file that did
    // not open, so scripts see one number for both.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        vzcli::fail("udp-send", "not a readable file: " + file);
        return 4;
    }
    // "/tmp/a.bin" gives "a.bin", and a path without a slash is kept whole. The peer is offered
    // this base name only, while the full path stays in file for local reading.
    std::string base =
        file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
    IVZUdpChannel* chn = OpenClientChannel("udp-send", addr);
    if (!chn) return 1;
    const double t0 = vzcli::now_seconds();
    // UINT32_MAX marks a failure on this side that has already been reported. It skips Finish and
    // exits with 1, which keeps it apart from the transfer's own result codes.
    uint32_t code = 0;
    std::string desc;
    {
        // The transfer goes before the channel it is registered with.
        vzjob::UdpSendJob job;
        // The order matters: the job is started, then the window log is attached, and only then is
        // the file offered, so the log is in place before data can flow.
        if (!job.Start(chn, addr, port, vzjob::NewUdpSessionId())) {
            vzcli::fail("udp-send", "cannot start the transfer");
            code = UINT32_MAX;
        } else if (hasWindowLog && !job.WindowLog(windowLog, static_cast<uint32_t>(intervalMs))) {
            vzcli::fail("udp-send",
                        "cannot create window log " + windowLog + ": " + std::strerror(errno));
            code = UINT32_MAX;
        } else {
            job.Offer(base, file);
            vzcli::Progress bar(!common.quiet && !common.json, "udp-send " + base);
            // Run blocks until the transfer has ended. The code and description are copied out
            // here because the job, and its waiter with it, is destroyed at the end of the block.
            code = job.Waiter().Run(bar);
            desc = job.Waiter().desc;
        }
    }
    delete chn;
    if (code == UINT32_MAX) return 1;
    const double secs = vzcli::now_seconds() - t0;
    // The byte count is the file size that stat gave before the transfer, and the resume offset is
    // passed as 0; what the peer already held is not counted here.
    return Finish("udp-send", common, code, desc, static_cast<uint64_t>(st.st_size), 0, secs, file);
}

int RunGet(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::printf("%s", kGetUsage);
        return 0;
    }
    std::string out;
    // Used as a statement for its short circuit: --output is looked up only when -o was not found.
    vzcli::take_value(args, "-o", out) || vzcli::take_value(args, "--output", out);
    if (args.size() != 2) {
        std::fprintf(stderr, "%s", kGetUsage);
        return 2;
    }
    std::string addr;
    uint16_t port = 0;
    if (!ParsePeer(args[0], addr, port)) {
        vzcli::fail("udp-get", "bad peer '" + args[0] + "' (HOST:PORT or [ADDR]:PORT)");
        return 2;
    }
    const std::string name = args[1];
    // Without -o the requested name is also the local path, so it has to be plain: "../x" would
    // land outside the current folder. With -o the name goes only to the peer, and the test is not
    // needed here.
    if (out.empty()) {
        if (!vzjob::UdpNameIsSafe(name)) {
            vzcli::fail("udp-get", "name is no plain file name; give -o FILE");
            return 2;
        }
        out = name;
    }
    // Has to be read before the transfer starts, because the file grows from then on. It is
    // reported as the resume offset and is needed to work out the bytes received.
    const uint64_t resumed = vzjob::UdpHeldBefore(out, 0);
    IVZUdpChannel* chn = OpenClientChannel("udp-get", addr);
    if (!chn) return 1;
    // The receiver holds the address of this local, so the receiver is deleted on each path before
    // the function returns.
    vzjob::UdpClientSink sink;
    IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
    const double t0 = vzcli::now_seconds();
    if (!r->InitByAddr(&sink, chn, addr.c_str(), port, vzjob::NewUdpSessionId())) {
        vzcli::fail("udp-get", "cannot start the transfer");
        delete r;
        delete chn;
        return 1;
    }
    // This only places the request; the wait happens in Run below. The name is passed as counted
    // bytes and the local path as UTF-16 text.
    r->ReceiveSelfGet(vz::stream(name.data(), static_cast<uint32_t>(name.size())),
                      vz::strutf16(out.c_str()));
    vzcli::Progress bar(!common.quiet && !common.json, "udp-get " + name);
    sink.w.Run(bar);
    const double secs = vzcli::now_seconds() - t0;
    // Receiver first, then channel, as on the failure path above: the receiver was set up on that
    // channel. The code and description are in the sink, so they can still be read afterwards.
    delete r;
    delete chn;
    return Finish("udp-get", common, sink.w.code, sink.w.desc,
                  vzjob::UdpBytesReceived(out, sink.w.code == 0, resumed), resumed, secs, out);
}

// ---- udp-serve ---------------------------------------------------------------------------

int RunServe(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::printf("%s", kServeUsage);
        return 0;
    }
    // Port "0" lets the system choose a free one. An empty dir or serveDir means that direction is
    // not offered.
    std::string bind = "127.0.0.1", portText = "0", dir, serveDir, maxText, maxAddrText;
    vzcli::take_value(args, "--bind", bind);
    vzcli::take_value(args, "--port", portText);
    vzcli::take_value(args, "--dir", dir);
    vzcli::take_value(args, "--serve-dir", serveDir);
    vzcli::take_value(args, "--max-sessions", maxText);
    vzcli::take_value(args, "--max-sessions-per-addr", maxAddrText);
    if (!args.empty()) {
        vzcli::fail("udp-serve", "unexpected argument '" + args[0] + "'");
        std::fprintf(stderr, "%s", kServeUsage);
        return 2;
    }
    uint64_t port = 0;
    if (!vzcli::parse_u64(portText, 0, 65535, port)) {
        vzcli::fail("udp-serve", "--port needs 0..65535, got '" + portText + "'");
        return 2;
    }
    // The defaults come from the library's constants, while the usage text states them as 64 and
    // 8; a change of the constants must be carried over there.
    uint64_t maxSessions = kUdpFtSessionsTotal, maxPerAddr = kUdpFtSessionsPerAddress;
    if ((!maxText.empty() && !vzcli::parse_u64(maxText, 1, 100000, maxSessions)) ||
        (!maxAddrText.empty() && !vzcli::parse_u64(maxAddrText, 1, 100000, maxPerAddr))) {
        vzcli::fail("udp-serve", "--max-sessions and --max-sessions-per-addr need 1..100000");
        return 2;
    }
    // Going through pointers lets one loop check both folders and replace each in place with its
    // resolved path. A folder that was not given is skipped and stays empty.
    for (std::string* d : {&dir, &serveDir}) {
        if (d->empty()) continue;
        if (!IsDirectory(*d)) {
            vzcli::fail("udp-serve", "not a folder: " + *d);
            return 2;
        }
        int err = 0;
        *d = vzcli::real_path(*d, err);
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Done before the network library and the channel are set up, so that threads they may start
    // inherit the mask and the signals stay pending for sigtimedwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    vznet_init();
    IVZUdpChannel* chn = CreateNewUdpChannel();
    if (!chn->Create(static_cast<uint16_t>(port), bind.c_str())) {
        vzcli::fail("udp-serve", "cannot bind " + bind + " port " + portText);
        delete chn;
        return 1;
    }
    vz::strutf8 boundIp;
    uint16_t boundPort = 0;
    // Reads back the port really bound, which differs from the requested one when that was 0. The
    // line printed below uses it.
    chn->GetLocalAddr6(boundIp, &boundPort);
    // The service keeps a pointer to this local. It has to stay alive until the service is
    // released, and since the process leaves through _exit, its destructor does not run on that
    // path.
    vzjob::UdpServeHandler handler(chn, dir, serveDir);
    // Set before the service gets its channel, so the limits hold from the first request. The
    // limit per address comes first and the total second; both are uint32_t, so the compiler would
    // not notice a swap.
    GetUdpTransferServiceInstance()->SetSessionLimits(static_cast<uint32_t>(maxPerAddr),
                                                      static_cast<uint32_t>(maxSessions));
    GetUdpTransferServiceInstance()->SetChannelAndSink(chn, &handler);
    std::printf("listening on %s:%u\n", bind.c_str(), static_cast<unsigned>(boundPort));
    std::fflush(stdout);

    // One JSON line or one stderr line per finished transfer.
    auto report = [&common](const vzjob::UdpServeResult& t) {
        // Failed transfers take the same path as good ones; the code in the line tells them apart.
        // A failure does not change the exit status of the service.
        if (common.json) {
            vzcli::JobResult r;
            r.code = static_cast<int>(t.code);
            r.bytes = t.bytes;
            r.resumed_from = t.resumed;
            r.seconds = t.seconds;
            // direction is seen from this side: "in" for a file received, "out" for one sent. Name
            // and description are escaped because quotes in them would break the JSON line.
            r.extra_json = std::string(",\"direction\":\"") + (t.incoming ? "in" : "out") +
                           "\",\"name\":\"" + vzcli::json_escape(t.name) + "\",\"desc\":\"" +
                           vzcli::json_escape(t.desc) + "\"";
            vzcli::print_json(r);
        } else if (!common.quiet) {
            std::fprintf(stderr, "%s %s: code %u %s (%.2f s)\n", t.incoming ? "received" : "sent",
                         t.name.c_str(), t.code, t.desc.c_str(), t.seconds);
        }
    };
    // 200 million nanoseconds are 0.2 s. sigtimedwait returns -1 when that time passes without a
    // signal, so the loop reaps about five times a second; a SIGINT or SIGTERM gives a positive
    // number and ends it.
    const timespec tick = {0, 200 * 1000 * 1000};
    while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) handler.Reap(report);
    // Cancelling comes first, so that the last Reap can still report what has finished by then.
    // Only after that is the service released, since the handler works for it.
    handler.CancelAll();
    handler.Reap(report);
    ReleaseUdpTransferServiceInstance();
    // _exit leaves stdio buffers unwritten, so without these two calls the last report lines could
    // be lost when the output goes to a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    // Transfers still running end with the process; their peers were told (cancel).
    _exit(0);
}

// The three globals enter their commands at program start. RunServe and RunGet live in an unnamed
// namespace, so the functions of the same names behind serve and get stay separate.
vzcli::Registration g_udpServe({"udp-serve", "serve and receive files over the UDP transfer",
                                kServeUsage, RunServe});
vzcli::Registration g_udpSend({"udp-send", "offer a file to a udp-serve peer", kSendUsage,
                               RunSend});
vzcli::Registration g_udpGet({"udp-get", "fetch a file from a udp-serve peer", kGetUsage, RunGet});

}  // namespace
