#include "crypto.h"

#include <gcrypt.h>

#include <stdexcept>

namespace quenlit::crypto {

namespace {

// The oldest release with the BLAKE2b hashes and Ed25519 as used here.
constexpr const char* kLeastLibraryVersion = "1.8.0";

int AlgorithmOf(HashKind kind) {
    switch (kind) {
        case HashKind::Sha256: return GCRY_MD_SHA256;
        case HashKind::Blake2b256: return GCRY_MD_BLAKE2B_256;
        case HashKind::Blake2b512: return GCRY_MD_BLAKE2B_512;
    }
    return GCRY_MD_NONE;
}

// An S-expression that frees itself.
class Sexp {
public:
    Sexp() = default;
    explicit Sexp(gcry_sexp_t value) : value_(value) {}
    ~Sexp() { gcry_sexp_release(value_); }
    Sexp(const Sexp&) = delete;
    Sexp& operator=(const Sexp&) = delete;
    gcry_sexp_t* Out() { return &value_; }
    gcry_sexp_t Get() const { return value_; }

private:
    gcry_sexp_t value_ = nullptr;
};

// The data element of an EdDSA operation: the message itself, which the
// library hashes with SHA-512 as Ed25519 requires.
bool BuildMessage(Sexp& data, std::string_view message) {
    return gcry_sexp_build(data.Out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                           static_cast<int>(message.size()), message.data()) == 0;
}

std::optional<std::string> TokenBytes(const Sexp& list, const char* token, std::size_t expected) {
    Sexp element(gcry_sexp_find_token(list.Get(), token, 0));
    if (element.Get() == nullptr) return std::nullopt;
    std::size_t length = 0;
    const char* bytes = gcry_sexp_nth_data(element.Get(), 1, &length);
    if (bytes == nullptr || length != expected) return std::nullopt;
    return std::string(bytes, length);
}

}  // namespace

bool StartCryptoLibrary() {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version(kLeastLibraryVersion) == nullptr) return false;
    // Nothing here keeps a long-lived secret; the publishing command's key
    // lives only for one signature.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
}

Hash::Hash(HashKind kind) : algorithm_(AlgorithmOf(kind)) {
    gcry_md_hd_t handle = nullptr;
    if (gcry_md_open(&handle, algorithm_, 0) != 0 || handle == nullptr)
        throw std::runtime_error("the hash cannot be made");
    handle_ = handle;
}

Hash::~Hash() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void Hash::Update(const void* data, std::size_t size) {
    gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, size);
}

std::string Hash::Finish() {
    auto* handle = static_cast<gcry_md_hd_t>(handle_);
    const unsigned char* digest = gcry_md_read(handle, algorithm_);
    return std::string(reinterpret_cast<const char*>(digest), gcry_md_get_algo_dlen(algorithm_));
}

std::string HashOf(HashKind kind, std::string_view bytes) {
    // One call, no handle: block sums take this for every block they test.
    const int algorithm = AlgorithmOf(kind);
    std::string digest(gcry_md_get_algo_dlen(algorithm), '\0');
    gcry_md_hash_buffer(algorithm, digest.data(), bytes.data(), bytes.size());
    return digest;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    Sexp key;
    Sexp sig;
    Sexp data;
    if (gcry_sexp_build(key.Out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data()) != 0)
        return false;
    if (gcry_sexp_build(sig.Out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0)
        return false;
    if (!BuildMessage(data, message)) return false;
    return gcry_pk_verify(sig.Get(), data.Get(), key.Get()) == 0;
}

std::optional<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
    if (seed.size() != kEd25519SeedBytes) return std::nullopt;
    Sexp key;
    Sexp data;
    Sexp sig;
    if (gcry_sexp_build(key.Out(), nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                        static_cast<int>(seed.size()), seed.data()) != 0)
        return std::nullopt;
    if (!BuildMessage(data, message)) return std::nullopt;
    if (gcry_pk_sign(sig.Out(), data.Get(), key.Get()) != 0) return std::nullopt;
    const std::optional<std::string> r = TokenBytes(sig, "r", 32);
    const std::optional<std::string> s = TokenBytes(sig, "s", 32);
    if (!r || !s) return std::nullopt;
    return *r + *s;
}

}  // namespace quenlit::crypto
