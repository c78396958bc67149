/*
 * Parses the build's keys and returns them as a set only when keys, threshold and version pass the
 * checks.
 */
#include "built_in_keys.h"

#include <utility>
#include <vector>

#include "minisign_format.h"

namespace quenlit {

std::optional<KeySet> BuiltInKeySet(std::string_view publicKeys, std::size_t threshold, std::uint64_t version) {
    std::optional<std::vector<minisign::PublicKey>> keys = minisign::ParsePublicKeys(publicKeys);
    // The null test comes first, because the later ones dereference keys.
    if (!keys || keys->size() > kMaxKeysInSet || !KeysAreDistinct(*keys) || threshold < 1 ||
        threshold > keys->size() || version < 1)
        return std::nullopt;
    return KeySet{version, threshold, std::move(*keys)};
}

}  // namespace quenlit
