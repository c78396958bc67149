#pragma once
// The key set a verified run checks its list against: the newer of the one
// kept beside the executable and the build's own (the build's when they are
// of one version), walked forward over the key files the update server
// offers, and kept again, with the rollback floor started again from it,
// when it is not the kept one.

#include <optional>
#include <string>

#include "http_client.h"
#include "key_file.h"
#include "stale_file_sweep.h"
#include "transfer_rules.h"

namespace quenlit {

// Nothing when the walk is refused or the set it reached cannot be kept:
// then the run must fetch and trust nothing. `folder` is the executable's.
// Called under the state lock (platform::StateLock), which the run holds
// from before this first read of the state to its last line: no other
// run's timestamp or set is lost to this write, nor this set to its.
// `lastFetch`, when given, gets what the walk's last fetch saw.
std::optional<KeySet> KeysForThisRun(const KeySet& builtIn, const std::string& updateServerHost,
                                     const TransferRules& rules, const std::string& folder, StaleFileSweep& sweep,
                                     FetchStatus* lastFetch = nullptr);

}  // namespace quenlit
