#pragma once
// The hop to an HTTP proxy: what changes in the request when one carries it
// (the absolute URL for http, a CONNECT tunnel for https, the proxy's own
// credentials), and the opening of the tunnel. The rest of a transfer is the
// same as without a proxy.

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy_rules.h"
#include "text_util.h"
#include "url.h"

namespace quenlit {

class TcpSocket;

// The request target of an http URL sent to a proxy: "http://", the host
// (an IPv6 address in brackets), ":" and the port unless it is "80", then
// the target the origin would get.
std::string AbsoluteRequestTarget(const UrlParts& parts);

// "Proxy-Authorization: Basic ..." for a proxy URL with a user; empty otherwise.
std::string ProxyAuthorizationLine(const ProxyServer& proxy);

// "CONNECT host:port HTTP/1.0" with the same "Host:" line, the proxy's
// credentials when it has any, and the empty line; each line ends in CR LF.
std::string ProxyConnectRequest(const std::string& host, const std::string& port, const ProxyServer& proxy);

// The status code of a proxy's status line: "HTTP/1.0" or "HTTP/1.1", one
// space, three digits, one space and a reason, which may be empty (no
// control bytes but tabs in it). -1 for any other line.
std::int32_t ProxyStatusCode(std::string_view line);

// Sends the CONNECT request on a socket connected to the proxy and reads the
// proxy's answer up to its empty line. True for a 2xx answer after which
// nothing has come: the socket is then a plain connection to host:port with
// an empty receive buffer. Anything else (a 407, another status, a status
// line that is not strictly one, no answer, a header past its bound, a byte
// already received past the empty line) is false; the proxy's body is never
// read. `status` gets the status code (0 when none came).
bool OpenProxyTunnel(TcpSocket& socket, const std::string& host, const std::string& port, const ProxyServer& proxy,
                     std::int32_t timeout, std::int32_t& status);

}  // namespace quenlit
