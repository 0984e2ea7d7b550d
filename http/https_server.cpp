// TLS ports of the HTTP server: the per-port contexts and their settings.
#include "http/http_log_impl.h"
#include "http/httpserver_impl.h"
#include "net/tls_context.h"

namespace {
constexpr char kTag[] = "HttpSvr";
}

bool CHttpServer::SetPortTls(uint16_t port, const vz::strutf8& certChainFile,
                             const vz::strutf8& keyFile, vz::strutf8& error) {
    if (certChainFile.empty()) {
        StorePortTls(port, nullptr);
        return true;
    }
    CVZTLSContext* ctx =
        CVZTLSContext::CreateServer(certChainFile.c_str(), keyFile.c_str(), &error);
    if (!ctx) {
        HTTP_LOG(ERROR, kTag, "SetPortTls [%u]: %s", port, error.c_str());
        return false;
    }
    StorePortTls(port, ctx);
    return true;
}

bool CHttpServer::SetPortTlsPem(uint16_t port, const vz::strutf8& certChainPem,
                                const vz::strutf8& keyPem, vz::strutf8& error) {
    if (certChainPem.empty()) {
        StorePortTls(port, nullptr);
        return true;
    }
    CVZTLSContext* ctx = CVZTLSContext::CreateServerFromPem(certChainPem, keyPem, &error);
    if (!ctx) {
        HTTP_LOG(ERROR, kTag, "SetPortTlsPem [%u]: %s", port, error.c_str());
        return false;
    }
    StorePortTls(port, ctx);
    return true;
}

void CHttpServer::StorePortTls(uint16_t port, CVZTLSContext* ctx) {
    CVZTLSContext* old = nullptr;
    {
        std::lock_guard<std::mutex> g(m_tlsLock);
        auto it = m_mapTls.find(port);
        if (it != m_mapTls.end()) {
            old = it->second;
            m_mapTls.erase(it);
        }
        if (ctx) m_mapTls[port] = ctx;
    }
    HTTP_LOG(NOTICE, kTag, "port [%u] speaks %s", port, ctx ? "TLS" : "plain HTTP");
    if (old) old->Release();  // channels that use it hold their own reference
}

CVZTLSContext* CHttpServer::PortTls(uint16_t port) const {
    std::lock_guard<std::mutex> g(m_tlsLock);
    auto it = m_mapTls.find(port);
    if (it == m_mapTls.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}
