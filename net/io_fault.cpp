// The I/O fault plan (see io_fault_impl.h). All state sits behind one mutex; only the armed flag
// is read without it, by the wrappers' fast path.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "net/io_fault_impl.h"

namespace vz::detail {

std::atomic<bool> g_ioFaultArmed{false};

namespace {

struct PlanState {
    std::mutex m;
    IoFaultPlan plan;
    std::vector<uint64_t> ruleHits;  // faulted calls per rule
    uint64_t calls[kIoCallKinds] = {};
    uint32_t run[kIoCallKinds] = {};  // faulted calls of a kind in a row (random mode)
    std::mt19937_64 rng;
    IoFaultStats stats;
};

PlanState& state() {
    static PlanState* s = new PlanState;  // never destroyed: wrappers may run during exit
    return *s;
}

uint16_t port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    }
    return 0;
}

// Whether the socket's local or peer port is `port`; errno is left as it was.
bool socket_uses_port(int fd, uint16_t port) {
    const int saved = errno;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    bool match =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && port_of(ss) == port;
    if (!match) {
        ss = sockaddr_storage{};
        len = sizeof ss;
        match =
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && port_of(ss) == port;
    }
    errno = saved;
    return match;
}

bool rule_hits(const IoFaultRule& r, uint64_t index) {
    const uint64_t first = r.first == 0 ? 1 : r.first;
    const uint64_t burst = r.burst == 0 ? 1 : r.burst;
    if (index < first) return false;
    const uint64_t past = index - first;
    if (r.every == 0) return past < burst;
    return past % r.every < burst;
}

bool is_stream(IoCall c) { return c == IoCall::kSend || c == IoCall::kRecv; }

// Applies a fault to one call; false when it changes nothing (a short count on a call that
// already asks for no more, or on a datagram call).
bool apply(PlanState& st, IoCall call, IoFault fault, uint32_t shortLen, size_t* len) {
    const int k = static_cast<int>(call);
    switch (fault) {
        case IoFault::kEintr:
            ++st.stats.eintr[k];
            errno = EINTR;
            return true;
        case IoFault::kEagain:
            ++st.stats.eagain[k];
            errno = EAGAIN;
            return true;
        case IoFault::kShort: {
            if (!is_stream(call) || len == nullptr) return false;
            const size_t cap = shortLen == 0 ? 1 : shortLen;
            if (*len <= cap) return false;
            *len = cap;
            ++st.stats.shortened[k];
            return true;
        }
        case IoFault::kNone:
            break;
    }
    return false;
}

// The random mode's choice for one call; kNone for a clean call.
IoFault draw(PlanState& st, IoCall call, size_t asked, uint32_t* shortLen) {
    const int k = static_cast<int>(call);
    const IoFaultRandom& rnd = st.plan.rnd;
    const uint32_t maxRun = rnd.max_run == 0 ? 1 : rnd.max_run;
    if (st.run[k] >= maxRun) return IoFault::kNone;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double u = unit(st.rng);
    if (u < rnd.eintr[k]) return IoFault::kEintr;
    u -= rnd.eintr[k];
    if (u < rnd.eagain[k]) return IoFault::kEagain;
    u -= rnd.eagain[k];
    if (is_stream(call) && asked > 1 && u < rnd.shortcount[k]) {
        uint64_t hi = rnd.short_max == 0 ? asked - 1 : rnd.short_max;
        if (hi >= asked) hi = asked - 1;
        std::uniform_int_distribution<uint64_t> pick(1, hi);
        *shortLen = static_cast<uint32_t>(pick(st.rng));
        return IoFault::kShort;
    }
    return IoFault::kNone;
}

}  // namespace

void io_fault_arm(const IoFaultPlan& plan) {
    PlanState& st = state();
    std::lock_guard<std::mutex> g(st.m);
    st.plan = plan;
    st.ruleHits.assign(plan.rules.size(), 0);
    for (int k = 0; k < kIoCallKinds; ++k) {
        st.calls[k] = 0;
        st.run[k] = 0;
    }
    st.rng.seed(plan.rnd.seed);
    st.stats = IoFaultStats{};
    g_ioFaultArmed.store(true, std::memory_order_release);
}

void io_fault_disarm() {
    PlanState& st = state();
    std::lock_guard<std::mutex> g(st.m);
    g_ioFaultArmed.store(false, std::memory_order_release);
    st.plan = IoFaultPlan{};
    st.ruleHits.clear();
}

bool io_fault_armed() { return g_ioFaultArmed.load(std::memory_order_acquire); }

IoFaultStats io_fault_stats() {
    PlanState& st = state();
    std::lock_guard<std::mutex> g(st.m);
    return st.stats;
}

bool io_fault_decide(IoCall call, int fd, size_t* len) {
    PlanState& st = state();
    std::unique_lock<std::mutex> g(st.m);
    if (!g_ioFaultArmed.load(std::memory_order_relaxed)) return false;
    if (st.plan.only_port != 0) {
        // The port filter asks the system: not while holding the lock every socket waits on.
        const uint16_t port = st.plan.only_port;
        g.unlock();
        const bool match = socket_uses_port(fd, port);
        g.lock();
        if (!match || !g_ioFaultArmed.load(std::memory_order_relaxed)) return false;
    }
    const int k = static_cast<int>(call);
    const uint64_t index = ++st.calls[k];
    ++st.stats.calls[k];
    const size_t asked = len != nullptr ? *len : 0;

    for (size_t i = 0; i < st.plan.rules.size(); ++i) {
        const IoFaultRule& r = st.plan.rules[i];
        if (r.call != call || r.fault == IoFault::kNone) continue;
        if (r.max_hits != 0 && st.ruleHits[i] >= r.max_hits) continue;
        if (!rule_hits(r, index)) continue;
        const bool changed = apply(st, call, r.fault, r.short_len, len);
        if (!changed) continue;
        ++st.ruleHits[i];
        st.run[k] = 0;
        return r.fault != IoFault::kShort;
    }
    if (st.plan.random) {
        uint32_t shortLen = 0;
        const IoFault f = draw(st, call, asked, &shortLen);
        if (f != IoFault::kNone && apply(st, call, f, shortLen, len)) {
            ++st.run[k];
            return f != IoFault::kShort;
        }
    }
    st.run[k] = 0;
    return false;
}

}  // namespace vz::detail
