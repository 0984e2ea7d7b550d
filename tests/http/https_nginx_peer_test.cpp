// The HTTP client over TLS against nginx on loopback, with certificates of a CA the test
// makes: downloads of 0 B, 1 MiB and 64 MiB, a resume, a chunked body, redirects between
// http and https, the certificates a client must refuse (untrusted, expired, another name)
// refused with the TLS library's reason, a server that speaks nothing newer than TLS 1.1
// refused, and https through tinyproxy (CONNECT) and microsocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http/httpclient.h"
#include "http/httpclient_impl.h"
#include "net/socket_interfaces.h"
#include "tests/http/client_testutil.h"
#include "tests/net/tls_testutil.h"

using namespace httpc_test;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// nginx with one plain and four TLS servers: "good" (the test CA's leaf for 127.0.0.1),
// "expired", "wrongname" and "tls11" (the good certificate, TLS 1.1 only, with the security
// level that still allows its ciphers).
struct HttpsNginx {
    PeerProcess process;
    uint16_t plain = 0, good = 0, expired = 0, wrongname = 0, tls11 = 0;

    bool Start(const tls_test::TestPki& pki, const std::string& prefix, const std::string& root) {
        std::string nginx = FindProgram("nginx");
        if (nginx.empty()) return false;
        plain = FreePort();
        good = FreePort();
        expired = FreePort();
        wrongname = FreePort();
        tls11 = FreePort();
        mkdir((prefix + "/logs").c_str(), 0755);
        std::string conf = prefix + "/nginx.conf";
        std::ofstream f(conf);
        f << "worker_processes 1;\nerror_log " << prefix << "/logs/error.log;\npid " << prefix
          << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n"
          << "  access_log off;\n  client_body_temp_path " << prefix << "/body;\n"
          << "  proxy_temp_path " << prefix << "/proxy;\n  fastcgi_temp_path " << prefix
          << "/fcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n  scgi_temp_path " << prefix
          << "/scgi;\n  root " << root << ";\n"
          << "  server {\n    listen 127.0.0.1:" << plain << ";\n"
          << "    location /up { return 302 https://127.0.0.1:" << good << "/one.bin; }\n  }\n";
        auto tls = [&](uint16_t port, const std::string& cert, const std::string& key,
                       const char* extra = "") {
            f << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
              << extra << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key
              << ";\n"
              << "    location /r1 { return 302 /r2; }\n"
              << "    location /r2 { return 302 https://127.0.0.1:" << port << "/one.bin; }\n"
              << "    location /down { return 302 http://127.0.0.1:" << plain << "/one.bin; }\n"
              << "    location /ssi/ { ssi on; ssi_types *; }\n  }\n";
        };
        tls(good, pki.Path("leaf_chain.pem"), pki.Path("leaf.key"));
        tls(expired, pki.Path("expired.pem"), pki.Path("expired.key"));
        tls(wrongname, pki.Path("wrongname.pem"), pki.Path("wrongname.key"));
        tls(tls11, pki.Path("leaf_chain.pem"), pki.Path("leaf.key"),
            "    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n");
        f << "}\n";
        f.close();
        if (!process.Start({nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"}, false))
            return false;
        for (uint16_t p : {plain, good, expired, wrongname, tls11})
            if (!WaitForPort(p, 10000)) return false;
        return true;
    }
};

// Runs a shell command; its stdout and stderr go to *out.
int RunTool(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class HttpsNginxPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (FindProgram("nginx").empty()) return;
        s_pki = new tls_test::TestPki();
        s_root = MakeTempDir();
        chmod(s_root.c_str(), 0755);  // nginx workers may run as another user
        s_prefix = MakeTempDir();
        WriteFile(s_root + "/zero.bin", "");
        WriteFile(s_root + "/one.bin", BodyBytes(kMiB));
        WriteFile(s_root + "/big.bin", BodyBytes(64 * kMiB));
        mkdir((s_root + "/ssi").c_str(), 0755);
        WriteFile(s_root + "/ssi/page.txt", BodyBytes(300000, 5));
        s_nginx = new HttpsNginx();
        if (!s_pki->ok() || !s_nginx->Start(*s_pki, s_prefix, s_root)) {
            delete s_nginx;
            s_nginx = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
        delete s_pki;
        s_pki = nullptr;
        RemoveTree(s_root);
        RemoveTree(s_prefix);
    }
    void SetUp() override {
        if (FindProgram("nginx").empty())
            GTEST_SKIP() << "nginx is not installed (package nginx-light)";
        ASSERT_NE(s_nginx, nullptr) << "nginx with TLS did not start";
        m_dir = MakeTempDir();
        m_client = vz_create_httpclient();
        m_client->SetSink(&m_sink);
        Trust(s_pki->Path("ca.pem"));
    }
    void TearDown() override {
        if (m_client) m_client->Release();
        RemoveTree(m_dir);
    }
    void Trust(const std::string& caFile, bool allowInsecureRedirect = false) {
        vz::tagHttpTlsOptions o;
        o.strCAFile = vz::strutf8(caFile.c_str());
        o.bAllowInsecureRedirect = allowInsecureRedirect ? 1 : 0;
        m_client->SetTlsOptions(o);
    }
    static std::string Https(uint16_t port, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string TlsFailure() {
        vz::strutf8 r;
        return m_client->GetTlsFailure(r) ? std::string(r.c_str()) : std::string("<none>");
    }

    static tls_test::TestPki* s_pki;
    static HttpsNginx* s_nginx;
    static std::string s_root, s_prefix;
    RecordingSink m_sink;
    vz::IHttpClient* m_client = nullptr;
    std::string m_dir;
};
tls_test::TestPki* HttpsNginxPeer::s_pki = nullptr;
HttpsNginx* HttpsNginxPeer::s_nginx = nullptr;
std::string HttpsNginxPeer::s_root, HttpsNginxPeer::s_prefix;

TEST_F(HttpsNginxPeer, FilesArriveIdenticalOverOneReusedConnection) {
    for (const char* name : {"/zero.bin", "/one.bin", "/big.bin", "/one.bin"}) {
        SCOPED_TRACE(name);
        std::string f = m_dir + name;
        ASSERT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->good, name), f, false, 120000), 0)
            << TlsFailure();
        EXPECT_TRUE(ReadFile(f) == ReadFile(s_root + name));
        EXPECT_EQ(m_client->GetStatusCode(), 200u);
    }
}

TEST_F(HttpsNginxPeer, ResumeAndChunkedBody) {
    std::string f = m_dir + "/part.bin";
    std::string full = ReadFile(s_root + "/big.bin");
    ASSERT_TRUE(WriteFile(f, full.substr(0, 12345678)));
    ASSERT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->good, "/big.bin"), f, true, 120000), 0);
    EXPECT_EQ(m_client->GetStatusCode(), 206u);
    EXPECT_TRUE(ReadFile(f) == full);

    std::string page = m_dir + "/page.txt";
    ASSERT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->good, "/ssi/page.txt"), page), 0);
    vz::strutf8 te;
    ASSERT_TRUE(m_client->QueryInfo("Transfer-Encoding", te));
    EXPECT_STREQ(te.c_str(), "chunked");
    EXPECT_TRUE(ReadFile(page) == BodyBytes(300000, 5));
}

TEST_F(HttpsNginxPeer, RedirectsBetweenSchemes) {
    struct Case {
        const char* what;
        std::string url;
        bool allowInsecure;
        int code;
    } cases[] = {
        {"https to https", Https(s_nginx->good, "/r1"), false, 0},
        {"http to https", "http://127.0.0.1:" + std::to_string(s_nginx->plain) + "/up", false, 0},
        {"https to http refused", Https(s_nginx->good, "/down"), false,
         vz::HTTP_COMPLETE_INSECURE_REDIRECT},
        {"https to http allowed", Https(s_nginx->good, "/down"), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trust(s_pki->Path("ca.pem"), c.allowInsecure);
        std::string f = m_dir + "/r.bin";
        ASSERT_EQ(RunDownload(m_client, m_sink, c.url, f), c.code) << TlsFailure();
        if (c.code == 0) {
            EXPECT_TRUE(ReadFile(f) == BodyBytes(kMiB));
        } else {
            EXPECT_NE(TlsFailure().find("http://"), std::string::npos) << TlsFailure();
            EXPECT_EQ(ReadFile(f), "");  // nothing came over the plain connection
        }
    }
}

TEST_F(HttpsNginxPeer, RefusedCertificatesNameTheReason) {
    const std::string ca = s_pki->Path("ca.pem");
    const std::string byName =
        "https://localhost:" + std::to_string(s_nginx->wrongname) + "/one.bin";
    struct Case {
        const char* what;
        std::string url;
        std::string caFile;  // "" for the system store
        const char* reason;
    } cases[] = {
        // nginx sends the chain with the test CA: an untrusted root in it.
        {"another CA", Https(s_nginx->good, "/one.bin"), s_pki->Path("other_ca.pem"),
         "self-signed certificate in certificate chain"},
        {"system store", Https(s_nginx->good, "/one.bin"), "",
         "self-signed certificate in certificate chain"},
        {"expired", Https(s_nginx->expired, "/one.bin"), ca, "certificate has expired"},
        {"wrong name", byName, ca, "hostname mismatch"},
        {"wrong address", Https(s_nginx->wrongname, "/one.bin"), ca, "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trust(c.caFile);
        std::string f = m_dir + "/refused.bin";
        ASSERT_EQ(RunDownload(m_client, m_sink, c.url, f), vz::HTTP_COMPLETE_TLS_FAILED);
        EXPECT_NE(TlsFailure().find(c.reason), std::string::npos) << TlsFailure();
        EXPECT_EQ(m_client->GetStatusCode(), 0u);  // no request went out
        EXPECT_EQ(ReadFile(f), "");
    }
    // The explicit switch accepts them all.
    vz::tagHttpTlsOptions insecure;
    insecure.bInsecure = 1;
    m_client->SetTlsOptions(insecure);
    for (uint16_t port : {s_nginx->expired, s_nginx->wrongname}) {
        std::string f = m_dir + "/insecure.bin";
        ASSERT_EQ(RunDownload(m_client, m_sink, Https(port, "/one.bin"), f), 0);
        EXPECT_TRUE(ReadFile(f) == BodyBytes(kMiB));
    }
}

// Whether the server on port really speaks TLS 1.1 (the system's TLS library may have no
// TLS 1.1 left to offer): asked with the openssl command allowing that version only.
bool OffersTls11(uint16_t port) {
    if (FindProgram("openssl").empty()) return false;
    std::string out;
    RunTool("openssl s_client -tls1_1 -cipher DEFAULT:@SECLEVEL=0 -connect 127.0.0.1:" +
                std::to_string(port) + " </dev/null",
            &out);
    return out.find("Protocol  : TLSv1.1") != std::string::npos;
}

TEST_F(HttpsNginxPeer, AServerWithNothingNewerThanTls11IsRefused) {
    if (!OffersTls11(s_nginx->tls11))
        GTEST_SKIP() << "nginx with this system's OpenSSL does not offer TLS 1.1 (checked with "
                        "openssl s_client -tls1_1), so there is no such server to refuse";
    const std::string f = m_dir + "/old.bin";
    ASSERT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->tls11, "/one.bin"), f),
              vz::HTTP_COMPLETE_TLS_FAILED);
    EXPECT_NE(TlsFailure().find("protocol version"), std::string::npos) << TlsFailure();
    EXPECT_EQ(m_client->GetStatusCode(), 0u);  // no request went out
    EXPECT_EQ(ReadFile(f), "");
    // Not even the explicit switch goes below TLS 1.2: it skips checks, not the protocol floor.
    vz::tagHttpTlsOptions insecure;
    insecure.bInsecure = 1;
    m_client->SetTlsOptions(insecure);
    ASSERT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->tls11, "/one.bin"), f),
              vz::HTTP_COMPLETE_TLS_FAILED);
    EXPECT_EQ(ReadFile(f), "");
    std::string out;
    EXPECT_EQ(RunTool(std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit get --retries 1 " +
                          Https(s_nginx->tls11, "/one.bin") + " -k -o " + f,
                      &out),
              24)
        << out;
    EXPECT_NE(out.find("protocol version"), std::string::npos) << out;
}

TEST_F(HttpsNginxPeer, AKeptConnectionServesOnlyTheNameItWasCheckedFor) {
    // The first request names other.example (the certificate's only name) and connects to
    // 127.0.0.1 from its host list; its connection is kept. A request for 127.0.0.1 itself
    // must not ride on it: that name was never checked against the certificate.
    const std::string port = std::to_string(s_nginx->wrongname);
    std::string f = m_dir + "/named.bin";
    ASSERT_TRUE(
        m_client->Download(vz::strutf16(("https://other.example:" + port + "/one.bin").c_str()),
                           {vz::strutf8("127.0.0.1")}, vz::strutf16(f.c_str()), nullptr, 0));
    ASSERT_EQ(m_sink.WaitComplete(), 0) << TlsFailure();
    EXPECT_TRUE(ReadFile(f) == BodyBytes(kMiB));
    EXPECT_EQ(RunDownload(m_client, m_sink, "https://127.0.0.1:" + port + "/one.bin", f),
              vz::HTTP_COMPLETE_TLS_FAILED);
    EXPECT_NE(TlsFailure().find("IP address mismatch"), std::string::npos) << TlsFailure();
}

TEST_F(HttpsNginxPeer, PlainHttpToATlsPortIsNotTakenForAnAnswer) {
    // A plain request to the TLS port gets nginx's 400 page for plain HTTP; an https
    // request to the plain port must fail in the handshake, never read the plain answer.
    std::string f = m_dir + "/x.bin";
    int code = RunDownload(m_client, m_sink, Https(s_nginx->plain, "/up"), f);
    EXPECT_EQ(code, vz::HTTP_COMPLETE_TLS_FAILED) << TlsFailure();
    EXPECT_EQ(ReadFile(f), "");
}

// https through a tunnel: the proxy's tunnel first, then TLS to nginx with its name checked.
TEST_F(HttpsNginxPeer, ThroughConnectAndSocks5Proxies) {
    const std::string tinyproxy = FindProgram("tinyproxy"), microsocks = FindProgram("microsocks");
    if (tinyproxy.empty() || microsocks.empty())
        GTEST_SKIP() << "needs the packages tinyproxy and microsocks";
    PeerProcess tp, ms;
    const uint16_t tpPort = FreePort(), msPort = FreePort(), deadPort = FreePort();
    {
        std::ofstream f(m_dir + "/tinyproxy.conf");
        f << "Port " << tpPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
          << "Allow 127.0.0.1\nBasicAuth alice wonderland\nLogLevel Critical\n";
    }
    ASSERT_TRUE(tp.Start({tinyproxy, "-d", "-c", m_dir + "/tinyproxy.conf"}, false));
    ASSERT_TRUE(ms.Start(
        {microsocks, "-i", "127.0.0.1", "-p", std::to_string(msPort), "-u", "bob", "-P", "builder"},
        false));
    ASSERT_TRUE(WaitForPort(tpPort, 10000) && WaitForPort(msPort, 10000));
    struct Case {
        const char* what;
        VZProxyType type;
        uint16_t port;
        const char *user, *password;
        int code;
    } cases[] = {
        {"tinyproxy CONNECT", VZPROXY_HTTP, tpPort, "alice", "wonderland", 0},
        {"microsocks", VZPROXY_SOCKS5, msPort, "bob", "builder", 0},
        // Nothing listens there: had the request gone around the proxy it would succeed.
        {"no proxy listening", VZPROXY_SOCKS5, deadPort, "", "", vz::HTTP_COMPLETE_CONNECT_FAILED},
    };
    m_client->SetUseProxy(1);
    m_client->SetProxyOnly(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VZSetGlobalProxyInfo(c.type, "127.0.0.1", c.port, c.user, c.password);
        std::string f = m_dir + "/p.bin";
        // By name: the certificate is checked against "localhost", the name given to the tunnel.
        std::string url = "https://localhost:" + std::to_string(s_nginx->good) + "/big.bin";
        EXPECT_EQ(RunDownload(m_client, m_sink, url, f, false, 120000), c.code) << TlsFailure();
        if (c.code == 0) {
            EXPECT_TRUE(ReadFile(f) == ReadFile(s_root + "/big.bin"));
        }
        m_client->SetCloseConnection(1);  // the next case makes a connection of its own
    }
    // A client set to forward through an HTTP proxy still tunnels https: forwarding would
    // hand the proxy the request in the clear.
    m_client->SetHttpProxyMode(vz::HTTP_PROXY_FORWARD);
    VZSetGlobalProxyInfo(VZPROXY_HTTP, "127.0.0.1", tpPort, "alice", "wonderland");
    std::string f = m_dir + "/forward.bin";
    EXPECT_EQ(RunDownload(m_client, m_sink, Https(s_nginx->good, "/one.bin"), f), 0)
        << TlsFailure();
    EXPECT_TRUE(ReadFile(f) == BodyBytes(kMiB));
    VZSetGlobalProxyInfo(VZPROXY_NONE, "", 0, "", "");

    // The tool with --proxy, as for http.
    const std::string get = std::string(VZKIT_TEST_BINARY_DIR) +
                            "/tools/vzkit get --quiet --cacert " + s_pki->Path("ca.pem") + " ";
    std::string out;
    EXPECT_EQ(RunTool(get + "--proxy http://alice:wonderland@127.0.0.1:" + std::to_string(tpPort) +
                          " https://localhost:" + std::to_string(s_nginx->good) + "/one.bin -o " +
                          m_dir + "/tool.bin",
                      &out),
              0)
        << out;
    EXPECT_TRUE(ReadFile(m_dir + "/tool.bin") == BodyBytes(kMiB));
}

TEST_F(HttpsNginxPeer, ToolOptionsAndMessages) {
    const std::string get = std::string(VZKIT_TEST_BINARY_DIR) + "/tools/vzkit get --retries 1 ";
    const std::string f = m_dir + "/t.bin", ca = " --cacert " + s_pki->Path("ca.pem");
    struct Case {
        const char* what;
        std::string args;
        int code;
        const char* said;  // a text the tool must print
    } cases[] = {
        {"trusted", Https(s_nginx->good, "/one.bin") + ca, 0, "saved"},
        {"system store", Https(s_nginx->good, "/one.bin"), 24,
         "self-signed certificate in certificate chain"},
        {"expired", Https(s_nginx->expired, "/one.bin") + ca, 24, "certificate has expired"},
        {"insecure", Https(s_nginx->expired, "/one.bin") + " -k", 0, "warning: --insecure"},
        {"to http", Https(s_nginx->good, "/down") + ca, 25, "http://"},
        {"to http allowed", Https(s_nginx->good, "/down") + ca + " --allow-insecure-redirect", 0,
         "saved"},
        {"missing CA file", Https(s_nginx->good, "/one.bin") + " --cacert " + m_dir + "/none", 2,
         "--cacert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(f.c_str());
        std::string out;
        EXPECT_EQ(RunTool(get + c.args + " -o " + f, &out), c.code) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        if (c.code == 0) {
            EXPECT_TRUE(ReadFile(f) == BodyBytes(kMiB));
        }
    }
}

}  // namespace
