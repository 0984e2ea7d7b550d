// The tool's proxy options: proxy URLs, the no_proxy matcher and the environment as curl
// reads it (HTTP_PROXY never).
#include "tools/vzkit/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace vzproxy;

TEST(ProxyEnv, NoProxyMatcher) {
    struct Row {
        const char* list;
        const char* host;
        bool bypass;
    } rows[] = {
        {"*", "anything.example", true},
        {"*", "10.0.0.1", true},
        {"example.org", "example.org", true},
        {"example.org", "www.example.org", true},
        {".example.org", "www.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"EXAMPLE.org", "Www.Example.ORG.", true},
        {"a.test, example.org ,b.test", "x.example.org", true},
        {"a.test,,b.test", "c.test", false},
        {"a.test b.test", "b.test", true},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"0.0.1", "127.0.0.1", false},  // names never match addresses by suffix
        {"::1", "::1", true},
        {"[::1]", "0:0::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"localhost", "127.0.0.1", false},
        {"", "example.org", false},
        {"*.example.org", "www.example.org", false},  // no wildcards inside names
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which pair failed.
    for (const Row& r : rows)
        EXPECT_EQ(NoProxyMatches(r.list, r.host), r.bypass) << r.list << " / " << r.host;
}

TEST(ProxyEnv, EnvironmentAsCurlReadsIt) {
    struct Row {
        // The whole environment the lookup can see. A name left out is unset, which differs from
        // one set to an empty string, though an empty http_proxy still falls through to all_proxy.
        std::map<std::string, std::string> env;
        const char* host;
        // Empty when no proxy applies, whether because nothing usable is set or because the host
        // is excepted.
        const char* value;
        const char* variable;
        // True when a proxy was found but the no-proxy list covers the host: http_proxy is set,
        // yet a.inside.test matches inside.test, so the value comes back empty.
        bool excepted;
        // Expected only when HTTP_PROXY is set and http_proxy is not. It stays true when ALL_PROXY
        // then supplies the proxy.
        bool upperIgnored;
    } rows[] = {
        {{{"http_proxy", "http://p:1"}, {"all_proxy", "socks5://q:2"}},
         "h",
         "http://p:1",
         "http_proxy",
         false,
         false},
        {{{"all_proxy", "socks5://q:2"}, {"ALL_PROXY", "socks5://r:3"}},
         "h",
         "socks5://q:2",
         "all_proxy",
         false,
         false},
        {{{"ALL_PROXY", "socks5://r:3"}}, "h", "socks5://r:3", "ALL_PROXY", false, false},
        // HTTP_PROXY is what a CGI program sees for a request's "Proxy:" header: never read.
        {{{"HTTP_PROXY", "http://evil:8"}}, "h", "", "", false, true},
        {{{"HTTP_PROXY", "http://evil:8"}, {"ALL_PROXY", "http://r:3"}},
         "h",
         "http://r:3",
         "ALL_PROXY",
         false,
         true},
        {{{"HTTP_PROXY", "http://evil:8"}, {"http_proxy", "http://p:1"}},
         "h",
         "http://p:1",
         "http_proxy",
         false,
         false},
        {{{"http_proxy", ""}, {"all_proxy", "http://q:2"}},
         "h",
         "http://q:2",
         "all_proxy",
         false,
         false},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "inside.test"}},
         "a.inside.test",
         "",
         "http_proxy",
         true,
         false},
        {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "inside.test"}},
         "inside.test",
         "",
         "http_proxy",
         true,
         false},
        // no_proxy wins over NO_PROXY when both are set.
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}},
         "b.test",
         "http://p:1",
         "http_proxy",
         false,
         false},
        {{}, "h", "", "", false, false},
    };
    for (const Row& r : rows) {
        // Reads the row's map in place of the process environment, so the outcome does not depend
        // on the machine running the test. Like getenv, it returns null for an unset name; the
        // returned pointers stay valid because the row outlives the call.
        EnvProxy e = ProxyFromEnvironment(r.host, [&](const char* name) -> const char* {
            auto it = r.env.find(name);
            return it == r.env.end() ? nullptr : it->second.c_str();
        });
        SCOPED_TRACE(std::string(r.host) + " -> " + r.value);
        EXPECT_EQ(e.value, r.value);
        // The variable name is compared only where a proxy is expected; in rows with an empty
        // value it goes unchecked.
        if (*r.value) {
            EXPECT_EQ(e.variable, r.variable);
        }
        EXPECT_EQ(e.excepted, r.excepted);
        EXPECT_EQ(e.upperHttpProxyIgnored, r.upperIgnored);
    }
}

TEST(ProxyEnv, ProxyUrls) {
    struct Row {
        const char* text;
        // When false, the parse must fail with a reason, and the remaining columns are not
        // compared.
        bool ok;
        VZProxyType type;
        // Expected without brackets: [::1]:9050 gives ::1. An IPv6 address written without them is
        // refused, as its colons can't be told from the port's.
        const char* host;
        // 1080 is expected when the URL has no port, even for http. A colon with nothing after it,
        // 0 and 65536 are all refused.
        uint16_t port;
        const char* user;
        // Expected after percent decoding, so p%3Ass becomes p:ss. The last @ ends the
        // credentials: a:b@c@h:1 gives user a, password b@c and host h.
        const char* password;
        // True for socks5h, where the proxy looks up the target name, and false for socks5 and
        // http.
        bool names;
    } rows[] = {
        {"http://proxy.test:3128", true, VZPROXY_HTTP, "proxy.test", 3128, "", "", false},
        {"http://proxy.test:3128/", true, VZPROXY_HTTP, "proxy.test", 3128, "", "", false},
        {"proxy.test:8080", true, VZPROXY_HTTP, "proxy.test", 8080, "", "", false},
        {"HTTP://proxy.test", true, VZPROXY_HTTP, "proxy.test", 1080, "", "", false},
        {"socks5://u:p@127.0.0.1:1080", true, VZPROXY_SOCKS5, "127.0.0.1", 1080, "u", "p", false},
        {"socks5h://u@[::1]:9050", true, VZPROXY_SOCKS5, "::1", 9050, "u", "", true},
        {"http://us%40er:p%3Ass@h:1", true, VZPROXY_HTTP, "h", 1, "us@er", "p:ss", false},
        {"http://a:b@c@h:1", true, VZPROXY_HTTP, "h", 1, "a", "b@c", false},
        {"https://h:1", false, VZPROXY_NONE, "", 0, "", "", false},
        {"socks4://h:1", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://:3128", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://h:0", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://h:65536", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://h:", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://::1:80", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://[::1", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://u:%zz@h:1", false, VZPROXY_NONE, "", 0, "", "", false},
        {"http://h\r\nX: y:1", false, VZPROXY_NONE, "", 0, "", "", false},
    };
    for (const Row& r : rows) {
        // Declared inside the loop so that no row can pass on fields or error text left by the one
        // before.
        ProxyUrl u;
        std::string error;
        SCOPED_TRACE(r.text);
        // A wrong verdict ends the whole test, since the field checks below make sense only after
        // the expected outcome.
        ASSERT_EQ(ParseProxyUrl(r.text, u, error), r.ok) << error;
        if (!r.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(u.type, r.type);
        EXPECT_EQ(u.host, r.host);
        EXPECT_EQ(u.port, r.port);
        EXPECT_EQ(u.user, r.user);
        EXPECT_EQ(u.password, r.password);
        EXPECT_EQ(u.proxyResolvesNames, r.names);
    }
    // A refusal never repeats the password.
    ProxyUrl u;
    std::string error;
    // The port, above 65535, causes the refusal while the credentials are well formed, so an error
    // text quoting the whole URL would be caught by the search below.
    EXPECT_FALSE(ParseProxyUrl("http://u:hunter2@h:99999", u, error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
}
