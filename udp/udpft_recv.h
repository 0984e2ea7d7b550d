// The receiving side of one UDP file transfer.
//
// A receiver takes one file of one session into a local file, either after asking a sender for
// it (ReceiveSelfGet, a get request) or after accepting a sender's offer (ReceiveByPeerPost).
// It writes blocks as they arrive, in any order, resumes a file that is already partly present
// (by whole blocks: a local file of 2.5 blocks is cut to 2 and resumes at block 2),
// acknowledges what it holds, and reports progress and the result to its sink.
//
// Result codes (udp/udpft_messages.h): 0 success ("data", "trySize", "locallenok"), 3 the peer
// did not answer or answered badly ("OnTimer", "sendgettimeout", "decodegetackfail", "getack-…"),
// 4 the local file did not open, 6 writing failed, 7 cancelled ("user cancel"), 8 the name is
// being received by another transfer ("busy"); a file over from the peer gives its code with
// "peerOver-" before its description.
//
// Safety: only datagrams from the peer named in Init (address and port) are taken. A block is
// written only when its file size equals the size that was announced (the get answer or the
// post request), its block size is usable (1..10183), its number lies inside the file and its
// length is exactly that block's length. Memory is bounded by the file's block bitmap, a 1 MiB
// write buffer and a fixed cache for early blocks.
//
// Storage: the file arrives in a hidden sibling ".NAME.part" and is renamed over NAME only when
// every block is written, flushed and synced (udp/udpft_target_impl.h); until then NAME keeps what
// it held. A transfer resumes from the part file, or from NAME's bytes (copied into the part
// file) when there is none. Every write, flush, sync and the rename are checked; a failure ends
// the transfer with 6 "recvdata" and the part file holds exactly the bytes that reached it. A
// name that another receiver in this process is writing is refused with 8 "busy".
//
// Threads: the receiver runs on a "udpftrecv" task it shares with other receivers (taken by
// Init, udp/udpft_tasks_impl.h). Public operations may be called from any thread; they run on that
// task (the callers of ReceiveSelfGet and ReceiveByPeerPost wait for it). Sink calls come on
// "udpftrecv"; the sink may delete the receiver from inside them. Delete the receiver from any
// thread but "udpchn" of its channel while that channel is still alive.
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "udp/udp_channel.h"
#include "udp/udpft_service.h"

class IVZUdpTransferReceiver;

// Implemented by the application; called on the receiver's task "udpftrecv".
class VZ_API IVZUdpTransferReceiverSink {
public:
    virtual ~IVZUdpTransferReceiverSink() {}
    // At most once per second while data arrives: bytes held (resumed part included), the file
    // size, milliseconds since receiving began and the recent rate in bytes per second.
    virtual void OnRecvProgress(IVZUdpTransferReceiver* r, uint64_t doneBytes, uint64_t totalBytes,
                                uint32_t elapsedMs, uint64_t bytesPerSecond) {
        (void)r, (void)doneBytes, (void)totalBytes, (void)elapsedMs, (void)bytesPerSecond;
    }
    // Once per transfer: the result code and its description.
    virtual void OnRecvComplete(IVZUdpTransferReceiver* r, uint32_t code,
                                const vz::strutf8& desc) = 0;
};

// The virtual functions are declared in slot order; never reorder them.
class VZ_API IVZUdpTransferReceiver {
public:
    // Unregisters from the channel, stops the task and closes the file. A transfer still
    // running ends without a report and without telling the peer (call Cancel first for that).
    virtual ~IVZUdpTransferReceiver() {}
    // Any thread, once. Every argument must be given: a peer IPv4 address (network order) and
    // port, a session id neither 0 nor all ones. Registers with the channel for the session and
    // starts the task. False ("Init Param Error") otherwise.
    virtual bool Init(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn, uint32_t peerIp,
                      uint16_t peerPort, uint64_t sessionId) = 0;
    // Any thread (waits for the task). Accepts the offer req into localPath: answers the post
    // with the held length (the part file's, else localPath's) as resume offset, ends at once
    // with 0 "locallenok" when that is the offered size, and starts over (leaving localPath
    // as it is until the new file is complete) when it is longer. False (and report 4) when
    // the part file does not open, or 8 "busy" when another transfer is writing localPath.
    virtual bool ReceiveByPeerPost(const CVZUdpTransferPostRequest* req,
                                   const vz::strutf16& localPath) = 0;
    // Any thread. Refuses the offer: a file over with code (8 when 0). No report.
    virtual void RefuseByPeerPost(uint32_t code) = 0;
    // Any thread (waits for the task). Asks the peer for the file named by requestData into
    // localPath, resuming from the part file's length (else localPath's). False (and report 4)
    // when the part file does not open, or 8 "busy" when another transfer is writing
    // localPath.
    virtual bool ReceiveSelfGet(const vz::stream& requestData, const vz::strutf16& localPath) = 0;
    // Init with the peer's address as text (IPv4 or IPv6), for peers that IPv4 cannot name.
    virtual bool InitByAddr(IVZUdpTransferReceiverSink* sink, IVZUdpChannel* chn,
                            const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sessionId) = 0;
    // Any thread.
    virtual uint64_t GetSessionId() = 0;
    // Any thread. Sends a file over 7 "user cancel" and reports the same.
    virtual void Cancel() = 0;
};

// Any thread. A new receiver; delete it through its virtual destructor.
VZ_API IVZUdpTransferReceiver* CreateUdpTransferReceiver();
