#include "secret_key.h"

#include "base64.h"

namespace quenlit::publish {

namespace {

// The decoded second line: algorithm "Ed", key protection (two zero bytes
// for none, "Sc" for a password through scrypt), checksum algorithm "B2",
// the protection's salt and two limits, then the key id, the 64-byte
// Ed25519 secret (seed, then public key) and a checksum.
constexpr std::size_t kRecordBytes = 158;
constexpr std::size_t kKeyIdAt = 54;
constexpr std::size_t kSeedAt = 62;
constexpr std::size_t kPublicKeyAt = 94;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kHalfBytes = 32;

// Wipes a decoded record that held the secret.
class WipedOnExit {
public:
    explicit WipedOnExit(std::string& bytes) : bytes_(bytes) {}
    ~WipedOnExit() {
        volatile char* p = bytes_.data();
        for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    std::string& bytes_;
};

}  // namespace

SecretKey::SecretKey(std::string keyId, std::string seed, std::string publicKey)
    : keyId_(std::move(keyId)), seed_(std::move(seed)), publicKey_(std::move(publicKey)) {}

SecretKey::~SecretKey() {
    volatile char* p = seed_.data();
    for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string& error) {
    // As minisign reads it: the first line is a comment, whatever it holds
    // (a byte-order mark that an editor put there included); the key line
    // may end in CR LF. Blank lines may follow.
    const std::size_t firstEnd = text.find('\n');
    std::string_view second = firstEnd == std::string_view::npos ? std::string_view() : text.substr(firstEnd + 1);
    const std::size_t secondEnd = second.find('\n');
    const std::string_view rest = secondEnd == std::string_view::npos ? std::string_view() : second.substr(secondEnd);
    second = second.substr(0, secondEnd);
    while (second.ends_with('\r')) second.remove_suffix(1);
    if (firstEnd == std::string_view::npos || second.empty() ||
        rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        error = "not a minisign secret key file (two lines: a comment, then the key)";
        return std::nullopt;
    }
    std::optional<std::string> record = Base64Decode(second);
    if (!record) {
        error = "not a minisign secret key file (its key line is not Base64)";
        return std::nullopt;
    }
    WipedOnExit wipe(*record);
    const std::string_view bytes = *record;
    if (bytes.size() != kRecordBytes || bytes.substr(4, 2) != "B2") {
        error = "not a minisign secret key file (its key has the wrong form)";
        return std::nullopt;
    }
    if (bytes.substr(0, 2) != "Ed") {
        error = "not an Ed25519 minisign secret key";
        return std::nullopt;
    }
    if (bytes.substr(2, 2) == "Sc") {
        error = "the secret key is protected by a password, which this command cannot take; "
                "make a key without one (minisign -G -W)";
        return std::nullopt;
    }
    if (bytes.substr(2, 2) != std::string_view("\0\0", 2)) {
        error = "the secret key is protected in a way this command does not know";
        return std::nullopt;
    }
    return SecretKey(std::string(bytes.substr(kKeyIdAt, kKeyIdBytes)), std::string(bytes.substr(kSeedAt, kHalfBytes)),
                     std::string(bytes.substr(kPublicKeyAt, kHalfBytes)));
}

}  // namespace quenlit::publish
