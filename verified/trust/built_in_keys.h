#pragma once
// The key set a verified build trusts before any rotation: its built-in keys.

#include <cstddef>
#include <optional>
#include <string_view>

#include "key_file.h"

namespace quenlit {

// The build's key set, version 1: 1 to kMaxKeysInSet keys separated by ";",
// none twice, and a threshold from 1 to their number; nothing otherwise.
std::optional<KeySet> BuiltInKeySet(std::string_view publicKeys, std::size_t threshold);

}  // namespace quenlit
