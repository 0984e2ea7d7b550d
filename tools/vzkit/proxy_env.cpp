// The proxy options of `vzkit get` and `vzkit put` (see proxy_env.h).
#include "tools/vzkit/proxy_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/httpclient.h"
#include "net/vznet.h"
#include "tools/vzkit/cli.h"

namespace vzproxy {

const char kProxyUsage[] =
    "--proxy URL: http://[user:pass@]host[:port] forwards http:// requests through an HTTP\n"
    "proxy (absolute-form requests; --proxy-tunnel asks it for a CONNECT tunnel instead);\n"
    "socks5://... goes through SOCKS5 with names resolved here, socks5h://... with names\n"
    "resolved by the proxy. No scheme means http://, no port 1080. A named proxy is never\n"
    "bypassed. --proxy-env takes the proxy from http_proxy, then all_proxy or ALL_PROXY\n"
    "(HTTP_PROXY is ignored), unless --proxy is given; hosts in no_proxy/NO_PROXY (commas;\n"
    "names also match their subdomains, '*' all, IP addresses themselves) go direct.\n";

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded; false for a broken one.
bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) return false;
        out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
        i += 2;
    }
    return true;
}

bool HasControlByte(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string StripBrackets(const std::string& s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
    return s;
}

// The address bytes of an IP literal (4 or 16 of them); false for a name.
bool IpBytes(const std::string& text, std::string& bytes) {
    unsigned char b[16];
    if (vznet_isipv4(text.c_str()) && vznet_inet_pton4(text.c_str(), b) == VZNET_TEXT_OK) {
        bytes.assign(reinterpret_cast<char*>(b), 4);
        return true;
    }
    if (text.find(':') != std::string::npos && vznet_inet_pton6(text.c_str(), b) == VZNET_TEXT_OK) {
        bytes.assign(reinterpret_cast<char*>(b), 16);
        return true;
    }
    return false;
}

const char* EnvValue(const GetEnv& getenv, const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

bool ParseProxyUrl(const std::string& text, ProxyUrl& out, std::string& error) {
    out = ProxyUrl();
    const char* kForm = "a proxy is http://[user:pass@]host[:port], socks5://... or socks5h://...";
    if (HasControlByte(text)) {
        error = "the proxy URL holds a control character";
        return false;
    }
    std::string rest = text;
    size_t sep = rest.find("://");
    std::string scheme = sep == std::string::npos ? "http" : Lower(rest.substr(0, sep));
    if (sep != std::string::npos) rest = rest.substr(sep + 3);
    if (scheme == "http") {
        out.type = VZPROXY_HTTP;
    } else if (scheme == "socks5" || scheme == "socks5h") {
        out.type = VZPROXY_SOCKS5;
        out.proxyResolvesNames = scheme == "socks5h";
    } else {
        error = "proxy scheme '" + scheme + "' is not supported; " + kForm;
        return false;
    }
    out.scheme = scheme;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = cred.find(':');
        if (!PercentDecode(cred.substr(0, colon), out.user) ||
            (colon != std::string::npos && !PercentDecode(cred.substr(colon + 1), out.password))) {
            error = "the proxy's user or password has a broken %-escape";
            return false;
        }
    }
    std::string host = rest, portText;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "the proxy host has an unclosed '['; " + std::string(kForm);
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                error = std::string("bad proxy host; ") + kForm;
                return false;
            }
            portText = rest.substr(close + 2);
            if (portText.empty()) portText = "-";
        }
    } else {
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            if (portText.empty()) portText = "-";
        }
        if (host.find(':') != std::string::npos) {
            error = "an IPv6 proxy address needs brackets: [addr]:port";
            return false;
        }
    }
    if (host.empty()) {
        error = std::string("the proxy needs a host; ") + kForm;
        return false;
    }
    uint64_t port = kDefaultProxyPort;
    if (!portText.empty() && !vzcli::parse_u64(portText, 1, 65535, port)) {
        error = "the proxy port must be a number in 1..65535";
        return false;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(port);
    return true;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host) {
    std::string h = Lower(StripBrackets(host));
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty()) return false;
    std::string hostIp;
    const bool hostIsIp = IpBytes(h, hostIp);
    size_t i = 0;
    while (i < noProxy.size()) {
        const size_t end = noProxy.find_first_of(", \t", i);
        std::string entry =
            Lower(noProxy.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? noProxy.size() : end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        entry = StripBrackets(entry);
        std::string entryIp;
        if (IpBytes(entry, entryIp)) {
            if (hostIsIp && entryIp == hostIp) return true;
            continue;
        }
        if (hostIsIp) continue;  // names never match an address
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (h == entry) return true;
        if (h.size() > entry.size() &&
            h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

EnvProxy ProxyFromEnvironment(const std::string& host, const GetEnv& getenv) {
    EnvProxy e;
    // Upper-case HTTP_PROXY is what a CGI program sees for a request's "Proxy:" header, so
    // it is never taken as the user's proxy.
    e.upperHttpProxyIgnored =
        EnvValue(getenv, "HTTP_PROXY") != nullptr && EnvValue(getenv, "http_proxy") == nullptr;
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        if (const char* v = EnvValue(getenv, name)) {
            e.value = v;
            e.variable = name;
            break;
        }
    }
    if (e.value.empty()) return e;
    const char* no = EnvValue(getenv, "no_proxy");
    if (!no) no = EnvValue(getenv, "NO_PROXY");
    if (no && NoProxyMatches(no, host)) {
        e.excepted = true;
        e.value.clear();
    }
    return e;
}

std::vector<std::string> SplitProxyArgs(std::vector<std::string>& args) {
    std::vector<std::string> out;
    std::string v;
    if (vzcli::take_value(args, "--proxy", v)) {
        out.push_back("--proxy");
        out.push_back(v);
    }
    for (const char* flag : {"--proxy-env", "--proxy-tunnel"})
        if (vzcli::take_flag(args, flag)) out.push_back(flag);
    return out;
}

bool TakeProxyOptions(std::vector<std::string>& args, const std::string& targetHost,
                      const char* cmd, bool quiet, ProxyOptions& out, std::string& error) {
    out = ProxyOptions();
    std::string text;
    const bool named = vzcli::take_value(args, "--proxy", text);
    const bool fromEnv = vzcli::take_flag(args, "--proxy-env");
    out.tunnel = vzcli::take_flag(args, "--proxy-tunnel");
    if (out.tunnel && !named && !fromEnv) {
        error = "--proxy-tunnel needs --proxy or --proxy-env";
        return false;
    }
    if (named) {
        out.source = "--proxy";
    } else if (fromEnv) {
        EnvProxy e = ProxyFromEnvironment(targetHost, [](const char* n) { return std::getenv(n); });
        if (e.upperHttpProxyIgnored && !quiet)
            vzcli::fail(cmd,
                        "note: HTTP_PROXY is ignored (it can be set by a web request); "
                        "use http_proxy");
        if (e.excepted && !quiet)
            vzcli::fail(cmd, "note: " + targetHost + " is in no_proxy: connecting directly");
        if (e.value.empty()) return true;
        text = e.value;
        out.source = e.variable;
    } else {
        return true;
    }
    if (!ParseProxyUrl(text, out.proxy, error)) {
        error = out.source + ": " + error;
        return false;
    }
    out.use = true;
    return true;
}

void ApplyProxyOptions(vz::IHttpClient* client, const ProxyOptions& o) {
    if (!o.use) return;
    const ProxyUrl& p = o.proxy;
    VZSetGlobalProxyInfo(p.type, p.host.c_str(), p.port, p.user.empty() ? nullptr : p.user.c_str(),
                         p.password.empty() ? nullptr : p.password.c_str());
    client->SetUseProxy(1);
    const bool forward = p.type == VZPROXY_HTTP && !o.tunnel;
    client->SetHttpProxyMode(forward ? vz::HTTP_PROXY_FORWARD : vz::HTTP_PROXY_TUNNEL);
    // An HTTP proxy gets names in its CONNECT line, as curl sends them; SOCKS5 as the scheme says.
    client->SetProxyResolveNames(p.type == VZPROXY_HTTP || p.proxyResolvesNames ? 1 : 0);
    // A proxy the user named is meant: never bypass it silently.
    client->SetProxyOnly(true);
}

std::string ProxyFailureHint(const ProxyOptions& o, int code, uint32_t status) {
    if (!o.use) return "";
    const std::string where = o.proxy.host + ":" + std::to_string(o.proxy.port);
    if (status == 407)
        return "; the proxy " + where +
               " wants credentials it did not get or accept (http://user:password@host:port)";
    if (code != vz::HTTP_COMPLETE_CONNECT_FAILED) return "";
    if (o.proxy.type == VZPROXY_HTTP && o.tunnel)
        return "; the HTTP proxy " + where +
               " could not be reached or refused the CONNECT tunnel (many proxies allow "
               "CONNECT only to port 443: leave out --proxy-tunnel to have it forward the "
               "request)";
    return "; no connection through the " + o.proxy.scheme + " proxy " + where;
}

}  // namespace vzproxy
