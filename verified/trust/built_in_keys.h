#pragma once
// The key set a verified build trusts before any rotation: its built-in keys,
// which are the publisher's set of the version the build was made for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "key_file.h"

namespace quenlit {

// The build's key set, of `version`: 1 to kMaxKeysInSet keys separated by
// ";", none twice, a threshold from 1 to their number and a version of at
// least 1; nothing otherwise.
std::optional<KeySet> BuiltInKeySet(std::string_view publicKeys, std::size_t threshold, std::uint64_t version);

}  // namespace quenlit
