#pragma once
// Which proxy, if any, carries a request: the proxy variables of the
// environment, read once when the program starts, and the one decision made
// from them for each URL. Pure: nothing here reads the environment itself.

#include <functional>
#include <string>
#include <string_view>

namespace quenlit {

// The proxy variables the program follows. An empty variable counts as
// unset, so the upper-case fallback is taken then.
struct ProxyEnvironment {
    std::string HttpProxy;   // http_proxy only: HTTP_PROXY can be set from outside in some servers (CGI)
    std::string HttpsProxy;  // https_proxy, else HTTPS_PROXY
    std::string AllProxy;    // all_proxy, else ALL_PROXY
    std::string NoProxy;     // no_proxy, else NO_PROXY
};

// `read` gives a variable's value, empty when it is unset.
ProxyEnvironment ReadProxyEnvironment(const std::function<std::string(const char* name)>& read);

// A proxy as its URL names it; user and password percent-decoded.
struct ProxyServer {
    std::string Host;  // an IPv6 address without brackets
    std::string Port;  // decimal
    std::string UserName;
    std::string Password;
    bool HasUser = false;  // a user part was given (Basic authentication to the proxy)
};

enum class ProxyRoute {
    Direct,   // no proxy applies
    Proxy,    // through Server
    Invalid,  // the variable that applies does not parse: the download fails, never goes direct
};

struct ProxyDecision {
    ProxyRoute Route = ProxyRoute::Direct;
    ProxyServer Server;
};

// The decision for one URL, given its scheme (any case) and host (an IPv6
// address without brackets). An https URL takes the https variable, any
// other the http one; the all variable stands in for the one that is unset;
// a host that no_proxy matches goes direct.
ProxyDecision ChooseProxy(const ProxyEnvironment& environment, std::string_view scheme, std::string_view host);

// `host[:port]` or `http://[user[:password]@]host[:port]`, `defaultPort`
// when none is given (1080 as curl takes it), an optional "/" at the end.
// False for any other scheme or anything that does not parse.
bool ParseProxyValue(std::string_view value, ProxyServer& server, std::string_view defaultPort = "1080");

// Whether a no_proxy list names the host: comma-separated entries, blanks
// around them ignored; "*" matches every host; a name matches itself and its
// subdomains, ignoring a leading dot, letter case and a port; address
// entries (IPv6 without brackets) compare as addresses, with an optional
// CIDR prefix.
bool NoProxyMatches(std::string_view rules, std::string_view host);

// The static proxy of the Windows Internet settings, as WinHTTP gives it:
// `proxyList` holds entries separated by ";" or blanks, each "host:port" for
// every scheme or "scheme=host:port" for one; `bypassList` entries, separated
// the same way, are host patterns with "*" wildcards, any letter case, and
// "<local>" for every host without a dot. A proxy without a port is on port
// 80, as WinHTTP takes it. An entry that does not parse makes the decision
// Invalid.
ProxyDecision StaticProxyDecision(std::string_view proxyList, std::string_view bypassList, std::string_view scheme,
                                  std::string_view host);

// Whether a bypass list of the Windows Internet settings names the host.
bool BypassListMatches(std::string_view bypassList, std::string_view host);

// The proxy the platform's own settings give for a URL (the Windows
// Internet settings); see system_proxy.h.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    virtual ProxyDecision ForUrl(const std::string& url, std::string_view scheme, std::string_view host) const = 0;
};

// Everything a transfer needs to choose its proxy, read once at start.
struct ProxySettings {
    ProxyEnvironment Environment;
    // Not owned; asked only when no proxy variable is set. Null: none.
    const SystemProxy* System = nullptr;
};

// The environment's decision, or the system's when no proxy variable is set.
ProxyDecision DecideProxy(const ProxySettings& settings, const std::string& url, std::string_view scheme,
                          std::string_view host);

}  // namespace quenlit
