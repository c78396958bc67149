/*
 * Moves a trusted key set forward one version at a time, asking the source for each key file and
 * then its signatures. The walk parses a key file before it is proven, because the signature
 * file's size bound depends on the keys of both sets. Only a step that StepIsSigned accepts
 * replaces the trusted set, which then judges the following step.
 */
#include "key_rotation.h"

#include <limits>
#include <set>

#include "joined_signatures.h"
#include "key_threshold.h"

namespace quenlit {

std::int64_t StepSignatureBound(const KeySet& current, const KeySet& next) {
    // A key held by both sets counts once: two sets of three keys sharing two give four keys, so
    // 16384 bytes.
    std::set<std::string> keys;
    for (const KeySet* set : {&current, &next})
        for (const minisign::PublicKey& key : set->Keys) keys.insert(key.Key);
    return kMaxSignatureBytesPerKey * static_cast<std::int64_t>(keys.size());
}

bool StepIsSigned(const KeySet& current, const KeySet& next, std::string_view keyFile,
                  std::string_view signatureFile, std::uint64_t now) {
    // The largest version is ruled out first, since adding one to it would wrap to 0.
    if (current.Version == std::numeric_limits<std::uint64_t>::max() || next.Version != current.Version + 1)
        return false;
    if (signatureFile.size() > static_cast<std::size_t>(StepSignatureBound(current, next))) return false;
    const std::optional<std::vector<minisign::Signature>> signatures = minisign::ParseJoinedSignatures(signatureFile);
    if (!signatures) return false;
    const std::string name = KeyFileName(next.Version);
    // The old set hands over; the new one shows that its holders have
    // their keys, so a set no threshold of which can sign is never taken.
    return SignedByThreshold(keyFile, *signatures, current.Keys, current.Threshold, name, now) &&
           SignedByThreshold(keyFile, *signatures, next.Keys, next.Threshold, name, now);
}

std::optional<KeySet> WalkKeyRotation(KeySet trusted, KeyFileSource& source, std::uint64_t now) {
    for (int step = 0; step < kMaxRotationSteps; ++step) {
        if (trusted.Version == std::numeric_limits<std::uint64_t>::max()) break;
        const std::uint64_t version = trusted.Version + 1;
        const WalkAnswer keyFile = source.KeyFile(version);
        // A missing file ends the walk with what was reached so far, while a refusal further down
        // returns nothing, even after earlier steps passed.
        if (keyFile.Outcome == WalkAnswer::Kind::Missing) break;
        if (keyFile.Outcome != WalkAnswer::Kind::Fetched) return std::nullopt;
        std::optional<KeySet> next = ParseKeyFile(keyFile.Bytes);
        // A file of another version is refused before its signature is asked for.
        if (!next || next->Version != version) return std::nullopt;
        const WalkAnswer signature = source.SignatureFile(version, StepSignatureBound(trusted, *next));
        if (signature.Outcome != WalkAnswer::Kind::Fetched ||
            !StepIsSigned(trusted, *next, keyFile.Bytes, signature.Bytes, now))
            return std::nullopt;
        trusted = std::move(*next);
    }
    return trusted;
}

}  // namespace quenlit
