/*
 * Reads the size and digest that one list line promises for its file. The line is cut at its first
 * "f=", and what follows the "?" is walked one parameter at a time. A size or digest that is
 * missing, repeated or malformed rejects the whole line, so a caller never gets a half-filled
 * result.
 */
#include "listed_file.h"

#include <charconv>
#include <system_error>

#include "hex.h"

namespace quenlit {

namespace {

constexpr std::size_t kSha256HexDigits = 64;

std::optional<std::int64_t> Size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // std::from_chars would accept a leading minus, so "-5" has to be turned away before it.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 9223372036854775808, one past the largest value, ends with
    // an error here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ListedFile> ParseListedFile(std::string_view line) {
    // The name starts after the first "f="; the query ends there.
    std::string_view query = line.substr(0, line.find("f="));
    const std::size_t mark = query.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    query.remove_prefix(mark + 1);

    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    bool sawSize = false;
    bool sawSha256 = false;
    while (true) {
        const std::size_t end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        const std::size_t equals = parameter.find('=');
        const std::string_view key = parameter.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
        if (key == "size") {
            if (sawSize || equals == std::string_view::npos) return std::nullopt;
            sawSize = true;
            size = Size(value);
            if (!size) return std::nullopt;
        } else if (key == "sha256") {
            if (sawSha256 || value.size() != kSha256HexDigits) return std::nullopt;
            sawSha256 = true;
            sha256 = HexDecode(value);
            if (!sha256) return std::nullopt;
        }
        // No further "&" means the parameter just handled was the last; otherwise it is dropped
        // together with its "&".
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    if (!size || !sha256) return std::nullopt;
    return ListedFile{*size, std::move(*sha256)};
}

}  // namespace quenlit
