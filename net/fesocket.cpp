// The socket holder: registration bookkeeping and the pump callback.
#include "net/detail/fesocket.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/syslog.h"
#include "net/net_log_impl.h"
#include "runtime/detail/owner_task.h"
#include "runtime/task.h"

namespace {
constexpr int kAllEvents = VZFE_READ | VZFE_WRITE;
// This bit lies outside kAllEvents and is known only to the holder; it is turned into VZFE_READ
// before the pump sees the request.
constexpr unsigned kPlainReadable = 16;
constexpr const char kTagUnnamed[] = "unnamed";

// Sockets can only be registered on an I/O task: say so instead of failing silently.
bool no_pump(int fd) {
    NET_LOG(ERROR, kTagUnnamed,
            "socket [%d] cannot be registered: the creating thread runs no I/O task", fd);
    return false;
}
}  // namespace

CVZFESocket::CVZFESocket(CVZFESocketSink* sink)
    : m_sock(vzsocket_makeinvalid()),
      m_pFe(CVZTaskIO::GetFevent()),
      m_pSink(sink),
      m_pProxy(new CFEventProxy(this)),
      m_pTask(CVZTaskBase::GetCurrentTask()) {
    if (m_pTask) m_pTask->AddRef();
}

CVZFESocket::~CVZFESocket() {
    // Events already collected by the pump must find no target from here on.
    m_pProxy->ClearTarget();
    // This gives back only the holder's own reference. A live registration still has one, which
    // PumpRemoved releases when Unregister runs below.
    m_pProxy->Release();
    m_pProxy = nullptr;
    if (HasSocket()) {
        Unregister();
        vzsocket_close(m_sock);
        m_sock = vzsocket_makeinvalid();
    }
    if (m_pTask) m_pTask->Release();
}

// Has to run while m_sock still holds the descriptor and before it is closed: the system may give
// the same number to a new socket, which a leftover registration would then match.
void CVZFESocket::Unregister() {
    if (m_pFe && HasSocket() && vzfe_is_added(m_pFe, static_cast<int>(m_sock.fd)))
        vzfe_unset(m_pFe, static_cast<int>(m_sock.fd), kAllEvents);  // runs PumpRemoved
}

void CVZFESocket::SetSocket(vzsocket_t s) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (HasSocket()) {
        Unregister();
        vzsocket_close(m_sock);
    }
    m_sock = s;
    m_bPlainReadable = false;
    m_nIoError = 0;
    ++m_nGeneration;
}

vzsocket_t CVZFESocket::Detach() {
    Unregister();
    vzsocket_t s = m_sock;
    m_sock = vzsocket_makeinvalid();
    m_bPlainReadable = false;
    m_nIoError = 0;
    ++m_nGeneration;
    return s;
}

bool CVZFESocket::Close() {
    if (!HasSocket()) return false;
    Unregister();
    const bool ok = vzsocket_close(m_sock);
    m_sock = vzsocket_makeinvalid();
    m_bPlainReadable = false;
    m_nIoError = 0;
    ++m_nGeneration;
    return ok;
}

bool CVZFESocket::Select(unsigned events, bool remove) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (!HasSocket()) return false;
    if (!m_pFe) return no_pump(static_cast<int>(m_sock.fd));
    if (events & kPlainReadable) {
        events = (events & ~kPlainReadable) | VZFE_READ;
        m_bPlainReadable = !remove;
    }
    const int fd = static_cast<int>(m_sock.fd);
    const int bits = static_cast<int>(events) & kAllEvents;
    if (remove) {
        if (!vzfe_is_added(m_pFe, fd)) return true;
        return vzfe_unset(m_pFe, fd, bits) == 0;
    }
    if (bits == 0) return false;
    if (vzfe_is_added(m_pFe, fd)) return vzfe_set(m_pFe, fd, bits) == 0;
    m_pProxy->AddRef();
    if (vzfe_add(m_pFe, fd, bits, bits & ~VZFE_WRITE, &CVZFESocket::PumpCallback, m_pProxy,
                 &CVZFESocket::PumpRemoved) != 0) {
        m_pProxy->Release();
        return false;
    }
    return true;
}

bool CVZFESocket::SelectOnce(unsigned events, unsigned timeout_ms) {
    VZ_ASSERT_ON_OWNER_TASK(m_pTask);
    if (!HasSocket()) return false;
    if (!m_pFe) return no_pump(static_cast<int>(m_sock.fd));
    m_bPlainReadable = events == kPlainReadable;
    if (m_bPlainReadable) events = VZFE_READ;
    const int fd = static_cast<int>(m_sock.fd);
    const int bits = static_cast<int>(events) & kAllEvents;
    if (bits == 0) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_pProxy->AddRef();
        if (vzfe_addonce(m_pFe, fd, bits, &CVZFESocket::PumpCallback, m_pProxy, timeout_ms,
                         &CVZFESocket::PumpRemoved) == 0)
            return true;
        m_pProxy->Release();
        // Usually already registered: drop that registration and try once more.
        Unregister();
    }
    return false;
}

void CVZFESocket::PumpRemoved(vzfe_t*, int, void* context) {
    static_cast<CFEventProxy*>(context)->Release();
}

void CVZFESocket::PumpCallback(vzfe_t*, int socket, int events, void* context) {
    auto* proxy = static_cast<CFEventProxy*>(context);
    proxy->AddRef();
    CVZFESocket* target = proxy->Target();
    if (target && target->HasSocket() && static_cast<int>(target->m_sock.fd) == socket) {
        const uint64_t gen = target->m_nGeneration;
        // Each step may close, detach or replace the socket, or destroy the holder.
        auto still_same = [&] {
            CVZFESocket* t = proxy->Target();
            return t == target && t->HasSocket() && t->m_nGeneration == gen;
        };
        if (events & VZFE_ERROR) {
            // Bytes that arrived before a reset are the peer's data all the same: they go to
            // the sink first, as long as each pass takes some of them.
            bool go = true;
            for (int left = target->BufferedBeforeError(); left > 0;) {
                target->Dispatch(VZFE_READ);
                if (!(go = still_same())) break;
                const int now = target->BufferedBeforeError();
                if (now >= left) break;
                left = now;
            }
            if (go) target->Dispatch(VZFE_ERROR);
        } else {
            bool go = true;
            if (events & VZFE_READ) {
                target->Dispatch(VZFE_READ);
                go = still_same();
            }
            if (go && (events & VZFE_WRITE)) {
                target->Dispatch(VZFE_WRITE);
                go = still_same();
            }
            if (go && (events & VZFE_TIMEOUT)) target->Dispatch(VZFE_TIMEOUT);
        }
    }
    proxy->Release();
}

// The sink call is the last thing each branch does: it may destroy this holder.
void CVZFESocket::Dispatch(int event) {
    CVZFESocketSink* sink = m_pSink;
    if (!sink) return;
    switch (event) {
        case VZFE_READ:
            if (!m_bPlainReadable && m_bZeroReadCheck && vzsocket_getunreaddatalen(m_sock) == 0) {
                // The end of the stream: orderly, unless a read already met a reset.
                CloseAndReport(sink, m_nIoError);
            } else {
                sink->OnFESocketReadable(this);
            }
            break;
        case VZFE_WRITE:
            sink->OnFESocketWritable(this);
            break;
        case VZFE_TIMEOUT:
            sink->OnFESocketTimeout(this);
            break;
        case VZFE_ERROR: {
            const int pending = vzsocket_getpendingerror(m_sock);
            CloseAndReport(sink, pending ? pending : m_nIoError);
            break;
        }
        default:
            break;
    }
}

int CVZFESocket::BufferedBeforeError() const {
    if (m_bPlainReadable || !m_bZeroReadCheck || !HasSocket()) return 0;
    return vzsocket_getunreaddatalen(m_sock);
}

void CVZFESocket::NoteIoError(int err) {
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR || m_nIoError != 0) return;
    m_nIoError = err;
}

// The sink call is the last thing: it may destroy this holder.
void CVZFESocket::CloseAndReport(CVZFESocketSink* sink, int err) {
    Close();
    m_nCloseError = err;
    errno = err;
    sink->OnFESocketClosed(this);
}
