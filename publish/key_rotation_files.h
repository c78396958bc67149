#pragma once
// What `quenlit-publish rotate` decides before it signs: the next key set
// from the publisher's file, and whether the given secret keys may sign it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_file.h"
#include "secret_key.h"

namespace quenlit::publish {

// The set of the publisher's file for `version`: a key file without its
// version line ("threshold: <t>" and one "key: ..." line per key), or with
// it when it names `version`. Without `version` (a set that follows none) a
// version line may name any, and none is version 1. Nothing, with `error`
// telling why, otherwise.
std::optional<KeySet> ParseNextSet(std::string_view text, std::optional<std::uint64_t> version, std::string& error);

// Why the keys may not sign the step from `current` (none: the first set)
// to `next`; empty when they reach the thresholds of both and each is a key
// of one of them.
std::string RotationRefusal(const std::optional<KeySet>& current, const KeySet& next,
                            const std::vector<SecretKey>& keys);

// The trusted comment of a key file's signatures.
std::string KeyFileComment(std::uint64_t timestamp, std::uint64_t version);

// The build settings of an updater made at `set` (to be given to cmake):
// its version, its keys and its threshold.
std::string BuildSettingsOf(const KeySet& set);

}  // namespace quenlit::publish
