#pragma once
// The records of minisign: public keys, signature files and the trusted
// comment, as the verified updater reads them (exact lengths, and nothing on
// the first oddity) and as quenlit-publish writes them. The signatures
// themselves are made and checked elsewhere.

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

// A signature in minisign's default form ("ED"): made over the BLAKE2b-512
// hash of the file. Its legacy form ("Ed", made over the file's bytes) is
// no signature here: the algorithm is not covered by the signature, so a
// default one relabelled would verify over its 64 hash bytes served as the
// file.
struct Signature {
    std::string KeyId;            // kKeyIdBytes
    std::string Bytes;            // kSignatureBytes, over the file's hash
    std::string TrustedComment;   // the text after "trusted comment: "
    std::string GlobalSignature;  // kSignatureBytes, over Bytes and TrustedComment
};

// The four lines of a .minisig file as text, without their line ends.
struct SignatureLines {
    std::string_view Untrusted;  // "untrusted comment: ..."
    std::string_view Record;     // base64 of the algorithm, key id and signature
    std::string_view Comment;    // the text after "trusted comment: "
    std::string_view Global;     // base64 of the global signature
    bool LastLineEnded = false;  // whether an LF ends the fourth line too
};

// The lines of a text of exactly four lines that end in LF or CR LF (the
// last one's end may be missing), the third of which is a trusted comment;
// nothing otherwise. Nothing is decoded.
std::optional<SignatureLines> SplitSignatureFile(std::string_view file);

// A .minisig file: four lines, each ending in LF or CR LF, and nothing
// after them: "untrusted comment: ...", base64 of "ED", key id and
// signature (74 bytes), "trusted comment: ...", base64 of the global
// signature (64 bytes).
std::optional<Signature> ParseSignatureFile(std::string_view file);

// The text of a .minisig file for the signature, in the layout above with
// LF line ends, the untrusted comment `untrustedComment`.
std::string SignatureFileText(const Signature& signature, std::string_view untrustedComment);

// The names of the trusted comment's fields of this system.
inline constexpr std::string_view kTimestampField = "timestamp";
inline constexpr std::string_view kFileField = "file";
inline constexpr std::string_view kExpiresField = "expires";
// The base URL the list's lines start with, once, and the base URLs of
// copies of the release folder, one field each, in order.
inline constexpr std::string_view kBaseField = "base";
inline constexpr std::string_view kMirrorField = "mirror";

struct TrustedComment {
    std::uint64_t Timestamp = 0;
    std::string File;
    // The Unix second from which on the list is no longer trusted; none for
    // a list without the field, such as minisign's default comment.
    std::optional<std::uint64_t> Expires;
    // With Mirrors only: the base the lines start with.
    std::string Base;
    // Base URLs under which the files stand at the same relative paths.
    std::vector<std::string> Mirrors;
};

// The values of the comment's tab-separated fields "<name>:<value>", in the
// order they stand.
std::vector<std::string_view> CommentFieldValues(std::string_view comment, std::string_view name);

// Tab-separated fields, among them exactly one "timestamp:<decimal>",
// exactly one "file:<name>", at most one "expires:<decimal>" and at most
// one "base:<url>", with any "mirror:<url>"; other fields may stand beside
// them (an updater that knows no mirrors passes over their fields).
std::optional<TrustedComment> ParseTrustedComment(std::string_view comment);

// "timestamp:<decimal>\tfile:<name>", then "\texpires:<decimal>" when the
// comment has an expiry, then with mirrors "\tbase:<url>" and a
// "\tmirror:<url>" for each.
std::string TrustedCommentText(const TrustedComment& comment);

}  // namespace quenlit::minisign
