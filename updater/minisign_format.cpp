/*
 * Turns minisign's text records into fixed-size binary fields. Keys and signatures go through the
 * same exact-length base64 decoding and are then cut at fixed offsets: algorithm, key id, then the
 * key or signature bytes. The trusted comment comes out of the signature file as plain text, and
 * its fields are split in a separate call. Nothing here verifies a signature, so a parsed result
 * says only that the form was right.
 */
#include "minisign_format.h"


#include "base64.h"
#include "text_util.h"

namespace quenlit::minisign {

namespace {

constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Differs from the prehashed mark only in the case of one letter, so the comparison must stay
// case-sensitive.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmBytes = 2;

// Takes one line off the front of `text`; it must end in LF or CR LF.
std::optional<std::string_view> TakeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    // Text without a final LF is left untouched, so later calls on it fail as well.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<std::string_view> AfterPrefix(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
}

std::optional<std::string> DecodeExactly(std::string_view text, std::size_t bytes) {
    std::optional<std::string> decoded = Base64Decode(text);
    // The callers' fixed offsets rely on this length check.
    if (!decoded || decoded->size() != bytes) return std::nullopt;
    return decoded;
}

// Takes a decimal field's value; false when the field was seen before or its
// value is no plain decimal that fits.
bool TakeDecimalField(std::string_view value, std::optional<std::uint64_t>& field) {
    // A repeated field is refused even when its value is the same, so neither of two values can
    // win silently.
    if (field) return false;
    field = DecimalDigitsValue(value);
    return field.has_value();
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
    // 2 + 8 + 32 = 42 bytes: the key id starts at offset 2 and the key at offset 10.
    const std::optional<std::string> bytes = DecodeExactly(text, kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes);
    if (!bytes || !bytes->starts_with(kKeyAlgorithm)) return std::nullopt;
    return PublicKey{bytes->substr(kAlgorithmBytes, kKeyIdBytes), bytes->substr(kAlgorithmBytes + kKeyIdBytes)};
}

std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
    std::vector<PublicKey> keys;
    while (true) {
        const std::size_t end = text.find(';');
        std::optional<PublicKey> key = ParsePublicKey(text.substr(0, end));
        // One bad key drops the whole set. An empty piece, as after a trailing ";", is no key
        // either.
        if (!key) return std::nullopt;
        keys.push_back(std::move(*key));
        if (end == std::string_view::npos) return keys;
        text.remove_prefix(end + 1);
    }
}

std::optional<Signature> ParseSignatureFile(std::string_view file) {
    const std::optional<std::string_view> untrusted = TakeLine(file);
    const std::optional<std::string_view> record = TakeLine(file);
    const std::optional<std::string_view> trusted = TakeLine(file);
    const std::optional<std::string_view> global = TakeLine(file);
    // Each TakeLine call moves `file` forward, so the four calls must keep the file's order;
    // anything left after the fourth line rejects it.
    if (!untrusted || !record || !trusted || !global || !file.empty()) return std::nullopt;
    if (!AfterPrefix(*untrusted, "untrusted comment: ")) return std::nullopt;
    const std::optional<std::string_view> comment = AfterPrefix(*trusted, "trusted comment: ");
    if (!comment) return std::nullopt;

    const std::optional<std::string> bytes = DecodeExactly(*record, kAlgorithmBytes + kKeyIdBytes + kSignatureBytes);
    const std::optional<std::string> globalBytes = DecodeExactly(*global, kSignatureBytes);
    if (!bytes || !globalBytes) return std::nullopt;
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, kAlgorithmBytes);
    if (algorithm == kPrehashedAlgorithm) {
        signature.Form = SignedForm::Prehashed;
    } else if (algorithm == kLegacyAlgorithm) {
        signature.Form = SignedForm::Legacy;
    } else {
        return std::nullopt;
    }
    signature.KeyId = bytes->substr(kAlgorithmBytes, kKeyIdBytes);
    // The length is already known to be 74, so this takes the 64 bytes from offset 10 on.
    signature.Bytes = bytes->substr(kAlgorithmBytes + kKeyIdBytes);
    signature.TrustedComment = std::string(*comment);
    signature.GlobalSignature = *globalBytes;
    return signature;
}

std::optional<TrustedComment> ParseTrustedComment(std::string_view comment) {
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint64_t> expires;
    std::optional<std::string> file;
    while (true) {
        const std::size_t end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (const std::optional<std::string_view> value = AfterPrefix(field, "timestamp:")) {
            if (!TakeDecimalField(*value, timestamp)) return std::nullopt;
        } else if (const std::optional<std::string_view> until = AfterPrefix(field, "expires:")) {
            if (!TakeDecimalField(*until, expires)) return std::nullopt;
        } else if (const std::optional<std::string_view> name = AfterPrefix(field, "file:")) {
            if (file) return std::nullopt;
            file = std::string(*name);
        }
        if (end == std::string_view::npos) break;
        // Drops the field and its tab. A field with none of the three prefixes has been passed
        // over by then.
        comment.remove_prefix(end + 1);
    }
    // A missing expiry is no error: it is handed on empty for the caller to judge.
    if (!timestamp || !file) return std::nullopt;
    return TrustedComment{*timestamp, *file, expires};
}

}  // namespace quenlit::minisign
