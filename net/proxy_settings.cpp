// The process-wide proxy settings.
//
// Readers of VZGetGlobalProxyInfo receive the stored texts themselves, so a text that is
// replaced is never freed: it moves to a retire list that lives as long as the process. The
// settings are few and set rarely, so what the list keeps is negligible.
#include "net/detail/proxy_settings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct GlobalProxy {
    std::mutex lock;
    VZProxyType type = VZPROXY_NONE;
    char* host = nullptr;
    uint16_t port = 0;
    char* user = nullptr;
    char* password = nullptr;
    std::vector<char*> retired;  // replaced texts; kept so handed-out pointers stay valid
};

// Never destroyed: pointers handed out must outlive every static destructor.
GlobalProxy& global() {
    static GlobalProxy* g = new GlobalProxy;
    return *g;
}

bool has_text(const char* p) { return p != nullptr && p[0] != '\0'; }

char* dup_text(const char* p) {
    const size_t n = std::strlen(p);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, p, n + 1);
    return copy;
}

void retire(GlobalProxy& g, char*& slot) {
    if (slot) g.retired.push_back(slot);
    slot = nullptr;
}

void replace(GlobalProxy& g, char*& slot, const char* text) {
    if (slot && std::strcmp(slot, text) == 0) return;
    retire(g, slot);
    slot = dup_text(text);
}

}  // namespace

void VZSetGlobalProxyInfo(VZProxyType type, const char* host, uint16_t port, const char* user,
                          const char* password) {
    GlobalProxy& g = global();
    std::lock_guard<std::mutex> guard(g.lock);
    const bool host_changes = has_text(host) && !(g.host && std::strcmp(g.host, host) == 0);
    const bool type_changes = type != g.type;
    g.type = type;
    g.port = port;
    if (has_text(host)) replace(g, g.host, host);
    // Credentials belong to one proxy: switching to another one without new credentials
    // must not send the old ones there.
    if ((host_changes || type_changes) && !has_text(user) && !has_text(password)) {
        retire(g, g.user);
        retire(g, g.password);
    }
    if (has_text(user)) replace(g, g.user, user);
    if (has_text(password)) replace(g, g.password, password);
}

void VZGetGlobalProxyInfo(VZProxyType& type, char** host, uint16_t* port, char** user,
                          char** password) {
    GlobalProxy& g = global();
    std::lock_guard<std::mutex> guard(g.lock);
    type = g.type;
    if (host) *host = g.host;
    if (port) *port = g.port;
    if (user) *user = g.user;
    if (password) *password = g.password;
}

namespace vz::detail {

ProxyEndpoint GetGlobalProxySettings() {
    GlobalProxy& g = global();
    std::lock_guard<std::mutex> guard(g.lock);
    ProxyEndpoint p;
    p.type = g.type;
    if (g.host) p.host = g.host;
    p.port = g.port;
    if (g.user) p.user = g.user;
    if (g.password) p.password = g.password;
    return p;
}

}  // namespace vz::detail
