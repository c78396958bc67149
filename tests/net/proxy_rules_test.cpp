#include "proxy_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace quenlit {
namespace {

struct NoProxyCase {
    std::string_view rules;
    std::string_view host;
    bool matches;
};

TEST(NoProxyTest, MatchesHostsByNameAndByAddress) {
    const NoProxyCase cases[] = {
        {"*", "anything.example", true},
        {"*", "::1", true},
        {"a.example, *", "b.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "notexample.com", false},
        {"example.com", "example.com.evil", false},
        {"www.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "www.example.com", true},
        {"EXAMPLE.com", "www.Example.COM", true},
        {"example.com:8080", "example.com", true},
        {"example.com", "example.com.", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1:3128", "127.0.0.1", true},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.1/", "127.0.0.1", false},
        {"10.0.0.0/8", "10.example", false},
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "::2", false},
        {"[::1]:8080", "::1", true},
        {"::1", "[::1]", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:ffff::1", false},
        {"::1", "127.0.0.1", false},
        {"127.0.0.1", "::1", false},
        {"  a.example ,\tb.example  ", "b.example", true},
        {" a.example , b.example ", "a.example", true},
        {",,a.example,,", "a.example", true},
        {",, ,", "a.example", false},
        {"", "a.example", false},
        {".", "a.example", false},
        {"a.example", "", false},
        {"localhost", "localhost", true},
    };
    for (const NoProxyCase& c : cases)
        EXPECT_EQ(NoProxyMatches(c.rules, c.host), c.matches) << "rules '" << c.rules << "', host '" << c.host << "'";
}

struct ProxyValueCase {
    std::string_view value;
    bool parses;
    std::string_view host, port, user, password;
    bool hasUser;
};

TEST(ProxyValueTest, ParsesHostPortAndDecodedCredentials) {
    const ProxyValueCase cases[] = {
        {"proxy.example", true, "proxy.example", "1080", "", "", false},
        {"proxy.example:3128", true, "proxy.example", "3128", "", "", false},
        {"http://proxy.example:3128", true, "proxy.example", "3128", "", "", false},
        {"HTTP://proxy.example:3128/", true, "proxy.example", "3128", "", "", false},
        {"http://127.0.0.1", true, "127.0.0.1", "1080", "", "", false},
        {"http://[::1]:8080", true, "::1", "8080", "", "", false},
        {"[::1]", true, "::1", "1080", "", "", false},
        {"http://user:secret@proxy:3128", true, "proxy", "3128", "user", "secret", true},
        {"http://us%65r:p%40ss%3Aw%2fd@proxy", true, "proxy", "1080", "user", "p@ss:w/d", true},
        {"http://user@proxy:3128", true, "proxy", "3128", "user", "", true},
        {"http://a:b@c@proxy:1", true, "proxy", "1", "a", "b@c", true},
        {"http://user:pa%zzss@proxy", false, "", "", "", "", false},
        {"http://user:pass%4@proxy", false, "", "", "", "", false},
        {"socks5://proxy:1080", false, "", "", "", "", false},
        {"https://proxy:3128", false, "", "", "", "", false},
        {"http://", false, "", "", "", "", false},
        {"http://proxy:", false, "", "", "", "", false},
        {"http://proxy:0", false, "", "", "", "", false},
        {"http://proxy:65536", false, "", "", "", "", false},
        {"http://proxy:31x8", false, "", "", "", "", false},
        {"http://proxy:3128/path", false, "", "", "", "", false},
        {"http://[::1", false, "", "", "", "", false},
        {"http://[not-v6]:80", false, "", "", "", "", false},
        {"http://[::1]x", false, "", "", "", "", false},
        {"pro xy", false, "", "", "", "", false},
        {":3128", false, "", "", "", "", false},
    };
    for (const ProxyValueCase& c : cases) {
        ProxyServer server;
        const bool parsed = ParseProxyValue(c.value, server);
        EXPECT_EQ(parsed, c.parses) << c.value;
        if (!parsed || !c.parses) continue;
        EXPECT_EQ(server.Host, c.host) << c.value;
        EXPECT_EQ(server.Port, c.port) << c.value;
        EXPECT_EQ(server.UserName, c.user) << c.value;
        EXPECT_EQ(server.Password, c.password) << c.value;
        EXPECT_EQ(server.HasUser, c.hasUser) << c.value;
    }
}

TEST(ProxyEnvironmentTest, TakesLowerCaseFirstAndNeverUpperCaseHttpProxy) {
    const std::map<std::string, std::string> variables = {
        {"HTTP_PROXY", "outside:1"},  {"https_proxy", ""},        {"HTTPS_PROXY", "upper:2"},
        {"all_proxy", "lower-all:3"}, {"ALL_PROXY", "upper-all:4"}, {"NO_PROXY", "skip.example"},
    };
    const ProxyEnvironment environment = ReadProxyEnvironment([&](const char* name) {
        const auto found = variables.find(name);
        return found == variables.end() ? std::string() : found->second;
    });
    EXPECT_EQ(environment.HttpProxy, "");  // never from HTTP_PROXY
    EXPECT_EQ(environment.HttpsProxy, "upper:2");  // an empty https_proxy counts as unset
    EXPECT_EQ(environment.AllProxy, "lower-all:3");
    EXPECT_EQ(environment.NoProxy, "skip.example");
}

struct ChoiceCase {
    ProxyEnvironment environment;
    std::string_view scheme, host;
    ProxyRoute route;
    std::string_view proxyHost;
};

TEST(ChooseProxyTest, PicksTheVariableOfTheSchemeAndHonoursNoProxy) {
    const ChoiceCase cases[] = {
        {{}, "http", "origin", ProxyRoute::Direct, ""},
        {{"h:1", "s:2", "a:3", ""}, "http", "origin", ProxyRoute::Proxy, "h"},
        {{"h:1", "s:2", "a:3", ""}, "HTTPS", "origin", ProxyRoute::Proxy, "s"},
        {{"", "", "a:3", ""}, "http", "origin", ProxyRoute::Proxy, "a"},
        {{"", "", "a:3", ""}, "https", "origin", ProxyRoute::Proxy, "a"},
        {{"h:1", "", "", ""}, "https", "origin", ProxyRoute::Direct, ""},
        {{"", "s:2", "", ""}, "http", "origin", ProxyRoute::Direct, ""},
        // Schemes the client speaks HTTP to take the http variable.
        {{"h:1", "", "", ""}, "ftp", "origin", ProxyRoute::Proxy, "h"},
        {{"h:1", "s:2", "", "origin"}, "http", "www.origin", ProxyRoute::Direct, ""},
        {{"h:1", "s:2", "", "*"}, "https", "origin", ProxyRoute::Direct, ""},
        {{"h:1", "", "", "other"}, "http", "origin", ProxyRoute::Proxy, "h"},
        // A bad value fails the download instead of going direct.
        {{"socks5://h:1", "", "", ""}, "http", "origin", ProxyRoute::Invalid, ""},
        {{"", "h:99999", "", ""}, "https", "origin", ProxyRoute::Invalid, ""},
        {{"", "", "h:bad", ""}, "http", "origin", ProxyRoute::Invalid, ""},
        // ...unless the host is not to be proxied at all.
        {{"socks5://h:1", "", "", "origin"}, "http", "origin", ProxyRoute::Direct, ""},
    };
    for (const ChoiceCase& c : cases) {
        const ProxyDecision decision = ChooseProxy(c.environment, c.scheme, c.host);
        EXPECT_EQ(decision.Route, c.route) << c.scheme << "://" << c.host << " http_proxy=" << c.environment.HttpProxy;
        EXPECT_EQ(decision.Server.Host, c.proxyHost) << c.scheme << "://" << c.host;
    }
}

struct StaticCase {
    std::string_view proxyList, bypassList, scheme, host;
    ProxyRoute route;
    std::string_view proxyHost, proxyPort;
};

TEST(StaticProxyTest, TakesTheEntryOfTheSchemeAndTheBypassList) {
    const StaticCase cases[] = {
        {"", "", "http", "origin", ProxyRoute::Direct, "", ""},
        {"proxy:8080", "", "http", "origin", ProxyRoute::Proxy, "proxy", "8080"},
        {"proxy:8080", "", "https", "origin", ProxyRoute::Proxy, "proxy", "8080"},
        {"http://proxy:8080", "", "http", "origin", ProxyRoute::Proxy, "proxy", "8080"},
        {"http=p1:81;https=p2:82", "", "http", "origin", ProxyRoute::Proxy, "p1", "81"},
        {"http=p1:81;https=p2:82", "", "HTTPS", "origin", ProxyRoute::Proxy, "p2", "82"},
        {"http=p1:81 https=p2:82", "", "https", "origin", ProxyRoute::Proxy, "p2", "82"},
        {"https=p2:82", "", "http", "origin", ProxyRoute::Direct, "", ""},
        {"ftp=p3:83;all:84", "", "http", "origin", ProxyRoute::Proxy, "all", "84"},
        {"proxy", "", "http", "origin", ProxyRoute::Proxy, "proxy", "80"},  // WinHTTP's default port
        {"proxy:8080", "<local>", "http", "intranet", ProxyRoute::Direct, "", ""},
        {"proxy:8080", "<local>", "http", "www.origin", ProxyRoute::Proxy, "proxy", "8080"},
        {"proxy:8080", "<local>", "http", "::1", ProxyRoute::Proxy, "proxy", "8080"},
        {"proxy:8080", "*.corp.example;10.*", "http", "files.CORP.example", ProxyRoute::Direct, "", ""},
        {"proxy:8080", "*.corp.example;10.*", "http", "corp.example", ProxyRoute::Proxy, "proxy", "8080"},
        {"proxy:8080", "*.corp.example;10.*", "http", "10.1.2.3", ProxyRoute::Direct, "", ""},
        {"proxy:8080", "*.corp.example;10.*", "http", "110.1.2.3", ProxyRoute::Proxy, "proxy", "8080"},
        {"proxy:8080", "*", "http", "anything", ProxyRoute::Direct, "", ""},
        {"proxy:8080", "127.0.0.1", "http", "127.0.0.1", ProxyRoute::Direct, "", ""},
        {"socks=s:1080", "", "http", "origin", ProxyRoute::Direct, "", ""},
        {"http=", "", "http", "origin", ProxyRoute::Invalid, "", ""},
        {"proxy:notaport", "", "http", "origin", ProxyRoute::Invalid, "", ""},
    };
    for (const StaticCase& c : cases) {
        const ProxyDecision decision = StaticProxyDecision(c.proxyList, c.bypassList, c.scheme, c.host);
        EXPECT_EQ(decision.Route, c.route) << "'" << c.proxyList << "' bypass '" << c.bypassList << "' " << c.host;
        EXPECT_EQ(decision.Server.Host, c.proxyHost) << c.proxyList << " " << c.host;
        EXPECT_EQ(decision.Server.Port, c.proxyPort) << c.proxyList << " " << c.host;
    }
}

}  // namespace
}  // namespace quenlit
