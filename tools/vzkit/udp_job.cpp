// The UDP file-transfer jobs of the vzkit tool (tools/vzkit/udp_job.h).
#include "tools/vzkit/udp_job.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <random>

#include "base/partial_file.h"

namespace vzjob {

namespace {

// The name of a file still being received: ".NAME.part" (base/partial_file.h), or of the
// progress record beside it, ".NAME.part.held" (udp/udpft_filewriter.h).
bool IsPartName(const std::string& name) {
    auto endsWith = [&name](const std::string& suffix) {
        return name.size() > 1 + suffix.size() && name[0] == '.' &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith(".part") || endsWith(".part.held");
}

std::string RealPath(const std::string& path) {
    int err = 0;
    return vzcli::real_path(path, err);
}

}  // namespace

uint64_t NewUdpSessionId() {
    std::random_device rd;
    uint64_t v = 0;
    while (v == 0 || v == ~0ull) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return v;
}

bool UdpNameIsSafe(const std::string& name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

uint64_t UdpHeldBefore(const std::string& path, uint64_t offered) {
    const std::string part = vz::PartialFilePath(path);
    struct stat st;
    if (stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return vzcli::regular_file_length(part);
    const uint64_t len = vzcli::regular_file_length(path);
    return offered && len > offered ? 0 : len;
}

uint64_t UdpBytesReceived(const std::string& path, bool ok, uint64_t heldBefore) {
    const uint64_t now = vzcli::regular_file_length(ok ? path : vz::PartialFilePath(path));
    return now > heldBefore ? now - heldBefore : 0;
}

// ---- waiting for one transfer --------------------------------------------------------------

void UdpWaiter::Finish(uint32_t c, const vz::strutf8& d) {
    std::lock_guard<std::mutex> g(m);
    if (done) return;
    done = true;
    code = c;
    desc = d.c_str();
    cv.notify_all();
}

void UdpWaiter::Progress(uint64_t d, uint64_t t) {
    std::lock_guard<std::mutex> g(m);
    doneBytes = d;
    total = t;
    progressed = true;
    cv.notify_all();
}

uint32_t UdpWaiter::Run(vzcli::Progress& bar) {
    std::unique_lock<std::mutex> g(m);
    while (!done) {
        cv.wait_for(g, std::chrono::milliseconds(200));
        if (progressed) bar.update(doneBytes, total);
    }
    bar.finish();
    return code;
}

bool UdpWaiter::WaitFor(uint64_t ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return done; });
}

void UdpClientSink::OnRecvProgress(IVZUdpTransferReceiver*, uint64_t d, uint64_t t, uint32_t,
                                   uint64_t) {
    w.Progress(d, t);
}
void UdpClientSink::OnRecvComplete(IVZUdpTransferReceiver*, uint32_t c, const vz::strutf8& d) {
    w.Finish(c, d);
}
void UdpClientSink::OnSendProgress(IVZUdpTransferSender*, uint64_t d, uint64_t t, uint32_t,
                                   uint64_t) {
    w.Progress(d, t);
}
void UdpClientSink::OnSendComplete(IVZUdpTransferSender*, uint32_t c, const vz::strutf8& d) {
    w.Finish(c, d);
}

// ---- udp-send ---------------------------------------------------------------------------------

UdpSendJob::UdpSendJob() : m_sender(CreateUdpTransferSender()) {}

UdpSendJob::~UdpSendJob() { delete m_sender; }

bool UdpSendJob::Start(IVZUdpChannel* chn, const std::string& addr, uint16_t port,
                       uint64_t sessionId) {
    return m_sender->Init(&m_sink, chn, port, addr.c_str(), sessionId);
}

bool UdpSendJob::WindowLog(const std::string& path, uint32_t intervalMs) {
    return m_sender->SetWindowLog(vz::strutf16(path.c_str()), intervalMs);
}

bool UdpSendJob::Offer(const std::string& name, const std::string& path) {
    return m_sender->SendBySelfPost(vz::stream(name.data(), static_cast<uint32_t>(name.size())),
                                    vz::strutf16(path.c_str()));
}

void UdpSendJob::Cancel() {
    bool done;
    {
        std::lock_guard<std::mutex> g(m_sink.w.m);
        done = m_sink.w.done;
    }
    if (!done) m_sender->Cancel();
}

// ---- udp-serve --------------------------------------------------------------------------------

struct UdpServeTransfer : IVZUdpTransferReceiverSink, IVZUdpTransferSenderSink {
    std::string name;
    bool incoming = false;
    uint64_t sessionId = 0;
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

    ~UdpServeTransfer() override {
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

UdpServeHandler::UdpServeHandler(IVZUdpChannel* chn, std::string dir, std::string serveDir)
    : m_chn(chn), m_dir(std::move(dir)), m_serveDir(std::move(serveDir)) {}

UdpServeHandler::~UdpServeHandler() { DeleteAll(); }

void UdpServeHandler::OnPostRequest(CVZUdpTransferPostRequest* req) {
    // A repeated offer of the one session taken is already being received: a second receiver
    // would take over the session's registration, so it is left alone.
    if (m_onlySession && req->sessionId == m_onlySession && Receiving(req->sessionId)) return;
    UdpServeTransfer* job = NewJob(req->data, true);
    job->sessionId = req->sessionId;
    job->receiver = CreateUdpTransferReceiver();
    if (!job->receiver->InitByAddr(job, m_chn, req->peerAddr, req->peerPort, req->sessionId)) {
        delete job;
        return;
    }
    std::string path;
    if ((m_onlySession && req->sessionId != m_onlySession) || m_dir.empty() ||
        !UdpNameIsSafe(job->name) || !PostTarget(job->name, path)) {
        job->receiver->RefuseByPeerPost(8);
        Refused(job, "refused");
        return;
    }
    job->path = path;
    job->resumed = UdpHeldBefore(path, req->fileSize);
    if (!job->receiver->ReceiveByPeerPost(req, vz::strutf16(path.c_str()))) {
        // Not taken (the part file did not open, or another transfer is writing the name,
        // whose files are not this job's to report).
        job->path.clear();
        job->resumed = 0;
    }
    Add(job);
}

void UdpServeHandler::OnGetRequest(CVZUdpTransferGetRequest* req) {
    UdpServeTransfer* job = NewJob(req->data, false);
    job->sessionId = req->sessionId;
    job->sender = CreateUdpTransferSender();
    if (!job->sender->Init(job, m_chn, req->peerPort, req->peerAddr, req->sessionId)) {
        delete job;
        return;
    }
    std::string path;
    if ((m_onlySession && req->sessionId != m_onlySession) || m_serveDir.empty() ||
        !UdpNameIsSafe(job->name) || !GetSource(job->name, path)) {
        job->sender->RefuseByPeerGet(8);
        Refused(job, "refused");
        return;
    }
    job->path = path;
    job->size = vzcli::regular_file_length(path);
    job->resumed = req->range > job->size ? 0 : req->range;
    job->sender->AcceptByPeerGet(req, vz::strutf16(path.c_str()));
    Add(job);
}

void UdpServeHandler::Reap(const std::function<void(const UdpServeResult&)>& report) {
    std::list<UdpServeTransfer*> finished;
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
    for (UdpServeTransfer* job : finished) {
        UdpServeResult r;
        r.incoming = job->incoming;
        r.name = job->name;
        r.sessionId = job->sessionId;
        r.code = job->code;
        r.desc = job->desc;
        r.bytes = BytesMoved(*job);
        r.resumed = job->resumed;
        r.seconds = vzcli::now_seconds() - job->started;
        report(r);
        delete job;
    }
}

void UdpServeHandler::CancelAll() {
    std::lock_guard<std::mutex> g(m_lock);
    for (UdpServeTransfer* job : m_jobs) {
        if (job->receiver) job->receiver->Cancel();
        if (job->sender) job->sender->Cancel();
    }
}

void UdpServeHandler::DeleteAll() {
    std::list<UdpServeTransfer*> all;
    {
        std::lock_guard<std::mutex> g(m_lock);
        all.swap(m_jobs);
    }
    for (UdpServeTransfer* job : all) delete job;
}

// A refused request names no file of ours: nothing about any file is reported for it.
uint64_t UdpServeHandler::BytesMoved(const UdpServeTransfer& job) {
    if (job.path.empty()) return 0;
    if (job.incoming) return UdpBytesReceived(job.path, job.code == 0, job.resumed);
    if (job.code == 0) return job.size - job.resumed;
    const uint64_t acked = job.sentDone;
    return acked > job.resumed ? acked - job.resumed : 0;
}

UdpServeTransfer* UdpServeHandler::NewJob(const vz::stream& data, bool incoming) {
    UdpServeTransfer* job = new UdpServeTransfer();
    job->name.assign(reinterpret_cast<const char*>(data.data()), data.size());
    job->incoming = incoming;
    job->started = vzcli::now_seconds();
    return job;
}

void UdpServeHandler::Add(UdpServeTransfer* job) {
    std::lock_guard<std::mutex> g(m_lock);
    m_jobs.push_back(job);
}

void UdpServeHandler::Refused(UdpServeTransfer* job, const char* why) {
    job->code = 8;
    job->desc = why;
    job->done = true;
    Add(job);
}

bool UdpServeHandler::Receiving(uint64_t sessionId) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const UdpServeTransfer* job : m_jobs)
        if (job->incoming && job->sessionId == sessionId && !job->path.empty() && !job->done)
            return true;
    return false;
}

// DIR/NAME, refusing a name (or its part file) that is a symbolic link: it could point
// anywhere, and a name of a transfer's own files.
bool UdpServeHandler::PostTarget(const std::string& name, std::string& path) {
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
bool UdpServeHandler::GetSource(const std::string& name, std::string& path) {
    // A file still arriving (".NAME.part") is not served: it is not a file yet.
    if (IsPartName(name)) return false;
    const std::string real = RealPath(m_serveDir + "/" + name);
    if (real.empty() || real.compare(0, m_serveDir.size() + 1, m_serveDir + "/") != 0) return false;
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    path = real;
    return true;
}

}  // namespace vzjob
