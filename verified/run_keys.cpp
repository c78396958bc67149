#include "run_keys.h"

#include "files.h"
#include "key_file_fetch.h"
#include "key_rotation.h"
#include "update_state.h"
#include "verified_list.h"

namespace quenlit {

std::optional<KeySet> KeysForThisRun(const KeySet& builtIn, const std::string& updateServerHost,
                                     const TransferRules& rules, const std::string& folder, StaleFileSweep& sweep,
                                     FetchStatus* lastFetch) {
    // A folder that keeps no set is at the first. A build made at a later
    // set than the folder's takes over from it; a kept set newer than the
    // build's is used, so neither a server that serves older key files, or
    // none, nor an older build can take the installation back.
    const std::optional<KeySet> kept = ReadState(folder).Keys;
    const bool buildTakesOver = builtIn.Version > (kept ? kept->Version : 1);
    const KeySet& trusted = kept && kept->Version > builtIn.Version ? *kept : builtIn;
    ServerKeyFiles server(updateServerHost, rules);
    std::optional<WalkEnd> walked = WalkKeyRotation(trusted, server, files::ClockSeconds());
    if (lastFetch != nullptr) *lastFetch = server.LastStatus();
    if (!walked) return std::nullopt;
    // Kept at once, whatever becomes of the list: the keys rotated out must
    // not count again next time, nor an older build's.
    if (buildTakesOver || walked->Keys.Version != trusted.Version) {
        sweep.Before(folder);
        if (!StoreKeySet(folder, walked->Keys, walked->KeyFileTimestamp)) return std::nullopt;
    }
    return std::move(walked->Keys);
}

}  // namespace quenlit
