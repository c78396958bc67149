#pragma once
// What a verified installation keeps between runs, in a small file beside
// the executable: the greatest signed timestamp of a list it has accepted,
// so that an older signed list is refused later (a rollback), and the
// newest key set a rotation has brought, so that the keys rotated out no
// longer count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "key_file.h"

namespace quenlit {

struct UpdateState {
    std::optional<std::uint64_t> Timestamp;
    // Version 2 or later; none while the build's own set is trusted.
    std::optional<KeySet> Keys;
};

// The file's text: "timestamp:<decimal>" and a line end, then the key
// set as its key file holds it; each part only when there is one.
std::string StateText(const UpdateState& state);
std::optional<UpdateState> ParseStateText(std::string_view text);

// Nothing when the state file is missing or cannot be read: no list was
// accepted before and no set rotated in, as far as the run can tell.
UpdateState ReadState(const std::string& folder);
std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder);
// Replace the state file at once (a new file moved onto it), with the
// timestamp, or with the key set, and what else the file holds kept as it
// is; false when that failed, and the old state is then as it was. Never
// lowers the state: false, and nothing written, when the file holds a
// larger timestamp, or a newer key set (true for the same version).
bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp);
bool StoreKeySet(const std::string& folder, const KeySet& keys);

}  // namespace quenlit
