/*
 * Turns the publisher's text into the next key set, decides whether the given secret keys may sign
 * the step to it, and words the signature comment and the build settings that go with that set.
 * The caller parses first, hands the result to the refusal check, and signs only when the refusal
 * comes back empty. The functions share no state; each works from its arguments alone.
 */
#include "key_rotation_files.h"

namespace quenlit::publish {

namespace {

// Id and public key must both match; an equal id alone does not make it the same key.
bool HoldsKey(const KeySet& set, const SecretKey& key) {
    for (const minisign::PublicKey& each : set.Keys)
        if (each.KeyId == key.KeyId() && each.Key == key.PublicKey()) return true;
    return false;
}

// Counts the given keys, not the set's, so a key passed twice would count twice towards a
// threshold. ReadSecretKeys in main.cpp refuses such repeats beforehand.
std::size_t KeysOf(const KeySet& set, const std::vector<SecretKey>& keys) {
    std::size_t count = 0;
    for (const SecretKey& key : keys) count += HoldsKey(set, key) ? 1 : 0;
    return count;
}

std::string Reach(const KeySet& set, std::size_t count, const char* which) {
    return std::to_string(count) + " of the given keys belong to the " + which + " set, which needs " +
           std::to_string(set.Threshold);
}

}  // namespace

std::optional<KeySet> ParseNextSet(std::string_view text, std::optional<std::uint64_t> version, std::string& error) {
    // ParseKeyFile then sees one form only: for version 5, "threshold: 2" becomes "version: 5", a
    // line break, "threshold: 2".
    const std::string numbered = text.starts_with("version: ")
                                     ? std::string(text)
                                     : "version: " + std::to_string(version.value_or(1)) + "\n" + std::string(text);
    std::optional<KeySet> set = ParseKeyFile(numbered);
    if (!set) {
        error = "not a key set: a line \"threshold: <t>\", then one line \"key: <minisign public key>\" for each "
                "key (1 to 16, none twice, t from 1 to their number), each line ending in LF or CR LF";
    } else if (version && set->Version != *version) {
        // A line put in front carries `version` itself, so only a text with its own version line
        // can differ here.
        error = "says version " + std::to_string(set->Version) + ", but the next one is " + std::to_string(*version);
        set.reset();
    }
    return set;
}

std::string RotationRefusal(const std::optional<KeySet>& current, const KeySet& next,
                            const std::vector<SecretKey>& keys) {
    for (const SecretKey& key : keys)
        if (!HoldsKey(next, key) && !(current && HoldsKey(*current, key)))
            return "a given key belongs to neither set";
    // A key in both sets counts for both. With sets {A, B} and {B, C}, each of threshold 2, A and
    // B reach the current set but only one of the next, so C must sign too.
    const std::size_t ofNext = KeysOf(next, keys);
    if (current && KeysOf(*current, keys) < current->Threshold)
        return Reach(*current, KeysOf(*current, keys), "current");
    // The new set's holders sign too: a set that cannot sign is never published.
    if (ofNext < next.Threshold) return Reach(next, ofNext, "next");
    return {};
}

std::string KeyFileComment(std::uint64_t timestamp, std::uint64_t version) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + KeyFileName(version);
}

std::string BuildSettingsOf(const KeySet& set) {
    std::string keys;
    for (const minisign::PublicKey& key : set.Keys) {
        // Commas without spaces keep several keys within one command-line argument.
        if (!keys.empty()) keys += ',';
        keys += PublicKeyText(key);
    }
    return "-DQUENLIT_KEY_SET_VERSION=" + std::to_string(set.Version) + " -DQUENLIT_UPDATE_PUBLIC_KEY=" + keys +
           " -DQUENLIT_KEY_THRESHOLD=" + std::to_string(set.Threshold);
}

}  // namespace quenlit::publish
