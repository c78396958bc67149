/*
 * Makes the text of a minisign signature file from a secret key, the bytes to sign and a trusted
 * comment. SignList only composes the comment for a list; SignFile does the signing for lists and
 * key files alike.
 */
#include "list_signature.h"

#include "crypto.h"
#include "minisign_format.h"
#include "timestamp_rule.h"

namespace quenlit::publish {

std::optional<std::string> SignList(const SecretKey& key, std::string_view list, std::uint64_t timestamp,
                                    std::optional<std::uint64_t> expires, const std::string& base,
                                    const std::vector<std::string>& mirrors) {
    return SignFile(key, list, TrustedComment(timestamp, expires, base, mirrors));
}

std::optional<std::string> SignFile(const SecretKey& key, std::string_view bytes, const std::string& comment) {
    // "ED": the signature covers the file's BLAKE2b-512 hash, not its bytes.
    const std::string digest = crypto::HashOf(crypto::HashKind::Blake2b512, bytes);
    const std::optional<std::string> signature = crypto::Ed25519Sign(key.Seed(), digest);
    // Checked before the second signature is made, so a key whose halves differ yields nothing at
    // all.
    if (!signature || !crypto::Ed25519Verify(key.PublicKey(), digest, *signature)) return std::nullopt;
    // The global signature binds the trusted comment to this signature.
    const std::optional<std::string> global = crypto::Ed25519Sign(key.Seed(), *signature + comment);
    if (!global) return std::nullopt;
    const minisign::Signature file{key.KeyId(), *signature, comment, *global};
    // This last text is in neither signed input, so a change to it leaves both signatures valid.
    return minisign::SignatureFileText(file, "signature from minisign secret key");
}

}  // namespace quenlit::publish
