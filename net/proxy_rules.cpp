/*
 * Turns proxy settings held as text into one decision per request: direct, through a parsed
 * server, or invalid. DecideProxy picks the source of the settings; ChooseProxy and
 * StaticProxyDecision each select a value, test the host against the exclusions and hand the value
 * to ParseProxyValue. Exclusions are tested before parsing, so an excluded host goes direct even
 * when the value is malformed. The functions share no state, and the results own their strings, so
 * they outlive the views passed in.
 */
#include "proxy_rules.h"

#include <array>
#include <cstdint>
#include <optional>

#include "ipv6_parser.h"

namespace quenlit {

namespace {

// Works on ASCII letters only, so the result does not depend on the locale and bytes beyond ASCII
// stay as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// An address of either family, in network order; IPv4 in the first 4 bytes.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

// Four decimal numbers from 0 to 255, nothing else.
bool ReadIPv4(std::string_view text, Address& address) {
    address = Address{};
    for (int group = 0; group < 4; ++group) {
        // The last group takes all the remaining text, so a fifth group or a trailing character
        // fails the digit test.
        std::size_t end = group < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return false;
        const std::string_view digits = text.substr(0, end);
        // Three digits at most keep the value within 999. Leading zeros are read as decimal, so
        // "010" is 10.
        if (!AllDigits(digits) || digits.size() > 3) return false;
        unsigned value = 0;
        for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return false;
        address.bytes[static_cast<std::size_t>(group)] = static_cast<std::uint8_t>(value);
        text.remove_prefix(group < 3 ? end + 1 : end);
    }
    return true;
}

bool ReadAddress(std::string_view text, Address& address) {
    // A failed IPv4 attempt can leave some bytes written; the IPv6 branch replaces the whole
    // array. When the result is false, the content of `address` means nothing.
    if (ReadIPv4(text, address)) return true;
    IPv6Bytes bytes{};
    if (text.find(':') == std::string_view::npos || !PlatformReadsIPv6Address(text, bytes)) return false;
    address.v6 = true;
    address.bytes = bytes;
    return true;
}

// Compares the leading bits one byte at a time: 20 bits are taken as 8, 8 and 4, the last with
// mask 0xF0. Zero bits compare nothing and give true. The caller keeps `bits` within 32 or 128 and
// both addresses in the same family, so the index stays inside the array.
bool SamePrefix(const Address& a, const Address& b, unsigned bits) {
    for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - take));
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    }
    return true;
}

// One no_proxy entry, blanks already trimmed, against the host as an address
// (when it is one) and as a lower-case name without a final dot.
bool EntryMatches(std::string_view entry, const std::optional<Address>& hostAddress, std::string_view hostName) {
    if (entry == "*") return true;
    std::string_view body = entry;
    std::string_view prefix;
    // Reading the first character needs a non-empty entry; NoProxyMatches skips the empty ones
    // before calling.
    if (body.front() == '[') {
        const std::size_t close = body.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = body.substr(close + 1);
        if (!after.empty() && after.front() == '/') prefix = after.substr(1);  // "[fd00::]/8"; else a port
        body = body.substr(1, close - 1);
    } else {
        const std::size_t colon = body.find(':');
        // One colon marks a port, two or more an IPv6 address that must stay whole:
        // "example.com:8080" loses its port, "fd00::1" is left alone.
        if (colon != std::string_view::npos && body.find(':', colon + 1) == std::string_view::npos)
            body = body.substr(0, colon);  // a name or IPv4 address with a port
        const std::size_t slash = body.find('/');
        if (slash != std::string_view::npos) {
            prefix = body.substr(slash + 1);
            body = body.substr(0, slash);
        }
    }
    Address entryAddress;
    if (ReadAddress(body, entryAddress)) {
        // An entry that is an address is never compared as a name, and the two address families
        // never match each other.
        if (!hostAddress || hostAddress->v6 != entryAddress.v6) return false;
        const unsigned width = entryAddress.v6 ? 128 : 32;
        unsigned bits = width;
        if (!prefix.empty() || entry.find('/') != std::string_view::npos) {
            if (!AllDigits(prefix) || prefix.size() > 3) return false;
            bits = 0;
            for (char c : prefix) bits = bits * 10 + static_cast<unsigned>(c - '0');
            if (bits > width) return false;
        }
        return SamePrefix(*hostAddress, entryAddress, bits);
    }
    if (!prefix.empty()) return false;  // a prefix only goes with an address
    if (!body.empty() && body.front() == '.') body.remove_prefix(1);
    if (!body.empty() && body.back() == '.') body.remove_suffix(1);
    if (body.empty()) return false;
    const std::string name = Lowered(body);
    if (hostName == name) return true;
    return hostName.size() > name.size() && hostName.ends_with(name) &&
           hostName[hostName.size() - name.size() - 1] == '.';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "%40" becomes 4 * 16 + 0 = 64, which is "@"; a "+" is kept as it is. A "%" without two hex
// digits after it fails, and `out` then holds only the part decoded so far.
bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool IsListSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls `each` for every non-empty entry of a list separated by ";" or blanks.
template <typename Each>
void ForEachListEntry(std::string_view list, Each each) {
    while (!list.empty()) {
        std::size_t end = 0;
        while (end < list.size() && !IsListSeparator(list[end])) ++end;
        // Two separators in a row give an empty entry, which is skipped. A false from `each` ends
        // the walk early.
        if (end > 0 && !each(list.substr(0, end))) return;
        list.remove_prefix(end < list.size() ? end + 1 : end);
    }
}

// A pattern with "*" for any run of characters, both already lower-case.
bool GlobMatches(std::string_view pattern, std::string_view text) {
    // `star` is the last "*" seen and `resume` the place in the text where its run ends for now.
    // On a mismatch the run grows by one character and the rest of the pattern is tried again:
    // with "*.lan" and "a.b.lan", "l" meets "b" after the first dot, so matching restarts at "b"
    // and succeeds from the second dot.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so anything left in the pattern other than stars means no match.
    return p == pattern.size();
}

}  // namespace

bool BypassListMatches(std::string_view bypassList, std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string name = Lowered(host);
    bool matched = false;
    ForEachListEntry(bypassList, [&](std::string_view entry) {
        const std::string pattern = Lowered(entry);
        // An IPv6 address has no dot either, so the colon test is what keeps it out of "<local>".
        if (pattern == "<local>")
            matched = name.find('.') == std::string::npos && name.find(':') == std::string::npos;
        else
            matched = GlobMatches(pattern, name);
        return !matched;
    });
    return matched;
}

ProxyDecision StaticProxyDecision(std::string_view proxyList, std::string_view bypassList, std::string_view scheme,
                                  std::string_view host) {
    ProxyDecision decision;
    const std::string wanted = Lowered(scheme) == "https" ? "https" : "http";
    std::string forAll;
    std::string forScheme;
    bool faulty = false;
    ForEachListEntry(proxyList, [&](std::string_view entry) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (forAll.empty()) forAll = std::string(entry);
        } else if (Lowered(entry.substr(0, equals)) == wanted && forScheme.empty()) {
            forScheme = std::string(entry.substr(equals + 1));
            // An empty "http=" is recorded as a fault, so it cannot quietly fall back to the entry
            // for every scheme.
            if (forScheme.empty()) faulty = true;
        }
        return true;
    });
    const std::string& value = forScheme.empty() ? forAll : forScheme;
    if (!faulty && value.empty()) return decision;
    if (BypassListMatches(bypassList, host)) return decision;
    decision.Route =
        !faulty && ParseProxyValue(value, decision.Server, "80") ? ProxyRoute::Proxy : ProxyRoute::Invalid;
    // Parsing fills the server as it goes, so a failure can leave a host or password behind; an
    // Invalid decision carries none of it.
    if (decision.Route == ProxyRoute::Invalid) decision.Server = ProxyServer{};
    return decision;
}

ProxyEnvironment ReadProxyEnvironment(const std::function<std::string(const char* name)>& read) {
    auto either = [&](const char* lower, const char* upper) {
        std::string value = read(lower);
        return value.empty() ? read(upper) : value;
    };
    ProxyEnvironment environment;
    environment.HttpProxy = read("http_proxy");
    environment.HttpsProxy = either("https_proxy", "HTTPS_PROXY");
    environment.AllProxy = either("all_proxy", "ALL_PROXY");
    environment.NoProxy = either("no_proxy", "NO_PROXY");
    return environment;
}

bool ParseProxyValue(std::string_view value, ProxyServer& server, std::string_view defaultPort) {
    server = ProxyServer{};
    std::string_view rest = value;
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string_view::npos) {
        if (Lowered(rest.substr(0, schemeEnd)) != "http") return false;
        rest.remove_prefix(schemeEnd + 3);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // This runs before the user part is split off, so a "/" in a password has to be written as
    // %2F.
    if (rest.find('/') != std::string_view::npos) return false;

    // The last "@" ends the user part, so an unencoded "@" in a password still works.
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        const std::size_t colon = user.find(':');
        // Without a colon the whole part is the user name. Only the first colon splits, so
        // "me:a:b" gives the password "a:b".
        if (!PercentDecode(user.substr(0, colon), server.UserName)) return false;
        if (colon != std::string_view::npos && !PercentDecode(user.substr(colon + 1), server.Password)) return false;
        server.HasUser = true;
        rest.remove_prefix(at + 1);
    }

    std::string_view port;
    bool portGiven = false;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        IPv6Bytes bytes{};
        const std::string_view host = rest.substr(1, close - 1);
        if (!PlatformReadsIPv6Address(host, bytes)) return false;
        server.Host = std::string(host);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            portGiven = true;
        }
    } else {
        const std::size_t colon = rest.find(':');
        const std::string_view host = rest.substr(0, colon);
        if (host.empty()) return false;
        for (char c : host)
            if (!IsNameCharacter(c)) return false;
        server.Host = std::string(host);
        if (colon != std::string_view::npos) {
            // An IPv6 address without brackets leaves further colons in the port text and fails
            // the digit test below.
            port = rest.substr(colon + 1);
            portGiven = true;
        }
    }
    if (!portGiven) {
        server.Port = std::string(defaultPort);
        return true;
    }
    // Five digits at most keep the number below 100000, so it cannot overflow before the range
    // test. Converting it back drops leading zeros: "0080" becomes "80".
    if (!AllDigits(port) || port.size() > 5) return false;
    unsigned number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number == 0 || number > 65535) return false;
    server.Port = std::to_string(number);
    return true;
}

bool NoProxyMatches(std::string_view rules, std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::optional<Address> hostAddress;
    Address parsed;
    if (ReadAddress(host, parsed)) hostAddress = parsed;
    std::string hostName = Lowered(host);
    if (!hostName.empty() && hostName.back() == '.') hostName.pop_back();

    while (!rules.empty()) {
        const std::size_t comma = rules.find(',');
        const std::string_view entry = TrimBlanks(rules.substr(0, comma));
        // The rest of the list is set before the entry is tested; after the last comma it becomes
        // empty, which ends the loop.
        rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
        if (!entry.empty() && EntryMatches(entry, hostAddress, hostName)) return true;
    }
    return false;
}

ProxyDecision ChooseProxy(const ProxyEnvironment& environment, std::string_view scheme, std::string_view host) {
    ProxyDecision decision;
    const std::string& specific = Lowered(scheme) == "https" ? environment.HttpsProxy : environment.HttpProxy;
    const std::string& value = specific.empty() ? environment.AllProxy : specific;
    if (value.empty() || NoProxyMatches(environment.NoProxy, host)) return decision;
    decision.Route = ParseProxyValue(value, decision.Server) ? ProxyRoute::Proxy : ProxyRoute::Invalid;
    if (decision.Route == ProxyRoute::Invalid) decision.Server = ProxyServer{};
    return decision;
}

ProxyDecision DecideProxy(const ProxySettings& settings, const std::string& url, std::string_view scheme,
                          std::string_view host) {
    const ProxyEnvironment& environment = settings.Environment;
    const bool anyVariable =
        !environment.HttpProxy.empty() || !environment.HttpsProxy.empty() || !environment.AllProxy.empty();
    // NoProxy is not counted, so with no_proxy alone the system still decides. Without a system
    // source, ChooseProxy finds no value and answers Direct.
    if (!anyVariable && settings.System != nullptr) return settings.System->ForUrl(url, scheme, host);
    return ChooseProxy(environment, scheme, host);
}

}  // namespace quenlit
