// The sending side of one UDP file transfer.
//
// A sender moves one local file of one session: by offering it (SendBySelfPost, a post
// request) or by answering a receiver's get request (AcceptByPeerGet). It settles the block
// size with a 1400-byte trial block (skipped when the transfer service holds quick-start
// parameters for the peer), then streams blocks from the resume offset the receiver named,
// paced by a sliding window with a rate-based congestion controller (udp/detail/udpft_window.h),
// and finishes when every block is acknowledged.
//
// Result codes (udp/udpft_messages.h): 0 success ("dataack", "dataautoack", "trySize",
// "locallenok"), 3 the peer refused, answered badly or fell silent ("PostRes-…", "PostTimeOut",
// "trySizeResDecode", "OnTimer"), 4 the local file did not open, 5 reading failed, 7 cancelled
// ("user cancel"); a file over from the peer gives its code with "PeerOver-" before its text.
//
// Safety: only datagrams from the peer named in Init (address and port) are taken;
// acknowledged block numbers outside the file are ignored; a resume offset beyond the file
// restarts from 0. A get request may come from a forged address: until that peer acknowledges
// something, a sender answering it sends at most 3x the bytes the peer sent or 12 data
// datagrams (whichever is more) plus one probe every 500 ms, and it ends with 3 "OnTimer" when
// the peer has acknowledged nothing after 4 s. Quick-start parameters are saved only after a
// transfer completed, for that peer's address and port.
//
// Threads: the sender runs on a "udpftsend" task it shares with other senders (taken by Init,
// udp/udpft_tasks_impl.h); public operations may be called from any thread and run there
// (SendBySelfPost and AcceptByPeerGet wait for it).
// Sink calls come on "udpftsend"; the sink may delete the sender from inside them. Delete the
// sender from any thread but its channel's "udpchn", while the channel is alive. When it
// finishes, the sender stores its window's parameters in the transfer service (if one exists).
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "udp/udp_channel.h"
#include "udp/udpft_service.h"

class IVZUdpTransferSender;

// Implemented by the application; called on the sender's task "udpftsend".
class VZ_API IVZUdpTransferSenderSink {
public:
    virtual ~IVZUdpTransferSenderSink() {}
    // At most once per second while streaming: bytes acknowledged (resumed part included), the
    // file size, milliseconds since streaming began and the recent rate in bytes per second.
    virtual void OnSendProgress(IVZUdpTransferSender* s, uint64_t doneBytes, uint64_t totalBytes,
                                uint32_t elapsedMs, uint64_t bytesPerSecond) {
        (void)s, (void)doneBytes, (void)totalBytes, (void)elapsedMs, (void)bytesPerSecond;
    }
    // Once per transfer: the result code and its description.
    virtual void OnSendComplete(IVZUdpTransferSender* s, uint32_t code,
                                const vz::strutf8& desc) = 0;
};

// The virtual functions are declared in slot order; never reorder them.
class VZ_API IVZUdpTransferSender {
public:
    // Unregisters from the channel, stops the task, closes the file and stores the quick-start
    // parameters. A transfer still running ends without a report (call Cancel first to tell
    // the peer).
    virtual ~IVZUdpTransferSender() {}
    // Any thread, once. Every argument must be given: a non-zero port, the peer's address text
    // (IPv4 or IPv6), a session id neither 0 nor all ones. Takes saved quick-start parameters
    // for the peer, registers with the channel for the session and starts the task.
    virtual bool Init(IVZUdpTransferSenderSink* sink, IVZUdpChannel* chn, uint16_t peerPort,
                      const vz::strutf8& peerAddr, uint64_t sessionId) = 0;
    // Any thread (waits for the task). Offers localPath with requestData. False (and report 4)
    // when the file does not open.
    virtual bool SendBySelfPost(const vz::stream& requestData, const vz::strutf16& localPath) = 0;
    // Any thread (waits for the task). Answers the get request req with localPath, from the
    // range it names (a range beyond the file restarts from 0; a range equal to the file size
    // ends at once with 0 "locallenok"). False (and report 4) when the file does not open.
    virtual bool AcceptByPeerGet(const CVZUdpTransferGetRequest* req,
                                 const vz::strutf16& localPath) = 0;
    // Any thread. Refuses the get request: a file over with code (8 when 0). No report.
    virtual void RefuseByPeerGet(uint32_t code) = 0;
    // Any thread.
    virtual uint64_t GetSessionId() = 0;
    // Any thread. Sends a file over 7 "user cancel" and reports the same.
    virtual void Cancel() = 0;
    // Any thread (waits for the task), before the transfer starts streaming. Writes the
    // sliding window's state to path (created or truncated): a header line, then one line per
    // intervalMs (0: one per round trip) with the time, the state, the rate estimate, the
    // base, last and smoothed round trips, the blocks in flight and their cap, the loss and
    // the resends (udp/detail/udpft_windowlog.h). Off by default. An empty path stops a trace
    // already open. False (errno set) when the file cannot be created.
    virtual bool SetWindowLog(const vz::strutf16& path, uint32_t intervalMs) = 0;
};

// Any thread. A new sender; delete it through its virtual destructor.
VZ_API IVZUdpTransferSender* CreateUdpTransferSender();
