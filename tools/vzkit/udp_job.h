// The UDP file-transfer jobs of `vzkit udp-send`, `vzkit udp-get` and `vzkit udp-serve`, also
// run by `vzkit demo`: a waiter for one transfer, the sending side of an offer, and the
// service's handler that takes offers into a folder and answers requests from another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "tools/vzkit/cli.h"
#include "udp/udp_channel.h"
#include "udp/udpft_recv.h"
#include "udp/udpft_send.h"
#include "udp/udpft_service.h"

namespace vzjob {

// A session id for a new transfer: random, never 0 or all ones.
uint64_t NewUdpSessionId();

// A plain base name: no separators, no NUL or control characters, not "." or "..".
bool UdpNameIsSafe(const std::string& name);

// Bytes of a received file already held before a transfer into path: the part file when there
// is one, else path itself (when it is not longer than offered, with offered 0 meaning unknown).
uint64_t UdpHeldBefore(const std::string& path, uint64_t offered);

// Bytes a receive into path moved: what reached the disk beyond what was held before.
uint64_t UdpBytesReceived(const std::string& path, bool ok, uint64_t heldBefore);

// Waits for one transfer and keeps its progress.
struct UdpWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t code = 0;
    std::string desc;
    uint64_t doneBytes = 0, total = 0;
    bool progressed = false;

    void Finish(uint32_t c, const vz::strutf8& d);
    void Progress(uint64_t d, uint64_t t);
    // Runs the progress bar until done; returns the code.
    uint32_t Run(vzcli::Progress& bar);
    // Waits until done or for at most `ms`; returns done.
    bool WaitFor(uint64_t ms);
};

// The sink of one transfer of either direction, waited for with its waiter.
struct UdpClientSink : IVZUdpTransferReceiverSink, IVZUdpTransferSenderSink {
    UdpWaiter w;
    void OnRecvProgress(IVZUdpTransferReceiver*, uint64_t d, uint64_t t, uint32_t,
                        uint64_t) override;
    void OnRecvComplete(IVZUdpTransferReceiver*, uint32_t c, const vz::strutf8& d) override;
    void OnSendProgress(IVZUdpTransferSender*, uint64_t d, uint64_t t, uint32_t, uint64_t) override;
    void OnSendComplete(IVZUdpTransferSender*, uint32_t c, const vz::strutf8& d) override;
};

// `vzkit udp-send`: offers one file to a udp-serve peer over a channel the caller owns (and
// deletes after this job).
class UdpSendJob {
public:
    UdpSendJob();
    ~UdpSendJob();
    UdpSendJob(const UdpSendJob&) = delete;
    UdpSendJob& operator=(const UdpSendJob&) = delete;

    // Binds the transfer to the peer; false when it cannot.
    bool Start(IVZUdpChannel* chn, const std::string& addr, uint16_t port, uint64_t sessionId);
    // Writes the window's state to path every intervalMs (0: every round trip); call before
    // Offer. False (errno set) when the file cannot be created.
    bool WindowLog(const std::string& path, uint32_t intervalMs);
    // Offers path under name (the peer resumes a partial copy); false when it was not sent.
    bool Offer(const std::string& name, const std::string& path);
    // Tells the peer (file over, cancelled) unless the transfer has ended.
    void Cancel();
    UdpWaiter& Waiter() { return m_sink.w; }

private:
    UdpClientSink m_sink;
    IVZUdpTransferSender* m_sender;
};

// A transfer the service handler took or refused, as Reap reports it.
struct UdpServeResult {
    bool incoming = false;  // an offer received (else a request answered)
    std::string name;       // the name the peer gave
    uint64_t sessionId = 0;
    uint32_t code = 0;
    std::string desc;
    uint64_t bytes = 0;    // bytes moved in this transfer
    uint64_t resumed = 0;  // bytes held before it (receive) or its range start (send)
    double seconds = 0;
};

struct UdpServeTransfer;

// `vzkit udp-serve`'s handler: offers are received into dir under the offered name (refused
// without dir), requests are answered from serveDir (refused without it). Both folders are
// canonical paths or empty.
class UdpServeHandler : public IVZUdpTransferServiceSink {
public:
    UdpServeHandler(IVZUdpChannel* chn, std::string dir, std::string serveDir);
    ~UdpServeHandler() override;

    // Takes only the transfer of this session: requests and offers of any other are refused
    // (code 8), and a repeated offer of it while it is received is left alone. 0: any session.
    void OnlySession(uint64_t sessionId) { m_onlySession = sessionId; }

    void OnPostRequest(CVZUdpTransferPostRequest* req) override;
    void OnGetRequest(CVZUdpTransferGetRequest* req) override;

    // Main thread: deletes finished transfers and reports each to report.
    void Reap(const std::function<void(const UdpServeResult&)>& report);
    // Tells every running transfer's peer (cancel).
    void CancelAll();
    // Deletes every transfer, finished or not, reporting none. After the service stopped
    // calling and before the channel goes: transfers must not outlive their channel.
    void DeleteAll();

private:
    static uint64_t BytesMoved(const UdpServeTransfer& job);
    UdpServeTransfer* NewJob(const vz::stream& data, bool incoming);
    void Add(UdpServeTransfer* job);
    void Refused(UdpServeTransfer* job, const char* why);
    bool PostTarget(const std::string& name, std::string& path);
    bool GetSource(const std::string& name, std::string& path);
    bool Receiving(uint64_t sessionId);

    IVZUdpChannel* m_chn;
    std::string m_dir, m_serveDir;
    uint64_t m_onlySession = 0;
    std::mutex m_lock;
    std::list<UdpServeTransfer*> m_jobs;
};

}  // namespace vzjob
