#include "run_keys.h"

#include "files.h"
#include "key_file_fetch.h"
#include "key_rotation.h"
#include "update_state.h"
#include "verified_list.h"

namespace quenlit {

std::optional<KeySet> KeysForThisRun(const KeySet& builtIn, const std::string& updateServerHost,
                                     const TransferRules& rules, const std::string& folder, StaleFileSweep& sweep) {
    // A kept set is newer than the build's: a server that serves older key
    // files, or none, cannot take the installation back.
    const std::optional<KeySet> kept = ReadState(folder).Keys;
    const KeySet& trusted = kept && kept->Version > builtIn.Version ? *kept : builtIn;
    ServerKeyFiles server(updateServerHost, rules);
    std::optional<KeySet> keys = WalkKeyRotation(trusted, server, files::ClockSeconds());
    // Kept at once, whatever becomes of the list: the keys rotated out must
    // not count again next time.
    if (keys && keys->Version != trusted.Version) {
        sweep.Before(folder);
        if (!StoreKeySet(folder, *keys)) keys.reset();
    }
    return keys;
}

}  // namespace quenlit
