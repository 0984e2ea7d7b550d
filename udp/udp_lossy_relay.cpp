/*
 * Relays UDP datagrams between a client and one fixed target through two sockets, and on the way
 * drops, duplicates, delays, reorders and rate-limits them as configured. A receiving thread per
 * socket passes each datagram to Admit, which decides its fate and queues the surviving copies
 * with a due time. A single forwarding thread sleeps until the earliest copy is due and sends it
 * from the opposite socket. One mutex covers the queue, the client address, the random generators
 * and the counters. Start prepares all state before it launches the threads; Stop ends them before
 * it closes the sockets and empties the queue.
 */
#include "udp/udp_lossy_relay.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "net/vznet.h"
#include "net/vzsocket.h"

namespace {

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

struct Datagram {
    uint64_t dueUs;
    uint64_t order;
    int toSide;  // 0: towards the target (from port B), 1: towards the client (from port A)
    std::vector<unsigned char> bytes;
};
// Inverted on purpose: priority_queue keeps its largest element on top, so "later" must rank
// lower. Equal due times fall back to arrival order: dues 500, 300, 300 leave as the first 300,
// the second 300, then 500.
struct Later {
    bool operator()(const Datagram* a, const Datagram* b) const {
        return a->dueUs != b->dueUs ? a->dueUs > b->dueUs : a->order > b->order;
    }
};

}  // namespace

struct CVZUdpLossyRelay::Impl {
    tagVZUdpLossyRelayConfig cfg;
    vzsocket_t sockA = vzsocket_makeinvalid();
    vzsocket_t sockB = vzsocket_makeinvalid();
    uint16_t portA = 0, portB = 0;
    uint32_t targetIp = 0;
    uint16_t targetPort = 0;

    std::mutex lock;  // guards everything below and the statistics
    std::condition_variable wake;
    bool stopping = false;
    uint32_t clientIp = 0;
    uint16_t clientPort = 0;
    std::priority_queue<Datagram*, std::vector<Datagram*>, Later> pending;
    uint64_t order = 0;
    std::mt19937_64 rng[2];
    // Per direction, the time at which the link will have sent all it has accepted; a value in the
    // past means an idle link.
    uint64_t linkFreeUs[2] = {0, 0};
    tagVZUdpLossyRelayStats stats;
    std::thread recvA, recvB, forward;

    // The shift keeps 53 bits and the factor is 2^-53, so the result lies in [0, 1): a rate of 0
    // never hits and a rate of 1 hits on every draw.
    double Draw(int dir) {
        return static_cast<double>(rng[dir]() >> 11) * (1.0 / 9007199254740992.0);
    }

    // Called with the lock held: decides the fate of one datagram travelling towards toSide.
    void Admit(int toSide, const unsigned char* p, int n) {
        ++stats.received;
        if (Draw(toSide) < cfg.dropRate) {
            ++stats.dropped;
            return;
        }
        const int copies = Draw(toSide) < cfg.duplicateRate ? 2 : 1;
        if (copies == 2) ++stats.duplicated;
        // Each copy passes the queue limit and the reorder draw on its own, so one may be lost or
        // overtaken while the other goes through.
        for (int c = 0; c < copies; ++c) {
            const uint64_t now = NowUs();
            uint64_t due = now + static_cast<uint64_t>(cfg.delayMs) * 1000;
            if (cfg.rateBytesPerSec) {
                // Bottleneck: the datagram leaves when the link has sent what is before it.
                const uint64_t freeAt = std::max(linkFreeUs[toSide], now);
                // Bytes still waiting on the link. At 100000 bytes per second and a link busy for
                // another 20000 us that is 2000; with queueBytes 3000, a 1000-byte datagram still
                // fits and occupies the link for 10000 us more.
                const uint64_t backlog = (freeAt - now) * cfg.rateBytesPerSec / 1000000;
                if (backlog + static_cast<uint64_t>(n) > cfg.queueBytes) {
                    ++stats.queueDrops;
                    continue;
                }
                linkFreeUs[toSide] =
                    freeAt + static_cast<uint64_t>(n) * 1000000 / cfg.rateBytesPerSec;
                due = std::max(due, linkFreeUs[toSide] + static_cast<uint64_t>(cfg.delayMs) * 1000);
            }
            if (Draw(toSide) < cfg.reorderRate) {
                ++stats.reordered;
                due += static_cast<uint64_t>(cfg.reorderDelayMs) * 1000;
            }
            // The bytes are copied because the receive buffer is reused. The queue owns the object
            // until ForwardLoop or Stop deletes it.
            pending.push(new Datagram{due, ++order, toSide, std::vector<unsigned char>(p, p + n)});
        }
        wake.notify_one();
    }

    void ReceiveLoop(int fromSide) {
        // Larger than any UDP payload, so no datagram is cut short.
        std::vector<unsigned char> buf(65536);
        vzsocket_t s = fromSide == 0 ? sockA : sockB;
        for (;;) {
            {
                // The flag is seen only between two receives, so Stop relies on the receive call
                // returning without traffic.
                std::lock_guard<std::mutex> g(lock);
                if (stopping) return;
            }
            uint32_t ip = 0;
            uint16_t port = 0;
            const int n =
                vzsocket_recvfrom(s, buf.data(), static_cast<unsigned>(buf.size()), &ip, &port);
            if (n <= 0) continue;  // time-out or a transient error
            std::lock_guard<std::mutex> g(lock);
            if (fromSide == 0) {
                // The latest sender to port A becomes the client, and answers go to it.
                clientIp = ip;
                clientPort = port;
                Admit(0, buf.data(), n);
            } else if (ip == targetIp && port == targetPort) {
                Admit(1, buf.data(), n);
            }
        }
    }

    void ForwardLoop() {
        std::unique_lock<std::mutex> g(lock);
        while (!stopping) {
            if (pending.empty()) {
                wake.wait(g);
                continue;
            }
            const uint64_t now = NowUs();
            Datagram* d = pending.top();
            if (d->dueUs > now) {
                // May end early when Admit queues something due sooner, so the loop looks at the
                // top again instead of sending d.
                wake.wait_for(g, std::chrono::microseconds(d->dueUs - now));
                continue;
            }
            pending.pop();
            const uint32_t ip = d->toSide == 0 ? targetIp : clientIp;
            const uint16_t port = d->toSide == 0 ? targetPort : clientPort;
            vzsocket_t s = d->toSide == 0 ? sockB : sockA;
            ++stats.forwarded;
            // Once popped, the datagram belongs to this thread alone, so the send can run without
            // holding up the receivers.
            g.unlock();
            if (ip && port)
                vzsocket_sendto(s, d->bytes.data(), static_cast<unsigned>(d->bytes.size()), ip,
                                port);
            delete d;
            g.lock();
        }
    }
};

CVZUdpLossyRelay::CVZUdpLossyRelay() : m_pImpl(new Impl()) {}

// The threads use the Impl by reference and must have ended before it is destroyed.
CVZUdpLossyRelay::~CVZUdpLossyRelay() { Stop(); }

bool CVZUdpLossyRelay::Start(const char* targetIp, uint16_t targetPort,
                             const tagVZUdpLossyRelayConfig& cfg, const char* bindIp) {
    Impl& m = *m_pImpl;
    // A valid sockA marks a running relay; Stop and a failed bind both reset it, so Start can be
    // called again.
    if (vzsocket_isvalid(m.sockA) || !targetIp || !targetPort || !bindIp) return false;
    uint32_t target = 0, bind = 0;
    if (vznet_inet_pton4(targetIp, &target) != VZNET_TEXT_OK ||
        vznet_inet_pton4(bindIp, &bind) != VZNET_TEXT_OK)
        return false;
    m.cfg = cfg;
    m.targetIp = target;
    m.targetPort = targetPort;
    // Each direction has its own generator, so traffic one way does not shift the draws of the
    // other. Seed 5 gives 11 and 12, seed 6 gives 13 and 14.
    m.rng[0].seed(cfg.seed * 2 + 1);
    m.rng[1].seed(cfg.seed * 2 + 2);
    m.stopping = false;
    m.stats = tagVZUdpLossyRelayStats();
    m.sockA = vzsocket_create_block6(false, 0, 20, VZ_AF_INET);
    m.sockB = vzsocket_create_block6(false, 0, 20, VZ_AF_INET);
    uint32_t ignored = 0;
    if (!vzsocket_isvalid(m.sockA) || !vzsocket_isvalid(m.sockB) ||
        !vzsocket_bind(m.sockA, bind, 0) || !vzsocket_bind(m.sockB, bind, 0) ||
        !vzsocket_getsockname(m.sockA, &ignored, &m.portA) ||
        !vzsocket_getsockname(m.sockB, &ignored, &m.portB)) {
        vzsocket_close(m.sockA);
        vzsocket_close(m.sockB);
        m.sockA = m.sockB = vzsocket_makeinvalid();
        return false;
    }
    // Room for bursts: the relay should not be the first place where datagrams are lost.
    for (vzsocket_t s : {m.sockA, m.sockB}) {
        vzsocket_setrecvbufsize(s, 4 << 20);
        vzsocket_setsendbufsize(s, 4 << 20);
    }
    // Launched last, since the threads read the socket handles without the lock.
    m.recvA = std::thread([&m] { m.ReceiveLoop(0); });
    m.recvB = std::thread([&m] { m.ReceiveLoop(1); });
    m.forward = std::thread([&m] { m.ForwardLoop(); });
    return true;
}

void CVZUdpLossyRelay::Stop() {
    Impl& m = *m_pImpl;
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.stopping = true;
        m.wake.notify_all();
    }
    // Joined without the lock, which the threads need in order to see the flag, and before the
    // handles they use are closed.
    for (std::thread* t : {&m.recvA, &m.recvB, &m.forward})
        if (t->joinable()) t->join();
    vzsocket_close(m.sockA);
    vzsocket_close(m.sockB);
    m.sockA = m.sockB = vzsocket_makeinvalid();
    std::lock_guard<std::mutex> g(m.lock);
    // Datagrams not yet due are discarded, not sent.
    while (!m.pending.empty()) {
        delete m.pending.top();
        m.pending.pop();
    }
}

uint16_t CVZUdpLossyRelay::PortA() const { return m_pImpl->portA; }
uint16_t CVZUdpLossyRelay::PortB() const { return m_pImpl->portB; }

tagVZUdpLossyRelayStats CVZUdpLossyRelay::GetStats() const {
    std::lock_guard<std::mutex> g(m_pImpl->lock);
    return m_pImpl->stats;
}
