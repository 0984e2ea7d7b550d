// The I/O fault plan: a test-only seam in the socket data wrappers (vzsocket_send, _recv,
// _sendto*, _recvfrom*) that makes chosen calls fail with EINTR or EAGAIN, or move fewer
// bytes than asked, so that integration tests can show that every caller copes with what the
// system may legally return.
//
// The plan is process-wide and off by default. While it is off a wrapper pays one relaxed
// atomic load; nothing else runs. A test arms it with rules and disarms it (IoFaultScope does
// both):
//   - a rule names a call kind, a fault and the 1-based call indexes it hits: call `first`,
//     then (when `every` is K > 0) calls first+K, first+2K, ...; each hit covers `burst`
//     consecutive calls; `max_hits` caps the faulted calls (0: no cap);
//   - random mode draws, per call kind, EINTR / EAGAIN / short with given probabilities from a
//     seeded generator (the same seed gives the same sequence for the same call order), never
//     more than `max_run` faulted calls of a kind in a row, so progress is certain.
// Call indexes count per kind every call that reaches the system (calls that a wrapper
// answers with 0 before any system call, such as an empty buffer, are not counted), on every
// socket unless the plan is limited to one local-or-peer port.
//
// Faults: EINTR and EAGAIN return -1 with errno set and make no system call. A short count
// (send/recv only; a datagram cannot be cut) makes the real call with at most `short_len`
// bytes, so what was sent or read stays consistent with the stream; a call that asks for no
// more than that is left as it is and not counted as a fault.
//
// Thread rule: any thread. Arming and disarming while other threads make calls is safe; the
// first calls after arming may still see the old state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::detail {

enum class IoCall : uint8_t { kSend = 0, kRecv = 1, kSendTo = 2, kRecvFrom = 3 };
constexpr int kIoCallKinds = 4;

enum class IoFault : uint8_t { kNone = 0, kEintr = 1, kEagain = 2, kShort = 3 };

struct IoFaultRule {
    IoCall call = IoCall::kSend;
    IoFault fault = IoFault::kEagain;
    uint64_t first = 1;      // index (1-based, per call kind) of the first faulted call
    uint64_t every = 0;      // 0: only at `first`; K: again every K calls after it
    uint32_t burst = 1;      // consecutive calls faulted at each hit
    uint64_t max_hits = 0;   // faulted calls at most; 0: no cap
    uint32_t short_len = 1;  // kShort: bytes the call may move at most (0 is taken as 1)
};

struct IoFaultRandom {
    uint64_t seed = 1;
    // Probabilities in [0, 1] per call kind (index = IoCall); tried in this order.
    double eintr[kIoCallKinds] = {};
    double eagain[kIoCallKinds] = {};
    double shortcount[kIoCallKinds] = {};  // send and recv only
    // Short length drawn from [1, short_max]; 0: from [1, asked - 1].
    uint32_t short_max = 0;
    // Faulted calls of one kind in a row at most (0 is taken as 1).
    uint32_t max_run = 4;
};

struct IoFaultPlan {
    std::vector<IoFaultRule> rules;  // the first rule that hits a call decides
    bool random = false;             // then `rnd` decides calls that no rule hits
    IoFaultRandom rnd;
    uint16_t only_port = 0;  // non-zero: only sockets whose local or peer port is this
};

struct IoFaultStats {
    uint64_t calls[kIoCallKinds] = {};  // calls that reached the seam while armed
    uint64_t eintr[kIoCallKinds] = {};
    uint64_t eagain[kIoCallKinds] = {};
    uint64_t shortened[kIoCallKinds] = {};
    uint64_t Faults(IoCall c) const {
        const int i = static_cast<int>(c);
        return eintr[i] + eagain[i] + shortened[i];
    }
};

// Replaces the plan and zeroes the counters and statistics, then turns the seam on.
void io_fault_arm(const IoFaultPlan& plan);
// Turns the seam off; statistics stay readable until the next arm.
void io_fault_disarm();
bool io_fault_armed();
IoFaultStats io_fault_stats();

extern std::atomic<bool> g_ioFaultArmed;

// The wrappers' slow path (armed only). True: the call must not be made; errno is set and
// the wrapper returns -1. False: make the call, with *len possibly lowered (len may be null
// for datagram calls).
bool io_fault_decide(IoCall call, int fd, size_t* len);

// The hook each wrapper calls just before its system call.
inline bool io_fault_inject(IoCall call, int fd, size_t* len) {
    return g_ioFaultArmed.load(std::memory_order_relaxed) && io_fault_decide(call, fd, len);
}

// Arms a plan for the lifetime of the object.
class IoFaultScope {
public:
    explicit IoFaultScope(const IoFaultPlan& plan) { io_fault_arm(plan); }
    ~IoFaultScope() { io_fault_disarm(); }
    IoFaultScope(const IoFaultScope&) = delete;
    IoFaultScope& operator=(const IoFaultScope&) = delete;
};

// A rule: calls of one kind from call `first` on (again every `every` calls, `burst` in a
// row at each hit) fail with fault.
inline IoFaultRule io_fault_rule(IoCall call, IoFault fault, uint64_t first, uint64_t every = 0,
                                 uint32_t burst = 1, uint32_t shortLen = 1) {
    IoFaultRule r;
    r.call = call;
    r.fault = fault;
    r.first = first;
    r.every = every;
    r.burst = burst;
    r.short_len = shortLen;
    return r;
}

// Shorthand for the common rule "every K-th call of a kind, starting at call K".
inline IoFaultRule io_fault_every(IoCall call, IoFault fault, uint64_t k, uint32_t shortLen = 1) {
    return io_fault_rule(call, fault, k, k, 1, shortLen);
}

}  // namespace vz::detail
