/*
 * Takes URLs apart, classifies hosts as address or name, and percent-encodes text, with no state
 * kept between calls. SplitUrl peels the URL from the left: scheme, user info, authority, then
 * resource, and each default holds until a later step replaces it. It does not validate what it
 * finds; the host tests are separate and a caller applies them itself. Those tests either walk the
 * text group by group with the digit helpers or hand the address to the platform's reader.
 * WireRequestTarget is PercentEncoded with a fixed choice of bytes.
 */
#include "url.h"

#include "hex.h"
#include "ipv6_parser.h"
#include "text_util.h"

#include <cstdint>
#include <string>

namespace quenlit {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or more decimal digits with a value of at most `limit`.
bool IsDecimalUpTo(std::string_view text, std::uint32_t limit) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so a digit string of any length cannot overflow.
        if (value > limit) {
            return false;
        }
    }
    return true;
}

// One or more hexadecimal digits with a value of at most FFFF.
bool IsHexGroup(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
        if (value > 0xFFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Three parts are cut off at the dots and whatever remains must be the fourth. "1.2.3.4.5" fails
// because "4.5" remains and a dot is no digit.
bool IsIPv4Literal(std::string_view text) {
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        if (!IsDecimalUpTo(CutTokenView(rest, "."), 255)) {
            return false;
        }
    }
    return IsDecimalUpTo(rest, 255);
}

// A zone after "%" must be a decimal number: "fe80::1%3" can pass, while "fe80::1%" and
// "fe80::1%eth0" are refused before the address is read.
bool IsIPv6Host(std::string_view host) {
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = host.substr(percent + 1);
        if (zone.empty() || zone.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    IPv6Bytes bytes{};
    return PlatformReadsIPv6Address(host.substr(0, percent), bytes);
}

bool IsLooseNumericHost(std::string_view host) {
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string_view::npos) return false;
    std::string_view rest = host;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = rest.find('.');
        // Parts 0 to 2 need a dot after them and part 3 must have none; equality of the two tests
        // means that this is violated.
        if ((part < 3) == (dot == std::string_view::npos)) return true;
        const std::string_view digits = rest.substr(0, dot);
        // Must come before std::stoi, which throws on empty text and on numbers too large for an
        // int.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return true;
        if (std::stoi(std::string(digits)) > 255) return true;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return false;
}

bool IsIPv6Literal(std::string_view text) {
    std::string_view rest = text;
    int parts = 0;
    int emptyParts = 0;
    bool firstPart = true;
    bool result = false;
    while (!rest.empty()) {
        std::string_view part = CutTokenView(rest, ":");
        // A leading empty part is the first half of a leading "::".
        if (part.empty() && !firstPart) {
            ++emptyParts;
        }
        firstPart = false;
        // "::1" counts one empty part, "1::2::3" two; with two gaps the length of each would be
        // undecided.
        if (emptyParts > 1) {
            return false;
        }
        ++parts;
        if (part.empty()) {
            continue;
        }
        if (parts > 8) {
            return false;
        }
        if (rest.empty()) {
            const std::size_t percent = part.find('%');
            const std::string_view zone = percent == std::string_view::npos ? part : part.substr(percent + 1);
            part = part.substr(0, percent);
            if (!IsHexGroup(zone)) {
                return false;
            }
        }
        if (!IsHexGroup(part)) {
            return false;
        }
        if (rest.empty()) {
            result = true;
        }
    }
    return result;
}

UrlParts SplitUrl(std::string_view url) {
    // Views into the URL until each part is known; every part is copied once.
    UrlParts parts;
    parts.Scheme = "http";
    parts.Port = "80";

    std::string_view rest = url;
    if (const std::size_t separator = url.find("://"); separator != std::string_view::npos) {
        parts.Scheme = url.substr(0, separator);
        rest = url.substr(separator + 3);
    }

    // The length test makes the prefix match cover the whole scheme, so "ftps" does not get the
    // port of "ftp".
    const auto schemeIs = [&parts](std::string_view upper) {
        return parts.Scheme.size() == upper.size() && StartsWithUpperCase(parts.Scheme, upper);
    };
    if (schemeIs("HTTPS")) {
        parts.Port = "443";
    } else if (schemeIs("FTP")) {
        parts.Port = "21";
    }

    // An "@" past the first "/" belongs to the resource, not to the user.
    const std::size_t at = rest.find('@');
    const std::size_t slash = rest.find('/');
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
        const std::string_view userInfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        // Only the first colon separates, so "a:b:c" gives the user "a" and the password "b:c".
        const std::size_t colon = userInfo.find(':');
        parts.UserName = userInfo.substr(0, colon);
        if (colon != std::string_view::npos) parts.Password = userInfo.substr(colon + 1);
    }

    std::string_view authority = rest;
    std::string_view resource;
    if (const std::size_t pathStart = rest.find('/'); pathStart != std::string_view::npos) {
        authority = rest.substr(0, pathStart);
        resource = rest.substr(pathStart + 1);
    }

    // Brackets are handled before the search for a port, since an IPv6 address has colons of its
    // own: "[::1]:8080" gives the host "::1" and the port "8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            parts.Host = authority.substr(1);
        } else {
            parts.Host = authority.substr(1, close - 1);
            const std::string_view afterBracket = authority.substr(close + 1);
            if (afterBracket.starts_with(':')) parts.Port = afterBracket.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        parts.Host = authority.substr(0, colon);
        parts.Port = authority.substr(colon + 1);
    } else {
        parts.Host = authority;
    }

    parts.RequestTarget.reserve(resource.size() + 1);
    parts.RequestTarget += '/';
    parts.RequestTarget += resource;
    if (const std::size_t query = resource.find('?'); query != std::string_view::npos) {
        // The added one stands for the leading slash: for the resource "a?b=1" the mark is at 1,
        // so Path is "/a" and Parameters "b=1", both without the "?".
        parts.Path = parts.RequestTarget.substr(0, query + 1);
        parts.Parameters = resource.substr(query + 1);
    } else {
        parts.Path = parts.RequestTarget;
    }

    if (parts.Host.empty()) {
        parts.Host = "localhost";
    }
    return parts;
}

// The callback decides for every byte, "%" included. It and the table lookup take an unsigned
// byte, because a negative char would index before the table; 0xE9 becomes "%E9".
std::string PercentEncoded(std::string_view text, bool (*escaped)(unsigned char byte)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!escaped(byte)) {
            out += c;
            continue;
        }
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// ASCII passes unchanged, so an escape already present, such as "%20", is not encoded twice.
std::string WireRequestTarget(std::string_view target) {
    return PercentEncoded(target, [](unsigned char byte) { return byte > 127; });
}

}  // namespace quenlit
