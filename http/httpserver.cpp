// The embedded HTTP server: registry, routing, worker choice and the channel operations.
#include <sys/types.h>

#include <cstdio>
#include <mutex>

#include "base/vztime.h"
#include "http/detail/head_redact.h"
#include "http/httpinfo_parser.h"
#include "http/httpserver_impl.h"
#include "net/vznet.h"
#include "net/vzsocket_sendfile.h"
#ifdef VZKIT_HAS_TLS
#include "net/tls_context.h"
#endif
#include "http/http_log_impl.h"
#include "net/wsa_errors.h"
#include "runtime/task_call.h"

namespace {
const char kTag[] = "vzhttp:Svr";
const char kPoolTag[] = "HttpSvrThreadPool";

// Folds just A to Z, whatever the locale: 'A' (0x41) becomes 0x61, while digits, '/' and bytes of
// 0x80 and above come back unchanged, so UTF-8 sequences in a path stay intact.
unsigned char AsciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}
}  // namespace

namespace vz::detail {
// A plain prefix test with no regard for path segments: type "/get" matches "/GET/a" and also
// "/getter", but not "/ge". The path is compared as it was sent, so a percent-encoded letter does
// not match its plain form.
bool RequestTypeMatches(const vz::strutf8& type, const vz::strutf8& path) {
    if (type == "*.*") return true;
    // An empty type would be a prefix of everything, so it is ruled out here. The length check
    // also keeps path[i] in range in the loop below.
    if (type.empty() || type.size() > path.size()) return false;
    for (uint32_t i = 0; i < type.size(); ++i) {
        if (AsciiLower(static_cast<unsigned char>(type[i])) !=
            AsciiLower(static_cast<unsigned char>(path[i])))
            return false;
    }
    return true;
}
}  // namespace vz::detail

// Concurrent first callers wait in call_once until one of them has created and started the server,
// then all get the same pointer. Nothing here deletes the object, so callers may keep the pointer
// and no static destructor tears the server down at process exit.
IHttpServer* GetHttpServerInstance() {
    static std::once_flag once;
    static CHttpServer* server = nullptr;
    std::call_once(once, [] {
        server = new CHttpServer();
        server->Start();
    });
    return server;
}

// The holder points back at this server. The destructor invalidates it before stopping the task
// and releases it as its last step.
CHttpServer::CHttpServer() : m_pHolder(new CScopeHolder<CHttpServer, 0, CRefCountSafe>(this)) {}

CHttpServer::~CHttpServer() {
    delete m_pListen;
    m_pListen = nullptr;
    if (m_pTask) {
        CHttpServerChannelPool* pool = m_pPool;
        m_pPool = nullptr;
        vz::task_post_fn(m_pTask, nullptr, [pool] { delete pool; });
        m_pHolder->Invalidate();
        m_pTask->Stop();
        m_pTask->Release();
        m_pTask = nullptr;
    }
    for (CHttpServerTask* task : m_vecTasks) {
        task->Stop();
        task->Release();
    }
    m_vecTasks.clear();
    m_mapListenNotify.clear();
    m_mapRequest.clear();
#ifdef VZKIT_HAS_TLS
    for (auto& entry : m_mapTls) entry.second->Release();
    m_mapTls.clear();
#endif
    m_pHolder->Invalidate();
    m_pHolder->Release();
}

bool CHttpServer::Start() {
    if (m_pTask) return true;
    m_pTask = new CVZTaskIO("HttpSvr");
    if (!m_pTask->Start()) {
        HTTP_LOG(ERROR, kTag, "HttpSvr task start fail");
        return false;
    }
    return vz::task_post<&CHttpServer::InitInThreadOnTask>(m_pTask, this) != 0;
}

// Runs on the server task, so the pool is created on the same thread that later looks channels up
// in it.
int CHttpServer::InitInThreadOnTask() {
    if (!m_pPool) m_pPool = new CHttpServerChannelPool(m_pTask);
    return 0;
}

// Creates the listener on first use. The lock is needed because Listen gets here on its caller's
// thread while StopListenOnTask gets here on the server task; without it both could create one.
CHttpServerListen* CHttpServer::Listener() {
    std::lock_guard<std::mutex> g(m_listenLock);
    if (!m_pListen) m_pListen = new CHttpServerListen(this);
    return m_pListen;
}

// ---- listening ----

bool CHttpServer::IsListening(uint16_t port) {
    CHttpServerListen* listen;
    {
        // Copies the pointer under the lock and asks the listener outside it. Unlike Listener(),
        // this creates nothing: a server that has not listened yet simply answers false.
        std::lock_guard<std::mutex> g(m_listenLock);
        listen = m_pListen;
    }
    return listen && listen->IsListening(port);
}

bool CHttpServer::Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort, uint32_t ip) {
    if (highPort < lowPort) highPort = lowPort;
    for (uint32_t port = lowPort; port <= highPort; ++port) {
        vzsocket_t s = vzsocket_create6(true, 0, VZ_AF_INET);
        if (!vzsocket_isvalid(s)) {
            HTTP_LOG(ERROR, kTag, "Listen create socket fail");
            return false;
        }
        vzsocket_setreuseaddr(s, true);
        uint32_t boundIp = 0;
        uint16_t boundPort = 0;
        if (!vzsocket_bind(s, ip, static_cast<uint16_t>(port)) ||
            !vzsocket_listen(s, kListenBacklog) || !vzsocket_getsockname(s, &boundIp, &boundPort)) {
            vzsocket_close(s);
            continue;
        }
        if (!Listener()->AddListenSocket(s, boundPort)) return false;
        actualPort = boundPort;
        HTTP_LOG(NOTICE, kTag, "Listen port [%d] success", static_cast<int>(boundPort));
        return true;
    }
    HTTP_LOG(ERROR, kTag, "Listen [%d-%d] fail, no port free", static_cast<int>(lowPort),
             static_cast<int>(highPort));
    return false;
}

bool CHttpServer::Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort) {
    return Listen(lowPort, highPort, actualPort, 0);
}

void CHttpServer::StopListen(uint16_t port, uint32_t reserved) {
    (void)reserved;
    VZ_TASK_CALL(m_pTask, CHttpServer, StopListen, port);
}

// Routes go first. A connection accepted earlier on this port whose head is completed later finds
// no route in OnRequestOnTask and is refused with 400. The listen notify stays registered, so it
// can still be told of the close.
void CHttpServer::StopListenOnTask(uint16_t port) {
    m_mapRequest.erase(port);
    Listener()->StopListen(port);
}

void CHttpServer::RegisterListenSocketNotify(uint16_t port, CHttpListenSocketNotify* notify) {
    VZ_TASK_CALL(m_pTask, CHttpServer, RegisterListenSocketNotify, port, notify);
}

void CHttpServer::RegisterListenSocketNotifyOnTask(uint16_t port, CHttpListenSocketNotify* notify) {
    if (notify)
        m_mapListenNotify[port] = notify;
    else
        m_mapListenNotify.erase(port);
}

// ---- registry ----

void CHttpServer::RegisterRequest(const vz::strutf8& type, uint16_t port,
                                  CHttpRequestNotify* notify) {
    VZ_TASK_CALL(m_pTask, CHttpServer, RegisterRequest, type, port, notify);
}

void CHttpServer::RegisterRequestOnTask(const vz::strutf8& type, uint16_t port,
                                        CHttpRequestNotify* notify) {
    if (type.empty() || notify == nullptr) {
        HTTP_LOG(ERROR, kTag, "RegisterRequest param error");
        return;
    }
    auto& types = m_mapRequest[port];
    if (types.count(type)) {
        HTTP_LOG(WARNING, kTag, "RegisterRequest [%s] already exist", type.c_str());
        return;
    }
    types[type] = notify;
}

void CHttpServer::UnRegisterRequest(const vz::strutf8& type, uint16_t port) {
    VZ_TASK_CALL(m_pTask, CHttpServer, UnRegisterRequest, type, port);
}

void CHttpServer::UnRegisterRequestOnTask(const vz::strutf8& type, uint16_t port) {
    if (type.empty()) {
        HTTP_LOG(ERROR, kTag, "UnRegisterRequest strRequestType is empty");
        return;
    }
    auto it = m_mapRequest.find(port);
    if (it == m_mapRequest.end() || it->second.erase(type) == 0) {
        HTTP_LOG(WARNING, kTag, "UnRegisterRequest [%s] not exist", type.c_str());
        return;
    }
    if (it->second.empty()) {
        HTTP_LOG(NOTICE, kTag,
                 "UnRegisterRequest: notify has empty, so close http server Listen Port[%d]",
                 static_cast<int>(port));
        StopListenOnTask(port);
    }
}

// ---- channel operations ----

CHttpServerChannel* CHttpServer::FindChannel(uint64_t channelId, const char* op) {
    CHttpServerChannel* channel = m_pPool ? m_pPool->Find(channelId) : nullptr;
    if (!channel) HTTP_LOG(WARNING, kTag, "%s, but channel is not exist", op);
    return channel;
}

void CHttpServer::Refuse(uint64_t channelId, uint32_t status, const vz::strutf8& text,
                         uint32_t reserved) {
    (void)reserved;
    VZ_TASK_CALL(m_pTask, CHttpServer, Refuse, channelId, status, text);
}
// No notify is involved, so SetWorking is not called. Note that the channel takes the text before
// the status, the reverse of the order used here.
void CHttpServer::RefuseOnTask(uint64_t channelId, uint32_t status, const vz::strutf8& text) {
    CHttpServerChannel* channel = FindChannel(channelId, "Refuse");
    if (!channel) return;
    channel->Refuse(channelId, text, status);
}

void CHttpServer::Accept_SendBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                                 CHttpNotify* notify) {
    // The bytes are copied on the caller's thread, before queuing, so the caller may free its
    // buffer as soon as this returns. A null pointer counts as an empty body whatever length says.
    vz::stream copy(data, data ? length : 0);
    VZ_TASK_CALL(m_pTask, CHttpServer, Accept_SendBuf, channelId, copy, notify);
}
void CHttpServer::Accept_SendBufOnTask(uint64_t channelId, const vz::stream& data,
                                       CHttpNotify* notify) {
    CHttpServerChannel* channel = FindChannel(channelId, "Accept_SendBuf");
    if (!channel) return;
    // The notify is handed to the pool before the channel starts, because OnProgressOnTask and
    // OnCompleteOnTask fetch it from there. In the reverse order an event of this transfer could
    // find no notify. The other Accept_* operations and Post keep the same order.
    m_pPool->SetWorking(channelId, notify);
    channel->Accept_SendBuf(channelId, data);
}

void CHttpServer::Accept_RecvFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                                  bool progress) {
    Accept_RecvFileEx(channelId, path, notify, progress, 0);
}
void CHttpServer::Accept_RecvFileEx(uint64_t channelId, const vz::strutf8& path,
                                    CHttpNotify* notify, bool progress, uint32_t flags) {
    VZ_TASK_CALL(m_pTask, CHttpServer, Accept_RecvFile, channelId, path, notify, progress, flags);
}
void CHttpServer::Accept_RecvFileOnTask(uint64_t channelId, const vz::strutf8& path,
                                        CHttpNotify* notify, bool progress, uint32_t flags) {
    CHttpServerChannel* channel = FindChannel(channelId, "Accept_RecvFile");
    if (!channel) return;
    m_pPool->SetWorking(channelId, notify);
    channel->Accept_RecvFile(channelId, path, progress, flags);
}

void CHttpServer::Accept_RecvBuff(uint64_t channelId, CHttpNotify* notify, bool progress) {
    VZ_TASK_CALL(m_pTask, CHttpServer, Accept_RecvBuff, channelId, notify, progress);
}
void CHttpServer::Accept_RecvBuffOnTask(uint64_t channelId, CHttpNotify* notify, bool progress) {
    CHttpServerChannel* channel = FindChannel(channelId, "Accept_RecvBuff");
    if (!channel) return;
    m_pPool->SetWorking(channelId, notify);
    channel->Accept_RecvBuff(channelId, progress);
}

void CHttpServer::Accept_SendFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                                  bool progress, uint32_t openFlags) {
    VZ_TASK_CALL(m_pTask, CHttpServer, Accept_SendFile, channelId, path, notify, progress,
                 openFlags);
}
void CHttpServer::Accept_SendFileOnTask(uint64_t channelId, const vz::strutf8& path,
                                        CHttpNotify* notify, bool progress, uint32_t openFlags) {
    CHttpServerChannel* channel = FindChannel(channelId, "Accept_SendFile");
    if (!channel) return;
    m_pPool->SetWorking(channelId, notify);
    channel->Accept_SendFile(channelId, path, progress, openFlags);
}

void CHttpServer::Post(uint64_t channelId, const unsigned char* data, uint32_t length,
                       CHttpNotify* notify) {
    vz::stream copy(data, data ? length : 0);
    VZ_TASK_CALL(m_pTask, CHttpServer, Post, channelId, copy, notify);
}
void CHttpServer::PostOnTask(uint64_t channelId, const vz::stream& data, CHttpNotify* notify) {
    CHttpServerChannel* channel = FindChannel(channelId, "Post");
    if (!channel) return;
    m_pPool->SetWorking(channelId, notify);
    channel->Post(channelId, data);
}

void CHttpServer::Cancel(uint64_t channelId) {
    VZ_TASK_CALL(m_pTask, CHttpServer, Cancel, channelId);
}
// Neither calls the notify nor removes the pool entry. Both are done by OnCompleteOnTask once the
// channel's completion event arrives.
void CHttpServer::CancelOnTask(uint64_t channelId) {
    CHttpServerChannel* channel = FindChannel(channelId, "Cancel");
    if (!channel) return;
    channel->Cancel(channelId);
}

bool CHttpServer::GetLocalIP(uint64_t channelId, vz::strutf8& ip) {
    return vz::task_call_wait<&CHttpServer::GetLocalIPOnTask>(m_pTask, this, channelId, &ip) == 1;
}
int CHttpServer::GetLocalIPOnTask(uint64_t channelId, vz::strutf8* ip) {
    CHttpServerChannel* channel = FindChannel(channelId, "GetLocalIP");
    return channel && channel->GetLocalIP(*ip) ? 1 : 0;
}

bool CHttpServer::GetPeerIP(uint64_t channelId, vz::strutf8& ip, uint16_t& port) {
    return vz::task_call_wait<&CHttpServer::GetPeerIPOnTask>(m_pTask, this, channelId, &ip,
                                                             &port) == 1;
}
int CHttpServer::GetPeerIPOnTask(uint64_t channelId, vz::strutf8* ip, uint16_t* port) {
    CHttpServerChannel* channel = FindChannel(channelId, "GetPeerIP");
    return channel && channel->GetPeerIP(*ip, *port) ? 1 : 0;
}

bool CHttpServer::GetRequestRange(uint64_t channelId, uint64_t& rangeStart) {
    return vz::task_call_wait<&CHttpServer::GetRequestRangeOnTask>(m_pTask, this, channelId,
                                                                   &rangeStart) == 1;
}
// Returns 1 whenever the channel exists, so a range start of 0 is a valid answer and not a
// failure. For an unknown channel the output is left as it was.
int CHttpServer::GetRequestRangeOnTask(uint64_t channelId, uint64_t* rangeStart) {
    CHttpServerChannel* channel = FindChannel(channelId, "GetRequestRange");
    if (!channel) return 0;
    *rangeStart = channel->GetRangeStart();
    return 1;
}

bool CHttpServer::GetRequestContentLen(uint64_t channelId, uint64_t& length) {
    return vz::task_call_wait<&CHttpServer::GetRequestContentLenOnTask>(m_pTask, this, channelId,
                                                                        &length) == 1;
}
int CHttpServer::GetRequestContentLenOnTask(uint64_t channelId, uint64_t* length) {
    CHttpServerChannel* channel = FindChannel(channelId, "GetRequestContentLen");
    if (!channel) return 0;
    *length = channel->GetRequestContentLen();
    return 1;
}

void CHttpServer::AddHead(uint64_t channelId, const vz::strutf8& lines) {
    VZ_TASK_CALL(m_pTask, CHttpServer, AddHead, channelId, lines);
}
// Leaves the notify and the working state alone, so it does not count as an answer to the request.
// The lines belong in the response head, so call it before the operation that sends that head.
void CHttpServer::AddHeadOnTask(uint64_t channelId, const vz::strutf8& lines) {
    CHttpServerChannel* channel = FindChannel(channelId, "AddHead");
    if (!channel) return;
    channel->AddHead(channelId, lines);
}

// Takes over a valid socket in either outcome: when queuing fails it is closed here, so the caller
// must not close it after a false. True means only that it was queued; ServeSocket can still close
// it when there is no place.
bool CHttpServer::AddNewCnnSocket(vzsocket_t socket, uint16_t listenPort) {
    if (!vzsocket_isvalid(socket)) return false;
    if (!VZ_TASK_CALL(m_pTask, CHttpServer, AddNewCnnSocket, socket, listenPort)) {
        vzsocket_close(socket);
        return false;
    }
    return true;
}
void CHttpServer::AddNewCnnSocketOnTask(vzsocket_t socket, uint16_t listenPort) {
    ServeSocket(socket, listenPort);
}

void CHttpServer::SetMaxSendSpeed(uint64_t channelId, uint64_t bytesPerSecond) {
    VZ_TASK_CALL(m_pTask, CHttpServer, SetMaxSendSpeed, channelId, bytesPerSecond);
}
void CHttpServer::SetMaxSendSpeedOnTask(uint64_t channelId, uint64_t bytesPerSecond) {
    CHttpServerChannel* channel = FindChannel(channelId, "SetMaxSendSpeed");
    if (!channel) return;
    channel->SetMaxSendSpeed(channelId, bytesPerSecond);
}

void CHttpServer::Accept_SendRawBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                                    CHttpNotify* notify) {
    vz::stream copy(data, data ? length : 0);
    VZ_TASK_CALL(m_pTask, CHttpServer, Accept_SendRawBuf, channelId, copy, notify);
}
void CHttpServer::Accept_SendRawBufOnTask(uint64_t channelId, const vz::stream& data,
                                          CHttpNotify* notify) {
    CHttpServerChannel* channel = FindChannel(channelId, "Accept_SendRawBuf");
    if (!channel) return;
    m_pPool->SetWorking(channelId, notify);
    channel->Accept_SendRawBuf(channelId, data);
}

// ---- events of the listening object ----

void CHttpServer::OnAccept(vzsocket_t socket, uint16_t port) {
    if (!VZ_TASK_CALL(m_pTask, CHttpServer, OnAccept, socket, port)) vzsocket_close(socket);
}
void CHttpServer::OnAcceptOnTask(vzsocket_t socket, uint16_t port) { ServeSocket(socket, port); }

void CHttpServer::OnClose(uint16_t port) { VZ_TASK_CALL(m_pTask, CHttpServer, OnClose, port); }
void CHttpServer::OnCloseOnTask(uint16_t port) {
    HTTP_LOG(NOTICE, kTag, "OnClose uFromListenPort[%d]....", static_cast<int>(port));
    auto it = m_mapListenNotify.find(port);
    if (it != m_mapListenNotify.end() && it->second) it->second->OnClose(port);
}

CHttpServerTask* CHttpServer::ChooseThread() {
    vz::strutf8 table;
    table.format("\r\n<<<<<<\r\nTotalCount[%u]: \r\n", static_cast<unsigned>(m_vecTasks.size()));
    CHttpServerTask* least = nullptr;
    for (size_t i = 0; i < m_vecTasks.size(); ++i) {
        const int count = m_vecTasks[i]->GetUserCount();
        vz::strutf8 line;
        line.format("thread%u : usercount[%d]\r\n", static_cast<unsigned>(i + 1), count);
        table.append(line);
        if (!least || count < least->GetUserCount()) least = m_vecTasks[i];
    }
    HTTP_LOG(DEBUG, kPoolTag, "%s>>>>>>", table.c_str());
    if (least && least->GetUserCount() == 0) return least;
    if (m_vecTasks.size() < m_nMaxWorkers.load(std::memory_order_relaxed)) {
        char name[32];
        std::snprintf(name, sizeof name, "HttpServerTask%02u",
                      static_cast<unsigned>(m_vecTasks.size() + 1));
        auto* task = new CHttpServerTask(name);
        if (task->Start()) {
            m_vecTasks.push_back(task);
            return task;
        }
        HTTP_LOG(ERROR, kPoolTag, "start [%s] fail", name);
        task->Release();
    }
    const int perWorker = static_cast<int>(m_nChannelsPerWorker.load(std::memory_order_relaxed));
    if (least && least->GetUserCount() < perWorker) return least;
    return nullptr;
}

bool CHttpServer::SetWorkerPool(uint32_t workers, uint32_t channelsPerWorker) {
    if (workers < 1 || workers > kWorkerLimit || channelsPerWorker < 1 ||
        channelsPerWorker > kChannelsPerWorkerLimit) {
        HTTP_LOG(ERROR, kPoolTag,
                 "SetWorkerPool [%u x %u] out of range (1-%u workers, 1-%u channels each)", workers,
                 channelsPerWorker, kWorkerLimit, kChannelsPerWorkerLimit);
        return false;
    }
    m_nMaxWorkers.store(workers, std::memory_order_relaxed);
    m_nChannelsPerWorker.store(channelsPerWorker, std::memory_order_relaxed);
    HTTP_LOG(NOTICE, kPoolTag, "worker pool [%u x %u], per-peer cap [%u]", workers,
             channelsPerWorker, EffectivePeerCap());
    return true;
}

void CHttpServer::SetMaxConnectionsPerPeer(uint32_t count) {
    m_nMaxPerPeer.store(count, std::memory_order_relaxed);
}

uint32_t CHttpServer::EffectivePeerCap() const {
    const uint32_t set = m_nMaxPerPeer.load(std::memory_order_relaxed);
    if (set != 0) return set;
    const uint32_t pool = m_nMaxWorkers.load(std::memory_order_relaxed) *
                          m_nChannelsPerWorker.load(std::memory_order_relaxed);
    return pool / 2 > 0 ? pool / 2 : 1;
}

bool CHttpServer::SetMaxHeadSize(uint32_t bytes) {
    if (bytes < CHttpServerChannel::kHeadLimitMin || bytes > CHttpServerChannel::kHeadLimitMax) {
        HTTP_LOG(ERROR, kTag, "SetMaxHeadSize [%u] out of range (%u-%u)", bytes,
                 CHttpServerChannel::kHeadLimitMin, CHttpServerChannel::kHeadLimitMax);
        return false;
    }
    m_nMaxHeadSize.store(bytes, std::memory_order_relaxed);
    return true;
}

void CHttpServer::SetStandardReasons(bool on) {
    m_bStandardReasons.store(on, std::memory_order_relaxed);
}

void CHttpServer::SetFileMetadata(bool on) { m_bFileMetadata.store(on, std::memory_order_relaxed); }

void CHttpServer::SetUploadAnswers(bool on) {
    m_bUploadAnswers.store(on, std::memory_order_relaxed);
}

void CHttpServer::ConfigureChannel(CHttpServerChannel* channel) const {
    channel->SetHeadLimit(m_nMaxHeadSize.load(std::memory_order_relaxed));
    channel->SetStandardReasons(m_bStandardReasons.load(std::memory_order_relaxed));
    channel->SetFileMetadata(m_bFileMetadata.load(std::memory_order_relaxed));
    channel->SetUploadAnswers(m_bUploadAnswers.load(std::memory_order_relaxed));
#ifdef VZKIT_HAS_TLS
    if (CVZTLSContext* tls = PortTls(channel->GetListenPort())) {
        channel->SetTlsContext(tls);
        tls->Release();
    }
#endif
}

#ifndef VZKIT_HAS_TLS
bool CHttpServer::SetPortTls(uint16_t, const vz::strutf8& certChainFile, const vz::strutf8&,
                             vz::strutf8& error) {
    if (certChainFile.empty()) return true;
    error = "this build has no TLS";
    return false;
}
bool CHttpServer::SetPortTlsPem(uint16_t, const vz::strutf8& certChainPem, const vz::strutf8&,
                                vz::strutf8& error) {
    if (certChainPem.empty()) return true;
    error = "this build has no TLS";
    return false;
}
#endif

void CHttpServer::AnswerBusy(vzsocket_t socket, uint16_t port, const vz::strutf8& peer,
                             uint16_t peerPort, const char* why) {
    HTTP_LOG(WARNING, kTag, "OnAccept From[%s:%d], %s: answer 503", peer.c_str(),
             static_cast<int>(peerPort), why);
#ifdef VZKIT_HAS_TLS
    // On a TLS port the answer needs a handshake first, so nothing may be read here.
    CVZTLSContext* tls = PortTls(port);
    const bool tlsPort = tls != nullptr;
    if (tls) tls->Release();
#else
    const bool tlsPort = false;
#endif
    // What the peer already sent. When it is one whole request without a body, nothing more
    // is coming: the answer goes out at once and the close sends no reset.
    char received[8192];
    uint32_t held = 0;
    bool drained = false;
    while (!tlsPort && held < sizeof received) {
        const int n = vzsocket_recv(socket, received + held, sizeof received - held);
        if (n == 0) {
            vzsocket_close(socket);  // the peer is gone already
            return;
        }
        if (n < 0) {
            drained = vz_wsa_is_retry(vznet_getlasterror());
            break;
        }
        held += static_cast<uint32_t>(n);
    }
    bool bareLf = false;
    bool wholeRequest =
        drained && held > 0 && vz::detail::FindHeadEnd(received, held, bareLf) == held;
    if (wholeRequest) {
        const vz::strutf8 head(received, held);
        vz::strutf8 value;
        if ((CHttpInfoParser::QueryInfo(head, "Content-Length", value) && value != "0") ||
            CHttpInfoParser::QueryInfo(head, "Transfer-Encoding", value))
            wholeRequest = false;
    }
    // Otherwise the worker with the most pump room takes the answer; it needs one
    // registration while the answer goes out and the peer's bytes are drained.
    CHttpServerTask* roomiest = nullptr;
    int least = kWorkerRegistrationRoom;
    for (CHttpServerTask* task : m_vecTasks) {
        const int used = task->GetUserCount() + task->GetBusyCount();
        if (used < least) {
            least = used;
            roomiest = task;
        }
    }
    if (tlsPort && !(roomiest && m_pPool)) {
        vzsocket_close(socket);  // no room even for the answer's handshake
        return;
    }
    if (!wholeRequest && roomiest && m_pPool) {
        auto* channel = new CHttpServerChannel(roomiest, port, this, true);
        ConfigureChannel(channel);
        m_pPool->Add(channel);
        channel->AttachBusy(socket, kBusyRetryAfterSec);
        return;
    }
    // At once (a fresh connection's send buffer holds it), then the close.
    const vz::strutf8 answer = CHttpServerChannel::BusyAnswer(
        kBusyRetryAfterSec, m_bStandardReasons.load(std::memory_order_relaxed));
    vzsocket_send(socket, answer.c_str(), answer.size());
    vzsocket_shutdown_send(socket);
    vzsocket_close(socket);
}

void CHttpServer::ServeSocket(vzsocket_t socket, uint16_t port) {
    vz::strutf8 peer;
    uint16_t peerPort = 0;
    if (!vzsocket_isvalid(socket)) {
        HTTP_LOG(ERROR, kTag, "OnAccept From[%s:%d] but socket is invalid", peer.c_str(), 0);
        return;
    }
    vzsocket_getpeername6(socket, peer, &peerPort);
    const uint32_t cap = EffectivePeerCap();
    if (m_pPool && !peer.empty() && cap != UINT32_MAX && m_pPool->CountOpenFrom(peer) >= cap) {
        AnswerBusy(socket, port, peer, peerPort, "its address holds its cap of connections");
        return;
    }
    CHttpServerTask* task = m_pPool ? ChooseThread() : nullptr;
    if (!task && m_pPool) {
        // Full: rather than turn away a client that may ask at once, end a connection that
        // holds its place without using it.
        CHttpServerChannel* stalled =
            m_pPool->TakeStalled(vz_gettickcount(), kStalledHeadMs, kStalledIdleMs);
        if (stalled) {
            HTTP_LOG(WARNING, kTag, "pool full, close Id [%llu]: it holds a place without using it",
                     static_cast<unsigned long long>(stalled->GetId()));
            stalled->Close(stalled->GetId(), 3);
            task = stalled->GetTask();
        }
    }
    if (!task) {
        HTTP_LOG(WARNING, kTag, "OnAccept From[%s:%d],but not find easythread,close it...",
                 peer.c_str(), static_cast<int>(peerPort));
        AnswerBusy(socket, port, peer, peerPort, "every place of the pool is taken");
        return;
    }
    HTTP_LOG(DEBUG, kTag, "OnAccept From[%s:%zd] sucess.", peer.c_str(),
             static_cast<ssize_t>(peerPort));
    auto* channel = new CHttpServerChannel(task, port, this);
    ConfigureChannel(channel);
    m_pPool->Add(channel, peer);
    channel->Attach(socket, vz::stream());
}

// ---- events of the channels ----

void CHttpServer::OnRequest(uint64_t channelId, const vz::strutf8& head,
                            const tagHttpSvrRequestInfo& info) {
    VZ_TASK_CALL(m_pTask, CHttpServer, OnRequest, channelId, head, info);
}
void CHttpServer::OnRequestOnTask(uint64_t channelId, const vz::strutf8& head,
                                  const tagHttpSvrRequestInfo& info) {
    CHttpServerChannel* channel = m_pPool ? m_pPool->Find(channelId) : nullptr;
    if (!channel) {
        HTTP_LOG(WARNING, kTag, "OnRequest [%s], but channel is not exist",
                 vz::detail::RedactUrlUserInfo(info.path.c_str()).c_str());
        return;
    }
    auto port = m_mapRequest.find(info.listenPort);
    if (port != m_mapRequest.end()) {
        // Ascending byte order: "*.*" comes before '/' and letters and so wins when present.
        for (auto& entry : port->second) {
            if (!vz::detail::RequestTypeMatches(entry.first, info.path)) continue;
            vz::strutf8 type = entry.first;  // the notify may change the registry
            entry.second->OnRequest(channelId, head, type, info);
            return;
        }
    }
    HTTP_LOG(WARNING, kTag, "OnRequest [%s],but not find pNotify,let's refuse it",
             vz::detail::RedactUrlUserInfo(info.path.c_str()).c_str());
    channel->Refuse(channelId, "unkown the request", 400);
    m_pPool->Remove(channelId);
}

void CHttpServer::OnProgress(uint64_t channelId, uint64_t total, uint64_t done, uint64_t speed) {
    VZ_TASK_CALL(m_pTask, CHttpServer, OnProgress, channelId, total, done, speed);
}
void CHttpServer::OnProgressOnTask(uint64_t channelId, uint64_t total, uint64_t done,
                                   uint64_t speed) {
    if (!m_pPool || !m_pPool->IsExist(channelId)) {
        HTTP_LOG(DEBUG, kTag, "OnProgress, but channel is not exist");
        return;
    }
    CHttpNotify* notify = m_pPool->GetNotify(channelId);
    if (notify) notify->OnProgress(channelId, total, done, speed);
}

void CHttpServer::OnComplete(uint64_t channelId, const vz::strutf8& head,
                             const vz::strutf8& description, const tagHttpSvrResult& result) {
    VZ_TASK_CALL(m_pTask, CHttpServer, OnComplete, channelId, head, description, result);
}
void CHttpServer::OnCompleteOnTask(uint64_t channelId, const vz::strutf8& head,
                                   const vz::strutf8& description, const tagHttpSvrResult& result) {
    if (!m_pPool || !m_pPool->IsExist(channelId)) {
        HTTP_LOG(DEBUG, kTag, "OnComplete, but channel is not exist");
        return;
    }
    CHttpNotify* notify = m_pPool->GetNotify(channelId);
    if (notify) notify->OnComplete(channelId, head, description, result);
    m_pPool->Remove(channelId);
}

void CHttpServer::OnKeepAlive(uint64_t oldId, uint64_t newId) {
    VZ_TASK_CALL(m_pTask, CHttpServer, OnKeepAlive, oldId, newId);
}
// The connection carries on with its next exchange under newId. After the change, a late call that
// names oldId finds nothing and cannot touch the new exchange.
void CHttpServer::OnKeepAliveOnTask(uint64_t oldId, uint64_t newId) {
    if (m_pPool) m_pPool->Rekey(oldId, newId);
}
