// The hash beside the download: the same digest as a hash at once, whatever
// the sizes of the pieces, on both sides of the stretch hashed at once and of
// the buffers' edges.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "background_hash.h"
#include "crypto.h"

namespace quenlit {
namespace {

class BackgroundHashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
};

TEST_F(BackgroundHashTest, GivesTheDigestOfEveryByteInOrder) {
    std::mt19937 random(5);
    std::string bytes(10 * 1024 * 1024 + 13, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    constexpr std::size_t kAtOnce = BackgroundHash::kAtOnceBytes;
    constexpr std::size_t kBuffer = BackgroundHash::kBufferBytes;
    const struct {
        std::size_t size;
        bool onThread;
    } sizes[] = {
        {0, false}, {5, false}, {kAtOnce, false}, {kAtOnce + 1, true}, {kAtOnce + 4 * kBuffer, true},
        {kAtOnce + 9 * kBuffer + 17, true}, {bytes.size(), true},
    };
    for (const auto& each : sizes) {
        const std::string_view file = std::string_view(bytes).substr(0, each.size);
        const std::string expected = crypto::HashOf(crypto::HashKind::Sha256, file);
        for (std::size_t piece : {std::size_t{4096}, std::size_t{100003}, kBuffer, bytes.size()}) {
            BackgroundHash hash(crypto::HashKind::Sha256);
            for (std::size_t at = 0; at < file.size(); at += piece) hash.Update(file.substr(at, piece));
            EXPECT_EQ(hash.OnThread(), each.onThread) << each.size << " in pieces of " << piece;
            EXPECT_EQ(hash.Finish(), expected) << each.size << " in pieces of " << piece;
        }
    }
}

TEST_F(BackgroundHashTest, AHashLeftUnfinishedStopsItsThread) {
    const std::string bytes(8 * BackgroundHash::kBufferBytes, 'q');
    BackgroundHash hash(crypto::HashKind::Sha256);
    hash.Update(bytes);
    EXPECT_TRUE(hash.OnThread());
    // Going out of scope here must neither hang nor touch freed buffers (the sanitizer suites).
}

}  // namespace
}  // namespace quenlit
