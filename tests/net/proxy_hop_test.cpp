#include "proxy_hop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocking_socket.h"
#include "http_client.h"
#include "socket_test_support.h"

namespace quenlit {
namespace {

using testing_support::RefusingPort;
using testing_support::ScriptedServer;
namespace step = testing_support::step;

constexpr std::int32_t kWait = 10000;

TEST(ProxyRequestTest, AbsoluteTargetAndConnectRequestNameTheOrigin) {
    const struct {
        const char* url;
        const char* target;
    } targets[] = {
        {"http://origin/files/a.txt", "http://origin/files/a.txt"},
        {"HTTP://origin:8080/a?b=c", "http://origin:8080/a?b=c"},
        {"http://origin:080/", "http://origin:080/"},
        {"http://[::1]:81/x", "http://[::1]:81/x"},
        {"http://origin", "http://origin/"},
        {"http://origin/caf%C3%A9?f=caf\xc3\xa9", "http://origin/caf%C3%A9?f=caf%C3%A9"},
    };
    for (const auto& c : targets) EXPECT_EQ(AbsoluteRequestTarget(SplitUrl(c.url)), c.target) << c.url;

    ProxyServer anonymous;
    EXPECT_EQ(ProxyAuthorizationLine(anonymous), "");
    EXPECT_EQ(ProxyConnectRequest("origin", "443", anonymous),
              "CONNECT origin:443 HTTP/1.0\r\nHost: origin:443\r\n\r\n");
    EXPECT_EQ(ProxyConnectRequest("::1", "8443", anonymous), "CONNECT [::1]:8443 HTTP/1.0\r\nHost: [::1]:8443\r\n\r\n");

    ProxyServer withUser;
    withUser.HasUser = true;
    withUser.UserName = "user";
    withUser.Password = "p@ss";
    EXPECT_EQ(ProxyAuthorizationLine(withUser), "Proxy-Authorization: Basic dXNlcjpwQHNz");
    EXPECT_EQ(ProxyConnectRequest("origin", "443", withUser),
              "CONNECT origin:443 HTTP/1.0\r\nHost: origin:443\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
    // A user without a password still gives the colon.
    withUser.Password.clear();
    EXPECT_EQ(ProxyAuthorizationLine(withUser), "Proxy-Authorization: Basic dXNlcjo=");
}

TEST(ProxyStatusTest, OnlyAStrictStatusLineGivesACode) {
    const struct {
        const char* line;
        std::int32_t code;
    } cases[] = {
        {"HTTP/1.0 200 Connection established", 200},
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 299 Fine", 299},
        {"HTTP/1.0 407 Proxy Authentication Required", 407},
        {"HTTP/1.0 200 ", 200},  // an empty reason
        {"HTTP/1.0 200 a\treason with \xc3\xa9", 200},
        {"HTTP/1.0 200", -1},  // the space before the reason is missing
        {"HTTP/1.0 0xC8 OK", -1},
        {"HTTP/1.0 +20 OK", -1},
        {"HTTP/1.0 20 OK", -1},
        {"HTTP/1.0 2000 OK", -1},
        {"HTTP/1.0  200 OK", -1},
        {"HTTP/1.0\t200 OK", -1},
        {"http/1.0 200 OK", -1},
        {"Http/1.1 200 OK", -1},
        {"HTTP/2 200 OK", -1},
        {"HTTP/1.2 200 OK", -1},
        {"HTTP/1.10 200 OK", -1},
        {" HTTP/1.0 200 OK", -1},
        {"HTTP/1.0 200 O\x01K", -1},
        {"HTTP/1.0 200 OK\x7f", -1},
        {"200", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyStatusCode(c.line), c.code) << c.line;
}

struct TunnelCase {
    const char* name;
    std::string answer;  // what the proxy sends after the CONNECT request
    bool opens;
    std::int32_t status;
};

TEST(ProxyTunnelTest, OnlyA2xxAnswerWithNothingAfterItOpensTheTunnel) {
    const TunnelCase cases[] = {
        {"200", "HTTP/1.0 200 Connection established\r\n\r\n", true, 200},
        {"200 with header lines", "HTTP/1.1 200 OK\r\nVia: test\r\n\r\n", true, 200},
        // Bytes past the empty line are the proxy's, never the origin's: a
        // whole forged response, or a forged head alone.
        {"200 and a response", "HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\n\r\nforged", false,
         200},
        {"200 and a head", "HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\n\r\n", false, 200},
        {"200 and one byte", "HTTP/1.1 200 OK\r\n\r\nx", false, 200},
        {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny", false, 407},
        {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", false, 403},
        {"299", "HTTP/1.1 299 Fine\r\n\r\n", true, 299},
        {"300", "HTTP/1.1 300 Multiple Choices\r\n\r\n", false, 300},
        {"199", "HTTP/1.1 199 Odd\r\n\r\n", false, 199},
        {"a loose status line", "HTTP/1.0 0xC8 OK\r\n\r\n", false, 0},
        {"an empty line before the status line", "\r\nHTTP/1.0 200 OK\r\n\r\n", false, 0},
        {"no status line", "hello\r\n\r\n", false, 0},
        {"closed before the end of the header", "HTTP/1.0 200 OK\r\nVia: x", false, 200},
        {"closed at once", "", false, 0},
    };
    for (const TunnelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A tunnel that opens is held open, as a proxy holds it, until the test ends.
        std::vector<testing_support::ServerStep> steps = {step::ReadRequest(), step::Send(c.answer)};
        if (c.opens) steps.push_back(step::Gate());
        steps.push_back(step::Close());
        ScriptedServer proxy("127.0.0.1", std::move(steps));
        ASSERT_TRUE(proxy.Listening());
        TcpSocket socket;
        socket.ConvertLineEnd = true;
        socket.ConnectTo("127.0.0.1", proxy.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
        ProxyServer server;
        std::int32_t status = -1;
        EXPECT_EQ(OpenProxyTunnel(socket, "origin", "443", server, kWait, status), c.opens);
        EXPECT_EQ(status, c.status);
        if (c.opens) {
            EXPECT_EQ(socket.BufferedBytes(), "");
        }
        if (c.opens) proxy.OpenGate();
        socket.CloseConnection();
        EXPECT_EQ(proxy.Received(), "CONNECT origin:443 HTTP/1.0\r\nHost: origin:443\r\n\r\n");
    }
}

ProxySettings ThroughProxy(const std::string& value, const std::string& noProxy = {}) {
    ProxySettings settings;
    settings.Environment.HttpProxy = value;
    settings.Environment.HttpsProxy = value;
    settings.Environment.NoProxy = noProxy;
    return settings;
}

TEST(ProxyTransactionTest, AnHttpRequestGoesToTheProxyInAbsoluteFormWithItsCredentials) {
    ScriptedServer proxy("127.0.0.1",
                         {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"), step::Close()});
    ASSERT_TRUE(proxy.Listening());
    RefusingPort origin;
    HttpTransaction transaction;
    transaction.Proxies = ThroughProxy("http://us%65r:pw@127.0.0.1:" + proxy.Port());
    EXPECT_TRUE(transaction.PerformRequest("GET", "http://origin.test:" + origin.Port() + "/a?b=c"));
    EXPECT_EQ(transaction.ResultCode, 200);
    EXPECT_EQ(transaction.Document.View(), "body");
    EXPECT_EQ(proxy.Received(), "GET http://origin.test:" + origin.Port() + "/a?b=c HTTP/1.0\r\nHost: origin.test:" +
                                    origin.Port() + "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n" +
                                    "User-Agent: Mozilla/4.0 (compatible; Quenlit updater)\r\nContent-Length: 0\r\n\r\n");
}

TEST(ProxyTransactionTest, AProxyThatCannotBeUsedFailsWithoutGoingDirect) {
    ScriptedServer origin("127.0.0.1", {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\n\r\n"), step::Close()});
    ASSERT_TRUE(origin.Listening());
    RefusingPort refusing;
    const std::string url = "http://127.0.0.1:" + origin.Port() + "/x";
    for (const std::string& value : {"socks5://127.0.0.1:" + refusing.Port(), std::string("127.0.0.1:0"),
                                     "http://127.0.0.1:" + refusing.Port()}) {
        SCOPED_TRACE(value);
        HttpTransaction transaction;
        transaction.Proxies = ThroughProxy(value);
        EXPECT_FALSE(transaction.PerformRequest("GET", url));
    }
    // With no_proxy naming the host, the same URL goes direct.
    HttpTransaction direct;
    direct.Proxies = ThroughProxy("http://127.0.0.1:" + refusing.Port(), "127.0.0.1");
    EXPECT_TRUE(direct.PerformRequest("GET", url));
    EXPECT_EQ(direct.ResultCode, 200);
    EXPECT_TRUE(origin.Accepted());
}

TEST(ProxyTransactionTest, AnHttpsRequestOpensATunnelAndNothingOfItGoesToTheProxyInTheClear) {
    // Without TLS an https URL reaches no proxy at all (see the transaction's tests).
    if (!StartsWith(BuiltInUrl("host", "/"), "https:")) GTEST_SKIP() << "this build has no TLS";
    // A 407 to CONNECT fails the transaction, and the proxy's page is no body.
    ScriptedServer refusing("127.0.0.1", {step::ReadRequest(),
                                          step::Send("HTTP/1.0 407 Proxy Authentication Required\r\n"
                                                     "Content-Length: 4\r\n\r\ndeny"),
                                          step::Close()});
    ASSERT_TRUE(refusing.Listening());
    HttpTransaction refused;
    refused.Proxies = ThroughProxy("127.0.0.1:" + refusing.Port());
    EXPECT_FALSE(refused.PerformRequest("GET", "https://origin.test/list"));
    EXPECT_EQ(refused.Document.View(), "");
    refused.Sock->CloseConnection();
    EXPECT_EQ(refusing.Received(), "CONNECT origin.test:443 HTTP/1.0\r\nHost: origin.test:443\r\n\r\n");

    // A 2xx opens the tunnel, and TLS starts inside it (this scripted peer
    // never answers the hello); the request itself never reaches the proxy
    // in the clear.
    ScriptedServer tunnel("127.0.0.1", {step::ReadRequest(), step::Send("HTTP/1.0 200 Connection established\r\n\r\n"),
                                        step::ReadToClose()});
    ASSERT_TRUE(tunnel.Listening());
    HttpTransaction secure;
    secure.Timeout = 2000;
    secure.Proxies = ThroughProxy("127.0.0.1:" + tunnel.Port());
    EXPECT_FALSE(secure.PerformRequest("GET", "https://origin.test:8443/list"));
    secure.Sock->CloseConnection();
    const std::string received = tunnel.Received();
    EXPECT_EQ(received.rfind("CONNECT origin.test:8443 HTTP/1.0\r\nHost: origin.test:8443\r\n\r\n", 0), 0u);
    EXPECT_EQ(received.find("GET "), std::string::npos);
}

}  // namespace
}  // namespace quenlit
