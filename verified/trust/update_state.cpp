#include "update_state.h"

#include "file_names.h"
#include "file_reading.h"
#include "platform.h"
#include "text_util.h"

namespace quenlit {

namespace {

constexpr std::string_view kField = "timestamp:";
// A timestamp line and a key file of kMaxKeysInSet keys fit well within.
constexpr std::int64_t kMaxStateBytes = 4096;

bool WriteState(const std::string& folder, const UpdateState& state) {
    if (folder.empty()) return false;
    const std::string text = StateText(state);
    platform::TemporaryFile file(folder);
    if (!file.IsOpen() || !file.WriteAll(text.data(), text.size()) || !file.Close() ||
        !file.MoveOnto(folder + std::string(kStateFileName))) {
        file.Discard();
        return false;
    }
    return true;
}

}  // namespace

std::string StateText(const UpdateState& state) {
    std::string text;
    if (state.Timestamp) text = std::string(kField) + std::to_string(*state.Timestamp) + "\n";
    if (state.Keys) text += KeyFileText(*state.Keys);
    return text;
}

std::optional<UpdateState> ParseStateText(std::string_view text) {
    UpdateState state;
    if (text.starts_with(kField)) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        state.Timestamp = DecimalDigitsValue(text.substr(kField.size(), end - kField.size()));
        if (!state.Timestamp) return std::nullopt;
        text.remove_prefix(end + 1);
    } else if (text.empty()) {
        return std::nullopt;
    }
    if (!text.empty()) {
        state.Keys = ParseKeyFile(text);
        if (!state.Keys || state.Keys->Version < 2) return std::nullopt;
    }
    return state;
}

UpdateState ReadState(const std::string& folder) {
    std::string text;
    const std::int64_t size = ReadRegularFile(folder + std::string(kStateFileName), kMaxStateBytes,
                                              [&text](std::string_view piece) { text += piece; });
    if (size < 0 || size > kMaxStateBytes) return {};
    return ParseStateText(text).value_or(UpdateState{});
}

std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder) { return ReadState(folder).Timestamp; }

bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp) {
    UpdateState state = ReadState(folder);
    // The state never goes back: a newer timestamp there was accepted by a
    // run this one did not wait for, and this list is older than that one.
    if (state.Timestamp && *state.Timestamp > timestamp) return false;
    state.Timestamp = timestamp;
    return WriteState(folder, state);
}

bool StoreKeySet(const std::string& folder, const KeySet& keys, std::optional<std::uint64_t> floor) {
    const UpdateState state = ReadState(folder);
    if (state.Keys && state.Keys->Version >= keys.Version) return state.Keys->Version == keys.Version;
    return WriteState(folder, UpdateState{floor, keys});
}

}  // namespace quenlit
