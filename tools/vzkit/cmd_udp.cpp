// `vzkit udp-serve`, `vzkit udp-send`, `vzkit udp-get`: the UDP file transfer in a user's
// hands. udp-serve answers gets from --serve-dir and takes posts into --dir; udp-send offers a
// file (post); udp-get asks for a file by name (get), resuming from the local file's length.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <random>
#include <string>

#include "base/partial_file.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"
#include "udp/udp_channel.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace {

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

const char kSendUsage[] =
    "usage: vzkit udp-send HOST:PORT FILE [--json] [--quiet]\n"
    "\n"
    "Offers FILE to a udp-serve peer under its base name. The peer resumes a partial copy.\n"
    "Exits 0 on success, else the transfer's result code (3 peer refused or silent, 4 file\n"
    "did not open, 5 read failed, 7 cancelled, 8 refused). IPv6 peers: [ADDR]:PORT.\n";

const char kGetUsage[] =
    "usage: vzkit udp-get HOST:PORT NAME [-o FILE] [--json] [--quiet]\n"
    "\n"
    "Asks a udp-serve peer for NAME and stores it as FILE (default: NAME in the current\n"
    "folder), resuming from FILE's length. Exits 0 on success, else the transfer's result\n"
    "code (3 peer silent, 4 file did not open, 6 write failed, 8 refused).\n";

// The name of a file still being received: ".NAME.part" (udp/udpft_target_impl.h), or of the
// progress record beside it, ".NAME.part.held" (udp/detail/udpft_filewriter.h).
bool IsPartName(const std::string& name) {
    auto endsWith = [&name](const std::string& suffix) {
        return name.size() > 1 + suffix.size() && name[0] == '.' &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith(".part") || endsWith(".part.held");
}

// A plain base name: no separators, no NUL or control characters, not "." or "..".
bool NameIsSafe(const std::string& name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return std::string();
    return buf;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t FileLength(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Bytes of a received file already held before a transfer into path: the part file when there
// is one, else path itself (when it is not longer than offered, with offered 0 meaning unknown).
uint64_t HeldBefore(const std::string& path, uint64_t offered) {
    const std::string part = vz::PartialFilePath(path);
    struct stat st;
    if (stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return FileLength(part);
    const uint64_t len = FileLength(path);
    return offered && len > offered ? 0 : len;
}

// Bytes a receive into path moved: what reached the disk beyond what was held before.
uint64_t BytesReceived(const std::string& path, bool ok, uint64_t heldBefore) {
    const uint64_t now = FileLength(ok ? path : vz::PartialFilePath(path));
    return now > heldBefore ? now - heldBefore : 0;
}

uint64_t NewSessionId() {
    std::random_device rd;
    uint64_t v = 0;
    while (v == 0 || v == ~0ull) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return v;
}

// "HOST:PORT" or "[V6]:PORT" into an address text the channel can send to.
bool ParsePeer(const std::string& text, std::string& addr, uint16_t& port) {
    std::string host, portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    uint64_t p = 0;
    if (host.empty() || !vzcli::parse_u64(portText, 1, 65535, p)) return false;
    port = static_cast<uint16_t>(p);
    unsigned char buf[16];
    if (vznet_inet_pton4(host.c_str(), buf) == VZNET_TEXT_OK ||
        vznet_inet_pton6(host.c_str(), buf) == VZNET_TEXT_OK) {
        addr = host;
        return true;
    }
    const uint32_t ip = vznet_gethostbyname(host.c_str(), nullptr);
    if (ip == 0 || ip == 0xFFFFFFFFu) return false;
    char out[32];
    if (vznet_inet_ntop4(&ip, out, sizeof out) < 0) return false;
    addr = out;
    return true;
}

// Waits for one transfer and draws its progress.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t code = 0;
    std::string desc;
    uint64_t doneBytes = 0, total = 0;
    bool progressed = false;

    void Finish(uint32_t c, const vz::strutf8& d) {
        std::lock_guard<std::mutex> g(m);
        if (done) return;
        done = true;
        code = c;
        desc = d.c_str();
        cv.notify_all();
    }
    void Progress(uint64_t d, uint64_t t) {
        std::lock_guard<std::mutex> g(m);
        doneBytes = d;
        total = t;
        progressed = true;
        cv.notify_all();
    }
    // Runs the progress bar until done; returns the code.
    uint32_t Run(vzcli::Progress& bar) {
        std::unique_lock<std::mutex> g(m);
        while (!done) {
            cv.wait_for(g, std::chrono::milliseconds(200));
            if (progressed) bar.update(doneBytes, total);
        }
        bar.finish();
        return code;
    }
};

struct ClientSink : IVZUdpTransferReceiverSink, IVZUdpTransferSenderSink {
    Waiter w;
    void OnRecvProgress(IVZUdpTransferReceiver*, uint64_t d, uint64_t t, uint32_t,
                        uint64_t) override {
        w.Progress(d, t);
    }
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t c, const vz::strutf8& d) override {
        w.Finish(c, d);
    }
    void OnSendProgress(IVZUdpTransferSender*, uint64_t d, uint64_t t, uint32_t,
                        uint64_t) override {
        w.Progress(d, t);
    }
    void OnSendComplete(IVZUdpTransferSender*, uint32_t c, const vz::strutf8& d) override {
        w.Finish(c, d);
    }
};

int Finish(const char* cmd, const vzcli::CommonOptions& common, const Waiter& w, uint64_t bytes,
           uint64_t resumed, double secs, const std::string& file) {
    if (common.json) {
        vzcli::JobResult r;
        r.code = static_cast<int>(w.code);
        r.bytes = bytes;
        r.resumed_from = resumed;
        r.seconds = secs;
        r.extra_json = ",\"file\":\"" + vzcli::json_escape(file) + "\",\"desc\":\"" +
                       vzcli::json_escape(w.desc) + "\"";
        vzcli::print_json(r);
    } else if (w.code == 0) {
        if (!common.quiet)
            std::fprintf(stderr, "%s: %" PRIu64 " bytes in %.2f s (%s)\n", file.c_str(), bytes,
                         secs, w.desc.c_str());
    } else {
        vzcli::fail(cmd, "transfer failed: code " + std::to_string(w.code) + " " + w.desc);
    }
    return static_cast<int>(w.code);
}

IVZUdpChannel* OpenClientChannel(const char* cmd, const std::string& peer) {
    vznet_init();
    IVZUdpChannel* chn = CreateNewUdpChannel();
    // An IPv6 peer needs a socket that can reach it; any address otherwise.
    const bool v6 = peer.find(':') != std::string::npos;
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
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        vzcli::fail("udp-send", "not a readable file: " + file);
        return 4;
    }
    std::string base =
        file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
    IVZUdpChannel* chn = OpenClientChannel("udp-send", addr);
    if (!chn) return 1;
    ClientSink sink;
    IVZUdpTransferSender* s = CreateUdpTransferSender();
    const double t0 = vzcli::now_seconds();
    if (!s->Init(&sink, chn, port, addr.c_str(), NewSessionId())) {
        vzcli::fail("udp-send", "cannot start the transfer");
        delete s;
        delete chn;
        return 1;
    }
    s->SendBySelfPost(vz::stream(base.data(), static_cast<uint32_t>(base.size())),
                      vz::strutf16(file.c_str()));
    vzcli::Progress bar(!common.quiet && !common.json, "udp-send " + base);
    sink.w.Run(bar);
    const double secs = vzcli::now_seconds() - t0;
    delete s;
    delete chn;
    return Finish("udp-send", common, sink.w, static_cast<uint64_t>(st.st_size), 0, secs, file);
}

int RunGet(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::printf("%s", kGetUsage);
        return 0;
    }
    std::string out;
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
    if (out.empty()) {
        if (!NameIsSafe(name)) {
            vzcli::fail("udp-get", "name is no plain file name; give -o FILE");
            return 2;
        }
        out = name;
    }
    const uint64_t resumed = HeldBefore(out, 0);
    IVZUdpChannel* chn = OpenClientChannel("udp-get", addr);
    if (!chn) return 1;
    ClientSink sink;
    IVZUdpTransferReceiver* r = CreateUdpTransferReceiver();
    const double t0 = vzcli::now_seconds();
    if (!r->InitByAddr(&sink, chn, addr.c_str(), port, NewSessionId())) {
        vzcli::fail("udp-get", "cannot start the transfer");
        delete r;
        delete chn;
        return 1;
    }
    r->ReceiveSelfGet(vz::stream(name.data(), static_cast<uint32_t>(name.size())),
                      vz::strutf16(out.c_str()));
    vzcli::Progress bar(!common.quiet && !common.json, "udp-get " + name);
    sink.w.Run(bar);
    const double secs = vzcli::now_seconds() - t0;
    delete r;
    delete chn;
    return Finish("udp-get", common, sink.w, BytesReceived(out, sink.w.code == 0, resumed), resumed,
                  secs, out);
}

// ---- udp-serve ---------------------------------------------------------------------------

struct ServeJob : IVZUdpTransferReceiverSink, IVZUdpTransferSenderSink {
    std::string name;
    bool incoming = false;
    IVZUdpTransferReceiver* receiver = nullptr;
    IVZUdpTransferSender* sender = nullptr;
    double started = 0;
    std::string path;      // the file in the folder (empty when the request was refused)
    uint64_t resumed = 0;  // bytes held before this transfer (receive) or its range (send)
    uint64_t size = 0;     // size of the served file (send)
    std::atomic<uint64_t> sentDone{0};  // bytes the peer acknowledged so far (send)
    std::atomic<bool> done{false};
    uint32_t code = 0;
    std::string desc;

    ~ServeJob() override {
        delete receiver;
        delete sender;
    }
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t c, const vz::strutf8& d) override {
        code = c;
        desc = d.c_str();
        done = true;
    }
    void OnSendProgress(IVZUdpTransferSender*, uint64_t d, uint64_t, uint32_t, uint64_t) override {
        sentDone = d;
    }
    void OnSendComplete(IVZUdpTransferSender*, uint32_t c, const vz::strutf8& d) override {
        code = c;
        desc = d.c_str();
        done = true;
    }
};

class ServeHandler : public IVZUdpTransferServiceSink {
public:
    ServeHandler(IVZUdpChannel* chn, std::string dir, std::string serveDir)
        : m_chn(chn), m_dir(std::move(dir)), m_serveDir(std::move(serveDir)) {}

    void OnPostRequest(CVZUdpTransferPostRequest* req) override {
        ServeJob* job = NewJob(req->data, true);
        job->receiver = CreateUdpTransferReceiver();
        if (!job->receiver->InitByAddr(job, m_chn, req->peerAddr, req->peerPort, req->sessionId)) {
            delete job;
            return;
        }
        std::string path;
        if (m_dir.empty() || !NameIsSafe(job->name) || !PostTarget(job->name, path)) {
            job->receiver->RefuseByPeerPost(8);
            Refused(job, "refused");
            return;
        }
        job->path = path;
        job->resumed = HeldBefore(path, req->fileSize);
        if (!job->receiver->ReceiveByPeerPost(req, vz::strutf16(path.c_str()))) {
            // Not taken (the part file did not open, or another transfer is writing the name,
            // whose files are not this job's to report).
            job->path.clear();
            job->resumed = 0;
        }
        Add(job);
    }

    void OnGetRequest(CVZUdpTransferGetRequest* req) override {
        ServeJob* job = NewJob(req->data, false);
        job->sender = CreateUdpTransferSender();
        if (!job->sender->Init(job, m_chn, req->peerPort, req->peerAddr, req->sessionId)) {
            delete job;
            return;
        }
        std::string path;
        if (m_serveDir.empty() || !NameIsSafe(job->name) || !GetSource(job->name, path)) {
            job->sender->RefuseByPeerGet(8);
            Refused(job, "refused");
            return;
        }
        job->path = path;
        job->size = FileLength(path);
        job->resumed = req->range > job->size ? 0 : req->range;
        job->sender->AcceptByPeerGet(req, vz::strutf16(path.c_str()));
        Add(job);
    }

    // Main thread: deletes finished jobs and reports them.
    void Reap(bool json, bool quiet) {
        std::list<ServeJob*> finished;
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (auto it = m_jobs.begin(); it != m_jobs.end();) {
                if ((*it)->done) {
                    finished.push_back(*it);
                    it = m_jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (ServeJob* job : finished) {
            const double secs = vzcli::now_seconds() - job->started;
            if (json) {
                vzcli::JobResult r;
                r.code = static_cast<int>(job->code);
                r.bytes = BytesMoved(*job);
                r.resumed_from = job->resumed;
                r.seconds = secs;
                r.extra_json = std::string(",\"direction\":\"") + (job->incoming ? "in" : "out") +
                               "\",\"name\":\"" + vzcli::json_escape(job->name) + "\",\"desc\":\"" +
                               vzcli::json_escape(job->desc) + "\"";
                vzcli::print_json(r);
            } else if (!quiet) {
                std::fprintf(stderr, "%s %s: code %u %s (%.2f s)\n",
                             job->incoming ? "received" : "sent", job->name.c_str(), job->code,
                             job->desc.c_str(), secs);
            }
            delete job;
        }
    }

    void CancelAll() {
        std::lock_guard<std::mutex> g(m_lock);
        for (ServeJob* job : m_jobs) {
            if (job->receiver) job->receiver->Cancel();
            if (job->sender) job->sender->Cancel();
        }
    }

private:
    // A refused request names no file of ours: nothing about any file is reported for it.
    static uint64_t BytesMoved(const ServeJob& job) {
        if (job.path.empty()) return 0;
        if (job.incoming) return BytesReceived(job.path, job.code == 0, job.resumed);
        if (job.code == 0) return job.size - job.resumed;
        const uint64_t acked = job.sentDone;
        return acked > job.resumed ? acked - job.resumed : 0;
    }

    ServeJob* NewJob(const vz::stream& data, bool incoming) {
        ServeJob* job = new ServeJob();
        job->name.assign(reinterpret_cast<const char*>(data.data()), data.size());
        job->incoming = incoming;
        job->started = vzcli::now_seconds();
        return job;
    }
    void Add(ServeJob* job) {
        std::lock_guard<std::mutex> g(m_lock);
        m_jobs.push_back(job);
    }
    void Refused(ServeJob* job, const char* why) {
        job->code = 8;
        job->desc = why;
        job->done = true;
        Add(job);
    }
    // DIR/NAME, refusing a name (or its part file) that is a symbolic link: it could point
    // anywhere, and a name of a transfer's own files.
    bool PostTarget(const std::string& name, std::string& path) {
        // Another transfer's part file or progress record is not a target: writing it would
        // change what that transfer resumes from.
        if (IsPartName(name)) return false;
        path = m_dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
        // The part file the bytes go through is held to the same rule.
        const std::string part = vz::PartialFilePath(path);
        if (lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
        return true;
    }
    // DIR/NAME when it is a regular file that resolves inside DIR.
    bool GetSource(const std::string& name, std::string& path) {
        // A file still arriving (".NAME.part") is not served: it is not a file yet.
        if (IsPartName(name)) return false;
        const std::string real = RealPath(m_serveDir + "/" + name);
        if (real.empty() || real.compare(0, m_serveDir.size() + 1, m_serveDir + "/") != 0)
            return false;
        struct stat st;
        if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        path = real;
        return true;
    }

    IVZUdpChannel* m_chn;
    std::string m_dir, m_serveDir;
    std::mutex m_lock;
    std::list<ServeJob*> m_jobs;
};

int RunServe(std::vector<std::string>& args) {
    vzcli::CommonOptions common = vzcli::take_common(args);
    if (common.help) {
        std::printf("%s", kServeUsage);
        return 0;
    }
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
    uint64_t maxSessions = kUdpFtSessionsTotal, maxPerAddr = kUdpFtSessionsPerAddress;
    if ((!maxText.empty() && !vzcli::parse_u64(maxText, 1, 100000, maxSessions)) ||
        (!maxAddrText.empty() && !vzcli::parse_u64(maxAddrText, 1, 100000, maxPerAddr))) {
        vzcli::fail("udp-serve", "--max-sessions and --max-sessions-per-addr need 1..100000");
        return 2;
    }
    for (std::string* d : {&dir, &serveDir}) {
        if (d->empty()) continue;
        if (!IsDirectory(*d)) {
            vzcli::fail("udp-serve", "not a folder: " + *d);
            return 2;
        }
        *d = RealPath(*d);
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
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
    chn->GetLocalAddr6(boundIp, &boundPort);
    ServeHandler handler(chn, dir, serveDir);
    GetUdpTransferServiceInstance()->SetSessionLimits(static_cast<uint32_t>(maxPerAddr),
                                                      static_cast<uint32_t>(maxSessions));
    GetUdpTransferServiceInstance()->SetChannelAndSink(chn, &handler);
    std::printf("listening on %s:%u\n", bind.c_str(), static_cast<unsigned>(boundPort));
    std::fflush(stdout);

    const timespec tick = {0, 200 * 1000 * 1000};
    while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) handler.Reap(common.json, common.quiet);
    handler.CancelAll();
    handler.Reap(common.json, common.quiet);
    ReleaseUdpTransferServiceInstance();
    std::fflush(stdout);
    std::fflush(stderr);
    // Transfers still running end with the process; their peers were told (cancel).
    _exit(0);
}

vzcli::Registration g_udpServe({"udp-serve", "serve and receive files over the UDP transfer",
                                kServeUsage, RunServe});
vzcli::Registration g_udpSend({"udp-send", "offer a file to a udp-serve peer", kSendUsage,
                               RunSend});
vzcli::Registration g_udpGet({"udp-get", "fetch a file from a udp-serve peer", kGetUsage, RunGet});

}  // namespace
