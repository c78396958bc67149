/*
 * Checks the crypto wrappers against fixed digests and signatures, written in hex and converted by
 * Hex and Unhex. The suite's setup starts the library before any test runs. The signing test shows
 * that the known vectors are reproduced and accepted; the refusal test then alters one input at a
 * time, starting from the second vector.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlit::crypto {
namespace {

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a negative char would index before kDigits.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Unhex(std::string_view hex) {
    std::string out;
    // Takes two digits at a time; a lone last digit is dropped, and stoi throws where a pair
    // starts with no hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

class CryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StartCryptoLibrary()); }
};

TEST_F(CryptoTest, HashesMatchPublishedVectors) {
    EXPECT_EQ(Hex(HashOf(HashKind::Sha256, "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(HashOf(HashKind::Blake2b512, "abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Fed in pieces, the same digest as in one.
    Hash pieces(HashKind::Sha256);
    pieces.Update("a");
    // An empty piece in the middle must leave the digest unchanged.
    pieces.Update("");
    pieces.Update("bc");
    EXPECT_EQ(Hex(pieces.Finish()), Hex(HashOf(HashKind::Sha256, "abc")));
    // Only the digest's length is checked here, not its bytes.
    EXPECT_EQ(HashOf(HashKind::Blake2b256, "").size(), kBlake2b256Bytes);
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    // All four are hex text, so they go through Unhex before use; an empty message stays empty.
    std::string_view seed, publicKey, message, signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST_F(CryptoTest, Ed25519SignsAndVerifiesTheRfcVectors) {
    for (const Vector& v : kVectors) {
        const std::string message = Unhex(v.message);
        const std::optional<std::string> made = Ed25519Sign(Unhex(v.seed), message);
        // Stops the test here, as the next line dereferences the optional.
        ASSERT_TRUE(made.has_value());
        // Ed25519 signatures are deterministic, so the bytes can be compared exactly.
        EXPECT_EQ(Hex(*made), v.signature);
        EXPECT_TRUE(Ed25519Verify(Unhex(v.publicKey), message, Unhex(v.signature)));
    }
}

TEST_F(CryptoTest, Ed25519RefusesWhatWasNotSigned) {
    // This vector's message, hex 72, is the letter "r" used below.
    const Vector& v = kVectors[1];
    const std::string key = Unhex(v.publicKey);
    std::string signature = Unhex(v.signature);
    EXPECT_FALSE(Ed25519Verify(key, "q", signature));                        // another message
    EXPECT_FALSE(Ed25519Verify(Unhex(kVectors[0].publicKey), "r", signature));  // another key
    // Bytes 0 to 31 are R and 32 to 63 are s, so byte 40 lies in s. The later checks decode the
    // signature afresh, so that wrong length is their only fault.
    signature[40] = static_cast<char>(signature[40] ^ 1);
    EXPECT_FALSE(Ed25519Verify(key, "r", signature));                        // one bit of s
    EXPECT_FALSE(Ed25519Verify(key, "r", Unhex(v.signature).substr(0, 63)));   // short
    EXPECT_FALSE(Ed25519Verify(key.substr(1), "r", Unhex(v.signature)));
    EXPECT_FALSE(Ed25519Sign("short", "r").has_value());
}

}  // namespace
}  // namespace quenlit::crypto
