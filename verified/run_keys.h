#pragma once
// The key set a verified run checks its list against: the newest one kept
// beside the executable (or the build's own), walked forward over the key
// files the update server offers, and kept again when it moved.

#include <optional>
#include <string>

#include "key_file.h"
#include "stale_file_sweep.h"
#include "transfer_rules.h"

namespace quenlit {

// Nothing when the walk is refused or the set it reached cannot be kept:
// then the run must fetch and trust nothing. `folder` is the executable's.
// Called under the state lock (platform::StateLock), which the run holds
// from before this first read of the state to its last line: no other
// run's timestamp or set is lost to this write, nor this set to its.
std::optional<KeySet> KeysForThisRun(const KeySet& builtIn, const std::string& updateServerHost,
                                     const TransferRules& rules, const std::string& folder, StaleFileSweep& sweep);

}  // namespace quenlit
