#pragma once
// What a verified installation keeps between runs, in a small file beside
// the executable: the rollback floor, the greatest signed timestamp of a
// list it has accepted since it took its key set (or that set's key file's),
// so that an older signed list is refused later, and the newest key set a
// rotation or a newer build has brought, so that the keys rotated out no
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
// Replace the state file at once (a new file moved onto it); false when that
// failed, and the old state is then as it was. The timestamp is stored with
// the kept set as it is, and never lowered: false, and nothing written,
// when the file holds a larger one.
bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp);
// A new key set starts the floor again: `keys` is stored with `floor` (the
// signed timestamp of its key file; none for a build's own set) in place of
// the timestamp kept, whatever that was, so that a timestamp pushed far
// ahead under keys now rotated out cannot hold back the lists of the new
// ones. Never a set older than the kept one: false, and nothing written, for
// an older version, true (and nothing written) for the same.
bool StoreKeySet(const std::string& folder, const KeySet& keys, std::optional<std::uint64_t> floor);

}  // namespace quenlit
