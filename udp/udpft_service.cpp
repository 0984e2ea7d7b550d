// The process-wide UDP transfer service: turns new get and post requests into request objects
// for the application and keeps the quick-start parameters per peer.
#include "udp/udpft_service.h"

#include <cinttypes>
#include <map>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "base/vztime.h"
#include "net/vznet.h"
#include "udp/udp_log_impl.h"
#include "udp/udpft_messages.h"

CSliderWinParam::~CSliderWinParam() = default;
CVZUdpTransferGetRequest::~CVZUdpTransferGetRequest() = default;
CVZUdpTransferPostRequest::~CVZUdpTransferPostRequest() = default;

namespace {

// A comparator of this file's own keeps the map's code out of the library's exported symbols.
struct AddressLess {
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};

// Each request passes through OnReceiveData: decode, AdmitSession against the caps, then the sink
// or Refuse. Calls into the channel and the sink are made without m_lock, because a sink that
// creates a transfer object can lead back into ClaimSession, which takes it.
class CVZUdpTransferService final : public IVZUdpTransferService, public IVZUdpChnRecvSink {
public:
    ~CVZUdpTransferService() override;

    bool SetChannelAndSink(IVZUdpChannel* chn, IVZUdpTransferServiceSink* sink) override;
    void SaveQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                             CSliderWinParam* param) override;
    bool GetQuickStartParam(const vz::strutf8& peerAddr, uint16_t peerPort,
                            CSliderWinParam** out) override;
    void SetSessionLimits(uint32_t perAddress, uint32_t total) override;
    void ClaimSession(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid);
    void EndSession(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid);

    void OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body, uint32_t len,
                       const vz::strutf8& ip, uint16_t port, IVZUdpChannel* chn) override;

private:
    // True when the session may go to the sink (counted from now on); false when it is over a
    // cap. A request of a session already counted (a copy) passes without counting again.
    bool AdmitSession(const vz::strutf8& addr, uint16_t port, uint64_t sid);
    void Refuse(const CVZUdpChnPacket* pk, const vz::strutf8& ip, uint16_t port,
                IVZUdpChannel* chn);

    // One counted session. addr repeats the address part of the key, so that removal finds the
    // m_perAddress counter without taking the key apart; sinceMs is the tick of admission and
    // matters only while claimed is false.
    struct Admitted {
        std::string addr;
        uint64_t sinceMs;
        bool claimed;
    };

    CVZLock m_lock;  // guards the maps and the two pointers
    IVZUdpChannel* m_pChannel = nullptr;
    IVZUdpTransferServiceSink* m_pSink = nullptr;
    std::map<std::string, CSliderWinParam*> m_params;
    std::map<std::string, Admitted> m_sessions;  // by SessionKey
    std::map<std::string, uint32_t, AddressLess> m_perAddress;
    uint32_t m_nMaxPerAddress = kUdpFtSessionsPerAddress;
    uint32_t m_nMaxTotal = kUdpFtSessionsTotal;
};

// For address A, port 9000 and session 42 the key is A|9000|42, so one session number used by two
// endpoints counts as two sessions.
std::string SessionKey(const vz::strutf8& addr, uint16_t port, uint64_t sid) {
    return std::string(addr.c_str()) + "|" + std::to_string(port) + "|" + std::to_string(sid);
}

// The instance and the lock that senders take to reach it; the lock is held across the calls
// into the store, so the service cannot be destroyed under a sender.
std::mutex& InstanceLock() {
    static std::mutex m;
    return m;
}
// Read and written only under InstanceLock.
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
        // With the sink cleared first, a packet that arrives before the channel lets go of this
        // object returns early from OnReceiveData.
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
        // Both pointers are in place before the AddRecvSink calls, so the first packet the channel
        // delivers already finds a sink.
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
    // Taken before the swap: when param is already the stored object, the Release of old only
    // undoes this AddRef and cannot free it.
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
    // Must happen under m_lock: otherwise a concurrent SaveQuickStartParam could release the last
    // reference between the lookup and this call.
    it->second->AddRef();
    *out = it->second;
    return true;
}

// A lowered limit drops no session already counted; AdmitSession just refuses new ones until
// enough have ended.
void CVZUdpTransferService::SetSessionLimits(uint32_t perAddress, uint32_t total) {
    CVZAutolock lock(m_lock);
    if (perAddress) m_nMaxPerAddress = perAddress;
    if (total) m_nMaxTotal = total;
}

bool CVZUdpTransferService::AdmitSession(const vz::strutf8& addr, uint16_t port, uint64_t sid) {
    const std::string key = SessionKey(addr, port, sid);
    const uint64_t now = vz_gettickcount();
    CVZAutolock lock(m_lock);
    // Tested before the caps, so a repeated request passes even when the service is full; its
    // sinceMs is not renewed.
    if (m_sessions.count(key)) return true;
    // Requests the application never took a transfer object for count no longer.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        // Expiry has no timer and runs only when a new session asks for a place. With 30000 ms, a
        // session admitted at tick 1000 and never claimed goes when such a request comes at 31000
        // or later.
        if (!it->second.claimed && now - it->second.sinceMs >= kUdpFtUnclaimedMs) {
            if (--m_perAddress[it->second.addr] == 0) m_perAddress.erase(it->second.addr);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Looked up after the sweep, which may have erased this address's counter; a new address gets
    // a counter of zero.
    uint32_t& fromAddr = m_perAddress[addr.c_str()];
    // With the default limits of 8 and 64, an address holding 8 sessions is refused a ninth even
    // when no other peer has any, and a new address is refused once 64 are counted.
    if (m_sessions.size() >= m_nMaxTotal || fromAddr >= m_nMaxPerAddress) {
        // A zero counter was only made by the lookup above; erasing it keeps refused addresses
        // from piling up in the map.
        if (fromAddr == 0) m_perAddress.erase(addr.c_str());
        return false;
    }
    ++fromAddr;
    m_sessions.emplace(key, Admitted{addr.c_str(), now, false});
    return true;
}

// A claimed session no longer expires, however long it runs; from here on only EndSession takes it
// off the count.
void CVZUdpTransferService::ClaimSession(const vz::strutf8& peerAddr, uint16_t peerPort,
                                         uint64_t sid) {
    CVZAutolock lock(m_lock);
    auto it = m_sessions.find(SessionKey(peerAddr, peerPort, sid));
    if (it != m_sessions.end()) it->second.claimed = true;
}

void CVZUdpTransferService::EndSession(const vz::strutf8& peerAddr, uint16_t peerPort,
                                       uint64_t sid) {
    CVZAutolock lock(m_lock);
    auto it = m_sessions.find(SessionKey(peerAddr, peerPort, sid));
    // A second call for the same session ends here, so the counters are not lowered twice.
    if (it == m_sessions.end()) return;
    // The counter goes first, since its address is read from the entry about to be erased.
    if (--m_perAddress[it->second.addr] == 0) m_perAddress.erase(it->second.addr);
    m_sessions.erase(it);
}

// The answer takes the role this side would have had: a refused get is ended as the sender, a
// refused post as the receiver. Without a channel the refusal is only logged.
void CVZUdpTransferService::Refuse(const CVZUdpChnPacket* pk, const vz::strutf8& ip, uint16_t port,
                                   IVZUdpChannel* chn) {
    UDP_LOG(WARNING, vz::logtag::udpfservice,
            "sid[%" PRIu64 "] refuse %s Req from[%s:%d], too many sessions", pk->sessionId,
            pk->subCmd == VZUDP_CMD_FILE_GET ? "Get" : "Post", ip.c_str(), port);
    if (!chn) return;
    // One copy only: the refusal must not be an amplifier of its own.
    CVZUdpChnPacket* over =
        VZUdpTransferNewPacket(pk->subCmd == VZUDP_CMD_FILE_GET ? VZUDP_FT_MSG_OVER_FROM_SENDER
                                                                : VZUDP_FT_MSG_OVER_FROM_RECEIVER,
                               pk->sessionId);
    VZUdpTransferEncodeFileOver(VZUDP_FT_ERR_REFUSED, vz::strutf16("busy"), over->body);
    const CVZUdpChnRetryInfo once(1, 0, 0);
    chn->Send(ip, port, over, nullptr, &once);
    over->Release();
}

void CVZUdpTransferService::OnReceiveData(CVZUdpChnPacket* pk, const unsigned char* body,
                                          uint32_t len, const vz::strutf8& ip, uint16_t port,
                                          IVZUdpChannel* chn) {
    if (!pk) return;
    IVZUdpTransferServiceSink* sink;
    {
        CVZAutolock lock(m_lock);
        // Copied so that the sink runs without m_lock. A SetChannelAndSink in the meantime does
        // not stop this call, so the former sink can still receive this one request.
        sink = m_pSink;
    }
    if (!sink) return;
    if (pk->subCmd == VZUDP_CMD_FILE_GET) {
        tagVZUdpFtGetRequest req;
        // Decoded before admission, so a malformed request takes no place under the caps and gets
        // no answer.
        if (!VZUdpTransferDecodeFileGet(body, len, &req)) {
            UDP_LOG(WARNING, vz::logtag::udpfsend, "sid[%" PRIu64 "] ParsePeerGetReq fail",
                    pk->sessionId);
            return;
        }
        // The session is entered before the sink runs, so a transfer object created inside the
        // callback finds an entry to claim. A repeated request that gets this far is admitted
        // again and reaches the sink as another request object.
        if (!AdmitSession(ip, port, pk->sessionId)) {
            Refuse(pk, ip, port, chn);
            return;
        }
        CVZUdpTransferGetRequest* r = new CVZUdpTransferGetRequest();
        r->range = req.range;
        r->data = req.data;
        FillRequestOrigin(r, pk, ip, port);
        UDP_LOG(NOTICE, vz::logtag::udpfservice, "sid[%" PRIu64 "] recv Get Req from[%s:%d]",
                pk->sessionId, ip.c_str(), port);
        sink->OnGetRequest(r);
        r->Release();
        return;
    }
    tagVZUdpFtPostRequest req;
    if (!VZUdpTransferDecodeFilePost(body, len, &req)) {
        UDP_LOG(WARNING, vz::logtag::udpfrecv, "sid[%" PRIu64 "] ParsePeerPostReq fail",
                pk->sessionId);
        return;
    }
    if (!AdmitSession(ip, port, pk->sessionId)) {
        Refuse(pk, ip, port, chn);
        return;
    }
    CVZUdpTransferPostRequest* r = new CVZUdpTransferPostRequest();
    r->fileSize = req.fileSize;
    r->data = req.data;
    FillRequestOrigin(r, pk, ip, port);
    UDP_LOG(NOTICE, vz::logtag::udpfservice, "sid[%" PRIu64 "] recv Post Req from[%s:%d]",
            pk->sessionId, ip.c_str(), port);
    sink->OnPostRequest(r);
    r->Release();
}

IVZUdpTransferService* GetUdpTransferServiceInstance() {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (!g_pInstance) g_pInstance = new CVZUdpTransferService();
    // The lock ends with this return, so the caller's pointer is valid only until
    // ReleaseUdpTransferServiceInstance deletes the instance.
    return g_pInstance;
}

void ReleaseUdpTransferServiceInstance() {
    CVZUdpTransferService* p;
    {
        std::lock_guard<std::mutex> g(InstanceLock());
        p = g_pInstance;
        // Taking the lock waits for a vz::detail call in progress; later ones find null and do
        // nothing.
        g_pInstance = nullptr;
    }
    // Runs after InstanceLock is released, so the destructor calls into the channel without a lock
    // that senders need.
    delete p;
}

namespace vz::detail {

bool udpft_service_get_param(const vz::strutf8& peerAddr, uint16_t peerPort,
                             CSliderWinParam** out) {
    // The lock order is InstanceLock, then m_lock inside the call. Taking InstanceLock while
    // holding m_lock would risk a deadlock.
    std::lock_guard<std::mutex> g(InstanceLock());
    return g_pInstance && g_pInstance->GetQuickStartParam(peerAddr, peerPort, out);
}

void udpft_service_save_param(const vz::strutf8& peerAddr, uint16_t peerPort, CSliderWinParam* p) {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (g_pInstance) g_pInstance->SaveQuickStartParam(peerAddr, peerPort, p);
}

void udpft_service_session_claim(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid) {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (g_pInstance) g_pInstance->ClaimSession(peerAddr, peerPort, sid);
}

void udpft_service_session_end(const vz::strutf8& peerAddr, uint16_t peerPort, uint64_t sid) {
    std::lock_guard<std::mutex> g(InstanceLock());
    if (g_pInstance) g_pInstance->EndSession(peerAddr, peerPort, sid);
}

}  // namespace vz::detail
