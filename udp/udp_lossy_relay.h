// An in-process UDP relay that damages traffic on purpose: it drops, duplicates, delays and
// reorders datagrams with a seeded generator, so that tests and demos can reproduce a bad
// link on loopback without privileges.
//
//   side A (client) --> relay:PortA() ==[damage]==> relay:PortB() --> target
//   side A (client) <-- relay:PortA() <==[damage]== relay:PortB() <-- target
//
// The client sends to PortA(); the relay forwards from PortB() to the target, and the target's
// answers (which it sends to PortB(), the address it saw) go back from PortA() to the last
// client address seen. Each direction draws from its own generator stream derived from the seed,
// so a run is reproducible for a given traffic order. An optional rate limit with a bounded
// queue models a bottleneck (drop-tail when the queue is full).
//
// Threads: Start and Stop from one controlling thread; the relay runs three threads of its own
// (one receiver per side and one timed forwarder). Stats may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "exports/vzkit_export.h"

struct tagVZUdpLossyRelayConfig {
    uint64_t seed = 1;
    double dropRate = 0;       // share of datagrams dropped, 0..1
    double duplicateRate = 0;  // share of forwarded datagrams sent twice
    double reorderRate = 0;    // share of forwarded datagrams held back by reorderDelayMs
    uint32_t reorderDelayMs = 3;
    uint32_t delayMs = 0;            // one-way delay added to every datagram
    uint64_t rateBytesPerSec = 0;    // bottleneck per direction; 0 = none
    uint32_t queueBytes = 1u << 20;  // bottleneck queue per direction (drop-tail)
};

struct tagVZUdpLossyRelayStats {
    uint64_t received = 0;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t queueDrops = 0;
};

class VZ_API CVZUdpLossyRelay {
public:
    CVZUdpLossyRelay();
    ~CVZUdpLossyRelay();  // stops
    CVZUdpLossyRelay(const CVZUdpLossyRelay&) = delete;
    CVZUdpLossyRelay& operator=(const CVZUdpLossyRelay&) = delete;

    // Binds two UDP ports on bindIp (an IPv4 address, loopback by default) and starts
    // forwarding to targetIp:targetPort. False when a port cannot be bound or already started.
    bool Start(const char* targetIp, uint16_t targetPort, const tagVZUdpLossyRelayConfig& cfg,
               const char* bindIp = "127.0.0.1");
    // Ends the threads and closes the ports; datagrams still queued are dropped.
    void Stop();
    // The port clients send to, and the port the target sees traffic come from.
    uint16_t PortA() const;
    uint16_t PortB() const;
    tagVZUdpLossyRelayStats GetStats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
