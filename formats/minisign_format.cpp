#include "minisign_format.h"

#include "base64.h"
#include "text_util.h"

namespace quenlit::minisign {

namespace {

constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::size_t kAlgorithmBytes = 2;

// Takes one line off the front of `text`; it must end in LF or CR LF.
std::optional<std::string_view> TakeLine(std::string_view& text) {
    // Without an LF `text` stays untouched, which SplitSignatureFile relies on to pick up a last
    // line that has no end.
    const std::size_t end = text.find('\n');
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

// The callers cut the result at fixed offsets, and the exact length is what keeps those cuts in
// range.
std::optional<std::string> DecodeExactly(std::string_view text, std::size_t bytes) {
    std::optional<std::string> decoded = Base64Decode(text);
    if (!decoded || decoded->size() != bytes) return std::nullopt;
    return decoded;
}


}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
    const std::optional<std::string> bytes = DecodeExactly(text, kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes);
    if (!bytes || !bytes->starts_with(kKeyAlgorithm)) return std::nullopt;
    // Of the 42 bytes, 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 41 the key.
    return PublicKey{bytes->substr(kAlgorithmBytes, kKeyIdBytes), bytes->substr(kAlgorithmBytes + kKeyIdBytes)};
}

std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
    std::vector<PublicKey> keys;
    // "a;b" is read as two keys. A trailing ";" or an empty text leaves an empty piece, which
    // decodes to 0 bytes instead of 42 and fails the whole list, so a returned list holds at least
    // one key.
    while (true) {
        const std::size_t end = text.find(';');
        std::optional<PublicKey> key = ParsePublicKey(text.substr(0, end));
        if (!key) return std::nullopt;
        keys.push_back(std::move(*key));
        if (end == std::string_view::npos) return keys;
        text.remove_prefix(end + 1);
    }
}

std::optional<SignatureLines> SplitSignatureFile(std::string_view file) {
    // The views point into the caller's text, which must outlive the result.
    SignatureLines lines;
    const std::optional<std::string_view> untrusted = TakeLine(file);
    const std::optional<std::string_view> record = TakeLine(file);
    const std::optional<std::string_view> trusted = TakeLine(file);
    if (!untrusted || !record || !trusted) return std::nullopt;
    std::optional<std::string_view> global = TakeLine(file);
    lines.LastLineEnded = global.has_value();
    if (!global && !file.empty()) {
        // A last line without its end.
        global = file;
        // `global` is not empty here, as `file` was just checked, so back() is valid.
        if (global->back() == '\r') global->remove_suffix(1);
        file = {};
    }
    // Refuses both a missing fourth line and anything after it, even one more empty line.
    if (!global || !file.empty()) return std::nullopt;
    const std::optional<std::string_view> comment = AfterPrefix(*trusted, "trusted comment: ");
    if (!comment) return std::nullopt;
    lines.Untrusted = *untrusted;
    lines.Record = *record;
    lines.Comment = *comment;
    lines.Global = *global;
    return lines;
}

std::optional<Signature> ParseSignatureFile(std::string_view file) {
    const std::optional<SignatureLines> lines = SplitSignatureFile(file);
    if (!lines || !lines->LastLineEnded || !AfterPrefix(lines->Untrusted, "untrusted comment: ")) return std::nullopt;

    const std::optional<std::string> bytes =
        DecodeExactly(lines->Record, kAlgorithmBytes + kKeyIdBytes + kSignatureBytes);
    const std::optional<std::string> globalBytes = DecodeExactly(lines->Global, kSignatureBytes);
    if (!bytes || !globalBytes || !bytes->starts_with(kPrehashedAlgorithm)) return std::nullopt;
    Signature signature;
    signature.KeyId = bytes->substr(kAlgorithmBytes, kKeyIdBytes);
    signature.Bytes = bytes->substr(kAlgorithmBytes + kKeyIdBytes);
    signature.TrustedComment = std::string(lines->Comment);
    signature.GlobalSignature = *globalBytes;
    return signature;
}

std::string SignatureFileText(const Signature& signature, std::string_view untrustedComment) {
    std::string text = "untrusted comment: ";
    text += untrustedComment;
    text += '\n';
    text += Base64Encode(std::string(kPrehashedAlgorithm) + signature.KeyId + signature.Bytes);
    text += "\ntrusted comment: ";
    text += signature.TrustedComment;
    text += '\n';
    text += Base64Encode(signature.GlobalSignature);
    text += '\n';
    return text;
}

std::vector<std::string_view> CommentFieldValues(std::string_view comment, std::string_view name) {
    std::vector<std::string_view> values;
    while (true) {
        const std::size_t end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        // The size check comes first so that field[name.size()] exists. For the name "file",
        // "file:" gives an empty value and "files:x" does not match, since an 's' stands where the
        // colon must be.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            values.push_back(field.substr(name.size() + 1));
        if (end == std::string_view::npos) return values;
        comment.remove_prefix(end + 1);
    }
}

std::optional<TrustedComment> ParseTrustedComment(std::string_view comment) {
    const std::vector<std::string_view> timestamps = CommentFieldValues(comment, kTimestampField);
    const std::vector<std::string_view> files = CommentFieldValues(comment, kFileField);
    const std::vector<std::string_view> expiries = CommentFieldValues(comment, kExpiresField);
    const std::vector<std::string_view> bases = CommentFieldValues(comment, kBaseField);
    if (timestamps.size() != 1 || files.size() != 1 || expiries.size() > 1 || bases.size() > 1) return std::nullopt;
    TrustedComment parsed;
    const std::optional<std::uint64_t> timestamp = DecimalDigitsValue(timestamps.front());
    if (!timestamp) return std::nullopt;
    parsed.Timestamp = *timestamp;
    parsed.File = std::string(files.front());
    if (!expiries.empty()) {
        parsed.Expires = DecimalDigitsValue(expiries.front());
        if (!parsed.Expires) return std::nullopt;
    }
    if (!bases.empty()) parsed.Base = std::string(bases.front());
    for (const std::string_view mirror : CommentFieldValues(comment, kMirrorField)) parsed.Mirrors.emplace_back(mirror);
    return parsed;
}

std::string TrustedCommentText(const TrustedComment& comment) {
    std::string text(kTimestampField);
    text.append(1, ':').append(std::to_string(comment.Timestamp));
    text.append(1, '\t').append(kFileField).append(1, ':').append(comment.File);
    if (comment.Expires) text.append(1, '\t').append(kExpiresField).append(1, ':').append(std::to_string(*comment.Expires));
    if (!comment.Mirrors.empty()) {
        text.append(1, '\t').append(kBaseField).append(1, ':').append(comment.Base);
        for (const std::string& mirror : comment.Mirrors) text.append(1, '\t').append(kMirrorField).append(1, ':').append(mirror);
    }
    return text;
}

}  // namespace quenlit::minisign
