// The reliable UDP channel: a datagram endpoint bound to one local UDP port, with its own I/O
// task "udpchn". On top of plain datagrams it gives sequence numbers, routing of received
// packets to receive sinks by command, sub-command and session, answers matched to the packet
// they answer, retransmission on a one-second timer with a time-out report, automatic
// acknowledgements, a filter against duplicate datagrams, a discovery datagram, and a rebind
// of the local port when sending breaks.
//
// Get a channel from CreateNewUdpChannel(); delete it through the virtual destructor (which
// closes it). Never delete it while another thread may still call it.
//
// Threads: Create, Close, Send, SendRaw, EncodeHead, Discover, AddRecvSink, RemoveRecvSink,
// RemoveResponseSink and the address queries may be called from any thread. The receive path,
// the retransmission timer and every sink call run on the channel's task thread "udpchn"; no
// sink is called while a channel lock is held, so a sink may call back into the channel.
//
// Sinks: call RemoveRecvSink and RemoveResponseSink before freeing a sink. From any thread
// but "udpchn" these calls also wait until a call into that sink that is running on "udpchn"
// has returned, so the sink may be freed as soon as they return. A sink named as response
// sink of a pending packet may be called up to the packet's last retransmission plus one
// second later (OnSendTimeOut), so remove it before freeing it.
//
// Senders and answers: a sink receives the sender's address as text, IPv4-mapped IPv6 forms
// shown as the plain dotted quad. An answer is accepted only from the destination (address and
// port) that its pending packet was sent to; answers from anywhere else are logged and dropped,
// and the packet stays pending. The duplicate filter tells senders apart by address and port.
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "udp/udp_packet.h"

class IVZUdpChannel;
namespace vz::detail {
class IVZUdpChnBatchSend;
}

// Wildcards of AddRecvSink.
#define VZUDP_ANY_SUBCMD 0xFFFFFFFFu
#define VZUDP_ANY_SESSION 0xFFFFFFFFFFFFFFFFull
// A command that can never be registered.
#define VZUDP_INVALID_CMD 0xFFFFFFFFu

// How Send transmits a packet.
class VZ_API CVZUdpChnRetryInfo {
public:
    CVZUdpChnRetryInfo(int sendTimes_ = 1, int retryTimes_ = 0, long long interval_ = 0) noexcept
        : sendTimes(sendTimes_), retryTimes(retryTimes_), interval(interval_) {}

    int sendTimes;       // copies sent back to back at each transmission (0 sends nothing)
    int retryTimes;      // transmission budget (the packet goes out max(retryTimes, 1) times)
    long long interval;  // milliseconds between transmissions; <= 0: no retransmission, no record
};

// Receives packets routed to it. Called on "udpchn".
class VZ_API IVZUdpChnRecvSink {
public:
    // pk holds the header fields (its body stream is empty); body/len is the payload, valid
    // only during the call (copy what you keep). ip/port: the sender.
    virtual void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                               const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) = 0;
    virtual ~IVZUdpChnRecvSink() {}
};

// Receives the answer or the time-out of a packet sent with it. Called on "udpchn".
class VZ_API IVZUdpChnResponseSink {
public:
    // sent: the packet given to Send; answer: the answer, whose body holds a copy of its payload.
    // Take a reference (AddRef) to keep either beyond the call.
    virtual void OnResponse(CVZUdpChnPacket* sent, CVZUdpChnPacket* answer, IVZUdpChannel* chn) = 0;
    // The transmission budget of sent is spent without an answer. Reported only for packets with
    // isNeedAck or isNeedChnAutoAck.
    virtual void OnSendTimeOut(CVZUdpChnPacket* sent, IVZUdpChannel* chn) = 0;
    virtual ~IVZUdpChnResponseSink() {}
};

// The channel. The virtual functions are declared in slot order; never reorder them.
class VZ_API IVZUdpChannel {
public:
    // Any thread except "udpchn" (it waits for that task). Opens a UDP socket bound to localIp
    // (empty: any address, dual-stack where the host has IPv6) and port (0: the system picks),
    // enlarges its buffers, starts the task on first use and hands the socket to it. A later
    // Create rebinds: it replaces the socket and keeps the task and every table. False when the
    // socket cannot be made or bound (the previous socket, if any, is kept).
    virtual bool Create(uint16_t port, const vz::strutf8& localIp) = 0;
    // Any thread. Stops the task, closes the socket, drops every pending packet without notice,
    // and empties both duplicate lists and all sink maps. The sequence counter, the address and
    // the port are kept.
    virtual void Close() = 0;
    // Any thread. The bound port and the machine's local IPv4 address (network order). Nothing
    // happens (false) without a socket.
    virtual bool GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
    // Any thread. Routes packets of cmd (never VZUDP_INVALID_CMD) and subCmd (VZUDP_ANY_SUBCMD:
    // any) and sessionId (VZUDP_ANY_SESSION: any) to sink, replacing an earlier sink under the
    // same key. The most specific registration wins: (cmd, subCmd, session), (cmd, session),
    // (cmd, subCmd), (cmd). False for a null sink or the invalid command.
    virtual bool AddRecvSink(IVZUdpChnRecvSink* sink, uint32_t cmd, uint32_t subCmd,
                             uint64_t sessionId) = 0;
    // Any thread. Removes every registration of sink; from another thread than "udpchn" waits
    // for a running call into sink to return.
    virtual void RemoveRecvSink(IVZUdpChnRecvSink* sink) = 0;
    // Any thread. Numbers pk (when its seq is 0), encodes it and sends retry->sendTimes copies
    // (one when retry is null) to ip:port (address text: IPv4 dotted quad or IPv6). With
    // retry->interval > 0 the packet stays pending under (seq, cmd) for retransmission until
    // an answer from ip:port arrives (OnResponse) or the budget is spent (OnSendTimeOut).
    // False for an empty address, port 0, a null packet, no socket, or a failed send (nothing
    // is kept then). A broken socket is rebound once (from threads other than "udpchn").
    virtual bool Send(const vz::strutf8& ip, uint16_t port, CVZUdpChnPacket* pk,
                      IVZUdpChnResponseSink* sink, const CVZUdpChnRetryInfo* retry) = 0;
    // Any thread. Drops every pending packet whose response sink is sink, without notice; from
    // another thread than "udpchn" waits for a running call into sink to return.
    virtual void RemoveResponseSink(IVZUdpChnResponseSink* sink) = 0;
    // Any thread. Sends a discovery packet (cmd 1) three times, without retransmission.
    virtual void Discover(const vz::strutf8& ip, uint16_t port) = 0;
    // 36.
    virtual unsigned GetHeadLen() = 0;
    // Any thread. Writes pk's 36-byte header at the start of buf with bodyLen as the body
    // length, first numbering pk when its seq is 0. False for a null packet or a buffer shorter
    // than 36 bytes (no number is used up then).
    virtual bool EncodeHead(CVZUdpChnPacket* pk, vz::stream& buf, uint32_t bodyLen) = 0;
    // Any thread. Sends data as one datagram with no header of its own. False for an empty
    // address, port 0, empty data, no socket, or a send error other than a full send buffer.
    virtual bool SendRaw(const vz::strutf8& ip, uint16_t port, const vz::stream& data) = 0;
    // Closes, then frees everything. Any thread but see the note at the top.
    virtual ~IVZUdpChannel() {}
    // Any thread. The socket's bound address as text and its port; false without a socket.
    virtual bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) = 0;
    // Internal to this library: the batch path its own channels give the UDP file transfer
    // (udp/detail/udp_channel_batch.h). Other implementations keep the default, null, and the
    // transfer sends through EncodeHead and SendRaw instead.
    virtual vz::detail::IVZUdpChnBatchSend* InternalBatchSend() { return nullptr; }
};

// A new, closed channel (no task, no socket); call Create next.
VZ_API IVZUdpChannel* CreateNewUdpChannel();
