#pragma once
// The key file of a verified installation: a numbered set of minisign public
// keys and how many of them must sign. The build's own set is version 1;
// each next set is published as "keys-<version>.txt" beside the list and
// signed by the set before it and by itself.
//
//   version: 2
//   threshold: 2
//   key: RWS...
//   key: RWT...
//
// One field a line, in this order, each line ending in LF or CR LF, and
// nothing else: no blank line, no space around a value, no leading zero in a
// number, no byte-order mark.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minisign_format.h"

namespace quenlit {

inline constexpr std::size_t kMaxKeysInSet = 16;
inline constexpr std::int64_t kMaxKeyFileBytes = std::int64_t{64} << 10;

struct KeySet {
    std::uint64_t Version = 1;
    std::size_t Threshold = 1;
    std::vector<minisign::PublicKey> Keys;
};

// "keys-<version>.txt".
std::string KeyFileName(std::uint64_t version);

// Nothing unless every rule above holds, the version is at least 1, there
// are 1 to kMaxKeysInSet keys, no key is given twice (by its id or by its
// Ed25519 key) and the threshold is from 1 to the number of keys.
std::optional<KeySet> ParseKeyFile(std::string_view text);
// The file's text with LF line ends, as ParseKeyFile takes it back.
std::string KeyFileText(const KeySet& set);

// Whether the keys hold none twice, by id or by Ed25519 key: a key listed
// under two ids would count twice towards a threshold.
bool KeysAreDistinct(const std::vector<minisign::PublicKey>& keys);

// The base64 text of a public key, as the second line of a .pub file holds it.
std::string PublicKeyText(const minisign::PublicKey& key);

}  // namespace quenlit
