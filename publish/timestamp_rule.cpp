#include "timestamp_rule.h"

#include <limits>
#include <vector>

namespace quenlit::publish {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kTimestampField = "timestamp:";

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::uint64_t> Decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string TrustedComment(std::uint64_t timestamp, std::optional<std::uint64_t> expires) {
    std::string comment = std::string(kTimestampField) + std::to_string(timestamp) + "\tfile:files.txt";
    if (expires) comment += "\texpires:" + std::to_string(*expires);
    return comment;
}

std::optional<std::uint64_t> ExpiryAfter(std::uint64_t timestamp, std::uint64_t days) {
    constexpr std::uint64_t kSecondsPerDay = 86400;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (days > kMax / kSecondsPerDay || timestamp > kMax - days * kSecondsPerDay) return std::nullopt;
    return timestamp + days * kSecondsPerDay;
}

std::optional<std::uint64_t> SignedTimestamp(std::string_view signatureFile) {
    const std::vector<std::string_view> lines = Lines(signatureFile);
    if (lines.size() != 4 || !lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
    std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    while (true) {
        const std::size_t end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (field.starts_with(kTimestampField)) return Decimal(field.substr(kTimestampField.size()));
        if (end == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> NextTimestamp(std::uint64_t now, std::optional<std::uint64_t> previous) {
    if (!previous || now > *previous) return now;
    if (*previous == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return *previous + 1;
}

}  // namespace quenlit::publish
