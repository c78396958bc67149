#include "proxy_hop.h"

#include "base64.h"
#include "blocking_socket.h"

namespace quenlit {

namespace {

std::string HostText(const std::string& host) { return IsIPv6Host(host) ? "[" + host + "]" : host; }

// The most of a proxy's answer to CONNECT that is read.
constexpr std::size_t kMaxTunnelHeaderBytes = 64 * 1024;

}  // namespace

std::string AbsoluteRequestTarget(const UrlParts& parts) {
    std::string target = "http://" + HostText(parts.Host);
    if (parts.Port != "80") target += ":" + parts.Port;
    return target + WireRequestTarget(parts.RequestTarget);
}

std::string ProxyAuthorizationLine(const ProxyServer& proxy) {
    if (!proxy.HasUser) return {};
    return "Proxy-Authorization: Basic " + Base64Encode(proxy.UserName + ":" + proxy.Password);
}

std::string ProxyConnectRequest(const std::string& host, const std::string& port, const ProxyServer& proxy) {
    const std::string authority = HostText(host) + ":" + port;
    std::string request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n";
    const std::string authorization = ProxyAuthorizationLine(proxy);
    if (!authorization.empty()) request += authorization + "\r\n";
    return request + "\r\n";
}

bool OpenProxyTunnel(TcpSocket& socket, const std::string& host, const std::string& port, const ProxyServer& proxy,
                     std::int32_t timeout, std::int32_t& status) {
    status = 0;
    socket.WriteText(ProxyConnectRequest(host, port, proxy));
    if (socket.LastErrorCode() != 0) return false;
    std::string line;
    std::size_t headerBytes = 0;
    do {
        line = socket.ReadLine(timeout);
        headerBytes += line.size() + 2;
    } while (line.empty() && socket.LastErrorCode() == 0 && headerBytes <= kMaxTunnelHeaderBytes);
    if (!StartsWithUpperCase(line, "HTTP/")) return false;
    status = StrToIntDef(Trim(TextBefore(Trim(TextAfter(line, " ")), " ")), 0);
    // The header is read to its end, so that what follows it is the origin's.
    for (;;) {
        line = socket.ReadLine(timeout);
        if (socket.LastErrorCode() != 0) return false;
        headerBytes += line.size() + 2;
        if (headerBytes > kMaxTunnelHeaderBytes) return false;
        if (line.empty()) break;
    }
    if (status < 200 || status > 299) return false;
    // The origin says nothing before the TLS hello, which has not gone out:
    // whatever has come past the empty line is the proxy's, and would be
    // taken for the origin's answer.
    return socket.BufferedBytes().empty() && socket.PendingBytes() == 0;
}

}  // namespace quenlit
