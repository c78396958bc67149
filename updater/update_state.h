#pragma once
// What a verified installation keeps between runs: the greatest signed
// timestamp of a list it has accepted, in a small file beside the
// executable, so that an older signed list is refused later (a rollback).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlit {

// The file's text: "timestamp:<decimal>" and a line end.
std::string StateText(std::uint64_t timestamp);
std::optional<std::uint64_t> ParseStateText(std::string_view text);

// Nothing when the state file is missing or cannot be read: no list was
// accepted before, as far as the run can tell.
std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder);
// Replaces the state file at once (a new file moved onto it); false when
// that failed, and the old state is then as it was. Never lowers the state:
// false, and nothing written, when the file holds a larger timestamp.
bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp);

}  // namespace quenlit
