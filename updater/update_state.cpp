/*
 * Keeps one number in a small text file and reads back only the form StateText writes. A store
 * first compares with the number already there, then replaces the file through a temporary one in
 * the same folder.
 */
#include "update_state.h"

#include "file_names.h"
#include "file_reading.h"
#include "platform.h"
#include "text_util.h"

namespace quenlit {

namespace {

constexpr std::string_view kField = "timestamp:";
// Enough for the longest text StateText makes: 10 + 20 digits + 1 = 31 bytes.
constexpr std::int64_t kMaxStateBytes = 64;

}  // namespace

std::string StateText(std::uint64_t timestamp) { return std::string(kField) + std::to_string(timestamp) + "\n"; }

std::optional<std::uint64_t> ParseStateText(std::string_view text) {
    if (!text.starts_with(kField) || !text.ends_with('\n')) return std::nullopt;
    // For "timestamp:42" and its line end, 13 - 10 - 1 leaves the 2 digits.
    text = text.substr(kField.size(), text.size() - kField.size() - 1);
    return DecimalDigitsValue(text);
}

std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder) {
    std::string text;
    const std::int64_t size = ReadRegularFile(folder + std::string(kStateFileName), kMaxStateBytes,
                                              [&text](std::string_view piece) { text += piece; });
    if (size < 0 || size > kMaxStateBytes) return std::nullopt;
    return ParseStateText(text);
}

bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp) {
    if (folder.empty()) return false;
    // The state never goes back: a newer timestamp there was accepted by a
    // run this one did not wait for, and this list is older than that one.
    const std::optional<std::uint64_t> stored = ReadAcceptedTimestamp(folder);
    // An equal timestamp is stored again and succeeds; a missing or unreadable state blocks
    // nothing.
    if (stored && *stored > timestamp) return false;
    const std::string text = StateText(timestamp);
    platform::TemporaryFile file(folder);
    // The move comes last, so a failed write or close leaves the old state in place.
    if (!file.IsOpen() || !file.WriteAll(text.data(), text.size()) || !file.Close() ||
        !file.MoveOnto(folder + std::string(kStateFileName))) {
        file.Discard();
        return false;
    }
    return true;
}

}  // namespace quenlit
