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

std::int32_t ProxyStatusCode(std::string_view line) {
    constexpr std::string_view kVersions[] = {"HTTP/1.0 ", "HTTP/1.1 "};
    const bool versionKnown = line.substr(0, 9) == kVersions[0] || line.substr(0, 9) == kVersions[1];
    if (!versionKnown || line.size() < 13 || line[12] != ' ') return -1;
    std::int32_t code = 0;
    for (const char c : line.substr(9, 3)) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    for (const char c : line.substr(13)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) return -1;
    }
    return code;
}

bool OpenProxyTunnel(TcpSocket& socket, const std::string& host, const std::string& port, const ProxyServer& proxy,
                     std::int32_t timeout, std::int32_t& status) {
    status = 0;
    socket.WriteText(ProxyConnectRequest(host, port, proxy));
    if (socket.LastErrorCode() != 0) return false;
    // The answer's first line is its status line, read strictly: a tunnel
    // opened on a line read loosely would be opened on no answer at all.
    std::string line = socket.ReadLine(timeout);
    if (socket.LastErrorCode() != 0) return false;
    const std::int32_t code = ProxyStatusCode(line);
    if (code < 0) return false;
    status = code;
    std::size_t headerBytes = line.size() + 2;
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
