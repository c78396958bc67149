#include "verified_list.h"

#include <chrono>
#include <string>

#include "crypto.h"

namespace quenlit {

std::optional<VerifiedList> TrustList(std::string_view body, std::string_view signatureFile,
                                      const std::vector<minisign::PublicKey>& keys,
                                      std::optional<std::uint64_t> greatestAccepted, std::uint64_t now) {
    if (body.size() > static_cast<std::size_t>(kMaxListBytes) ||
        signatureFile.size() > static_cast<std::size_t>(kMaxSignatureBytes))
        return std::nullopt;
    const std::optional<minisign::Signature> signature = minisign::ParseSignatureFile(signatureFile);
    if (!signature) return std::nullopt;
    const std::optional<minisign::TrustedComment> comment = minisign::ParseTrustedComment(signature->TrustedComment);
    if (!comment || comment->File != kSignedListName) return std::nullopt;
    if (greatestAccepted && comment->Timestamp < *greatestAccepted) return std::nullopt;
    // A host that keeps serving an old signed list cannot hold back the
    // lists published after it for longer than its publisher allowed.
    if (comment->Expires && now >= *comment->Expires) return std::nullopt;

    std::string digest;
    std::string_view signedMessage = body;
    if (signature->Form == minisign::SignedForm::Prehashed) {
        digest = crypto::HashOf(crypto::HashKind::Blake2b512, body);
        signedMessage = digest;
    }
    const std::string globalMessage = signature->Bytes + signature->TrustedComment;
    bool verified = false;
    // Two keys may share an id by chance; each with the id is tried.
    for (const minisign::PublicKey& key : keys) {
        if (key.KeyId != signature->KeyId) continue;
        if (crypto::Ed25519Verify(key.Key, signedMessage, signature->Bytes) &&
            crypto::Ed25519Verify(key.Key, globalMessage, signature->GlobalSignature)) {
            verified = true;
            break;
        }
    }
    if (!verified) return std::nullopt;
    StringList lines;
    // Checked over the bytes as received; a byte-order mark in front, as
    // editors write one, is no part of the first line.
    lines.SetText(WithoutByteOrderMark(body));
    return VerifiedList(std::move(lines), comment->Timestamp);
}

std::uint64_t ClockSeconds() {
    // The system clock counts from the Unix epoch on every platform.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace quenlit
