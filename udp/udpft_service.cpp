// The process-wide UDP transfer service: turns new get and post requests into request objects
// for the application and keeps the quick-start parameters per peer.
#include "udp/udpft_service.h"

#include <cinttypes>
#include <map>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "base/syslog.h"
#include "net/vznet.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_messages.h"

CSliderWinParam::~CSliderWinParam() = default;
CVZUdpTransferGetRequest::~CVZUdpTransferGetRequest() = default;
CVZUdpTransferPostRequest::~CVZUdpTransferPostRequest() = default;

namespace {

class CVZUdpTransferService final : public IVZUdpTransferService, public IVZUdpChnRecvSink {
  public:
    ~CVZUdpTransferService() override;

    bool SetChannelAndSink(IVZUdpChannel* chn, IVZUdpTransferServiceSink* sink) override;
    void SaveQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                             CSliderWinParam* param) override;
    bool GetQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                            CSliderWinParam** out) override;

    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override;

  private:
    CVZLock m_lock;  // guards the map and the two pointers
    IVZUdpChannel* m_pChannel = nullptr;
    IVZUdpTransferServiceSink* m_pSink = nullptr;
    std::map<std::string, CSliderWinParam*> m_params;
};

// The instance and the lock that senders take to reach it; the lock is held across the calls
// into the store, so the service cannot be destroyed under a sender.
std::mutex& InstanceLock() {
    static std::mutex m;
    return m;
}
CVZUdpTransferService* g_pInstance = nullptr;

// Saved parameters belong to one peer endpoint: its address and its port.
std::string ParamKey(const vz::strutf8& addr, uint16_t port) {
    return std::string(addr.c_str()) + "|" + std::to_string(port);
}

uint32_t Ipv4Of(const vz::strutf8& text) {
    uint32_t ip = 0;
    if (vznet_inet_pton4(text.c_str(), &ip) != VZNET_TEXT_OK) return 0;
    return ip;
}

// Get and post requests carry the same origin: the packet's session and sequence and the
// peer it came from.
template <class Request>
void FillRequestOrigin(Request* r, const CVZUdpChnPacket* pk, const vz::strutf8& ip,
                       uint16_t port) {
    r->sessionId = pk->sessionId;
    r->seq = pk->seq;
    r->peerAddr = ip;
    r->peerIp = Ipv4Of(ip);
    r->peerPort = port;
}

}  // namespace

CVZUdpTransferService::~CVZUdpTransferService() {
    IVZUdpChannel* chn;
    {
        CVZAutolock lock(m_lock);
        chn = m_pChannel;
        m_pChannel = nullptr;
        m_pSink = nullptr;
    }
    if (chn) chn->RemoveRecvSink(this);
    for (auto& kv : m_params) kv.second->Release();
    m_params.clear();
}

bool CVZUdpTransferService::SetChannelAndSink(IVZUdpChannel* chn, IVZUdpTransferServiceSink* sink) {
    if (!chn || !sink) return false;
    IVZUdpChannel* old;
    {
        CVZAutolock lock(m_lock);
        old = m_pChannel;
        m_pChannel = chn;
        m_pSink = sink;
    }
    if (old && old != chn) old->RemoveRecvSink(this);
    // Sessions with their own sender or receiver are routed to them first.
    chn->AddRecvSink(this, VZUDP_CMD_FILETRANSFER, VZUDP_CMD_FILE_GET, VZUDP_ANY_SESSION);
    chn->AddRecvSink(this, VZUDP_CMD_FILETRANSFER, VZUDP_CMD_FILE_POST, VZUDP_ANY_SESSION);
    return true;
}

void CVZUdpTransferService::SaveQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                                                CSliderWinParam* param) {
    if (peerAddr.empty() || !param) return;
    param->AddRef();
    CSliderWinParam* old = nullptr;
    {
        CVZAutolock lock(m_lock);
        CSliderWinParam*& slot = m_params[ParamKey(peerAddr, peerPort)];
        old = slot;
        slot = param;
    }
    if (old) old->Release();
}

bool CVZUdpTransferService::GetQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                                               CSliderWinParam** out) {
    if (peerAddr.empty() || !out) return false;
    CVZAutolock lock(m_lock);
    auto it = m_params.find(ParamKey(peerAddr, peerPort));
    if (it == m_params.end()) return false;
    it->second->AddRef();
    *out = it->second;
    return true;
}

void CVZUdpTransferService::OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body,
                                          uint32_t len, const vz::strutf8& ip, uint16_t port,
                                          IVZUdpChannel*) {
    if (!pk) return;
    IVZUdpTransferServiceSink* sink;
    {
        CVZAutolock lock(m_lock);
        sink = m_pSink;
    }
    if (!sink) return;
    if (pk->subCmd == VZUDP_CMD_FILE_GET) {
        tagVZUdpFtGetRequest req;
        if (!VZUdpTransferDecodeFileGet(body, len, &req)) {
            vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfsend, __LINE__,
                     "sid[%" PRIu64 "] ParsePeerGetReq fail", pk->sessionId);
            return;
        }
        CVZUdpTransferGetRequest* r = new CVZUdpTransferGetRequest();
        r->range = req.range;
        r->data = req.data;
        FillRequestOrigin(r, pk, ip, port);
        vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfservice, __LINE__,
                 "sid[%" PRIu64 "] recv Get Req from[%s:%d]", pk->sessionId, ip.c_str(), port);
        sink->OnGetRequest(r);
        r->Release();
        return;
    }
    tagVZUdpFtPostRequest req;
    if (!VZUdpTransferDecodeFilePost(body, len, &req)) {
        vzsyslog(VZ_LOG_WARNING, vz::logtag::udpfrecv, __LINE__,
                 "sid[%" PRIu64 "] ParsePeerPostReq fail", pk->sessionId);
        return;
    }
    CVZUdpTransferPostRequest* r = new CVZUdpTransferPostRequest();
    r->fileSize = req.fileSize;
    r->data = req.data;
    FillRequestOrigin(r, pk, ip, port);
    vzsyslog(VZ_LOG_NOTICE, vz::logtag::udpfservice, __LINE__,
             "sid[%" PRIu64 "] recv Post Req from[%s:%d]", pk->sessionId, ip.c_str(), port);
    sink->OnPostRequest(r);
    r->Release();
}

IVZUdpTransferService* GetUdpTransferServiceInstance() {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (!g_pInstance) g_pInstance = new CVZUdpTransferService();
    return g_pInstance;
}

void ReleaseUdpTransferServiceInstance() {
    CVZUdpTransferService* p;
    {
        std::lock_guard<std::mutex> g(InstanceLock());
        p = g_pInstance;
        g_pInstance = nullptr;
    }
    delete p;
}

namespace vz::detail {

bool udpft_service_get_param(const vz::strutf8& peerAddr, uint16_t peerPort,
                             CSliderWinParam** out) {
    std::lock_guard<std::mutex> g(InstanceLock());
    return g_pInstance && g_pInstance->GetQuickStartParam(peerAddr, peerPort, out);
}

void udpft_service_save_param(const vz::strutf8& peerAddr, uint16_t peerPort, CSliderWinParam* p) {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (g_pInstance) g_pInstance->SaveQuickStartParam(peerAddr, peerPort, p);
}

}  // namespace vz::detail
