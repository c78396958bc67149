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

// The same state, read back from what StateText wrote; nothing for any text
// with another byte.
std::optional<UpdateState> ParseAsWritten(std::string_view text) {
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

bool WriteState(const std::string& folder, const UpdateState& state) {
    if (folder.empty()) return false;
    const std::string text = StateText(state);
    platform::TemporaryFile file(folder);
    // On the disk before it takes the name, and the name after: a power cut
    // leaves the old state or the new one, never a file cut short.
    if (!file.IsOpen() || !file.WriteAll(text.data(), text.size()) || !file.Flush() || !file.Close() ||
        !file.MoveOnto(folder + std::string(kStateFileName))) {
        file.Discard();
        return false;
    }
    return platform::FlushFolder(folder);
}

// The state to change; none when the file there has a fault.
std::optional<UpdateState> StateToChange(const std::string& folder) {
    StateFile file = ReadStateFile(folder);
    if (!file.Fault.empty()) return std::nullopt;
    return std::move(file.State);
}

}  // namespace

std::string StateText(const UpdateState& state) {
    std::string text;
    if (state.Timestamp) text = std::string(kField) + std::to_string(*state.Timestamp) + "\n";
    if (state.Keys) text += KeyFileText(*state.Keys);
    return text;
}

std::optional<UpdateState> ParseStateText(std::string_view text) {
    std::optional<UpdateState> state = ParseAsWritten(text);
    // The readers above take more than is written (CR LF, leading zeros).
    if (state && StateText(*state) != text) return std::nullopt;
    return state;
}

std::string StateTextFault(std::string_view text) {
    if (ParseStateText(text)) return {};
    if (text.empty()) return "is empty";
    if (text.find('\r') != std::string_view::npos) return "has CR LF line ends";
    if (!text.ends_with('\n')) return "does not end with a line end (it is cut short)";
    if (text.starts_with('\n') || text.find("\n\n") != std::string_view::npos) return "holds a blank line";
    return "is not in the form the updater writes";
}

StateFile ReadStateFile(const std::string& folder) {
    const std::string path = folder + std::string(kStateFileName);
    std::string text;
    const std::int64_t size =
        ReadRegularFile(path, kMaxStateBytes, [&text](std::string_view piece) { text += piece; });
    if (size < 0) {
        if (!platform::NameTaken(path)) return {};
        return {{}, platform::RegularFileExists(path) ? "cannot be read" : "is not a regular file"};
    }
    if (size > kMaxStateBytes) return {{}, "is larger than " + std::to_string(kMaxStateBytes) + " bytes"};
    std::optional<UpdateState> state = ParseStateText(text);
    if (!state) return {{}, StateTextFault(text)};
    return {std::move(*state), {}};
}

std::string StateFaultReport(const std::string& folder, std::string_view fault) {
    return "the state file " + folder + std::string(kStateFileName) + " " + std::string(fault) +
           ", so no update list is trusted; to recover, put back a copy of it from before, or delete it if the "
           "update server can be trusted now (the next run then starts again from the keys built into the updater)";
}

UpdateState ReadState(const std::string& folder) { return ReadStateFile(folder).State; }

std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder) { return ReadState(folder).Timestamp; }

bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp) {
    std::optional<UpdateState> state = StateToChange(folder);
    // The state never goes back: a newer timestamp there was accepted by a
    // run this one did not wait for, and this list is older than that one.
    if (!state || (state->Timestamp && *state->Timestamp > timestamp)) return false;
    state->Timestamp = timestamp;
    return WriteState(folder, *state);
}

bool StoreKeySet(const std::string& folder, const KeySet& keys, std::optional<std::uint64_t> floor) {
    const std::optional<UpdateState> state = StateToChange(folder);
    if (!state) return false;
    if (state->Keys && state->Keys->Version >= keys.Version) return state->Keys->Version == keys.Version;
    return WriteState(folder, UpdateState{floor, keys});
}

}  // namespace quenlit
