/*
 * Reads and writes the text of a numbered key set. Parsing is a chain: TakeLine cuts a line off
 * the text, FieldValue strips its field name and NumberValue reads a number, each passing on an
 * empty result, so one check at the end catches a failure anywhere before it. KeyFileText writes
 * the same fields in the same order.
 */
#include "key_file.h"

#include "base64.h"
#include "text_util.h"

namespace quenlit {

namespace {

constexpr std::string_view kVersionField = "version: ";
constexpr std::string_view kThresholdField = "threshold: ";
constexpr std::string_view kKeyField = "key: ";

// The next line's text, without its LF or CR LF; nothing when the text
// left has no line end.
std::optional<std::string_view> TakeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only one CR goes; a second would stay in the value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::optional<std::string_view> FieldValue(std::optional<std::string_view> line, std::string_view field) {
    if (!line || !line->starts_with(field)) return std::nullopt;
    return line->substr(field.size());
}

// A decimal without leading zeros, so that each number has one written form.
std::optional<std::uint64_t> NumberValue(std::optional<std::string_view> text) {
    // This refuses a plain "0" too, which keeps the version at 1 or more.
    if (!text || text->starts_with('0')) return std::nullopt;
    return DecimalDigitsValue(*text);
}

}  // namespace

std::string KeyFileName(std::uint64_t version) { return "keys-" + std::to_string(version) + ".txt"; }

bool KeysAreDistinct(const std::vector<minisign::PublicKey>& keys) {
    // Compares each pair once, which is at most 120 pairs for a set of 16 keys.
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i].KeyId == keys[j].KeyId || keys[i].Key == keys[j].Key) return false;
    return true;
}

// "Ed" is minisign's mark for the Ed25519 algorithm, which stands before the key id.
std::string PublicKeyText(const minisign::PublicKey& key) { return Base64Encode("Ed" + key.KeyId + key.Key); }

std::optional<KeySet> ParseKeyFile(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(kMaxKeyFileBytes)) return std::nullopt;
    // TakeLine shortens text, so the order of these two statements is the order of the lines in
    // the file.
    const std::optional<std::uint64_t> number = NumberValue(FieldValue(TakeLine(text), kVersionField));
    const std::optional<std::uint64_t> count = NumberValue(FieldValue(TakeLine(text), kThresholdField));
    if (!number || !count) return std::nullopt;
    KeySet set;
    set.Version = *number;
    while (!text.empty()) {
        const std::optional<std::string_view> value = FieldValue(TakeLine(text), kKeyField);
        // A blank line, another field or a last line without its LF has no value here. The count
        // is tested before the key is parsed, so a 17th key ends the parse.
        if (!value || set.Keys.size() == kMaxKeysInSet) return std::nullopt;
        std::optional<minisign::PublicKey> key = minisign::ParsePublicKey(*value);
        if (!key) return std::nullopt;
        set.Keys.push_back(std::move(*key));
    }
    // A threshold above the number of keys could never be met. It is compared in 64 bits, before
    // the cast below narrows it.
    if (set.Keys.empty() || !KeysAreDistinct(set.Keys) || *count < 1 || *count > set.Keys.size()) return std::nullopt;
    set.Threshold = static_cast<std::size_t>(*count);
    return set;
}

// Checks nothing itself: a set without keys still gives text, which ParseKeyFile refuses.
std::string KeyFileText(const KeySet& set) {
    std::string text = std::string(kVersionField) + std::to_string(set.Version) + "\n" + std::string(kThresholdField) +
                       std::to_string(set.Threshold) + "\n";
    for (const minisign::PublicKey& key : set.Keys) text += std::string(kKeyField) + PublicKeyText(key) + "\n";
    return text;
}

}  // namespace quenlit
