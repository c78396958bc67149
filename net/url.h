#pragma once
// URL helpers: the decomposition of a URL, percent-encoding, the request
// target as it goes on the wire and the forms a host takes. Every fetch,
// redirect, proxy and mirror decision goes through them.

#include <string>
#include <string_view>

namespace quenlit {

bool IsIPv4Literal(std::string_view text);
bool IsIPv6Literal(std::string_view text);
// Whether a URL's host is an IPv6 address as the platform's own parser reads
// one (so "::ffff:127.0.0.1" is one, and "cafe" is a name), with an optional
// numeric zone after "%".
bool IsIPv6Host(std::string_view host);
// Whether a host is made of digits and dots only without being four
// decimal numbers from 0 to 255 without leading zeros ("0177.0.0.1",
// "127.1"): resolvers read such hosts in ways of their own (octal, fewer
// parts), so no one reading can be trusted.
bool IsLooseNumericHost(std::string_view host);

// The text with each byte that `escaped` picks written as %XX (upper-case
// hex digits), the others as they stand.
std::string PercentEncoded(std::string_view text, bool (*escaped)(unsigned char byte));
// A request target as it goes on the wire: its bytes above 127 (a name in
// UTF-8, say) as %XX, which some servers refuse raw (Node's), and every other
// byte as it stands, so a target of ASCII goes out byte for byte.
std::string WireRequestTarget(std::string_view target);

struct UrlParts {
    std::string Scheme;
    std::string UserName;
    std::string Password;
    std::string Host;
    std::string Port;
    std::string Path;
    std::string Parameters;
    std::string RequestTarget;
};

// Decomposes a URL without decoding, encoding or validating anything.
UrlParts SplitUrl(std::string_view url);

}  // namespace quenlit
