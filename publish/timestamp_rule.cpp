#include "timestamp_rule.h"

#include <limits>
#include <vector>

#include "minisign_format.h"
#include "signed_list.h"
#include "text_util.h"

namespace quenlit::publish {

std::string TrustedComment(std::uint64_t timestamp, std::optional<std::uint64_t> expires) {
    return minisign::TrustedCommentText({timestamp, std::string(kListFileName), expires});
}

std::optional<std::uint64_t> ExpiryAfter(std::uint64_t timestamp, std::uint64_t days) {
    constexpr std::uint64_t kSecondsPerDay = 86400;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (days > kMax / kSecondsPerDay || timestamp > kMax - days * kSecondsPerDay) return std::nullopt;
    return timestamp + days * kSecondsPerDay;
}

std::optional<std::uint64_t> SignedTimestamp(std::string_view signatureFile) {
    // Only the timestamp counts here, the first one the comment gives: the
    // rest of a signature file is the updaters' to judge.
    const std::optional<minisign::SignatureLines> lines = minisign::SplitSignatureFile(signatureFile);
    if (!lines) return std::nullopt;
    const std::vector<std::string_view> timestamps = minisign::CommentFieldValues(lines->Comment, minisign::kTimestampField);
    if (timestamps.empty()) return std::nullopt;
    return DecimalDigitsValue(timestamps.front());
}

std::optional<std::uint64_t> NextTimestamp(std::uint64_t now, std::optional<std::uint64_t> previous) {
    if (!previous || now > *previous) return now;
    if (*previous == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return *previous + 1;
}

}  // namespace quenlit::publish
