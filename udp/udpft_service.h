// The UDP file-transfer service: the process-wide entry point for transfers that a peer
// starts, and the store of quick-start parameters per peer.
//
// The service listens on one UDP channel for get and post requests of sessions that have no
// transfer object yet (the channel prefers the most specific registration, so packets of a
// session with a sender or receiver go to that object). Each request becomes a counted request
// object handed to the application's IVZUdpTransferServiceSink on the channel's task thread
// "udpchn"; the application then creates a sender (AcceptByPeerGet or RefuseByPeerGet) or a
// receiver (ReceiveByPeerPost or RefuseByPeerPost) for it.
//
// Quick start: when a sender finishes, it stores the parameters its sliding window ended with
// for the peer, so that the next sender to that peer skips the trial block and starts at the
// learned rate. Parameters are keyed by the peer's address text (IPv4-mapped forms as dotted
// quads) and its port: only the very endpoint that completed a transfer reuses them, and a
// sender never uses them to send more than its initial window before that endpoint has
// acknowledged (udp/udpft_send.h), so a forged source address gains nothing from them.
//
// Load: sessions are capped per peer address and in total (SetSessionLimits); requests beyond
// the caps are refused with one file over 8 "busy", smaller than the request that caused it.
//
// Lifetime: one instance per process, created by GetUdpTransferServiceInstance() and destroyed
// by ReleaseUdpTransferServiceInstance(). Destroy it before deleting its channel. Senders reach
// the store only through the process-wide instance under its lock, so a sender that finishes
// after the service is gone simply stores nothing.
#pragma once

#include <cstdint>

#include "base/refcount.h"
#include "base/strutf8.h"
#include "exports/vzkit_export.h"
#include "udp/udp_channel.h"

// Sliding-window parameters saved for a peer. Counted; created with a count of 1.
class VZ_API CSliderWinParam : public CRefCountSafe {
public:
    CSliderWinParam() noexcept = default;
    ~CSliderWinParam() override;

    uint32_t blockSize = 0;       // block size the transfer used (bytes)
    uint32_t sliderWinCount = 0;  // blocks in flight the window ended with
    uint32_t maxThreshold = 0;    // largest number of blocks in flight it reached
    uint64_t bandwidth = 0;       // delivery rate it measured (bytes per second)
    uint32_t minRttMs = 0;  // lowest round trip it measured (ms, acknowledgement delay included)
};

// A get request of a peer. Counted; the service releases its reference after the sink call, so
// AddRef it to keep it.
class VZ_API CVZUdpTransferGetRequest : public CRefCountSafe {
public:
    CVZUdpTransferGetRequest() noexcept = default;
    ~CVZUdpTransferGetRequest() override;

    uint64_t range = 0;  // length the peer already holds (resume offset)
    vz::stream data;     // request data of the peer's application
    uint64_t sessionId = 0;
    uint32_t seq = 0;     // channel sequence number of the request (answers reuse it)
    uint32_t peerIp = 0;  // IPv4 address in network order (0 for a native IPv6 peer)
    uint16_t peerPort = 0;
    vz::strutf8 peerAddr;  // the peer's address text (use this one to answer)
};

// A post request (an offer) of a peer.
class VZ_API CVZUdpTransferPostRequest : public CRefCountSafe {
public:
    CVZUdpTransferPostRequest() noexcept = default;
    ~CVZUdpTransferPostRequest() override;

    uint64_t fileSize = 0;  // size of the offered file
    vz::stream data;        // request data of the peer's application
    uint64_t sessionId = 0;
    uint32_t seq = 0;
    uint32_t peerIp = 0;
    uint16_t peerPort = 0;
    vz::strutf8 peerAddr;
};

// Implemented by the application; called on the channel's task thread "udpchn".
class VZ_API IVZUdpTransferServiceSink {
public:
    virtual ~IVZUdpTransferServiceSink() {}
    // A peer offers a file.
    virtual void OnPostRequest(CVZUdpTransferPostRequest* req) = 0;
    // A peer asks for a file.
    virtual void OnGetRequest(CVZUdpTransferGetRequest* req) = 0;
};

// The virtual functions are declared in slot order; never reorder them.
class VZ_API IVZUdpTransferService {
public:
    // Unregisters from the channel and releases every saved parameter set.
    virtual ~IVZUdpTransferService() {}
    // Any thread. Stores both and registers for new get and post requests on the channel
    // (a second call moves the registration). False for a null channel or sink.
    virtual bool SetChannelAndSink(IVZUdpChannel* chn, IVZUdpTransferServiceSink* sink) = 0;
    // Any thread. The entry of (peerAddr, peerPort) takes a reference to param and releases
    // the previous one. An empty address or a null param is ignored.
    virtual void SaveQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                                     CSliderWinParam* param) = 0;
    // Any thread. *out gets the entry of (peerAddr, peerPort) with one more reference (release
    // it), or is left unchanged (false) when there is none.
    virtual bool GetQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                                    CSliderWinParam** out) = 0;
    // Any thread. At most perAddress sessions from one peer address and total sessions in all
    // are handed to the sink at a time (0 keeps a limit as it is); a request beyond them is
    // refused with a file over 8 "busy" and never reaches the sink. A session counts from the
    // request until its sender or receiver finishes; a request for which the application
    // creates no transfer object stops counting after kUdpFtUnclaimedMs.
    virtual void SetSessionLimits(uint32_t perAddress, uint32_t total) = 0;
};

// Defaults of SetSessionLimits.
inline constexpr uint32_t kUdpFtSessionsPerAddress = 8;
inline constexpr uint32_t kUdpFtSessionsTotal = 64;
inline constexpr uint32_t kUdpFtUnclaimedMs = 30000;

// Any thread. The process-wide service, created on first use.
VZ_API IVZUdpTransferService* GetUdpTransferServiceInstance();
// Any thread. Destroys the process-wide service (nothing when there is none).
VZ_API void ReleaseUdpTransferServiceInstance();

namespace vz::detail {
// The quick-start store of the process-wide service, if it exists (false / nothing otherwise).
bool udpft_service_get_param(const vz::strutf8& peerAddr, uint16_t peerPort, CSliderWinParam** out);
void udpft_service_save_param(const vz::strutf8& peerAddr, uint16_t peerPort, CSliderWinParam* p);
// A sender or receiver took the session the service admitted (Init), and gave it back (its
// first report or its destruction). Nothing for a session the service did not admit.
void udpft_service_session_claim(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid);
void udpft_service_session_end(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid);
}  // namespace vz::detail
