#pragma once
// A minisign secret key file, as `minisign -G -W` writes it (no password),
// also after an editor has saved it with a byte-order mark, CR LF line ends
// or blank lines at the end.

#include <optional>
#include <string>
#include <string_view>

namespace quenlit::publish {

// The parts of the key a signature needs. Its secret bytes are wiped when
// it goes.
class SecretKey {
public:
    SecretKey(std::string keyId, std::string seed, std::string publicKey);
    ~SecretKey();
    SecretKey(SecretKey&&) = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    const std::string& KeyId() const { return keyId_; }          // 8 bytes, as signatures carry it
    const std::string& Seed() const { return seed_; }            // the 32-byte Ed25519 secret
    const std::string& PublicKey() const { return publicKey_; }  // the 32 bytes it belongs to

private:
    std::string keyId_;
    std::string seed_;
    std::string publicKey_;
};

// The key in the text of a secret key file; nothing, with `error` telling
// why in a few words, when the text is no usable key.
std::optional<SecretKey> ParseSecretKey(std::string_view fileText, std::string& error);

}  // namespace quenlit::publish
