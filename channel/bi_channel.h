// BI request channels: the client hands a channel whole packets with a retry budget; the
// channel sends each packet again at its interval until the client cancels it (normally when
// the answer arrived) or the budget is spent, and then reports a time-out for it. Incoming
// packets reach the sink whole.
//
// CBIIChannel is what clients hold; CBIITCPChannel adds the packet format of the TCP channel.
// The implementations are CBITCPChannel (channel/bi_tcp_channel.h) and CBIUDPChannel
// (channel/bi_udp_channel.h).
//
// Threads: a channel belongs to the task that created it; its sink is called there. SendData,
// CancelSend and ForceAllTimeOut may be called from any thread (the table work happens at
// once under the channel's lock, socket and timer work is queued to the owner task); the
// other operations belong to the owner task (Connect from elsewhere is queued). Channels and
// sinks are counted objects: release them, never delete them. A sink may release the channel
// from inside any callback.
#pragma once

#include <cstdint>
#include <list>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "net/vzsocket.h"

namespace vzstl {
// The list type of the channel interface.
template <class T>
using list = std::list<T>;
}  // namespace vzstl

// Reads a packet's total length (head included) from its first bytes; false when it cannot.
typedef bool (*BIGetPacketLengthFunc)(const unsigned char* data, unsigned len, unsigned& total);

class VZ_API CBIIChannelSink : public CRefCountSafe {
public:
    // The connection is up (true) or could not be made (false).
    virtual void OnConnect(bool success) = 0;
    // One whole packet; the buffer belongs to the channel and is valid during the call only.
    virtual void OnRecv(const unsigned char* packet, unsigned len) = 0;
    // The packet of cookie spent its budget (reason 0) or was dropped by ForceAllTimeOut.
    virtual void OnSendTimeOut(unsigned cookie, int reason) = 0;
    // The connection was lost; queued packets stay queued for the next Connect.
    virtual void OnClose() = 0;
};

class VZ_API CBIIChannel : public CRefCountSafe {
public:
    // References the new sink and releases the old one.
    virtual void SetSink(CBIIChannelSink* sink) = 0;
    // Connects to host:port (name or address text). An empty host, port 0 or an attempt that
    // cannot start reports OnConnect(false) before returning.
    virtual void Connect(const vz::strutf8& host, uint16_t port) = 0;
    // The same with an IPv4 address in network order.
    virtual void Connect(uint32_t ip, uint16_t port) = 0;
    // Queues a packet: data (from malloc) is taken over and freed with free when its record
    // goes. It is sent `tries` times, interval_ms apart; with notify, OnSendTimeOut(cookie, 0)
    // follows when the budget is spent. cookie receives the packet's number (never 0). False
    // (data not taken) for null data or zero length. `extra` is not used.
    virtual bool SendData(unsigned char* data, unsigned len, unsigned& cookie, unsigned tries,
                          unsigned interval_ms, bool notify,
                          vzstl::list<vz::strutf8*>* extra = nullptr) = 0;
    // Removes a queued packet; true when it was queued.
    virtual bool CancelSend(unsigned cookie) = 0;
    // Drops every queued packet; reports OnSendTimeOut(cookie, reason) for those with notify
    // (in cookie order, after the table work) unless reason is 0xFF; then drops the
    // connection.
    virtual void ForceAllTimeOut(int reason) = 0;
    // The connected socket (family 0 and -1 until connected).
    virtual vzsocket_t NativeSocket() = 0;
};

class VZ_API CBIITCPChannel : public CBIIChannel {
public:
    // Packet format; each takes effect at the next connection. Defaults: a big-endian 16-bit
    // total length in the first two bytes, a maximum of 5120 bytes, a head of 2 bytes.
    virtual void SetGetPacketLength(BIGetPacketLengthFunc fn) = 0;
    virtual void SetMaxPacketLength(unsigned len) = 0;
    virtual void SetHeadLength(unsigned len) = 0;
};

// The default length function: the first two bytes as a big-endian 16-bit total.
VZ_API bool bi_default_packet_length(const unsigned char* data, unsigned len, unsigned& total);
