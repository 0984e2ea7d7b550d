// The file-event pump on poll(2).
//
// The table holds at most 63 registrations sorted by socket (binary search). One pass builds a
// pollfd array from the table plus the wake-up descriptor, waits, marks each entry with the
// event bits it got, and dispatches over a copy of the marked entries: every copy is matched
// to the live entry by socket and sequence number, so an entry removed (and maybe added again
// under the same socket value) by an earlier callback of the same pass is skipped.
#include "runtime/fevent.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "base/refcount.h"
#include "base/sync.h"
#include "base/syslog.h"
#include "base/vztime.h"
#include "platform/wakeup.h"
#include "runtime/fevent_impl.h"
#include "runtime/runtime_log_impl.h"

namespace {

struct Entry {
    int sock;
    int interest;
    int persist;
    vzfe_callback_t callback;
    vzfe_onremove_t onremove;
    void* context;
    int64_t deadlineUs;  // monotonic microseconds; 0 = none
    uint64_t seq;
};

struct Marked {
    int sock;
    int bits;
    uint64_t seq;
};

std::atomic<uint64_t> g_nextSeq{1};

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int fail(int code) {
    errno = code;
    return code;
}

}  // namespace

struct tag_vzfe {
    CVZLock lock;                      // guards the wake-up descriptor and the pending flag
    std::atomic<bool> pending{false};  // a wake-up is posted and not yet consumed
    std::atomic<bool> rebuild{false};  // posting failed: recreate the descriptor on the pump
    int wakeFd = -1;
    uint64_t posts = 0;  // wake-ups posted (under lock)
    int count = 0;
    Entry table[VZFE_MAX_REGISTRATIONS];
};

namespace {

// Index of socket in the table, or -1; *insertAt gets the position that keeps the order.
int find_entry(const vzfe_t* fe, int sock, int* insertAt = nullptr) {
    int lo = 0, hi = fe->count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (fe->table[mid].sock < sock)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (insertAt) *insertAt = lo;
    return (lo < fe->count && fe->table[lo].sock == sock) ? lo : -1;
}

// Removes table[idx] and runs its on-remove (after the entry left the table).
void remove_at(vzfe_t* fe, int idx) {
    Entry e = fe->table[idx];
    std::memmove(&fe->table[idx], &fe->table[idx + 1],
                 sizeof(Entry) * static_cast<size_t>(fe->count - idx - 1));
    --fe->count;
    if (e.onremove) e.onremove(fe, e.sock, e.context);
}

// Called with fe->lock held.
bool recreate_wakeup(vzfe_t* fe) {
    vz::platform::wakeup_close(fe->wakeFd);
    fe->wakeFd = vz::platform::wakeup_create();
    fe->pending.store(false, std::memory_order_release);
    if (fe->wakeFd < 0) {
        RT_LOG(ERROR, vz::logtag::fevent, "fd signal eventfd create failed %d", errno);
        return false;
    }
    RT_LOG(NOTICE, vz::logtag::fevent, "fd signal eventfd create success %d", fe->wakeFd);
    return true;
}

// The wake-up descriptor is readable: drain it and clear the pending flag.
void consume_signal(vzfe_t* fe) {
    CVZAutolock guard(fe->lock);
    if (vz::platform::wakeup_drain(fe->wakeFd) != 0) {
        RT_LOG(ERROR, vz::logtag::fevent, "vzfe consume signal fds failed r:%d, errno:%d", -1,
               errno);
        recreate_wakeup(fe);
        return;
    }
    // Sequentially consistent with the loop's later look at its queues (see runtime/task.cpp).
    fe->pending.store(false, std::memory_order_seq_cst);
}

int add_entry(vzfe_t* fe, int sock, int events, int persist, vzfe_callback_t callback,
              void* context, unsigned int timeoutMs, vzfe_onremove_t onremove,
              const char* argMessage) {
    if (!fe || sock < 0 || events == 0 || !callback) {
        RT_LOG(ERROR, vz::logtag::fevent, "%s", argMessage);
        return fail(EINVAL);
    }
    int at = 0;
    if (find_entry(fe, sock, &at) >= 0) {
        RT_LOG(ERROR, vz::logtag::fevent, "file aready existed!");
        return fail(EEXIST);
    }
    if (fe->count >= VZFE_MAX_REGISTRATIONS) {
        RT_LOG(ERROR, vz::logtag::fevent, "out of memory!");
        return fail(ENOMEM);
    }
    std::memmove(&fe->table[at + 1], &fe->table[at],
                 sizeof(Entry) * static_cast<size_t>(fe->count - at));
    Entry& e = fe->table[at];
    e.sock = sock;
    e.interest = events;
    e.persist = persist;
    e.callback = callback;
    e.onremove = onremove;
    e.context = context;
    e.deadlineUs = timeoutMs ? now_us() + static_cast<int64_t>(timeoutMs) * 1000 : 0;
    e.seq = g_nextSeq.fetch_add(1, std::memory_order_relaxed);
    ++fe->count;
    return 0;
}

// poll result bits of one registration as pump event bits.
int poll_bits(short revents, int interest) {
    int bits = 0;
    if (revents & (POLLERR | POLLNVAL)) bits |= VZFE_ERROR;
    if ((revents & POLLIN) && (interest & VZFE_READ)) bits |= VZFE_READ;
    if ((revents & POLLOUT) && (interest & VZFE_WRITE)) bits |= VZFE_WRITE;
    if (revents & POLLHUP) {
        // A hang-up reads as end of stream. When reading is not wanted it would be reported
        // by every later poll without being delivered, so it counts as an error then.
        bits |= (interest & VZFE_READ) ? VZFE_READ : VZFE_ERROR;
    }
    return bits;
}

}  // namespace

extern "C" {

vzfe_t* vzfe_alloc(void) {
    auto* fe = new vzfe_t;
    fe->wakeFd = vz::platform::wakeup_create();
    if (fe->wakeFd < 0) {
        RT_LOG(ERROR, vz::logtag::fevent, "vzfe alloc recreate signal fd failed");
        delete fe;
        return nullptr;
    }
    RT_LOG(DEBUG, vz::logtag::fevent, "fd signal eventfd create success %d", fe->wakeFd);
    return fe;
}

void vzfe_free(vzfe_t* fe) {
    if (!fe) return;
    vz::platform::wakeup_close(fe->wakeFd);
    fe->count = 0;
    delete fe;
}

void vzfe_clearup(vzfe_t* fe) {
    if (fe) fe->count = 0;
}

int vzfe_fdsize(vzfe_t* fe) { return fe ? fe->count : 0; }

int vzfe_add(vzfe_t* fe, int socket, int events, int persist, vzfe_callback_t callback,
             void* context, vzfe_onremove_t onremove) {
    return add_entry(fe, socket, events, persist, callback, context, 0, onremove,
                     "add illegal argument!");
}

int vzfe_addonce(vzfe_t* fe, int socket, int events, vzfe_callback_t callback, void* context,
                 unsigned int timeoutMs, vzfe_onremove_t onremove) {
    return add_entry(fe, socket, events, 0, callback, context, timeoutMs, onremove,
                     "addonce illegal argument!");
}

int vzfe_is_added(vzfe_t* fe, int socket) { return fe && find_entry(fe, socket) >= 0 ? 1 : 0; }

int vzfe_set(vzfe_t* fe, int socket, int events) {
    if (!fe) return fail(EINVAL);
    int idx = find_entry(fe, socket);
    if (idx < 0) {
        RT_LOG(ERROR, vz::logtag::fevent, "file not found!");
        return fail(EBADF);
    }
    fe->table[idx].interest |= events;
    return 0;
}

int vzfe_unset(vzfe_t* fe, int socket, int events) {
    if (!fe) return fail(EINVAL);
    int idx = find_entry(fe, socket);
    if (idx < 0) return fail(EBADF);
    fe->table[idx].interest &= ~events;
    if (fe->table[idx].interest == 0) remove_at(fe, idx);
    return 0;
}

int vzfe_signal(vzfe_t* fe) {
    if (!fe) {
        RT_LOG(ERROR, vz::logtag::fevent, "illegal argument!");
        return fail(EINVAL);
    }
    // Fast path without the lock: a wake-up is already on its way.
    // Sequentially consistent: the caller has just published its work (see runtime/task.cpp).
    if (fe->pending.load(std::memory_order_seq_cst)) return 0;
    CVZAutolock guard(fe->lock);
    if (fe->pending.load(std::memory_order_relaxed)) return 0;
    fe->pending.store(true, std::memory_order_release);
    int r = vz::platform::wakeup_post(fe->wakeFd);
    ++fe->posts;
    if (r != 1) {
        RT_LOG(ERROR, vz::logtag::fevent, "vzfe signal sendto failed r:%d, errno:%d", r, errno);
        fe->pending.store(false, std::memory_order_release);
        // The descriptor may be polled right now: the pump thread replaces it.
        fe->rebuild.store(true, std::memory_order_release);
    }
    return 0;
}

int vzfe_loop2(vzfe_t* fe, int timeoutMs) {
    if (!fe) {
        RT_LOG(ERROR, vz::logtag::fevent, "illegal argument!");
        errno = EINVAL;
        return -1;
    }
    if (fe->rebuild.exchange(false, std::memory_order_acq_rel) || fe->wakeFd < 0) {
        CVZAutolock guard(fe->lock);
        RT_LOG(NOTICE, vz::logtag::fevent, "recreate read signal");
        recreate_wakeup(fe);
    }

    const int n = fe->count;
    pollfd pfds[VZFE_MAX_REGISTRATIONS + 1];
    uint64_t seqs[VZFE_MAX_REGISTRATIONS];
    int64_t earliest = 0;
    pfds[0].fd = fe->wakeFd;
    pfds[0].events = POLLIN;
    pfds[0].revents = 0;
    for (int i = 0; i < n; ++i) {
        const Entry& e = fe->table[i];
        pfds[i + 1].fd = e.sock;
        pfds[i + 1].events = static_cast<short>(((e.interest & VZFE_READ) ? POLLIN : 0) |
                                                ((e.interest & VZFE_WRITE) ? POLLOUT : 0));
        pfds[i + 1].revents = 0;
        seqs[i] = e.seq;
        if (e.deadlineUs && (!earliest || e.deadlineUs < earliest)) earliest = e.deadlineUs;
    }

    int64_t now = now_us();
    bool overdue = false;
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    if (earliest) {
        if (earliest <= now) {
            overdue = true;
        } else {
            int64_t leftMs = (earliest - now + 999) / 1000;  // never wake before the deadline
            if (wait < 0 || leftMs < wait) wait = static_cast<int>(leftMs);
        }
    }

    Marked marked[VZFE_MAX_REGISTRATIONS];
    int nMarked = 0;
    if (!overdue) {
        int r = poll(pfds, static_cast<nfds_t>(n) + 1, wait);
        if (r < 0) {
            if (errno != EINTR) vz_msleep(10);
            return 0;
        }
        now = now_us();
        if (r > 0) {
            bool woken = pfds[0].revents != 0;
            if (woken) consume_signal(fe);
            if (woken && r == 1) return 0;
            for (int i = 0; i < n; ++i) {
                const Entry& e = fe->table[i];
                int bits = poll_bits(pfds[i + 1].revents, e.interest);
                if (e.deadlineUs && e.deadlineUs <= now) bits |= VZFE_TIMEOUT;
                if (bits) marked[nMarked++] = Marked{e.sock, bits, seqs[i]};
            }
        }
    }
    if (nMarked == 0) {
        // Time-out (or nothing deliverable): only deadlines remain to report.
        for (int i = 0; i < n; ++i) {
            const Entry& e = fe->table[i];
            if (e.deadlineUs && e.deadlineUs <= now)
                marked[nMarked++] = Marked{e.sock, VZFE_TIMEOUT, seqs[i]};
        }
        if (nMarked == 0) return 0;
    }

    for (int k = 0; k < nMarked; ++k) {
        const Marked& m = marked[k];
        int idx = find_entry(fe, m.sock);
        if (idx < 0 || fe->table[idx].seq != m.seq) continue;  // removed during this pass
        Entry& e = fe->table[idx];
        int delivered = m.bits & (e.interest | VZFE_TIMEOUT | VZFE_ERROR);
        if (delivered == 0) continue;
        if (delivered & (VZFE_TIMEOUT | VZFE_ERROR))
            e.interest = 0;
        else
            e.interest &= ~(delivered & ~e.persist);
        vzfe_callback_t callback = e.callback;
        void* context = e.context;
        callback(fe, m.sock, delivered, context);
        // The callback may have changed the table: look the entry up again.
        idx = find_entry(fe, m.sock);
        if (idx >= 0 && fe->table[idx].seq == m.seq && fe->table[idx].interest == 0)
            remove_at(fe, idx);
    }
    return nMarked;
}

int vzfe_loop(vzfe_t* fe) { return vzfe_loop2(fe, 10); }

}  // extern "C"

namespace vz::detail {

void fe_release_all(vzfe_t* fe) {
    if (!fe) return;
    while (fe->count > 0) remove_at(fe, fe->count - 1);
}

uint64_t fe_wakeup_posts(vzfe_t* fe) {
    CVZAutolock guard(fe->lock);
    return fe->posts;
}

int fe_wakeup_fd(vzfe_t* fe) {
    CVZAutolock guard(fe->lock);
    return fe->wakeFd;
}

}  // namespace vz::detail

// ---------------------------------------------------------------------------------------------
// CFEventPump

namespace {

struct PumpRecord {
    CFECallbackFunc func;
    CRefCount* object;
    CFEventPump* pump;
};

void pump_callback(vzfe_t*, int socket, int events, void* context) {
    auto* rec = static_cast<PumpRecord*>(context);
    rec->func(rec->object, rec->pump, socket, events);
}

void pump_onremove(vzfe_t*, int, void* context) {
    auto* rec = static_cast<PumpRecord*>(context);
    if (rec->object) rec->object->Release();
    delete rec;
}

}  // namespace

CFEventPump::CFEventPump() : m_pFe(vzfe_alloc()) {}

CFEventPump::~CFEventPump() {
    vz::detail::fe_release_all(m_pFe);
    vzfe_free(m_pFe);
}

bool CFEventPump::Add(int socket, int events, int persist, CFECallbackWraper callback,
                      CRefCount* object) {
    if (!m_pFe || !callback.m_pfnCallback) return false;
    auto* rec = new PumpRecord{callback.m_pfnCallback, object, this};
    if (object) object->AddRef();
    if (vzfe_add(m_pFe, socket, events, persist, pump_callback, rec, pump_onremove) != 0) {
        pump_onremove(m_pFe, socket, rec);
        return false;
    }
    return true;
}

bool CFEventPump::AddOnce(int socket, int events, CFECallbackWraper callback, CRefCount* object,
                          unsigned int timeoutMs) {
    if (!m_pFe || !callback.m_pfnCallback) return false;
    auto* rec = new PumpRecord{callback.m_pfnCallback, object, this};
    if (object) object->AddRef();
    if (vzfe_addonce(m_pFe, socket, events, pump_callback, rec, timeoutMs, pump_onremove) != 0) {
        pump_onremove(m_pFe, socket, rec);
        return false;
    }
    return true;
}

bool CFEventPump::Set(int socket, int events) { return vzfe_set(m_pFe, socket, events) == 0; }
bool CFEventPump::Unset(int socket, int events) { return vzfe_unset(m_pFe, socket, events) == 0; }
bool CFEventPump::IsAdded(int socket) { return vzfe_is_added(m_pFe, socket) == 1; }
int CFEventPump::Size() { return vzfe_fdsize(m_pFe); }
int CFEventPump::Loop(int timeoutMs) { return vzfe_loop2(m_pFe, timeoutMs); }
bool CFEventPump::Signal() { return vzfe_signal(m_pFe) == 0; }
