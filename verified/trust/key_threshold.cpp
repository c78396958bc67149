#include "key_threshold.h"

#include <algorithm>
#include <set>
#include <string>

#include "crypto.h"

namespace quenlit {

namespace {

// Whether the signature is the key's, over the file's hash and its trusted
// comment.
bool Verifies(const minisign::PublicKey& key, const minisign::Signature& signature, std::string_view body,
              std::optional<std::string>& digest) {
    if (key.KeyId != signature.KeyId) return false;
    if (!digest) digest = crypto::HashOf(crypto::HashKind::Blake2b512, body);
    return crypto::Ed25519Verify(key.Key, *digest, signature.Bytes) &&
           crypto::Ed25519Verify(key.Key, signature.Bytes + signature.TrustedComment, signature.GlobalSignature);
}

}  // namespace

std::optional<std::uint64_t> SignedByThreshold(std::string_view body, const std::vector<minisign::Signature>& signatures,
                                               const std::vector<minisign::PublicKey>& keys, std::size_t threshold,
                                               std::string_view fileName, std::uint64_t now,
                                               minisign::TrustedComment* firstCounted) {
    if (threshold == 0) return std::nullopt;
    std::optional<std::string> digest;
    // Counted by the Ed25519 key itself, so that no key counts twice under
    // two ids.
    std::set<std::string> counted;
    std::optional<std::uint64_t> smallest;
    for (const minisign::Signature& signature : signatures) {
        // Two keys may share an id by chance; each with the id is tried.
        const auto signer = std::find_if(keys.begin(), keys.end(), [&](const minisign::PublicKey& key) {
            return Verifies(key, signature, body, digest);
        });
        if (signer == keys.end()) continue;
        const std::optional<minisign::TrustedComment> comment = minisign::ParseTrustedComment(signature.TrustedComment);
        if (!comment || comment->File != fileName) return std::nullopt;
        // A host that keeps serving an old signed file cannot hold back the
        // ones published after it for longer than its publisher allowed.
        if (comment->Expires && now >= *comment->Expires) return std::nullopt;
        if (firstCounted != nullptr && counted.empty()) *firstCounted = *comment;
        smallest = std::min(smallest.value_or(comment->Timestamp), comment->Timestamp);
        counted.insert(signer->Key);
    }
    if (counted.size() < threshold) return std::nullopt;
    return smallest;
}

}  // namespace quenlit
