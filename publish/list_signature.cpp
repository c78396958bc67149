#include "list_signature.h"

#include "base64.h"
#include "crypto.h"
#include "timestamp_rule.h"

namespace quenlit::publish {

std::optional<std::string> SignList(const SecretKey& key, std::string_view list, std::uint64_t timestamp,
                                    std::optional<std::uint64_t> expires) {
    // "ED": the signature covers the list's BLAKE2b-512 hash, not its bytes.
    const std::string digest = crypto::HashOf(crypto::HashKind::Blake2b512, list);
    const std::optional<std::string> signature = crypto::Ed25519Sign(key.Seed(), digest);
    if (!signature || !crypto::Ed25519Verify(key.PublicKey(), digest, *signature)) return std::nullopt;
    // The global signature binds the trusted comment to this signature.
    const std::string comment = TrustedComment(timestamp, expires);
    const std::optional<std::string> global = crypto::Ed25519Sign(key.Seed(), *signature + comment);
    if (!global) return std::nullopt;
    return "untrusted comment: signature from minisign secret key\n" + Base64Encode("ED" + key.KeyId() + *signature) +
           "\ntrusted comment: " + comment + "\n" + Base64Encode(*global) + "\n";
}

}  // namespace quenlit::publish
