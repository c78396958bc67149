// The parsers a verified build runs on what the server sends before any
// signature has been checked: the signature file (one or several joined),
// its trusted comment, each list line's size and hash and the key file; and
// the public keys of the build setting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.h"
#include "fuzz_check.h"
#include "hex.h"
#include "joined_signatures.h"
#include "key_file.h"
#include "listed_file.h"
#include "minisign_format.h"
#include "text_util.h"

namespace {

using namespace quenlit;

bool SameSignature(const minisign::Signature& a, const minisign::Signature& b) {
    return a.KeyId == b.KeyId && a.Bytes == b.Bytes && a.TrustedComment == b.TrustedComment &&
           a.GlobalSignature == b.GlobalSignature;
}

void CheckSignatureFile(std::string_view input) {
    const std::optional<minisign::Signature> signature = minisign::ParseSignatureFile(input);
    if (!signature) return;
    QUENLIT_FUZZ_CHECK(signature->KeyId.size() == minisign::kKeyIdBytes);
    QUENLIT_FUZZ_CHECK(signature->Bytes.size() == minisign::kSignatureBytes);
    QUENLIT_FUZZ_CHECK(signature->GlobalSignature.size() == minisign::kSignatureBytes);
    QUENLIT_FUZZ_CHECK(signature->TrustedComment.find('\n') == std::string::npos);
    // Written out again the way minisign writes it, it reads the same. A
    // comment that ends in CR can only stand before CR LF (before a bare LF
    // that CR would be taken for the line end's), so then every line gets one.
    const std::string record = Base64Encode("ED" + signature->KeyId + signature->Bytes);
    const std::string end = signature->TrustedComment.ends_with('\r') ? "\r\n" : "\n";
    const std::string written = "untrusted comment: x" + end + record + end + "trusted comment: " +
                                signature->TrustedComment + end + Base64Encode(signature->GlobalSignature) + end;
    const std::optional<minisign::Signature> again = minisign::ParseSignatureFile(written);
    QUENLIT_FUZZ_CHECK(again && SameSignature(*again, *signature));
    // The record stands in the input as its one base64 text.
    QUENLIT_FUZZ_CHECK(input.find(record) != std::string_view::npos);
    // One byte less is never a signature file: the last line end is needed.
    QUENLIT_FUZZ_CHECK(!minisign::ParseSignatureFile(input.substr(0, input.size() - 1)));
}

void CheckTrustedComment(std::string_view input) {
    const std::optional<minisign::TrustedComment> comment = minisign::ParseTrustedComment(input);
    if (!comment) return;
    QUENLIT_FUZZ_CHECK(comment->File.find('\t') == std::string::npos);
    QUENLIT_FUZZ_CHECK(input.find("timestamp:") != std::string_view::npos);
    std::string rebuilt = "timestamp:" + std::to_string(comment->Timestamp) + "\tfile:" + comment->File;
    if (comment->Expires) rebuilt += "\texpires:" + std::to_string(*comment->Expires);
    const std::optional<minisign::TrustedComment> again = minisign::ParseTrustedComment(rebuilt);
    QUENLIT_FUZZ_CHECK(again && again->Timestamp == comment->Timestamp && again->File == comment->File &&
                       again->Expires == comment->Expires);
    // A second timestamp field makes it no comment, and so does a second
    // expiry; a first one is taken.
    QUENLIT_FUZZ_CHECK(!minisign::ParseTrustedComment(std::string(input) + "\ttimestamp:1"));
    const std::optional<minisign::TrustedComment> expiring =
        minisign::ParseTrustedComment(std::string(input) + "\texpires:5");
    QUENLIT_FUZZ_CHECK(comment->Expires ? !expiring : expiring && expiring->Expires == 5u);
}

void CheckListLine(std::string_view line) {
    const std::optional<ListedFile> listed = ParseListedFile(line);
    if (!listed) return;
    QUENLIT_FUZZ_CHECK(listed->Size >= 0 && listed->Sha256.size() == 32);
    // Both stand before the name, and the hash in the line is its hex text.
    const std::string query = TextBefore(line, "f=");
    QUENLIT_FUZZ_CHECK(query.find('?') != std::string::npos);
    const std::string hex = HexEncode(listed->Sha256);
    QUENLIT_FUZZ_CHECK(UpperCase(query).find(UpperCase(hex)) != std::string::npos);
    const std::string rebuilt = "http://h/x?size=" + std::to_string(listed->Size) + "&sha256=" + hex +
                                "&f=" + TextAfter(line, "f=");
    const std::optional<ListedFile> again = ParseListedFile(rebuilt);
    QUENLIT_FUZZ_CHECK(again && again->Size == listed->Size && again->Sha256 == listed->Sha256);
}

void CheckPublicKeys(std::string_view input) {
    const std::optional<std::vector<minisign::PublicKey>> keys = minisign::ParsePublicKeys(input);
    if (!keys) return;
    QUENLIT_FUZZ_CHECK(!keys->empty());
    std::string written;
    for (const minisign::PublicKey& key : *keys) {
        QUENLIT_FUZZ_CHECK(key.KeyId.size() == minisign::kKeyIdBytes && key.Key.size() == minisign::kPublicKeyBytes);
        written += (written.empty() ? "" : ";") + Base64Encode("Ed" + key.KeyId + key.Key);
    }
    // Strict base64: one text per key, so the input is exactly that text.
    QUENLIT_FUZZ_CHECK(written == input);
}

void CheckJoinedSignatures(std::string_view input) {
    const std::optional<std::vector<minisign::Signature>> signatures = minisign::ParseJoinedSignatures(input);
    if (!signatures) return;
    QUENLIT_FUZZ_CHECK(!signatures->empty());
    // Each is a signature file of its own, and the first one's text is one.
    if (signatures->size() == 1) QUENLIT_FUZZ_CHECK(minisign::ParseSignatureFile(input));
    // Cut short by its last byte, the file is not joined signatures.
    QUENLIT_FUZZ_CHECK(!minisign::ParseJoinedSignatures(input.substr(0, input.size() - 1)));
    const std::optional<std::vector<minisign::Signature>> twice =
        minisign::ParseJoinedSignatures(std::string(input) + std::string(input));
    QUENLIT_FUZZ_CHECK(twice && twice->size() == 2 * signatures->size());
}

void CheckKeyFile(std::string_view input) {
    const std::optional<KeySet> set = ParseKeyFile(input);
    if (!set) return;
    QUENLIT_FUZZ_CHECK(set->Version >= 1 && !set->Keys.empty() && set->Keys.size() <= kMaxKeysInSet);
    QUENLIT_FUZZ_CHECK(set->Threshold >= 1 && set->Threshold <= set->Keys.size() && KeysAreDistinct(set->Keys));
    // Written again, it reads the same; with LF line ends it is the input.
    const std::string written = KeyFileText(*set);
    const std::optional<KeySet> again = ParseKeyFile(written);
    QUENLIT_FUZZ_CHECK(again && KeyFileText(*again) == written);
    if (input.find('\r') == std::string_view::npos) QUENLIT_FUZZ_CHECK(written == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckSignatureFile(input);
    CheckJoinedSignatures(input);
    CheckKeyFile(input);
    CheckTrustedComment(input);
    CheckPublicKeys(input);
    StringList lines;
    lines.SetText(input);
    for (const std::string& line : lines.Lines()) {
        CheckListLine(line);
        CheckTrustedComment(line);
    }
    return 0;
}
