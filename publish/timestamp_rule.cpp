/*
 * Works out the times a signed list carries, in whole Unix seconds. SignedTimestamp gets the
 * largest timestamp out of an existing signature file, and NextTimestamp turns such a value and
 * the clock's time into one that is greater. ExpiryAfter adds a number of days to a timestamp, and
 * TrustedComment puts the results into the comment text. The functions share no state, and where
 * no valid result exists they return nothing rather than a wrapped number.
 */
#include "timestamp_rule.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "minisign_format.h"
#include "signed_list.h"
#include "source_folder.h"
#include "text_util.h"

namespace quenlit::publish {

std::string TrustedComment(std::uint64_t timestamp, std::optional<std::uint64_t> expires, const std::string& base,
                           const std::vector<std::string>& mirrors) {
    return minisign::TrustedCommentText({timestamp, std::string(kListFileName), expires, base, mirrors});
}

std::string UtcDate(std::uint64_t seconds) {
    constexpr std::uint64_t kSecondsPerDay = 86400;
    // Days since 1970 to the civil date, in eras of 400 years (146097 days)
    // counted from 0000-03-01, so the leap day ends each year.
    const std::uint64_t days = seconds / kSecondsPerDay + 719468;
    const std::uint64_t era = days / 146097;
    const std::uint64_t dayOfEra = days % 146097;
    // Takes out the leap days before dividing by 365. For 2000-02-29, dayOfEra is 146096: (146096
    // - 100 + 4 - 1) / 365 gives year 399, where without the last term it would be 400, a year
    // past the era's end.
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March on have 153 days, a pattern this integer formula follows. Day 365
    // gives month 11, and the next two lines make that the 29th of February.
    const std::uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::uint64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    // January and February close a year counted from March, so they belong to the next calendar
    // year.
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

std::optional<std::uint64_t> SignedTimestamp(std::string_view signatureFile, std::string& found) {
    // Only the timestamps count here, the first one each comment gives: the
    // rest of a signature file is the updaters' to judge. Every signature's
    // counts, as updaters may have taken the list by any of its keys.
    constexpr std::size_t kLinesPerSignature = 4;
    std::vector<std::string_view> signatures;
    std::size_t lines = 0;
    for (std::size_t start = 0, at = 0; at < signatureFile.size();) {
        const std::size_t end = signatureFile.find('\n', at);
        at = end == std::string_view::npos ? signatureFile.size() : end + 1;
        // Cuts after each fourth line and at the end of the text, so a short last group is stored
        // too; the line count below refuses it.
        if (++lines % kLinesPerSignature == 0 || at == signatureFile.size()) {
            signatures.push_back(signatureFile.substr(start, at - start));
            start = at;
        }
    }
    if (lines == 0) {
        found = "it is empty";
        return std::nullopt;
    }
    if (lines % kLinesPerSignature != 0) {
        found = "it holds " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                ", not four for each signature";
        return std::nullopt;
    }
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const std::string line = "line " + std::to_string(i * kLinesPerSignature + 3);
        const std::optional<minisign::SignatureLines> split = minisign::SplitSignatureFile(signatures[i]);
        if (!split) {
            found = "its " + line + " is no trusted comment";
            return std::nullopt;
        }
        const std::vector<std::string_view> timestamps =
            minisign::CommentFieldValues(split->Comment, minisign::kTimestampField);
        if (timestamps.empty()) {
            found = "the trusted comment on its " + line + " holds no timestamp";
            return std::nullopt;
        }
        const std::optional<std::uint64_t> timestamp = DecimalDigitsValue(timestamps.front());
        if (!timestamp) {
            found = "the trusted comment on its " + line + " holds the timestamp " + Shown(timestamps.front()) +
                    ", which is no number of seconds";
            return std::nullopt;
        }
        largest = std::max(largest, *timestamp);
    }
    return largest;
}

std::optional<std::uint64_t> NextTimestamp(std::uint64_t now, std::optional<std::uint64_t> previous) {
    // No previous value means no earlier list, so a caller must not pass on a failed
    // SignedTimestamp as one. With 100 before, a clock at 90 or 100 gives 101.
    if (!previous || now > *previous) return now;
    if (*previous == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return *previous + 1;
}

}  // namespace quenlit::publish
