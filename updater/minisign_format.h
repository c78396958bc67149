#pragma once
// The records of minisign as a verified build reads them: public keys,
// signature files and the trusted comment. Parsing only, exact lengths, and
// nothing on the first oddity; the signatures themselves are checked where
// the list is trusted (verified_list.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

struct PublicKey {
    std::string KeyId;  // kKeyIdBytes, as the signature names it
    std::string Key;    // kPublicKeyBytes of Ed25519
};

// The base64 text of "Ed", the key id and the key (42 bytes): the second
// line of a minisign .pub file.
std::optional<PublicKey> ParsePublicKey(std::string_view text);
// One or more keys separated by ";"; nothing when any of them is not a key.
std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

// What the signature was made over: minisign's default signs the BLAKE2b-512
// hash of the file ("ED"), its legacy form the file's bytes ("Ed").
enum class SignedForm { Prehashed, Legacy };

struct Signature {
    SignedForm Form = SignedForm::Prehashed;
    std::string KeyId;            // kKeyIdBytes
    std::string Bytes;            // kSignatureBytes, over the file
    std::string TrustedComment;   // the text after "trusted comment: "
    std::string GlobalSignature;  // kSignatureBytes, over Bytes and TrustedComment
};

// A .minisig file: four lines, each ending in LF or CR LF, and nothing
// after them: "untrusted comment: ...", base64 of the algorithm, key id and
// signature (74 bytes), "trusted comment: ...", base64 of the global
// signature (64 bytes).
std::optional<Signature> ParseSignatureFile(std::string_view file);

struct TrustedComment {
    std::uint64_t Timestamp = 0;
    std::string File;
    // The Unix second from which on the list is no longer trusted; none for
    // a list without the field, such as minisign's default comment.
    std::optional<std::uint64_t> Expires;
};

// Tab-separated fields, among them exactly one "timestamp:<decimal>",
// exactly one "file:<name>" and at most one "expires:<decimal>"; other
// fields may stand beside them.
std::optional<TrustedComment> ParseTrustedComment(std::string_view comment);

}  // namespace quenlit::minisign
