/*
 * Moves a trusted key set forward one version at a time: each round fetches and parses a key file,
 * then fetches its signatures, which StepTimestamp checks against both the trusted set and the new
 * one. A set that passes becomes the trusted one of the next round, so each set is vouched for by
 * the one before it. A refusal at any step drops the whole walk, including the steps that passed.
 */
#include "key_rotation.h"

#include <algorithm>
#include <limits>
#include <set>

#include "joined_signatures.h"
#include "key_threshold.h"

namespace quenlit {

std::int64_t StepSignatureBound(const KeySet& current, const KeySet& next) {
    std::set<std::string> keys;
    // A key in both sets counts once: two sets of 3 keys that share 2 hold 4 distinct ones, which
    // gives 4 * 4096 = 16384 bytes.
    for (const KeySet* set : {&current, &next})
        for (const minisign::PublicKey& key : set->Keys) keys.insert(key.Key);
    return kMaxSignatureBytesPerKey * static_cast<std::int64_t>(keys.size());
}

std::optional<std::uint64_t> StepTimestamp(const KeySet& current, const KeySet& next, std::string_view keyFile,
                                           std::string_view signatureFile, std::uint64_t now) {
    // The maximum is tested first, because adding 1 to it would wrap to 0 and let a set of version
    // 0 follow.
    if (current.Version == std::numeric_limits<std::uint64_t>::max() || next.Version != current.Version + 1)
        return std::nullopt;
    if (signatureFile.size() > static_cast<std::size_t>(StepSignatureBound(current, next))) return std::nullopt;
    const std::optional<std::vector<minisign::Signature>> signatures = minisign::ParseJoinedSignatures(signatureFile);
    if (!signatures) return std::nullopt;
    const std::string name = KeyFileName(next.Version);
    // The old set hands over; the new one shows that its holders have
    // their keys, so a set no threshold of which can sign is never taken.
    const std::optional<std::uint64_t> byOld =
        SignedByThreshold(keyFile, *signatures, current.Keys, current.Threshold, name, now);
    const std::optional<std::uint64_t> byNew =
        SignedByThreshold(keyFile, *signatures, next.Keys, next.Threshold, name, now);
    if (!byOld || !byNew) return std::nullopt;
    return std::min(*byOld, *byNew);
}

std::optional<WalkEnd> WalkKeyRotation(KeySet trusted, KeyFileSource& source, std::uint64_t now) {
    std::optional<std::uint64_t> keyFileTimestamp;
    // Using up the steps is no refusal: the set reached by then is returned.
    for (int step = 0; step < kMaxRotationSteps; ++step) {
        if (trusted.Version == std::numeric_limits<std::uint64_t>::max()) break;
        const std::uint64_t version = trusted.Version + 1;
        const WalkAnswer keyFile = source.KeyFile(version);
        if (keyFile.Outcome == WalkAnswer::Kind::Missing) break;
        if (keyFile.Outcome != WalkAnswer::Kind::Fetched) return std::nullopt;
        std::optional<KeySet> next = ParseKeyFile(keyFile.Bytes);
        // A file of another version is refused before its signature is asked for.
        if (!next || next->Version != version) return std::nullopt;
        const WalkAnswer signature = source.SignatureFile(version, StepSignatureBound(trusted, *next));
        if (signature.Outcome != WalkAnswer::Kind::Fetched) return std::nullopt;
        keyFileTimestamp = StepTimestamp(trusted, *next, keyFile.Bytes, signature.Bytes, now);
        if (!keyFileTimestamp) return std::nullopt;
        // Moved only after the check above, which still reads both sets.
        trusted = std::move(*next);
    }
    return WalkEnd{std::move(trusted), keyFileTimestamp};
}

}  // namespace quenlit
