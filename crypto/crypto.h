#pragma once
// The hashes and signatures the verified mode and the publishing command
// need, through libgcrypt: this code only calls the library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlit::crypto {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kBlake2b512Bytes = 64;
inline constexpr std::size_t kBlake2b256Bytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// Starts the library; false when the installed one is too old or does not
// start. Call once, before anything below; calling again does nothing more.
bool StartCryptoLibrary();

enum class HashKind { Sha256, Blake2b256, Blake2b512 };

// A hash computed piece by piece, so that data held in parts (or arriving in
// parts) needs no second copy.
class Hash {
public:
    // Raises std::runtime_error when the library cannot make the hash.
    explicit Hash(HashKind kind);
    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The digest's bytes; the hash takes no more data afterwards.
    std::string Finish();

private:
    void* handle_ = nullptr;
    int algorithm_ = 0;
};

std::string HashOf(HashKind kind, std::string_view bytes);

// Whether the 64-byte signature of the message verifies under the 32-byte
// public key (pure Ed25519, as RFC 8032 defines it).
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);
// The 64-byte signature of the message made with the 32-byte secret seed;
// nothing when the library refuses.
std::optional<std::string> Ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace quenlit::crypto
