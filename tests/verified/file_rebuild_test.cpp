// How far a rebuild reads its old file: never past its bound, however large
// the old file, and no further once every block of the new file was found.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "block_index.h"
#include "crypto.h"
#include "file_rebuild.h"

namespace quenlit {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

class OldFileReadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
    void SetUp() override {
        char pattern[] = "/tmp/quenlit-rebuild-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
        BlockIndexBuilder builder(static_cast<std::int64_t>(newFile_.size()));
        builder.Update(newFile_);
        index_ = builder.Finish().value();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // An old file of `size` bytes, sparse but for `pieces` ({offset, bytes}).
    std::string OldFile(std::int64_t size, const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
        const std::string path = folder_ + "old";
        {
            std::ofstream file(path, std::ios::binary);
            for (const auto& [offset, bytes] : pieces) {
                file.seekp(offset);
                file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
        }
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        return path;
    }

    // The pieces found, and the most bytes the read told of.
    std::pair<std::vector<FilePiece>, std::int64_t> Find(const std::string& path) {
        std::int64_t most = 0;
        const std::optional<std::vector<FilePiece>> pieces =
            FindOldPieces(path, index_, [&most](std::int64_t read) { most = std::max(most, read); });
        EXPECT_TRUE(pieces.has_value());
        return {pieces.value_or(std::vector<FilePiece>{}), most};
    }

    const std::string newFile_ = RandomBytes(MiB, 5);
    BlockIndex index_;
    std::string folder_;
};

TEST_F(OldFileReadTest, TheBoundIsTwiceTheNewFileAnd64MiB) {
    EXPECT_EQ(OldFileReadBound(0), 64 * MiB);
    EXPECT_EQ(OldFileReadBound(MiB), 66 * MiB);
    EXPECT_EQ(OldFileReadBound(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST_F(OldFileReadTest, An8GiBOldFileIsReadNoFurtherThanTheBound) {
    // The new file's first half at the start, its second half past the
    // bound: only the first is found, the second is fetched.
    const std::int64_t half = MiB / 2;
    const std::int64_t beyond = OldFileReadBound(MiB) + 4096;
    const std::string path =
        OldFile(8192 * MiB, {{0, newFile_.substr(0, half)}, {beyond, newFile_.substr(static_cast<std::size_t>(half))}});
    const auto [pieces, read] = Find(path);
    EXPECT_EQ(read, OldFileReadBound(MiB));
    const std::vector<FilePiece> expected = {{0, half, 0}, {half, half, -1}};
    EXPECT_EQ(pieces, expected);
}

TEST_F(OldFileReadTest, TheReadEndsOnceEveryBlockWasFound) {
    // The whole new file near the start of an 8 GiB old file.
    const std::string path = OldFile(8192 * MiB, {{1000, newFile_}});
    const auto [pieces, read] = Find(path);
    // Read in pieces of 64 KiB: at most one piece past the new file's end.
    EXPECT_LE(read, 1000 + MiB + 64 * 1024);
    const std::vector<FilePiece> expected = {{0, MiB, 1000}};
    EXPECT_EQ(pieces, expected);
}

}  // namespace
}  // namespace quenlit
