// CHttpServer: the registry and dispatcher of the embedded HTTP server (see httpserver.h).
//
// All registry and pool work runs on the server task "HttpSvr": public operations called
// elsewhere are queued there under their own names ("RegisterRequest", "Accept_SendFile",
// ...), and the events of the listening object and of the channels are queued there too
// ("OnAccept", "OnClose", "OnRequest", "OnProgress", "OnComplete"). The maps therefore need no
// lock. Log tags "vzhttp:Svr" (registry, routing) and "HttpSvrThreadPool" (worker choice).
//
// Thread rule: public operations any thread (queued to the server task unless stated); the
// ...OnTask twins server task only; the sink callbacks arrive on the listen task or a worker
// task and only queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "http/detail/server_channel.h"
#include "http/detail/server_listen.h"
#include "http/detail/server_pool.h"
#include "http/httpserver.h"
#include "runtime/task.h"

namespace vz::detail {
// Whether a registered request type matches a request path: "*.*" matches everything, any
// other type when the path begins with it (ASCII case ignored).
bool RequestTypeMatches(const vz::strutf8& type, const vz::strutf8& path);
}  // namespace vz::detail

class CHttpServer : public IHttpServer,
                    public CHttpServerListenSink,
                    public CHttpServerChannelSink {
public:
    // Pool defaults for library callers, and the bounds of SetWorkerPool.
    static constexpr uint32_t kDefaultWorkers = 10;
    static constexpr uint32_t kDefaultChannelsPerWorker = 20;
    static constexpr uint32_t kWorkerLimit = 64;
    static constexpr uint32_t kChannelsPerWorkerLimit = 60;
    // A busy answer needs one pump registration while it goes out; a worker takes one as long
    // as it has fewer than this many open channels of both kinds.
    static constexpr int kWorkerRegistrationRoom = 62;
    static constexpr uint32_t kBusyRetryAfterSec = 1;
    static constexpr int kListenBacklog = 300;
    // With every worker full, a connection that holds a place without using it gives it to
    // a new one: a finished exchange still draining, no complete head after kStalledHeadMs,
    // or a transfer that moved no byte for kStalledIdleMs.
    static constexpr uint64_t kStalledHeadMs = 1000;
    static constexpr uint64_t kStalledIdleMs = 2000;

    CHttpServer();
    ~CHttpServer() override;
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Any thread: starts the server task and queues "InitInThread".
    bool Start();
    CRefCount* SafeInstance() { return m_pHolder; }
    CVZTaskBase* GetTask() const { return m_pTask; }

    // IHttpServer.
    bool IsListening(uint16_t port) override;
    bool Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort, uint32_t ip) override;
    bool Listen(uint16_t lowPort, uint16_t highPort, uint16_t& actualPort) override;
    void StopListen(uint16_t port, uint32_t reserved) override;
    void RegisterListenSocketNotify(uint16_t port, CHttpListenSocketNotify* notify) override;
    void RegisterRequest(const vz::strutf8& type, uint16_t port,
                         CHttpRequestNotify* notify) override;
    void UnRegisterRequest(const vz::strutf8& type, uint16_t port) override;
    void Refuse(uint64_t channelId, uint32_t status, const vz::strutf8& text,
                uint32_t reserved) override;
    void Accept_SendBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                        CHttpNotify* notify) override;
    void Accept_RecvFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                         bool progress) override;
    void Accept_RecvFileEx(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                           bool progress, uint32_t flags) override;
    void Accept_RecvBuff(uint64_t channelId, CHttpNotify* notify, bool progress) override;
    void Accept_SendFile(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                         bool progress, uint32_t openFlags) override;
    void Post(uint64_t channelId, const unsigned char* data, uint32_t length,
              CHttpNotify* notify) override;
    void Cancel(uint64_t channelId) override;
    bool GetLocalIP(uint64_t channelId, vz::strutf8& ip) override;
    bool GetPeerIP(uint64_t channelId, vz::strutf8& ip, uint16_t& port) override;
    bool GetRequestRange(uint64_t channelId, uint64_t& rangeStart) override;
    bool GetRequestContentLen(uint64_t channelId, uint64_t& length) override;
    void AddHead(uint64_t channelId, const vz::strutf8& lines) override;
    bool AddNewCnnSocket(vzsocket_t socket, uint16_t listenPort) override;
    void SetMaxSendSpeed(uint64_t channelId, uint64_t bytesPerSecond) override;
    void Accept_SendRawBuf(uint64_t channelId, const unsigned char* data, uint32_t length,
                           CHttpNotify* notify) override;
    bool SetWorkerPool(uint32_t workers, uint32_t channelsPerWorker) override;
    void SetMaxConnectionsPerPeer(uint32_t count) override;
    bool SetMaxHeadSize(uint32_t bytes) override;
    void SetStandardReasons(bool on) override;
    void SetFileMetadata(bool on) override;
    void SetUploadAnswers(bool on) override;
    bool SetPortTls(uint16_t port, const vz::strutf8& certChainFile, const vz::strutf8& keyFile,
                    vz::strutf8& error) override;
    bool SetPortTlsPem(uint16_t port, const vz::strutf8& certChainPem, const vz::strutf8& keyPem,
                       vz::strutf8& error) override;
    // Any thread: the cap in force (the default resolved against the pool).
    uint32_t EffectivePeerCap() const;

    // CHttpServerListenSink (listen task): queued.
    void OnAccept(vzsocket_t socket, uint16_t port) override;
    void OnClose(uint16_t port) override;
    // CHttpServerChannelSink (worker tasks): queued.
    void OnRequest(uint64_t channelId, const vz::strutf8& head,
                   const tagHttpSvrRequestInfo& info) override;
    void OnProgress(uint64_t channelId, uint64_t total, uint64_t done, uint64_t speed) override;
    void OnComplete(uint64_t channelId, const vz::strutf8& head, const vz::strutf8& description,
                    const tagHttpSvrResult& result) override;
    void OnKeepAlive(uint64_t oldId, uint64_t newId) override;

    // Server task only (tests): the worker threads and the pool.
    size_t WorkerCount() const { return m_vecTasks.size(); }
    CHttpServerChannelPool* Pool() const { return m_pPool; }
    // Server task only: the least-loaded worker under the pool rules, or null.
    CHttpServerTask* ChooseThread();

private:
    // Twins (server task only).
    int InitInThreadOnTask();
    void StopListenOnTask(uint16_t port);
    void RegisterListenSocketNotifyOnTask(uint16_t port, CHttpListenSocketNotify* notify);
    void RegisterRequestOnTask(const vz::strutf8& type, uint16_t port, CHttpRequestNotify* notify);
    void UnRegisterRequestOnTask(const vz::strutf8& type, uint16_t port);
    void RefuseOnTask(uint64_t channelId, uint32_t status, const vz::strutf8& text);
    void Accept_SendBufOnTask(uint64_t channelId, const vz::stream& data, CHttpNotify* notify);
    void Accept_RecvFileOnTask(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                               bool progress, uint32_t flags);
    void Accept_RecvBuffOnTask(uint64_t channelId, CHttpNotify* notify, bool progress);
    void Accept_SendFileOnTask(uint64_t channelId, const vz::strutf8& path, CHttpNotify* notify,
                               bool progress, uint32_t openFlags);
    void PostOnTask(uint64_t channelId, const vz::stream& data, CHttpNotify* notify);
    void CancelOnTask(uint64_t channelId);
    int GetLocalIPOnTask(uint64_t channelId, vz::strutf8* ip);
    int GetPeerIPOnTask(uint64_t channelId, vz::strutf8* ip, uint16_t* port);
    int GetRequestRangeOnTask(uint64_t channelId, uint64_t* rangeStart);
    int GetRequestContentLenOnTask(uint64_t channelId, uint64_t* length);
    void AddHeadOnTask(uint64_t channelId, const vz::strutf8& lines);
    void AddNewCnnSocketOnTask(vzsocket_t socket, uint16_t listenPort);
    void SetMaxSendSpeedOnTask(uint64_t channelId, uint64_t bytesPerSecond);
    void Accept_SendRawBufOnTask(uint64_t channelId, const vz::stream& data, CHttpNotify* notify);
    void OnAcceptOnTask(vzsocket_t socket, uint16_t port);
    void OnCloseOnTask(uint16_t port);
    void OnRequestOnTask(uint64_t channelId, const vz::strutf8& head,
                         const tagHttpSvrRequestInfo& info);
    void OnProgressOnTask(uint64_t channelId, uint64_t total, uint64_t done, uint64_t speed);
    void OnCompleteOnTask(uint64_t channelId, const vz::strutf8& head,
                          const vz::strutf8& description, const tagHttpSvrResult& result);
    void OnKeepAliveOnTask(uint64_t oldId, uint64_t newId);

    // Server task only: a new channel on a chosen worker for socket.
    void ServeSocket(vzsocket_t socket, uint16_t port);
    // Server task only: the busy answer (503, Retry-After) for socket, on the worker with the
    // most pump room, or written at once when no worker has any; then the close.
    void AnswerBusy(vzsocket_t socket, uint16_t port, const vz::strutf8& peer, uint16_t peerPort,
                    const char* why);
    // Server task only: the settings a new channel takes.
    void ConfigureChannel(CHttpServerChannel* channel) const;
    // The port's TLS context (referenced for the caller), null for a plain port.
    CVZTLSContext* PortTls(uint16_t port) const;
    // Stores ctx (owned; null: plain) as the port's context.
    void StorePortTls(uint16_t port, CVZTLSContext* ctx);
    // The channel for an operation, or null with "<op>, but channel is not exist" logged.
    CHttpServerChannel* FindChannel(uint64_t channelId, const char* op);
    CHttpServerListen* Listener();

    CScopeHolder<CHttpServer, 0, CRefCountSafe>* m_pHolder;
    CVZTaskIO* m_pTask = nullptr;
    std::mutex m_listenLock;  // creation of the listening object
    CHttpServerListen* m_pListen = nullptr;
    std::map<uint16_t, CHttpListenSocketNotify*> m_mapListenNotify;
    std::map<uint16_t, std::map<vz::strutf8, CHttpRequestNotify*>> m_mapRequest;
    std::vector<CHttpServerTask*> m_vecTasks;
    CHttpServerChannelPool* m_pPool = nullptr;
    // Settings (any thread writes, the server task reads).
    std::atomic<uint32_t> m_nMaxWorkers{kDefaultWorkers};
    std::atomic<uint32_t> m_nChannelsPerWorker{kDefaultChannelsPerWorker};
    std::atomic<uint32_t> m_nMaxPerPeer{0};
    std::atomic<uint32_t> m_nMaxHeadSize{CHttpServerChannel::kMaxHeadSize};
    std::atomic<bool> m_bStandardReasons{false};
    std::atomic<bool> m_bFileMetadata{false};
    std::atomic<bool> m_bUploadAnswers{false};
    mutable std::mutex m_tlsLock;  // the TLS contexts of ports (any thread writes)
    std::map<uint16_t, CVZTLSContext*> m_mapTls;
};
