#pragma once
// Each new signed list must carry a greater timestamp than the one before:
// installed updaters refuse an older one as a rollback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {

// The trusted comment of a list signed at `timestamp`, with the updaters'
// expiry after the other fields when there is one, and then, with
// `mirrors`, the lines' `base` and each mirror's base URL.
std::string TrustedComment(std::uint64_t timestamp, std::optional<std::uint64_t> expires = {},
                           const std::string& base = {}, const std::vector<std::string>& mirrors = {});

// The clock's first second of 2000: a clock before it was never set, and
// nothing is signed by it.
inline constexpr std::uint64_t kEarliestClock = 946684800;

// Unix seconds as a date and time of day, "2026-12-25 18:41:49 UTC".
std::string UtcDate(std::uint64_t seconds);

// The expiry `days` days after `timestamp`; nothing when it would not fit.
std::optional<std::uint64_t> ExpiryAfter(std::uint64_t timestamp, std::uint64_t days);

// The largest timestamp in the trusted comments of a signature file's text:
// one signature, or several joined (four lines each, ending in LF or CR LF;
// the last line's end may be missing). Nothing when the text is not such a
// file or a comment holds no timestamp; `found` then says what the text is.
std::optional<std::uint64_t> SignedTimestamp(std::string_view signatureFile, std::string& found);

// The clock's time, or one more than the previous list's when the clock is
// not ahead of it; nothing when no greater timestamp exists.
std::optional<std::uint64_t> NextTimestamp(std::uint64_t now, std::optional<std::uint64_t> previous);

}  // namespace quenlit::publish
