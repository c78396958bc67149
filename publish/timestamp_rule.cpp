/*
 * Turns clock readings and earlier signatures into the numbers a new list is signed with. The
 * optional from SignedTimestamp fits NextTimestamp's `previous`, and the number that gives can go
 * on to ExpiryAfter and TrustedComment. No state is kept between calls, and a sum that would wrap
 * yields an empty optional instead.
 */
#include "timestamp_rule.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "minisign_format.h"
#include "signed_list.h"
#include "text_util.h"

namespace quenlit::publish {

std::string TrustedComment(std::uint64_t timestamp, std::optional<std::uint64_t> expires) {
    return minisign::TrustedCommentText({timestamp, std::string(kListFileName), expires});
}

std::string UtcDate(std::uint64_t seconds) {
    constexpr std::uint64_t kSecondsPerDay = 86400;
    // Days since 1970 to the civil date, in eras of 400 years (146097 days)
    // counted from 0000-03-01, so the leap day ends each year.
    const std::uint64_t days = seconds / kSecondsPerDay + 719468;
    const std::uint64_t era = days / 146097;
    const std::uint64_t dayOfEra = days % 146097;
    // Takes out the leap days before dividing by 365; the last term keeps an era's final day, 29
    // February, in year 399. For 1970-01-01, day 135080 of era 4 gives 134991 / 365 = 369, and
    // dayOfYear 306.
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // The five months from March have 153 days, a pattern that then repeats. Day 306 gives 1532 /
    // 153 = 10, which is January, and day 1.
    const std::uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::uint64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const std::uint64_t time = seconds % kSecondsPerDay;
    char text[128];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(time / 3600),
                  static_cast<unsigned long long>(time / 60 % 60), static_cast<unsigned long long>(time % 60));
    return text;
}

std::optional<std::uint64_t> ExpiryAfter(std::uint64_t timestamp, std::uint64_t days) {
    constexpr std::uint64_t kSecondsPerDay = 86400;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The first test must come first: it keeps the product in the second from wrapping.
    if (days > kMax / kSecondsPerDay || timestamp > kMax - days * kSecondsPerDay) return std::nullopt;
    return timestamp + days * kSecondsPerDay;
}

std::optional<std::uint64_t> SignedTimestamp(std::string_view signatureFile) {
    // Only the timestamp counts here, the first one the comment gives: the
    // rest of a signature file is the updaters' to judge.
    const std::optional<minisign::SignatureLines> lines = minisign::SplitSignatureFile(signatureFile);
    if (!lines) return std::nullopt;
    const std::vector<std::string_view> timestamps = minisign::CommentFieldValues(lines->Comment, minisign::kTimestampField);
    // front() on an empty vector is undefined.
    if (timestamps.empty()) return std::nullopt;
    return DecimalDigitsValue(timestamps.front());
}

std::optional<std::uint64_t> NextTimestamp(std::uint64_t now, std::optional<std::uint64_t> previous) {
    // With a previous 250, a clock at 251 is used as it is; at 250 or 100 the result is 251.
    if (!previous || now > *previous) return now;
    if (*previous == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return *previous + 1;
}

}  // namespace quenlit::publish
