// URL decomposition and the address-literal tests on arbitrary text: hosts
// and ports come from update lists that a server wrote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "text_util.h"
#include "url.h"

namespace {

using quenlit::CutToken;
using quenlit::IsIPv4Literal;
using quenlit::IsIPv6Literal;
using quenlit::SplitUrl;
using quenlit::TextAfter;
using quenlit::TextBefore;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A plain reading of "dotted IPv4 address": four groups between dots, each
// of one or more decimal digits worth at most 255, spaces around a group
// allowed.
bool LooksLikeDottedQuad(std::string_view text) {
    std::vector<std::string_view> groups;
    for (;;) {
        const std::size_t dot = text.find('.');
        groups.push_back(TrimSpaces(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (groups.size() != 4) return false;
    for (std::string_view group : groups) {
        if (group.empty()) return false;
        unsigned value = 0;
        for (char c : group) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return false;
        }
    }
    return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void CheckLiterals(std::string_view text) {
    const bool v4 = IsIPv4Literal(text);
    QUENLIT_FUZZ_CHECK(v4 == LooksLikeDottedQuad(text));

    const bool v6 = IsIPv6Literal(text);
    // The resolver picks the lookup family from these two; one host must
    // never count as both.
    QUENLIT_FUZZ_CHECK(!(v4 && v6));
    if (v6) {
        bool hexSeen = false;
        for (char c : text) {
            QUENLIT_FUZZ_CHECK(IsHexDigit(c) || c == ':' || c == '%' || c == ' ');
            hexSeen = hexSeen || IsHexDigit(c);
        }
        QUENLIT_FUZZ_CHECK(hexSeen);
        QUENLIT_FUZZ_CHECK(!Contains(text, ":::"));
    }
}

void CheckCutting(std::string_view text, std::string_view delimiter) {
    const std::string before = TextBefore(text, delimiter);
    const std::string after = TextAfter(text, delimiter);
    const bool found = !delimiter.empty() && Contains(text, delimiter);
    if (found) {
        QUENLIT_FUZZ_CHECK(before + std::string(delimiter) + after == text);
        QUENLIT_FUZZ_CHECK(!Contains(before, delimiter));
    } else {
        QUENLIT_FUZZ_CHECK(before == text);
        QUENLIT_FUZZ_CHECK(after == text);
    }

    std::string rest(text);
    const std::string token = CutToken(rest, delimiter);
    QUENLIT_FUZZ_CHECK(token == TrimSpaces(before));
    QUENLIT_FUZZ_CHECK(rest == (found ? TrimSpaces(after) : std::string_view()));
}

void CheckUrl(std::string_view url) {
    const quenlit::UrlParts parts = SplitUrl(url);

    QUENLIT_FUZZ_CHECK(!parts.RequestTarget.empty() && parts.RequestTarget.front() == '/');
    QUENLIT_FUZZ_CHECK(!parts.Host.empty());
    // Only "localhost" may be made up; everything else is cut from the URL.
    QUENLIT_FUZZ_CHECK(parts.Host == "localhost" || Contains(url, parts.Host));
    QUENLIT_FUZZ_CHECK(Contains(url, parts.Scheme) || parts.Scheme == "http");
    QUENLIT_FUZZ_CHECK(Contains(url, parts.UserName) && Contains(url, parts.Password));
    QUENLIT_FUZZ_CHECK(Contains(url, parts.Port) || parts.Port == "80" || parts.Port == "443" ||
                       parts.Port == "21");
    QUENLIT_FUZZ_CHECK(parts.RequestTarget == "/" || Contains(url, parts.RequestTarget));
    if (!Contains(url, "://")) QUENLIT_FUZZ_CHECK(parts.Scheme == "http");
    if (parts.UserName.empty()) QUENLIT_FUZZ_CHECK(parts.Password.empty() || Contains(url, ":" + parts.Password + "@"));
    // The host line and the request line are built from these: no line end
    // may come from anywhere but the URL itself.
    if (!Contains(url, "\r") && !Contains(url, "\n")) {
        for (const std::string* part : {&parts.Host, &parts.Port, &parts.RequestTarget})
            QUENLIT_FUZZ_CHECK(!Contains(*part, "\r") && !Contains(*part, "\n"));
    }

    const std::size_t query = parts.RequestTarget.find('?');
    if (query == std::string::npos) {
        QUENLIT_FUZZ_CHECK(parts.Path == parts.RequestTarget);
        QUENLIT_FUZZ_CHECK(parts.Parameters.empty());
    } else {
        QUENLIT_FUZZ_CHECK(parts.Path + "?" + parts.Parameters == parts.RequestTarget);
        QUENLIT_FUZZ_CHECK(!Contains(parts.Path, "?"));
    }
    QUENLIT_FUZZ_CHECK(parts.Path == "/" || Contains(url, parts.Path));
}

// A bracketed host and a port built from the input's harmless bytes come
// back out of the URL unchanged.
void CheckBracketedHost(std::string_view text) {
    std::string host;
    std::string port;
    for (char c : text) {
        if (c == '/' || c == '@' || c == '[' || c == ']') continue;
        (host.size() <= port.size() ? host : port) += c;
    }
    const quenlit::UrlParts parts = SplitUrl("http://[" + host + "]:" + port + "/x");
    QUENLIT_FUZZ_CHECK(parts.Host == (host.empty() ? "localhost" : host));
    QUENLIT_FUZZ_CHECK(parts.Port == port);
    QUENLIT_FUZZ_CHECK(parts.RequestTarget == "/x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    CheckUrl(input);
    CheckLiterals(input);
    CheckBracketedHost(input);
    // What a URL gives as host is what the resolver tests.
    CheckLiterals(SplitUrl(input).Host);

    // The first byte says how long the delimiter is; the rest is the text.
    if (!input.empty()) {
        const std::size_t length = static_cast<unsigned char>(input[0]) % 4;
        const std::string_view rest = input.substr(1);
        const std::string_view delimiter = rest.substr(0, length);
        CheckCutting(rest.substr(delimiter.size()), delimiter);
        CheckCutting(input, ".");
        CheckCutting(input, ":");
    }
    return 0;
}
