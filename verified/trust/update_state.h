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
// Only a text StateText gives (every updater so far has written the file
// that way, an earlier one with the timestamp alone): any other byte is a
// damaged file, never a state that counts for less.
std::optional<UpdateState> ParseStateText(std::string_view text);
// What makes a file of these bytes no state an updater wrote, in words for
// its user ("is empty", "is cut short", ...); empty for a good one.
std::string StateTextFault(std::string_view text);

// The state file as a run finds it. A missing file is no state (no list was
// accepted before and no set rotated in); any other file that is not as an
// updater writes it has a fault, and then trusts nothing: lowering the state
// to none would take an older list, or a revoked key, back.
struct StateFile {
    UpdateState State;
    // What is wrong with the file, in words for its user; empty when it is
    // missing or good.
    std::string Fault;
};
StateFile ReadStateFile(const std::string& folder);
// The report of a fault of the state file in `folder`: the file, the fault,
// and how its user recovers.
std::string StateFaultReport(const std::string& folder, std::string_view fault);
// The state; none for a missing file or one with a fault.
UpdateState ReadState(const std::string& folder);
std::optional<std::uint64_t> ReadAcceptedTimestamp(const std::string& folder);
// Replace the state file at once (a new file, on the disk before it is
// moved onto the name); false when that failed, and the old state is then as
// it was. Nothing is written over a file with a fault. The timestamp is
// stored with the kept set as it is, and never lowered: false, and nothing
// written, when the file holds a larger one.
bool StoreAcceptedTimestamp(const std::string& folder, std::uint64_t timestamp);
// A new key set starts the floor again: `keys` is stored with `floor` (the
// signed timestamp of its key file; none for a build's own set) in place of
// the timestamp kept, whatever that was, so that a timestamp pushed far
// ahead under keys now rotated out cannot hold back the lists of the new
// ones. Never a set older than the kept one: false, and nothing written, for
// an older version, true (and nothing written) for the same.
bool StoreKeySet(const std::string& folder, const KeySet& keys, std::optional<std::uint64_t> floor);

}  // namespace quenlit
